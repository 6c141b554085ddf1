// The memory service's listener: a second origin of the same executable, with its own thread pool, body
// limits, housekeeping and SQLite file (norv-mem.db), sharing the share service's accounts and clock.
#pragma once

#include "server/connection_guard.h"
#include "server/mem_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norv::server {

// Writes one access log line; empty when there is no log.
using AccessLogWriter = std::function<void(const std::string& line)>;

class MemServer {
public:
    MemServer(ShareService& share, const std::string& dataDir, const MemOptions& options, AccessLogWriter accessLog,
              std::chrono::milliseconds sweepInterval);
    ~MemServer();
    MemServer(const MemServer&) = delete;
    MemServer& operator=(const MemServer&) = delete;

    // Binds and serves on background threads; returns the bound port. Throws when the port cannot be bound.
    int start();
    // Stops accepting, finishes requests in progress and joins the threads. Safe to call twice.
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    std::string apiBase() const { return origin() + "/api/v1"; }
    MemService& service() { return *service_; }

private:
    void sweepLoop();

    MemOptions options_;
    std::chrono::milliseconds sweepInterval_;
    std::unique_ptr<MemService> service_;
    std::unique_ptr<GuardedServer> http_;
    std::thread listener_;
    std::thread sweeper_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool stopping_ = false;
    int port_ = 0;
};

} // namespace norv::server
