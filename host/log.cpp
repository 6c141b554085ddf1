/*
 * Defines the host's logging categories; the QtWarningMsg threshold leaves debug and info output
 * off unless logging rules enable it.
 */
#include "host/log.h"

namespace norv::host {

Q_LOGGING_CATEGORY(lcFiles, "norv.host.files", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBrowser, "norv.host.browser", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTray, "norv.host.tray", QtWarningMsg)
Q_LOGGING_CATEGORY(lcScheme, "norv.host.scheme", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPages, "norv.host.pages", QtWarningMsg)

} // namespace norv::host
