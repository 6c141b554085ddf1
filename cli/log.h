#pragma once
// Logging category of norv-share-cli (see core/log.h for what log lines may hold).
#include "core/log.h"

namespace norv::cli {

Q_DECLARE_LOGGING_CATEGORY(lcCli) // norv.cli

} // namespace norv::cli
