/*
 * Defines the consoles' logging categories, which by default let through only warnings and more
 * severe messages.
 */
#include "manage/log.h"

namespace norv::manage {

Q_LOGGING_CATEGORY(lcTransport, "norv.manage.transport", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLinks, "norv.manage.links", QtWarningMsg)
Q_LOGGING_CATEGORY(lcMem, "norv.manage.mem", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAdmin, "norv.manage.admin", QtWarningMsg)

} // namespace norv::manage
