#include "cli/endpoints.h"

namespace norv::cli {

std::optional<QString> chosenApiBase(const std::optional<QString>& optionValue) {
    if (optionValue) return optionValue;
    const QString fromEnv = qEnvironmentVariable(kApiBaseEnv);
    if (!fromEnv.isEmpty()) return fromEnv;
    return std::nullopt;
}

} // namespace norv::cli
