// The HTTP front of the stand-in service: one origin serving the API, the console and the share pages.
#pragma once

#include "server/mem_service.h"
#include "server/connection_guard.h"
#include "server/share_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norv::server {

class MemServer;
class MemUpstream;

struct ServerOptions {
    ServiceOptions service;
    std::string host = "127.0.0.1";
    int port = 8787;          // 0 picks a free port
    std::string publicOrigin; // default: http://host:port
    bool accessLog = false;   // one line per request on stderr (method, path, status; never a query)
    // Where the access log lines go instead of stderr (tests read what each listener served); called on
    // the serving threads. The memory listener's lines start with "mem ".
    std::function<void(const std::string& line)> accessLogSink;
    bool allowRemote = false; // listening on an address other than loopback must be asked for
    int threads = 64;         // requests served at the same time
    ConnectionLimits limits;  // connection handling; `workers` comes from `threads`
    std::chrono::milliseconds sweepInterval{std::chrono::minutes(1)};
    MemOptions mem; // the memory listener and the /admin/mem/… routes (mem_service.h)
};

class ShareServer {
public:
    explicit ShareServer(ServerOptions options);
    ~ShareServer();
    ShareServer(const ShareServer&) = delete;
    ShareServer& operator=(const ShareServer&) = delete;

    // Binds and serves on background threads; returns the bound port. Throws when the port cannot be bound.
    int start();
    // Stops accepting, finishes requests in progress and joins the threads. Safe to call twice.
    void stop();

    int port() const { return port_; }
    std::string origin() const { return service_->publicOrigin(); }
    std::string apiBase() const { return origin() + "/api/v1"; }
    ShareService& service() { return *service_; }
    // The memory listener, when it runs (MemOptions::enabled).
    MemServer* memServer() { return mem_.get(); }
    int memPort() const;
    std::string memApiBase() const;

private:
    void sweepLoop();

    ServerOptions options_;
    std::unique_ptr<ShareService> service_;
    std::unique_ptr<GuardedServer> http_;
    std::thread listener_;
    std::thread sweeper_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool stopping_ = false;
    int port_ = 0;
    std::unique_ptr<MemServer> mem_;
    std::shared_ptr<MemUpstream> memUpstream_;
    std::string memAdminKey_;
};

} // namespace norv::server
