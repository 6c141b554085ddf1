#pragma once
// Logging categories of the management consoles (see core/log.h for what log lines may hold).
#include "core/log.h"

namespace norv::manage {

Q_DECLARE_LOGGING_CATEGORY(lcTransport) // norv.manage.transport: requests of the consoles
Q_DECLARE_LOGGING_CATEGORY(lcLinks)     // norv.manage.links: the short-link console
Q_DECLARE_LOGGING_CATEGORY(lcMem)       // norv.manage.mem: the memory console
Q_DECLARE_LOGGING_CATEGORY(lcAdmin)     // norv.manage.admin: the administrator's console and role

} // namespace norv::manage
