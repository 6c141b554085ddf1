/*
 * Turns typed, stored and default values into one settings record and keeps it in the key-value
 * store as a JSON object. Typed addresses are completed by typedAddress() and tested by
 * checkServiceAddress(), while a stored record goes through settingsFromJson(), which fills
 * missing or mistyped fields from the defaults. SettingsStore builds on this: load() writes the
 * defaults on a first start and rewrites a record it had to correct, and m_lastGood answers when
 * the store or its content cannot be read. endpointsFor() derives the service addresses from the
 * record, and peekStoredLocale() reads just the language from the database file, without a
 * SettingsStore.
 */
#include "app/settings.h"

#include "app/i18n.h"
#include "core/constants.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/local_kv_store.h"
#include "core/text.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QUrl>
#include <cmath>
#include <sqlite3.h>
#include <stdexcept>

namespace norv::app {

namespace {

// settingsFromJson() does not keep a stored name found here, so the default name takes its place.
// The comparison is case-sensitive, hence an entry for each spelling.
const QStringList kFormerAppNames = {QStringLiteral("norv Share"), QStringLiteral("norv Share Desktop"),
                                     QStringLiteral("norv share"), QStringLiteral("norv share desktop")};

QString hostOf(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) return {};
    QString host = parsed.host().toLower();
    if (parsed.port() != -1) host += QLatin1Char(':') + QString::number(parsed.port());
    return host;
}

QString withoutTrailingSlashes(QString text) {
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

[[noreturn]] void refuseAddress(const QString& value, const QString& why) {
    throw core::NorvShareError(QStringLiteral("invalid_request"),
                               QStringLiteral("Invalid service address \"%1\": %2").arg(value, why));
}

// The address rules every stored service address follows.
void checkServiceAddress(const QString& value) {
    // Strict mode makes QUrl reject malformed text, where its default tolerant mode would try to
    // repair it.
    const QUrl url(value, QUrl::StrictMode);
    if (value.isEmpty() || !url.isValid()) refuseAddress(value, QStringLiteral("not a URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refuseAddress(value, QStringLiteral("only http and https are supported"));
    if (url.host().isEmpty()) refuseAddress(value, QStringLiteral("no host"));
    if (!url.userInfo().isEmpty()) refuseAddress(value, QStringLiteral("credentials do not belong in the address"));
    if (url.hasQuery() || url.hasFragment())
        refuseAddress(value, QStringLiteral("a query or fragment does not belong in the address"));
    // The callers go on with the text itself and not with the parsed URL, so its raw characters
    // are tested: the space, the control characters below it and delete.
    for (const QChar c : value)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) refuseAddress(value, QStringLiteral("white space or control characters"));
}

// Trim, drop trailing slashes, add https:// when no scheme is given.
QString typedAddress(const QString& input) {
    QString text = withoutTrailingSlashes(core::trimmed(input));
    if (text.isEmpty()) return text;
    // Another scheme, or a scheme with nothing after it, is not an address we can complete.
    static const QRegularExpression anyScheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(//|$)"));
    if (const QRegularExpressionMatch m = anyScheme.match(text); m.hasMatch()) {
        const QString scheme = m.captured(1).toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            refuseAddress(text, QStringLiteral("only http and https are supported"));
        if (text.size() <= m.capturedLength()) refuseAddress(text, QStringLiteral("no host"));
    }
    static const QRegularExpression scheme(QStringLiteral("^https?://"), QRegularExpression::CaseInsensitiveOption);
    if (!scheme.match(text).hasMatch()) text = QStringLiteral("https://") + text;
    return text;
}

QString withApiVersion(const QString& base) {
    static const QRegularExpression versioned(QStringLiteral("(/api/v\\d+|/v\\d+)$"),
                                              QRegularExpression::CaseInsensitiveOption);
    if (versioned.match(base).hasMatch()) return base;
    return base + QStringLiteral("/api/v1");
}

QString systemLanguageList() { return QLocale::system().uiLanguages().join(QLatin1Char(',')); }

} // namespace

// Lifetimes in seconds, for example 7 × 86,400 = 604,800. The list also limits what
// settingsFromJson() accepts as the stored default.
const QList<ExpiresPreset>& EXPIRES_PRESETS() {
    static const QList<ExpiresPreset> presets = {{QStringLiteral("expires.oneDay"), 86'400},
                                                 {QStringLiteral("expires.sevenDays"), 604'800},
                                                 {QStringLiteral("expires.thirtyDays"), 2'592'000}};
    return presets;
}

QString DEFAULT_API_BASE() { return core::defaultApiBase(); }
QString DEFAULT_MEM_API_BASE() { return QStringLiteral(NORV_DEFAULT_MEM_API_BASE); }
QString DEFAULT_REFRESH_URL() { return core::defaultRefreshUrl(); }

// An empty host in the result switches off the steps of migrateApiBase() that depend on it.
MigrationHosts buildMigrationHosts() {
    return MigrationHosts{QStringLiteral(NORV_FORMER_SHARE_HOST).toLower(), hostOf(core::defaultApiBase())};
}

bool isExpiresPreset(std::int64_t seconds) {
    for (const ExpiresPreset& preset : EXPIRES_PRESETS())
        if (preset.seconds == seconds) return true;
    return false;
}

// Appends eight random characters to a fixed prefix, one random byte for each.
QString newDeviceId() {
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const QByteArray bytes = core::secureRandomBytes(8);
    QString id = QStringLiteral("dev_desktop_");
    // 36 does not divide 256: drop the top values so every character is equally likely.
    for (int i = 0; i < 8; ++i) {
        // 252 is 7 × 36. Byte 251 gives 251 % 36 = 35, the letter z; 252 to 255 would make 0 to 3
        // more likely, so they are replaced by newly drawn bytes.
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        while (b >= 252) b = static_cast<unsigned char>(core::secureRandomBytes(1)[0]);
        id += QLatin1Char(alphabet[b % 36]);
    }
    return id;
}

// Each call draws a new deviceId. A caller that needs a lasting identity must store the record or
// carry the old id over, as SettingsStore::load() does.
AppSettings defaultSettings(const std::optional<QString>& systemLanguage) {
    AppSettings s;
    s.apiBase = DEFAULT_API_BASE();
    s.memApiBase = DEFAULT_MEM_API_BASE();
    s.refreshUrl = DEFAULT_REFRESH_URL();
    s.appName = APP_CANONICAL_NAME;
    s.locale = detectUiLocale(systemLanguage ? systemLanguage : std::optional<QString>(systemLanguageList()));
    s.defaultExpiresIn = DEFAULT_EXPIRES_IN;
    s.deviceId = newDeviceId();
    return s;
}

QString migrateApiBase(const QString& value, const MigrationHosts& hosts) {
    QString out = value;
    const auto hostPattern = [](const QString& host) {
        // Escaping makes the dots in the host literal. The lookahead demands a slash or the end,
        // so example.org matches neither example.org.net nor example.org:8080.
        return QStringLiteral("^(https?://)%1(?=/|$)").arg(QRegularExpression::escape(host));
    };
    if (!hosts.formerShareHost.isEmpty() && !hosts.apiHost.isEmpty()) {
        const QRegularExpression former(hostPattern(hosts.formerShareHost), QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = former.match(out);
        if (m.hasMatch()) out = m.captured(1) + hosts.apiHost + out.mid(m.capturedLength());
    }
    QStringList known = {QStringLiteral("127.0.0.1:8787"), QStringLiteral("localhost:8787")};
    if (!hosts.apiHost.isEmpty()) known.prepend(hosts.apiHost);
    for (const QString& host : known) {
        const QRegularExpression shortBase(QStringLiteral("^(https?://%1)/v1$").arg(QRegularExpression::escape(host)),
                                           QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = shortBase.match(out);
        if (m.hasMatch()) return m.captured(1) + QStringLiteral("/api/v1");
    }
    return out;
}

QString normalizeApiBase(const QString& input, const MigrationHosts& hosts) {
    const QString typed = typedAddress(input);
    // An emptied field means a return to the default address, which skips the check below.
    if (typed.isEmpty()) return DEFAULT_API_BASE();
    checkServiceAddress(typed);
    // Migration has to come first: withApiVersion() takes a closing /v1 as complete and would
    // leave the short form standing.
    return withApiVersion(migrateApiBase(typed, hosts));
}

QString normalizeMemApiBase(const QString& input) {
    const QString typed = typedAddress(input);
    if (typed.isEmpty()) return DEFAULT_MEM_API_BASE();
    checkServiceAddress(typed);
    // No host migration here, so a typed address ending in /v1 stays as it is.
    return withApiVersion(typed);
}

QString normalizeRefreshUrl(const QString& input) {
    const QString typed = typedAddress(input);
    if (typed.isEmpty()) return DEFAULT_REFRESH_URL();
    checkServiceAddress(typed);
    // No version path is added: beyond the clean-up in typedAddress(), this address is used as
    // typed.
    return typed;
}

QString originOf(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) return {};
    return parsed.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded)
        .toLower();
}

// An API base that core rejects is raised as the same "invalid_request" error as a badly typed
// address. A stored refresh address that differs from the default only by trailing slashes still
// counts as the default.
core::Endpoints endpointsFor(const AppSettings& settings) {
    core::Endpoints endpoints;
    try {
        endpoints = core::endpointsFor(settings.apiBase);
    } catch (const std::invalid_argument& e) {
        throw core::NorvShareError(QStringLiteral("invalid_request"), QString::fromStdString(e.what()));
    }
    // A refresh endpoint the user chose stays; the default one follows the API origin.
    if (withoutTrailingSlashes(settings.refreshUrl) != withoutTrailingSlashes(DEFAULT_REFRESH_URL()) &&
        !settings.refreshUrl.isEmpty())
        endpoints.refreshUrl = settings.refreshUrl;
    return endpoints;
}

// The key names must stay in step with those settingsFromJson() reads; a renamed key would
// silently bring back the default.
QJsonObject settingsToJson(const AppSettings& s) {
    return QJsonObject{{QStringLiteral("apiBase"), s.apiBase},
                       {QStringLiteral("memApiBase"), s.memApiBase},
                       {QStringLiteral("refreshUrl"), s.refreshUrl},
                       {QStringLiteral("appName"), s.appName},
                       {QStringLiteral("locale"), s.locale},
                       {QStringLiteral("defaultExpiresIn"), static_cast<double>(s.defaultExpiresIn)},
                       {QStringLiteral("deviceId"), s.deviceId},
                       {QStringLiteral("autoReplay"), s.autoReplay},
                       {QStringLiteral("desktopNotifications"), s.desktopNotifications}};
}

// Starts from the defaults and replaces a field only when the stored value has the right type and
// passes its test, so one bad field does not cost the user the others.
AppSettings settingsFromJson(const QJsonObject& o, const AppSettings& defaults) {
    const auto str = [&o](const char* name) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(name));
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    AppSettings s = defaults;
    // Migrated at each read. load() sees that the result differs from the stored text and writes
    // it back.
    s.apiBase = migrateApiBase(str("apiBase").value_or(defaults.apiBase));
    if (auto v = str("memApiBase"); v && !core::trimmed(*v).isEmpty()) s.memApiBase = *v;
    // Accepted even when empty, because endpointsFor() treats an empty refresh address as the
    // default.
    if (auto v = str("refreshUrl")) s.refreshUrl = *v;
    if (auto v = str("appName"); v && !core::trimmed(*v).isEmpty() && !kFormerAppNames.contains(core::trimmed(*v)))
        s.appName = *v;
    if (auto v = str("locale"); v && isUiLocale(*v)) s.locale = *v;
    const QJsonValue expires = o.value(QStringLiteral("defaultExpiresIn"));
    // JSON numbers are doubles, so the value must be whole before it is compared with the presets:
    // 86400 is taken, while 86400.5 or 3600 leaves the default.
    if (expires.isDouble() && std::isfinite(expires.toDouble()) && expires.toDouble() == std::floor(expires.toDouble()) &&
        isExpiresPreset(static_cast<std::int64_t>(expires.toDouble())))
        s.defaultExpiresIn = static_cast<std::int64_t>(expires.toDouble());
    if (auto v = str("deviceId"); v && !v->isEmpty()) s.deviceId = *v;
    // Records written before these switches existed leave them on.
    if (const QJsonValue v = o.value(QStringLiteral("autoReplay")); v.isBool()) s.autoReplay = v.toBool();
    if (const QJsonValue v = o.value(QStringLiteral("desktopNotifications")); v.isBool())
        s.desktopNotifications = v.toBool();
    return s;
}

// Gives nothing when the file, the table, the record or a usable locale is missing; no failure is
// raised for these.
std::optional<QString> peekStoredLocale(const QString& dataDir) {
    const QString path = QDir(dataDir).filePath(QString::fromLatin1(core::LocalKeyValueStore::kFileName));
    if (dataDir.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
    std::optional<QString> locale;
    sqlite3* db = nullptr;
    // Read-only and without a busy wait: a store another process is writing just leaves the system's
    // language for the first frame; the stored one follows when the store opens.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = ?1", -1, &statement, nullptr) == SQLITE_OK) {
            const QByteArray key = kSettingsKey.toUtf8();
            sqlite3_bind_text(statement, 1, key.constData(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                const QByteArray value(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                                       sqlite3_column_bytes(statement, 0));
                // Damaged JSON or a missing field gives an empty string here instead of an error,
                // and isUiLocale() then decides.
                const QString stored = QJsonDocument::fromJson(value).object().value(QLatin1String("locale")).toString();
                if (isUiLocale(stored)) locale = stored;
            }
        }
        // Also reached when preparing failed; finalizing a null statement does nothing.
        sqlite3_finalize(statement);
    }
    // Needed after a failed open too, since SQLite usually hands back a connection that must still
    // be released. Closing a null one is harmless.
    sqlite3_close(db);
    return locale;
}

// Unlike SettingsStore::load(), this writes nothing and reports a missing, empty or damaged record
// as no settings. A record without a deviceId gets a new random one on each call.
std::optional<AppSettings> readStoredSettings(core::KeyValueStore& store, const std::optional<QString>& systemLanguage) {
    const std::optional<QString> stored = store.get(kSettingsKey);
    if (!stored || stored->isEmpty()) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isObject()) return std::nullopt;
    return settingsFromJson(doc.object(), defaultSettings(systemLanguage));
}

SettingsStore::SettingsStore(std::shared_ptr<core::KeyValueStore> store, std::optional<QString> systemLanguage)
    : m_store(std::move(store)), m_systemLanguage(std::move(systemLanguage)) {}

// Reads the store on each call, so a record changed there is picked up. m_lastGood is only the
// fallback for a failed read or damaged content, and without it a failed read is raised.
AppSettings SettingsStore::load() {
    std::optional<QString> stored;
    try {
        stored = m_store->get(kSettingsKey);
    } catch (const core::NorvShareError&) {
        if (m_lastGood) return *m_lastGood;
        throw;
    }

    AppSettings defaults = defaultSettings(m_systemLanguage);
    // defaultSettings() has just drawn a new random id; a known one replaces it so that the device
    // does not change identity in mid-session.
    if (m_lastGood) defaults.deviceId = m_lastGood->deviceId;
    if (!stored || stored->isEmpty()) {
        // First start: the defaults (and with them the device identity) are fixed now.
        try {
            m_store->set(kSettingsKey, QString::fromUtf8(QJsonDocument(settingsToJson(defaults)).toJson(QJsonDocument::Compact)));
        } catch (const core::NorvShareError&) {
            // If the write fails with nothing to fall back on, the error is raised, so a first
            // start does not go on with an identity that was never stored.
            if (m_lastGood) return *m_lastGood;
            throw;
        }
        m_lastGood = defaults;
        return defaults;
    }

    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        // Damaged settings: defaults for now, nothing overwritten until the user saves. The device
        // identity stays the same for the rest of the session.
        if (m_lastGood) return *m_lastGood;
        m_lastGood = defaults;
        return defaults;
    }
    const QJsonObject o = doc.object();
    const auto str = [&o](const char* name) -> std::optional<QString> {
        const QJsonValue v = o.value(QLatin1String(name));
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    const AppSettings s = settingsFromJson(o, defaults);

    // A field that was missing or not a string reads as nothing here and so counts as changed,
    // just like a migrated address or a replaced name.
    const bool changed = str("apiBase") != std::optional<QString>(s.apiBase) ||
                         str("memApiBase") != std::optional<QString>(s.memApiBase) ||
                         str("locale") != std::optional<QString>(s.locale) ||
                         str("appName") != std::optional<QString>(s.appName);
    if (changed) {
        try {
            m_store->set(kSettingsKey, QString::fromUtf8(QJsonDocument(settingsToJson(s)).toJson(QJsonDocument::Compact)));
        } catch (const core::NorvShareError&) {
            // The corrected record is used now and written at the next chance.
        }
    }
    m_lastGood = s;
    return s;
}

// m_lastGood follows the write: when set() raises, the fallback still holds the earlier record.
// The values are stored as given, so addresses must have been normalized by the caller.
void SettingsStore::save(const AppSettings& settings) {
    m_store->set(kSettingsKey, QString::fromUtf8(QJsonDocument(settingsToJson(settings)).toJson(QJsonDocument::Compact)));
    m_lastGood = settings;
}

} // namespace norv::app
