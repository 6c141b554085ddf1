#pragma once
// The settings record: where the services live, the source name and device identity, the default
// retention and the interface language, stored as one JSON text in the local key-value store.
#include "core/endpoints.h"
#include "core/kv_store.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace norv::app {

inline const QString kSettingsKey = QStringLiteral("norv-share:settings:v1");

struct ExpiresPreset {
    QString labelKey;
    std::int64_t seconds;
};
// The retention choices of a new share, in the order they are offered.
const QList<ExpiresPreset>& EXPIRES_PRESETS();
inline constexpr std::int64_t ANON_EXPIRES_IN = 86'400;
inline constexpr std::int64_t DEFAULT_EXPIRES_IN = 604'800;
QString DEFAULT_API_BASE();
QString DEFAULT_MEM_API_BASE();
QString DEFAULT_REFRESH_URL();

struct AppSettings {
    QString apiBase;
    QString memApiBase;
    QString refreshUrl;
    QString appName;
    QString locale;
    std::int64_t defaultExpiresIn = DEFAULT_EXPIRES_IN;
    QString deviceId;
    // Replay the offline queue by itself once the service can be reached.
    bool autoReplay = true;
    // Tell the desktop's notification service when work finishes out of sight.
    bool desktopNotifications = true;

    bool operator==(const AppSettings&) const = default;
};

// Hosts that the API base migration knows about (lower case, with a port where one is meant).
struct MigrationHosts {
    QString formerShareHost; // empty: no former host to move away from
    QString apiHost;
};
MigrationHosts buildMigrationHosts();

// A new record of defaults; each call draws a new device identity. The language comes from the
// system unless one is given.
AppSettings defaultSettings(const std::optional<QString>& systemLanguage = std::nullopt);
QString newDeviceId();
bool isExpiresPreset(std::int64_t seconds);

QString migrateApiBase(const QString& value, const MigrationHosts& hosts = buildMigrationHosts());
// The value to store for an address typed by the user. Throws NorvShareError("invalid_request") for
// an address that is not an absolute http(s) URL with a host, or carries credentials, a query or a
// fragment.
QString normalizeApiBase(const QString& input, const MigrationHosts& hosts = buildMigrationHosts());
QString normalizeMemApiBase(const QString& input);
// The refresh endpoint as typed: empty keeps the default; otherwise the same address rules.
QString normalizeRefreshUrl(const QString& input);

// Where the share client goes for these settings: pages, console and (while refreshUrl is left at
// its default) the refresh endpoint follow the API base's origin when it is not the build's own.
core::Endpoints endpointsFor(const AppSettings& settings);
// "scheme://host[:port]" of an address, lower-cased; empty when it does not parse.
QString originOf(const QString& url);

QJsonObject settingsToJson(const AppSettings& settings);
// The record a stored object gives, field by field (a missing or unusable field takes its default).
AppSettings settingsFromJson(const QJsonObject& object, const AppSettings& defaults);
// The stored record as load() reads it, without writing anything: nothing while none is stored or
// the stored one is damaged. For a program that follows the desktop app's choices but makes none
// (norv-share-cli). A failing store raises its NorvShareError.
// The interface language stored in dataDir's settings, read without waiting and without writing, so that
// the first frame already shows it; nothing when there is none (or the store is busy).
std::optional<QString> peekStoredLocale(const QString& dataDir);

std::optional<AppSettings> readStoredSettings(core::KeyValueStore& store,
                                              const std::optional<QString>& systemLanguage = std::nullopt);

// Loads and saves the record. A value read once is kept: when the store cannot be read later (the
// CLI holds the lock, the disk fails) the last good copy is used, never defaults that would then be
// stored over the user's choices.
class SettingsStore {
public:
    explicit SettingsStore(std::shared_ptr<core::KeyValueStore> store,
                           std::optional<QString> systemLanguage = std::nullopt);

    // Throws the store's NorvShareError only when nothing was ever read and the store fails now.
    AppSettings load();
    // Writes every field; throws when the store refuses (the last good copy is unchanged then).
    void save(const AppSettings& settings);
    std::optional<AppSettings> lastGood() const { return m_lastGood; }

private:
    std::shared_ptr<core::KeyValueStore> m_store;
    std::optional<QString> m_systemLanguage;
    std::optional<AppSettings> m_lastGood;
};

} // namespace norv::app
