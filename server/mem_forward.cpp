// The share service's administrator memory routes (/api/v1/admin/mem/…): an administrator's calls are
// passed on to the memory service with its admin key; the caller's token never leaves this service.
#include "server/http_util.h"
#include "server/mem_routes.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <vector>

namespace norv::server {

namespace {

using httplib::Request;
using httplib::Response;

// Below the client's 15 s request limit, so the client always hears from this service first.
constexpr time_t kConnectSeconds = 3;
constexpr time_t kReadSeconds = 10;

ApiError upstreamError() {
    return ApiError{502, "MEM_UPSTREAM_ERROR", "The memory service did not answer properly", {}};
}

// One path segment: everything but the unreserved characters is percent-encoded ("/", "?", "#", "%" too).
std::string encodeSegment(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// "scheme://host:port" and the path of an API base ("/api/v1" when it has none).
bool splitBase(const std::string& base, std::string& origin, std::string& path) {
    const auto scheme = base.find("://");
    if (scheme == std::string::npos) return false;
    const auto slash = base.find('/', scheme + 3);
    origin = base.substr(0, slash);
    path = slash == std::string::npos ? std::string() : base.substr(slash);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty()) path = kApiPrefix;
    return origin.size() > scheme + 3;
}

void forward(ShareService& service, const MemUpstream& upstream, const Request& req, Response& res,
             const std::string& route, const std::vector<const char*>& queryNames) {
    // Who may ask comes first: 401 without a valid token, 403 for a non-administrator.
    requireAdmin(service, req);
    std::string base, key;
    if (!upstream.get(base, key))
        throw ApiError{
            503, "MEM_ADMIN_UNAVAILABLE", "The memory service is not configured for administrators", {}};
    std::string origin, basePath;
    if (!splitBase(base, origin, basePath)) throw upstreamError();

    std::string target = basePath + route;
    char sep = '?';
    for (const char* name : queryNames) {
        if (!req.has_param(name)) continue;
        const std::string value = req.get_param_value(name);
        if (value.empty()) continue;
        target += sep;
        target += std::string(name) + "=" + formEncode(value);
        sep = '&';
    }

    httplib::Client cli(origin);
    cli.set_connection_timeout(kConnectSeconds, 0);
    cli.set_read_timeout(kReadSeconds, 0);
    cli.set_write_timeout(kReadSeconds, 0);
    cli.set_follow_location(false);
    cli.set_url_encode(false); // the target is encoded already
    // Only the admin key goes upstream: never the caller's Authorization or any other of its headers.
    const httplib::Headers headers{{kMemAdminKeyHeader, key}, {"Accept", "application/json"}};
    const httplib::Result result =
        req.method == "DELETE" ? cli.Delete(target, headers) : cli.Get(target, headers);
    if (!result) throw upstreamError();
    const int status = result->status;
    // A rejected key (401/403) must not reach the client as 401: it would read it as its own session ending.
    const bool passes =
        (status >= 200 && status < 300) || (status >= 400 && status < 500 && status != 401 && status != 403);
    if (!passes) throw upstreamError();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(result->body), &error);
    if (error.error != QJsonParseError::NoError || (!doc.isObject() && !doc.isArray())) throw upstreamError();
    res.status = status;
    res.set_content(result->body, "application/json");
}

} // namespace

void MemUpstream::configure(std::string apiBase, std::string adminKey) {
    std::lock_guard lock(mutex_);
    apiBase_ = std::move(apiBase);
    adminKey_ = std::move(adminKey);
}

bool MemUpstream::get(std::string& apiBase, std::string& adminKey) const {
    std::lock_guard lock(mutex_);
    if (apiBase_.empty() || adminKey_.empty()) return false;
    apiBase = apiBase_;
    adminKey = adminKey_;
    return true;
}

void registerMemForwardRoutes(httplib::Server& http, ShareService& service,
                              std::shared_ptr<MemUpstream> upstream) {
    const std::string base = std::string(kApiPrefix) + "/admin/mem";
    const std::string oneMemory = base + R"(/memories/([^/]+))";
    const std::string oneDocument = base + R"(/documents/([^/]+))";
    const auto route = [&service, upstream](auto makeRoute, std::vector<const char*> queryNames) {
        return [&service, upstream, makeRoute, queryNames](const Request& req, Response& res) {
            guarded(res, [&] { forward(service, *upstream, req, res, makeRoute(req), queryNames); });
        };
    };
    const auto fixed = [](std::string path) { return [path](const Request&) { return path; }; };
    const auto withId = [](std::string prefix, std::string suffix) {
        return [prefix, suffix](const Request& req) {
            return prefix + encodeSegment(pathParam(req, 1)) + suffix;
        };
    };

    http.Get(base + "/memories", route(fixed("/admin/memories"), {"uid", "type", "limit", "cursor"}));
    http.Get(base + "/memories/stats", route(fixed("/admin/memories/stats"), {"uid"}));
    http.Get(oneMemory + "/versions", route(withId("/admin/memories/", "/versions"), {}));
    http.Get(oneMemory, route(withId("/admin/memories/", ""), {}));
    http.Delete(oneMemory, route(withId("/admin/memories/", ""), {}));
    http.Get(base + "/documents", route(fixed("/admin/documents"), {"uid", "limit", "offset"}));
    http.Get(oneDocument, route(withId("/admin/documents/", ""), {}));
    http.Delete(oneDocument, route(withId("/admin/documents/", ""), {}));
}

} // namespace norv::server
