#pragma once
// Where a client finds the service: the API base and the addresses that follow from it. The CLI and
// the desktop app apply the same rule.
#include <QString>
#include <optional>

namespace norv::core {

struct Endpoints {
    QString apiBase;
    QString sharePageBase;
    QString consoleBase;
    QString refreshUrl;
};

// The build's addresses when no API base is chosen (or the chosen one is the build's own). A chosen
// API base moves the share pages, the console and the token refresh endpoint to its origin: the
// stand-in service serves all of them there, and pointing the CLI at another service must never send
// a refresh token to the build's default host. The refresh endpoint keeps the path of the build's one.
// Throws NorvShareError ("invalid_request", reason apiBaseInvalid with the address and the cause) for
// anything but an absolute http(s) URL with a host and without query, fragment or credentials.
Endpoints endpointsFor(const std::optional<QString>& apiBase);

// The origin of an address, as the URL Standard serializes it ("http://127.0.0.1:8787", default ports
// left out): the service a token set belongs to. Empty for anything but an http(s) URL with a host.
QString apiOriginOf(const QString& address);

} // namespace norv::core
