#pragma once
// Typed reads of JSON members for records read back from storage: nothing unless the value
// has the expected type.
#include <QJsonValue>
#include <QString>
#include <cmath>
#include <cstdint>
#include <optional>

namespace norv::core {

inline std::optional<std::int64_t> intOf(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // Beyond 2^53 a double holds no exact whole number, and converting it could overflow.
    if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

inline std::optional<QString> stringOf(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

} // namespace norv::core
