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
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

inline std::optional<QString> stringOf(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

} // namespace norv::core
