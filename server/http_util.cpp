/*
 * Gives route handlers their shared steps around a request. A handler run inside guarded() can
 * throw ApiError from any depth, as the account checks and jsonBody do, and the error becomes a
 * JSON response with its status. Other helpers fill HTML responses, end connections, and encode
 * text for the access log or for forms.
 */
#include "server/http_util.h"

#include "server/connection_guard.h"
#include "server/crypto.h"
#include "server/database.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace norv::server {

void sendJson(httplib::Response& res, int status, const QJsonObject& body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

void sendError(httplib::Response& res, const ApiError& error) {
    sendJson(res, error.status,
             QJsonObject{{"error", QString::fromStdString(error.code)},
                         {"message", QString::fromStdString(error.message)},
                         {"params", error.params}});
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    // Everything not listed is blocked, scripts and images included. The inline style permission
    // is what lets the style block of htmlPage work, and forms may post only to this origin or to
    // a norvshare: address.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' norvshare:");
    res.set_content(html, "text/html; charset=utf-8");
}

void guarded(httplib::Response& res, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const ApiError& error) {
        sendError(res, error);
    } catch (const std::exception& e) {
        // The detail goes to the operator's terminal only; callers get a generic body.
        std::fprintf(stderr, "norv-share-server: internal error: %s\n", e.what());
        // This replaces the status and body a handler had already set, but other headers it added
        // stay on the response.
        sendError(res, {500, "internal", "Internal error", {}});
    }
}

Account requireAccount(ShareService& service, const httplib::Request& req) {
    auto account = service.bearerAccount(req);
    if (!account) throw ApiError{401, "AUTH_REQUIRED", "Sign-in required", {}};
    return *account;
}

Account requireAdmin(ShareService& service, const httplib::Request& req) {
    // The sign-in check comes first, so a caller without an account gets 401 and only a signed-in
    // one can get 403.
    Account account = requireAccount(service, req);
    if (!service.isAdmin(account)) throw ApiError{403, "FORBIDDEN", "Administrator permission required", {}};
    return account;
}

std::string anonymousKey(const httplib::Request& req) {
    // The port is left out, so all clients behind one address share a key.
    return sha256Hex(req.remote_addr);
}

namespace {
bool endpointMatches(const sockaddr_storage& addr, const std::string& ip, int port) {
    // Addresses are compared as text, so ip must be spelled the way inet_ntop writes it: ::1
    // matches, 0:0:0:0:0:0:0:1 does not.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return ntohs(a.sin_port) == port && ip == text;
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return ntohs(a.sin6_port) == port && ip == text;
    }
    return false;
}
} // namespace

void closeAfterResponse(httplib::Response& res) {
    res.set_header("Connection", "close");
}

void shutdownConnection(const httplib::Request& req) {
    if (GuardedServer::closeCurrentConnection()) return;
    // The HTTP layer does not hand out the connection's socket, so find it by its address pair. The
    // response is already with the kernel: shutting down sends it, then the end of the stream.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips the entries . and .., which are not numbers, and the descriptor of this directory
        // scan itself.
        if (!end || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        // Both ends must match, since connections accepted on one port can share their local
        // address and port.
        if (endpointMatches(local, req.local_addr, req.local_port) &&
            endpointMatches(peer, req.remote_addr, req.remote_port)) {
            // Only shut down, not closed: the HTTP library still owns the descriptor, and a closed
            // number could be reused by another connection before the library closes it.
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

std::string accessLogLine(const std::string& method, const std::string& path, int status) {
    static const char* hex = "0123456789ABCDEF";
    std::string line;
    for (const std::string* part : {&method, &path}) {
        for (unsigned char c : *part) {
            // A line break in a path cannot start a new log line: it is written as \x0A. The
            // backslash is escaped too, as \x5C, so an escape in the log cannot be confused with
            // literal text.
            if (c < 0x20 || c >= 0x7F || c == '\\') {
                line += "\\x";
                line += hex[c >> 4];
                line += hex[c & 15];
            } else {
                line += static_cast<char>(c);
            }
        }
        line += ' ';
    }
    return line + std::to_string(status);
}

JsonBody jsonBody(const httplib::Request& req) {
    // A form post from a page elsewhere cannot pass for a JSON request, and no other encoding is guessed at.
    std::string type = req.get_header_value("Content-Type");
    // Parameters are dropped, then trailing blanks, then case: "Application/JSON ; charset=utf-8"
    // ends as application/json. Without a semicolon find gives npos and the whole value is kept; a
    // missing header stays empty and is refused.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    for (char& ch : type)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (type != "application/json")
        throw ApiError{415, "invalid_request", "The request body must be sent as application/json",
                       QJsonObject{{"field", "Content-Type"}}};
    return JsonBody::parse(req.body);
}

std::string pathParam(const httplib::Request& req, size_t index) {
    // Index 0 is the whole matched path, so capture groups start at 1.
    return index < req.matches.size() ? req.matches[index].str() : std::string();
}

std::string formEncode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For
        // example, "a b&" becomes a+b%26, as & is 0x26.
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace norv::server
