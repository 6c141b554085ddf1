#pragma once
// The two openers of the host commands: a share page (any http/https address) and the service's
// sign-in page (only the console's /login and /signup entries). Both parse the address with the
// project's URL parser and hand the browser the re-serialized URL, never the raw text, so that what is
// checked is exactly what is opened.
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace norv::host {

// The address open_share_page opens, or the host failure openLinkRefused (only http and https).
QString checkSharePageUrl(const QString& url);

// The address open_auth_url opens, or the host failure openAuthRefused naming the console origin. The scheme,
// host and port must equal those of consoleOrigin; "www." before the host is accepted for domain names only;
// http is accepted only when the console itself is on a loopback address (the stand-in service of a
// development build). The path must be /login, /signup or below /login/.
QString checkAuthUrl(const QString& url, const QString& consoleOrigin);

// Why the browser did not take an address: the cause the user is told (host_cause::noLauncher or
// launcherFailed) and the system's own words, for the log.
struct BrowserFailure {
    QString cause;
    QString detail;
};

// Opens an address in the user's default browser. Answers nothing on success, or the failure when the
// launcher reports one within a few seconds (on Linux: xdg-open exiting non-zero). A launcher still running
// after that counts as success: some browsers keep it waiting until they close.
QCoro::Task<std::optional<BrowserFailure>> openInBrowser(QString url);

} // namespace norv::host
