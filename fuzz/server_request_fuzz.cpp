// The stand-in service's request handling on raw HTTP requests, without sockets: the request line,
// headers, JSON bodies of every route and streamed multipart document uploads. "@TOKEN@" in an input is
// replaced with a valid access token of a pro account, so that signed-in routes are reached too.
#include "fuzz/fuzz_support.h"
#include "server/routes.h"
#include "server/share_service.h"

#include <httplib.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <memory>

using namespace norv::server;

namespace {

// A connection whose incoming bytes are the input; what the server writes is dropped.
class InputStream final : public httplib::Stream {
public:
    explicit InputStream(const std::string& bytes) : m_bytes(bytes) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, m_bytes.size() - m_at);
        std::memcpy(ptr, m_bytes.data() + m_at, n);
        m_at += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8787;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string& m_bytes;
    size_t m_at = 0;
};

class RequestServer final : public httplib::Server {
public:
    RequestServer() : m_dir(std::make_unique<QTemporaryDir>()), m_service(ServiceOptions{m_dir->path().toStdString(), {}, {}, {}}) {
        set_payload_max_length(size_t(64) << 20);
        set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
        });
        registerApiRoutes(*this, m_service);
        registerUploadRoutes(*this, m_service);
        registerLinkRoutes(*this, m_service);
        registerWebRoutes(*this, m_service);
        const Account account = m_service.store().ensureAccount("fuzz@example.com", std::string("pro"), false,
                                                                m_service.nowSeconds());
        m_token = m_service.issueTokens(account, false).accessToken;
        // The data folder goes when the run ends (libFuzzer leaves through exit()).
        static QString folder;
        folder = m_dir->path();
        std::atexit([] { QDir(folder).removeRecursively(); });
    }
    void handle(std::string request) {
        for (size_t at = request.find("@TOKEN@"); at != std::string::npos; at = request.find("@TOKEN@", at))
            request.replace(at, 7, m_token);
        InputStream stream(request);
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    ShareService m_service;
    std::string m_token;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    norv::fuzz::ensureApplication();
    static RequestServer* server = new RequestServer();
    server->handle(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
