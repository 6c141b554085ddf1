/*
 * Runs the share service over HTTP, together with an optional memory server and a thread for
 * periodic housekeeping. The constructor sets up handlers and routes; start() checks the
 * addresses, binds, fills in what depends on the bound ports and only then serves requests. stop()
 * ends the housekeeping thread first, then the HTTP side, then the memory server. The housekeeping
 * thread and stop() share stopping_ under sweepMutex_.
 */
#include "server/share_server.h"

#include "server/html.h"
#include "server/http_util.h"
#include "server/mem_routes.h"
#include "server/mem_server.h"
#include "server/routes.h"

#include <httplib.h>

#include <QJsonDocument>

#include <csignal>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>

namespace norv::server {

namespace {

// Largest plan file plus the multipart framing around it.
constexpr size_t kPayloadMax = (size_t(2048) << 20) + (size_t(1) << 20);
// Every body other than a document upload is a small JSON object or form.
constexpr size_t kSmallBodyMax = 1 << 20;

// These two exact paths escape the small-body limit and are held only to kPayloadMax.
bool isUploadRoute(const httplib::Request& req) {
    return req.method == "POST" && (req.path == "/api/v1/docs" || req.path == "/api/v1/anon/docs");
}

std::string codeForStatus(int status) {
    switch (status) {
    case 401:
        return "AUTH_REQUIRED";
    case 403:
        return "forbidden";
    case 404:
        return "not_found";
    case 405:
        return "not_found";
    case 408:
        return "request_timeout";
    case 411:
        return "invalid_request";
    case 431:
        return "headers_too_large";
    case 413:
        return "payload_too_large";
    case 429:
        return "rate_limited";
    case 503:
        return "unavailable";
    // Statuses without a case fall back by class: 502 gives "internal", 415 gives
    // "invalid_request".
    default:
        return status >= 500 ? "internal" : "invalid_request";
    }
}

// Routes that take an empty body, so that a request without any length is served as one with length 0.
bool bodyOptional(const std::string& method, const std::string& path) {
    if (method == "DELETE") return true;
    if (method != "POST") return false;
    // The whole path has to match. The last alternative covers single-segment pages, so "/abc"
    // passes and "/abc/x" does not.
    static const std::regex optional(
        R"(/api/v1/devices/pair/start|/api/v1/(admin/)?links/[^/]+/renew|/logout|/[A-Za-z0-9_-]{1,64})");
    return std::regex_match(path, optional);
}

AccessLogWriter accessLogWriter(const ServerOptions& options) {
    // An empty function means logging is off, so callers test the writer before using it.
    if (!options.accessLog) return {};
    if (options.accessLogSink) return options.accessLogSink;
    return [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

ConnectionLimits limitsFor(const ServerOptions& options) {
    ConnectionLimits limits = options.limits;
    // Zero or negative thread counts become one worker.
    limits.workers = static_cast<size_t>(std::max(options.threads, 1));
    limits.bodyOptional = bodyOptional;
    limits.errorBody = [](int status, const std::string& message) {
        return QJsonDocument(QJsonObject{{"error", QString::fromStdString(codeForStatus(status))},
                                         {"message", QString::fromStdString(message)},
                                         {"params", QJsonObject()}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    };
    // The writer is captured by value because the callback outlives this function. A refusal can
    // come before the request line is known, so "-" fills an empty method or path.
    if (const AccessLogWriter log = accessLogWriter(options))
        limits.refusalLog = [log](const std::string& method, const std::string& path, int status) {
            log(accessLogLine(method.empty() ? "-" : method, path.empty() ? "-" : path, status));
        };
    return limits;
}

// Refuses an address other than loopback unless remote access was asked for, and warns when it was.
void checkListenAddress(const std::string& host, const char* option, bool allowRemote) {
    if (isLoopbackHost(host)) return;
    if (!allowRemote)
        throw std::runtime_error("refusing to listen on " + host + " (" + option +
                                 "), which is not a loopback address: anyone who can reach it signs in "
                                 "as any account by typing an email (--allow-remote to do it anyway)");
    std::fprintf(stderr,
                 "norv-share-server: WARNING: listening on %s (%s), which is not a loopback address.\n"
                 "norv-share-server: WARNING: anyone who can reach it can sign in as any ordinary "
                 "account by typing its email address.\n",
                 host.c_str(), option);
}

} // namespace

// The later members read options_, since the parameter has been moved from by then; options_
// therefore has to be declared before them.
ShareServer::ShareServer(ServerOptions options)
    : options_(std::move(options)), service_(std::make_unique<ShareService>(options_.service)),
      http_(std::make_unique<GuardedServer>(limitsFor(options_))) {
    // A client that goes away mid-response must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    http_->set_payload_max_length(kPayloadMax);
    http_->set_tcp_nodelay(true);

    http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (isUploadRoute(req)) return httplib::Server::HandlerResponse::Unhandled;
        // Small routes never receive a large body into memory: refuse it before it is read.
        const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        const auto length = req.has_header("Content-Length")
                                ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                                : 0ull;
        // A chunked body announces no size, so it is refused with 411 whatever its length. A
        // declared length of exactly 1048576 bytes passes, and one byte more gives 413.
        if (chunked || length > kSmallBodyMax) {
            // The unread body is still on the connection and would be taken for the next request
            // if the connection were kept.
            closeAfterResponse(res);
            sendError(res, chunked ? ApiError{411, "invalid_request", "A Content-Length is required", {}}
                                   : ApiError{413, "payload_too_large", "The request body is too large", {}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Fills the bodies of refusals made by the HTTP layer itself (unknown route, oversized or broken
    // request).
    http_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                     httplib::Response& res) {
        // A handler that already wrote its own error body, or set up a streamed one, keeps it.
        if (!res.body.empty() || res.content_length_ > 0) return httplib::Server::HandlerResponse::Unhandled;
        // Only a 404 outside /api/ gets the HTML page: "/a/b" with 404 is HTML, while "/a/b" with
        // 413 and "/api/x" with 404 are JSON.
        if (req.path.rfind("/api/", 0) == 0 || res.status != 404) {
            sendError(res, {res.status,
                            codeForStatus(res.status),
                            res.status == 404 ? "No such route" : "The request could not be handled",
                            {}});
        } else {
            sendHtml(res, 404, htmlPage("Not found", "<h1>Not found</h1>\n<p>This page does not exist.</p>"));
        }
        return httplib::Server::HandlerResponse::Handled;
    }));

    http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The client gets a fixed message, so the exception's text does not leak into the
        // response.
        sendError(res, {500, "internal", "Internal error", {}});
    });

    // Runs once a response has been written.
    http_->set_logger([log = accessLogWriter(options_)](const httplib::Request& req, const httplib::Response& res) {
        if (log) log(accessLogLine(req.method, req.path, res.status));
        // The shutdown waits until this point because an earlier one could cut off the response.
        if (res.get_header_value("Connection") == "close") shutdownConnection(req);
    });

    registerApiRoutes(*http_, *service_);
    registerUploadRoutes(*http_, *service_);
    registerLinkRoutes(*http_, *service_);
    // Resolved even when the local memory server is disabled, since start() also passes the key to
    // the upstream, which may be configured separately.
    memAdminKey_ = resolveMemAdminKey(options_.mem, options_.service.dataDir);
    if (options_.mem.enabled)
        mem_ = std::make_unique<MemServer>(*service_, options_.service.dataDir, options_.mem,
                                           accessLogWriter(options_), options_.sweepInterval);
    if (mem_) mem_->service().setAdminKey(memAdminKey_);
    // The routes receive this object before its target is known; start() fills it in.
    memUpstream_ = std::make_shared<MemUpstream>();
    // Has to come before the web routes, which match any single path segment.
    registerMemForwardRoutes(*http_, *service_, memUpstream_);
    registerWebRoutes(*http_, *service_);
}

ShareServer::~ShareServer() {
    // Destroying a std::thread that is still joinable ends the process, so both threads are joined
    // here at the latest.
    stop();
}

int ShareServer::start() {
    // Sign-in takes an email address only: reachable from other machines, anybody could sign in as anybody.
    // The memory listener takes the same accounts' tokens and keeps what they wrote, so it follows the
    // same rule. Both are checked before either listens.
    checkListenAddress(options_.host, "--listen", options_.allowRemote);
    if (mem_) checkListenAddress(options_.mem.host, "--mem-listen", options_.allowRemote);
    port_ = http_->bindListening(options_.host, options_.port);
    // No request is served yet, so no upload of this process can be in progress.
    service_->removeAbandonedUploads();
    const bool v6 = options_.host.find(':') != std::string::npos;
    const std::string listening =
        "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
    service_->setPublicOrigin(options_.publicOrigin.empty() ? listening : options_.publicOrigin);
    service_->addOwnOrigin(listening);
    if (mem_) mem_->start();
    // Comes after mem_->start() so that the local address is final. A configured upstream wins
    // over the local server; with neither, the address is empty.
    memUpstream_->configure(options_.mem.upstream.empty() && mem_ ? mem_->apiBase() : options_.mem.upstream,
                            memAdminKey_);
    listener_ = http_->serveInBackground();
    sweeper_ = std::thread([this] { sweepLoop(); });
    return port_;
}

int ShareServer::memPort() const {
    // 0 means that the memory server is disabled.
    return mem_ ? mem_->port() : 0;
}

std::string ShareServer::memApiBase() const {
    return mem_ ? mem_->apiBase() : std::string();
}

void ShareServer::stop() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the sweeper's
        // check and its wait, which would delay the stop by a whole interval.
        std::lock_guard lock(sweepMutex_);
        stopping_ = true;
    }
    sweepWake_.notify_all();
    // Waits for a sweep in progress; there is nothing to join if start() never got this far.
    if (sweeper_.joinable()) sweeper_.join();
    http_->stopGracefully();
    if (listener_.joinable()) listener_.join();
    // Stopped last, as forwarded requests still finishing may need it.
    if (mem_) mem_->stop();
}

void ShareServer::sweepLoop() {
    std::unique_lock lock(sweepMutex_);
    while (!stopping_) {
        // The lock is released during the sweep, so stop() can set its flag without waiting for
        // the sweep to end.
        lock.unlock();
        try {
            service_->sweep();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process; a failed sweep is
            // reported and tried again after the interval.
            std::fprintf(stderr, "norv-share-server: housekeeping failed: %s\n", e.what());
        }
        lock.lock();
        // The first sweep runs right at start, before any wait. If stop() was called during a
        // sweep, the condition already holds and the wait returns at once.
        sweepWake_.wait_for(lock, options_.sweepInterval, [this] { return stopping_; });
    }
}

} // namespace norv::server
