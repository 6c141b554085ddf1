// Strict reading of JSON request bodies: an object, only the listed fields, each of the right type and size.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace norv::server {

// A refusal that becomes the error body {error, message, params} with this status.
struct ApiError {
    int status;
    std::string code;
    std::string message;
    QJsonObject params;
};

[[noreturn]] void throwInvalid(const QString& field, const std::string& message);

class JsonBody {
public:
    // The body must be a JSON object; anything else is refused with 400.
    static JsonBody parse(const std::string& body);
    static JsonBody fromObject(QJsonObject object) { return JsonBody(std::move(object)); }

    // Refuses any member not in `names`.
    void allowOnly(std::initializer_list<const char*> names) const;

    bool has(const char* name) const { return object_.contains(QLatin1String(name)); }
    // Lengths count UTF-16 code units, as the client does.
    std::optional<QString> optString(const char* name, int minLength, int maxLength) const;
    QString requireString(const char* name, int minLength, int maxLength) const;
    std::optional<int64_t> optInteger(const char* name, int64_t min, int64_t max) const;
    std::optional<QJsonArray> optArray(const char* name, int minItems, int maxItems) const;
    QJsonArray requireArray(const char* name, int minItems, int maxItems) const;

    const QJsonObject& object() const { return object_; }

private:
    explicit JsonBody(QJsonObject object) : object_(std::move(object)) {}
    QJsonObject object_;
};

// Integer value of a JSON number when it is whole and within [min, max].
std::optional<int64_t> wholeNumber(const QJsonValue& value, int64_t min, int64_t max);

} // namespace norv::server
