#pragma once
// Logging categories of the desktop host (see core/log.h for what log lines may hold).
#include "core/log.h"

namespace norv::host {

Q_DECLARE_LOGGING_CATEGORY(lcFiles)   // norv.host.files: the file commands and the file dialogs
Q_DECLARE_LOGGING_CATEGORY(lcBrowser) // norv.host.browser: opening addresses in the system browser
Q_DECLARE_LOGGING_CATEGORY(lcTray)    // norv.host.tray
Q_DECLARE_LOGGING_CATEGORY(lcScheme)  // norv.host.scheme: the deep-link scheme's registration
Q_DECLARE_LOGGING_CATEGORY(lcPages)   // norv.host.pages: the management consoles' windows

} // namespace norv::host
