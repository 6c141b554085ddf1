#pragma once
// Shares staged by a macOS share extension, published by the application; and the token mirror that
// lets the extension publish under the account. Off macOS the host has no container, and all of this
// is inert: nothing is listed, the mirror reports false.
#include "app/host_commands.h"
#include "app/i18n.h"
#include "core/model.h"
#include "core/share_client.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace norv::app {

struct TokenTiming {
    std::optional<std::int64_t> expiresAtMs;
    std::optional<QString> userId;
};

struct ExtensionPendingItem {
    QString id;
    QString dir;
    QString state;
    int attempts = 0;
    std::optional<QString> lastError;
    std::int64_t createdAtMs = 0;
    QString displayTitle;
    std::optional<QString> displayPreview;
    std::int64_t totalBytes = 0;
    int attachmentCount = 0;
};

struct RelayResult {
    int scanned = 0;
    int uploaded = 0;
    int failed = 0;
    int skipped = 0;
    QStringList errors;
};

struct RelayOptions {
    core::CancelToken cancel;
    bool force = false;
    std::function<void(const QString& label)> onProgress;
    std::function<QString(const QString& key, const TextVars& vars)> text;
    std::int64_t now = 0; // the pass's time; the system clock when 0
};

bool isMacHost(HostCommands& host);
// Reads the payload of a JWT-shaped token without verifying it.
TokenTiming tokenTiming(const QString& accessToken, std::optional<double> expiresInSeconds, std::int64_t nowMs);
bool mirrorTokenToAppGroup(HostCommands& host, const QString& accessToken, const std::optional<QString>& refreshToken,
                           const TokenTiming& timing);
void clearAppGroupToken(HostCommands& host);

// The manifest, or nothing when it is not JSON or has no "staged" object.
std::optional<QJsonObject> parsePending(const QString& text);
// The attachment's path inside its pending share's folder; raises for a name that could leave it.
QString attachmentPath(const QString& dir, const QString& fileName, const std::function<QString(const QString&)>& invalidText);
QList<ExtensionPendingItem> listExtensionPending(HostCommands& host);
int extensionPendingCount(HostCommands& host);
QCoro::Task<RelayResult> relayExtensionPending(HostCommands& host, std::shared_ptr<core::NorvShareClient> client,
                                               RelayOptions options);

} // namespace norv::app
