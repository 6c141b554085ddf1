#pragma once
// Who the desktop app is: the reverse-domain app id (single-instance guard, scheme registration) and the
// URL scheme of its deep links. Both are build settings beside the service origins.
#include <QString>

namespace norv::host {

inline QString appId() {
    return QStringLiteral(NORV_APP_ID);
}
inline QString urlScheme() {
    return QStringLiteral(NORV_URL_SCHEME);
}

// Writes one line to standard error, prefixed with "[norv-share] ". Host warnings go straight to the
// stream (not through Qt's message handler) so that they reach the terminal as written.
void logLine(const QString& text);

} // namespace norv::host
