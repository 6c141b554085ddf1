#pragma once
// Records in which a share is described before and after normalization.
#include "core/content.h"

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

struct PreparedShare {
    QString kind;
    QString title;
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<ChatPayload> chat;
    std::vector<PreparedFile> files;
    std::optional<std::int64_t> expiresIn;
    std::optional<QString> password;
    QStringList warnings;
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
};

} // namespace norv::core
