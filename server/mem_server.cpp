/*
 * Runs an HTTP listener for a MemService it owns, plus one background thread that sweeps that
 * service at a fixed interval. Construction sets the limits, handlers and routes; start() then
 * binds the port and starts the threads, and stop(), which the destructor also runs, ends them. A
 * request meets the body size check before its route, and an error without a body of its own gets
 * a JSON one with this listener's codes. The sweeper and stop() share stopping_ under sweepMutex_.
 */
#include "server/mem_server.h"

#include "server/http_util.h"
#include "server/mem_routes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/socket.h>

namespace norv::server {

namespace {

// A document of 500,000 UTF-16 units is at most 1.5 MB of UTF-8, or 3 MB with every unit escaped in JSON.
constexpr size_t kDocumentBodyMax = size_t(4) << 20;
// Every other body is a memory of at most 10,000 units with a few small fields.
constexpr size_t kSmallBodyMax = size_t(256) << 10;

// Gives the error code for failures known only by their status. Statuses without a case split at
// 500: 503 becomes INTERNAL_ERROR, while 400 or 411 becomes VALIDATION_ERROR.
std::string codeForStatus(int status) {
    switch (status) {
    case 401:
        return "AUTH_REQUIRED";
    case 404:
    case 405:
        return "NOT_FOUND";
    case 413:
        return "CONTENT_TOO_LARGE";
    default:
        return status >= 500 ? "INTERNAL_ERROR" : "VALIDATION_ERROR";
    }
}

// The memory listener gets the same connection handling as the share listener (deadlines, caps,
// pipelining, graceful stop), with its own error codes.
ConnectionLimits memLimits(int threads, const AccessLogWriter& accessLog) {
    ConnectionLimits limits;
    // A thread count of zero or below still gives one worker.
    limits.workers = static_cast<size_t>(std::max(threads, 1));
    limits.errorBody = [](int status, const std::string& message) {
        return QJsonDocument(QJsonObject{{"error", QString::fromStdString(codeForStatus(status))},
                                         {"message", QString::fromStdString(message)},
                                         {"params", QJsonObject()}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    };
    // Without a log, refusalLog stays unset. The lambda copies accessLog because it outlives this
    // call, and an empty method or path is written as "-" so that the line keeps its fields.
    if (accessLog)
        limits.refusalLog = [accessLog](const std::string& method, const std::string& path, int status) {
            accessLog("mem " + accessLogLine(method.empty() ? "-" : method, path.empty() ? "-" : path, status));
        };
    return limits;
}

} // namespace

MemServer::MemServer(ShareService& share, const std::string& dataDir, const MemOptions& options,
                     AccessLogWriter accessLog, std::chrono::milliseconds sweepInterval)
    : options_(options), sweepInterval_(sweepInterval),
      service_(std::make_unique<MemService>(share, dataDir)), http_(std::make_unique<GuardedServer>(memLimits(options.threads, accessLog))) {
    http_->set_payload_max_length(kDocumentBodyMax);
    http_->set_keep_alive_max_count(100);
    http_->set_keep_alive_timeout(2);
    http_->set_tcp_nodelay(true);
    http_->set_read_timeout(15, 0);
    http_->set_write_timeout(15, 0);

    // Bodies are refused by their announced length, before they are read.
    http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const bool document = req.method == "POST" && req.path == "/api/v1/documents";
        // A POST of 1,000,000 bytes passes for /api/v1/documents, whose cap is 4,194,304, but gets
        // a 413 with maxBytes 262144 on another path. A length equal to the cap passes.
        const size_t max = document ? kDocumentBodyMax : kSmallBodyMax;
        const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        const auto length = req.has_header("Content-Length")
                                ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                                : 0ull;
        // A chunked body announces no length to compare, so it is refused with 411 whatever its
        // size.
        if (chunked || length > max) {
            closeAfterResponse(res);
            sendError(res, chunked ? ApiError{411, "VALIDATION_ERROR", "A Content-Length is required",
                                              QJsonObject{{"field", "body"}}}
                                   : ApiError{413, "CONTENT_TOO_LARGE", "The request body is too large",
                                              QJsonObject{{"maxBytes", static_cast<double>(max)}}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // An error body written by a route is kept; only an empty response is filled in.
            if (!res.body.empty() || res.content_length_ > 0)
                return httplib::Server::HandlerResponse::Unhandled;
            sendError(res, {res.status,
                            codeForStatus(res.status),
                            res.status == 404 ? "No such route" : "The request could not be handled",
                            {}});
            return httplib::Server::HandlerResponse::Handled;
        }));
    // The exception's own text is not sent: the client gets the same fixed message whatever was
    // thrown.
    http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, {500, "INTERNAL_ERROR", "Internal error", {}});
    });
    // Method, path and status only: never a query (search texts are private), a body, a token or a key.
    // The same escaping as the share listener's lines: a path cannot forge a line of its own.
    http_->set_logger([accessLog](const httplib::Request& req, const httplib::Response& res) {
        if (accessLog) accessLog("mem " + accessLogLine(req.method, req.path, res.status));
        if (res.get_header_value("Connection") == "close") shutdownConnection(req);
    });

    registerMemAdminRoutes(*http_, *service_);
    registerMemUserRoutes(*http_, *service_);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// before the members go.
MemServer::~MemServer() {
    stop();
}

std::string MemServer::origin() const {
    const bool v6 = options_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

int MemServer::start() {
    // Binding comes first, so a failure here throws before either thread is started. The returned
    // port takes the place of a configured 0, which origin() relies on.
    port_ = http_->bindListening(options_.host, options_.port);
    listener_ = http_->serveInBackground();
    sweeper_ = std::thread([this] { sweepLoop(); });
    return port_;
}

void MemServer::stop() {
    {
        // The flag changes under the mutex; otherwise the sweeper could check it, miss the
        // notification and sleep for a full interval.
        std::lock_guard lock(sweepMutex_);
        stopping_ = true;
    }
    sweepWake_.notify_all();
    // This waits for a sweep in progress. The joinable() checks skip threads that were never
    // started or are already joined.
    if (sweeper_.joinable()) sweeper_.join();
    http_->stopGracefully();
    if (listener_.joinable()) listener_.join();
}

void MemServer::sweepLoop() {
    std::unique_lock lock(sweepMutex_);
    while (!stopping_) {
        // The lock is released during the sweep so that stop() can set the flag without waiting
        // for the database work.
        lock.unlock();
        try {
            service_->sweep();
        } catch (const std::exception& e) {
            // A failed sweep is only logged, and the next round tries again; an exception leaving
            // the thread would end the process.
            std::fprintf(stderr, "norv-share-server: memory housekeeping failed: %s\n", e.what());
        }
        lock.lock();
        // The predicate ends the wait at once if stop() set the flag during the sweep, and it
        // ignores spurious wakeups.
        sweepWake_.wait_for(lock, sweepInterval_, [this] { return stopping_; });
    }
}

} // namespace norv::server
