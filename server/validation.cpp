#include "server/validation.h"

#include "server/plans.h"
#include "server/share_service.h"

#include <QUrl>

namespace norv::server {

namespace {
bool isSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
           u == 0x3000 || u == 0xFEFF;
}
} // namespace

QString trimmed(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

std::string validateTargetUrl(const JsonBody& body, const char* field) {
    const QJsonValue value = body.object().value(QLatin1String(field));
    if (value.isUndefined() || (value.isString() && trimmed(value.toString()).isEmpty()))
        throw ApiError{400, "URL_REQUIRED", "A destination URL is required", QJsonObject{{"field", field}}};
    if (!value.isString()) throwInvalid(field, std::string("Field ") + field + " must be a string");
    const QString text = trimmed(value.toString());
    if (text.size() > 2048) throwInvalid(field, "The URL is longer than 2048 characters");
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throwInvalid(field, "The URL must be an absolute http or https address");
    return text.toStdString();
}

std::optional<std::string> validateSharePassword(const JsonBody& body, const char* field) {
    const auto value = body.optString(field, 0, 128);
    if (!value || value->isEmpty()) return std::nullopt;
    if (trimmed(*value).size() < 4) throwInvalid(field, "The password needs at least 4 characters");
    return value->toStdString();
}

std::optional<std::string> validateCustomSlug(const JsonBody& body, int minLength) {
    const auto value = body.optString("slug", 0, 256);
    if (!value) return std::nullopt;
    const QString slug = trimmed(*value);
    if (slug.isEmpty()) return std::nullopt;
    for (QChar c : slug) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok) throwInvalid("slug", "A slug has only ASCII letters, digits and '-'");
    }
    if (slug.size() < minLength)
        throw ApiError{400, "SLUG_TOO_SHORT", "The slug is too short",
                       QJsonObject{{"field", "slug"}, {"min", minLength}}};
    if (slug.size() > kSlugMaxLength)
        throwInvalid("slug", "A slug has at most " + std::to_string(kSlugMaxLength) + " characters");
    if (isReservedSlug(slug.toStdString()))
        throw ApiError{400, "SLUG_RESERVED", "That slug is reserved", QJsonObject{{"field", "slug"}}};
    return slug.toStdString();
}

std::optional<std::string> normalizeEmail(const std::string& raw) {
    const std::string email = trimmed(QString::fromStdString(raw)).toLower().toStdString();
    const auto at = email.find('@');
    if (email.size() < 3 || email.size() > 254 || at == std::string::npos || at == 0 ||
        at + 1 >= email.size() || email.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\\')
            return std::nullopt;
    return email;
}

} // namespace norv::server
