/*
 * Defines the CLI's log category, which by default shows warnings and above.
 */
#include "cli/log.h"

namespace norv::cli {

Q_LOGGING_CATEGORY(lcCli, "norv.cli", QtWarningMsg)

} // namespace norv::cli
