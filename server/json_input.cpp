/*
 * Turns the text of a request into a checked JSON object and reads single members out of it,
 * throwing an ApiError with status 400 for whatever does not fit. Callers start with parse(),
 * usually narrow the members with allowOnly(), then read them by name. The opt readers return
 * nullopt only for an absent member; a wrong type, JSON null included, or a wrong size throws. The
 * require readers build on them and turn absence into an error as well.
 */
#include "server/json_input.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace norv::server {

void throwInvalid(const QString& field, const std::string& message) {
    throw ApiError{400, "invalid_request", message, QJsonObject{{"field", field}}};
}

JsonBody JsonBody::parse(const std::string& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError)
        throw ApiError{400, "invalid_request", "The request body is not valid JSON", {}};
    // A list such as [1] parses without an error, so it is caught only here.
    if (!doc.isObject()) throw ApiError{400, "invalid_request", "The request body must be a JSON object", {}};
    return JsonBody(doc.object());
}

void JsonBody::allowOnly(std::initializer_list<const char*> names) const {
    for (auto it = object_.begin(); it != object_.end(); ++it) {
        bool known = false;
        for (const char* name : names)
            known = known || it.key() == QLatin1String(name);
        // Stops at the first unlisted member. Names compare with case, so "URL" does not pass for
        // "url".
        if (!known) throwInvalid(it.key(), "Unknown field: " + it.key().toStdString());
    }
}

std::optional<QString> JsonBody::optString(const char* name, int minLength, int maxLength) const {
    const QJsonValue value = object_.value(QLatin1String(name));
    if (value.isUndefined()) return std::nullopt;
    if (!value.isString()) throwInvalid(name, std::string("Field ") + name + " must be a string");
    const QString text = value.toString();
    // Both bounds are included; a minLength of 0 lets the empty string through.
    if (text.size() < minLength || text.size() > maxLength)
        throwInvalid(name, std::string("Field ") + name + " must have " + std::to_string(minLength) + " to " +
                               std::to_string(maxLength) + " characters");
    return text;
}

QString JsonBody::requireString(const char* name, int minLength, int maxLength) const {
    auto value = optString(name, minLength, maxLength);
    // throwInvalid never returns, so the optional read below holds a value.
    if (!value) throwInvalid(name, std::string("Field ") + name + " is required");
    return *value;
}

std::optional<int64_t> wholeNumber(const QJsonValue& value, int64_t min, int64_t max) {
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. With 1 to 100 allowed, 7.0 gives 7, while 7.5 and 101 give
    // nullopt.
    if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(min) ||
        d > static_cast<double>(max))
        return std::nullopt;
    return static_cast<int64_t>(d);
}

std::optional<int64_t> JsonBody::optInteger(const char* name, int64_t min, int64_t max) const {
    const QJsonValue value = object_.value(QLatin1String(name));
    if (value.isUndefined()) return std::nullopt;
    auto number = wholeNumber(value, min, max);
    if (!number)
        throwInvalid(name, std::string("Field ") + name + " must be a whole number from " +
                               std::to_string(min) + " to " + std::to_string(max));
    return number;
}

std::optional<QJsonArray> JsonBody::optArray(const char* name, int minItems, int maxItems) const {
    const QJsonValue value = object_.value(QLatin1String(name));
    if (value.isUndefined()) return std::nullopt;
    if (!value.isArray()) throwInvalid(name, std::string("Field ") + name + " must be a list");
    const QJsonArray array = value.toArray();
    // Only the number of entries is checked; their types are left to the caller.
    if (array.size() < minItems || array.size() > maxItems)
        throwInvalid(name, std::string("Field ") + name + " must have " + std::to_string(minItems) + " to " +
                               std::to_string(maxItems) + " entries");
    return array;
}

QJsonArray JsonBody::requireArray(const char* name, int minItems, int maxItems) const {
    auto value = optArray(name, minItems, maxItems);
    if (!value) throwInvalid(name, std::string("Field ") + name + " is required");
    return *value;
}

} // namespace norv::server
