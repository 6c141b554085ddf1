#pragma once
// Records in which a share is described before and after normalization.
#include "core/content.h"
#include "core/error.h"
#include "core/share_wording.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace norv::core {

struct FileInput {
    QString name;
    Content data;
    std::optional<QString> mime;
    std::optional<QString> type; // ItemType, when the caller fixes one
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> durationMs;
    std::optional<QString> caption;
    std::optional<QString> text;
};

// A chat transcript is kept as its JSON object: validation decides which fields survive.
using ChatPayload = QJsonObject;

struct ShareInput {
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<QString> title;
    std::vector<FileInput> items;
    std::vector<FileInput> files;
    std::optional<ChatPayload> chat;
    std::optional<double> expiresIn; // seconds
    std::optional<QString> password;
    QStringList tags;
};

struct PreparedFile {
    QString clientItemId;
    QString name;
    QString mime;
    QString type;
    std::int64_t size = 0;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::int64_t> durationMs;
    std::optional<QString> caption;
    std::optional<QString> text;
    UploadSourcePtr source;
    Content raw;
};

// Something normalization changed and the user should know: worded by the catalogs ("warning." +
// reason, its placeholders filled from params).
struct ShareWarning {
    QString reason;
    Details params;
    bool operator==(const ShareWarning&) const = default;
};
namespace warning {
inline const QString textTruncated = QStringLiteral("textTruncated"); // {max}
inline const QString emptyFile = QStringLiteral("emptyFile");         // {name}
inline const QString chatTruncated = QStringLiteral("chatTruncated"); // {max}
inline const QString titleTruncated = QStringLiteral("titleTruncated");
inline const QString retentionRaised = QStringLiteral("retentionRaised");   // {seconds}
inline const QString retentionLowered = QStringLiteral("retentionLowered"); // {seconds}
} // namespace warning
const QStringList& warningReasons();

struct PreparedShare {
    QString kind;
    QString title;
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<ChatPayload> chat;
    std::vector<PreparedFile> files;
    std::optional<std::int64_t> expiresIn;
    std::optional<QString> password;
    QList<ShareWarning> warnings;
};

struct PrepareContext {
    std::optional<double> defaultExpiresIn;
    std::optional<double> maxExpiresIn;
    // Source descriptors carried for the caller; normalization does not read them.
    std::optional<QString> platform;
    std::optional<QString> appName;
    std::optional<QString> appVersion;
    std::optional<QString> locale;
    std::optional<QString> deviceId;
    // The words of a generated title and of a chat message without a sender; the default wording when
    // absent.
    ShareWordingPtr wording;
};

} // namespace norv::core
