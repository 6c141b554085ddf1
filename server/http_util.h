// Helpers shared by the route files: JSON answers, error bodies, authentication and a guard that turns
// every failure into a proper response.
#pragma once

#include "server/json_input.h"
#include "server/share_service.h"

#include <httplib.h>

#include <QJsonObject>

#include <functional>
#include <string>

namespace norv::server {

inline constexpr const char* kApiPrefix = "/api/v1";

void sendJson(httplib::Response& res, int status, const QJsonObject& body);
void sendError(httplib::Response& res, const ApiError& error);
void sendHtml(httplib::Response& res, int status, const std::string& html);

// Runs `handler`; an ApiError becomes its error body, anything else a 500 without details.
void guarded(httplib::Response& res, const std::function<void()>& handler);

// The signed-in account, or throws 401 "AUTH_REQUIRED".
Account requireAccount(ShareService& service, const httplib::Request& req);
// The signed-in administrator, or throws 401 / 403 "FORBIDDEN".
Account requireAdmin(ShareService& service, const httplib::Request& req);

// Key of the anonymous quota: the client address, hashed. (Not its user agent: a client chooses that freely.)
std::string anonymousKey(const httplib::Request& req);

// Ends the connection after the current response. For refusals that leave (part of) the body unread:
// left alone, the HTTP layer would go on to parse the rest of the body as further requests.
void closeAfterResponse(httplib::Response& res);
// Called once a response marked by closeAfterResponse has been written: shuts the connection down, so the
// next read sees its end and nothing more is answered on it.
void shutdownConnection(const httplib::Request& req);

// One access log line: method, path and status, with control characters, backslashes and non-ASCII bytes
// written as \xNN so that a request can neither forge lines nor send the terminal escape sequences.
std::string accessLogLine(const std::string& method, const std::string& path, int status);

// The request's JSON body; refused with 415 unless it is sent as application/json.
JsonBody jsonBody(const httplib::Request& req);

std::string pathParam(const httplib::Request& req, size_t index);
std::string formEncode(const std::string& value);

} // namespace norv::server
