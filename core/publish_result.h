#pragma once
// What one publication produced; the share client returns it and the local record is made from it.
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace norv::core {

struct PublishResult {
    QString kind; // "link" or "doc"
    QString slug;
    QString shortUrl;
    QString title;
    bool anonymous = false;
    std::optional<QString> claimToken; // a secret: never shown, logged or printed
    std::int64_t expiresAt = 0;        // Unix milliseconds

    // The result for display and export. The claim token is left out on purpose.
    QJsonObject toJson() const {
        return QJsonObject{
            {QStringLiteral("kind"), kind},           {QStringLiteral("slug"), slug},
            {QStringLiteral("shortUrl"), shortUrl},   {QStringLiteral("title"), title},
            {QStringLiteral("anonymous"), anonymous}, {QStringLiteral("expiresAt"), double(expiresAt)}};
    }
};

} // namespace norv::core
