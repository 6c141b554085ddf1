#pragma once
// The API base the CLI was pointed at; the addresses that follow from it are core::endpointsFor's.
#include "core/endpoints.h"

#include <QString>
#include <optional>

namespace norv::cli {

using core::Endpoints;
using core::endpointsFor;

inline constexpr char kApiBaseEnv[] = "NORV_SHARE_API_BASE";

// The API base chosen by an option value or, without one, by NORV_SHARE_API_BASE (when not empty).
std::optional<QString> chosenApiBase(const std::optional<QString>& optionValue);

} // namespace norv::cli
