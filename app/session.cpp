/*
 * Opens the local store and the secret key in stages, then builds from them the token manager and
 * the share client for the settings in force. open() must have succeeded before m_settings or
 * m_store is used, and openSealer() followed by requireSealer() comes before a token manager or
 * client is made; the coroutines here run those steps themselves. getAuth() and getClient() read
 * the stored settings on each call and reuse a cached object while the addresses it was built for
 * still match. saveSettings() ties this together: it writes the record, drops both caches and
 * signs out when the API origin has moved.
 */
#include "app/session.h"

#include "app/host_commands.h"
#include "app/i18n.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/secret_store.h"
#include "core/text.h"

#include <QNetworkAccessManager>
#include <QSysInfo>
#include <cmath>
#include <limits>

namespace norv::app {

namespace {

// Bounded so that no lifetime the service names can overflow a time stamp.
constexpr double kMaxExpiresInSeconds = 10.0 * 365 * 24 * 3600;

} // namespace

AppSession::AppSession(AppSessionOptions options) : m_options(std::move(options)) {
    // A separate copy that doOpen() can fill in: until open() has run, dataDir() returns the
    // option as given, which may be empty.
    m_dataDir = m_options.dataDir;
}

// Defaulted here because destroying m_ownNetwork needs the complete QNetworkAccessManager type,
// which this file includes.
AppSession::~AppSession() = default;

std::int64_t AppSession::now() const { return m_options.now ? m_options.now() : core::systemNowMs(); }

QCoro::Task<> AppSession::open() {
    // Opening the store does not wait on anything, so no caller ever finds it half-done.
    if (!m_opened) {
        // Set before the attempt, so a failed opening is not tried again: its error is kept and
        // raised anew on each later call.
        m_opened = true;
        try {
            doOpen();
        } catch (...) {
            m_openError = std::current_exception();
        }
    }
    if (m_openError) std::rethrow_exception(m_openError);
    co_return;
}

void AppSession::doOpen() {
    if (m_dataDir.isEmpty()) m_dataDir = core::dataDir();
    auto store = std::make_shared<core::LocalKeyValueStore>(m_dataDir);
    m_settings = std::make_unique<SettingsStore>(store, m_options.systemLanguage);
    // Assigned last: isOpen() tests m_store, so it turns true only once m_settings exists as well.
    m_store = store;
}

// The first caller does the opening and those arriving meanwhile wait for it. A key that cannot be
// had raises nothing here, its error is kept for requireSealer(); an error from open() does pass
// through.
QCoro::Task<> AppSession::openSealer() {
    auto opening = open();
    co_await opening;
    if (m_sealerOpened) co_return;
    if (m_sealerOpening) {
        // The flag decides, not the wake-up: a caller woken while the opening still runs waits
        // again.
        while (m_sealerOpening) {
            auto waiting = m_sealerDone->wait();
            co_await waiting;
        }
        co_return;
    }
    // Nothing suspends between the two checks above and this line, so callers on the same event
    // loop cannot both start an opening.
    m_sealerOpening = true;
    try {
        if (m_options.openSealer) {
            auto sealing = m_options.openSealer(m_dataDir);
            m_sealer = co_await sealing;
        } else {
            auto sealing = core::SecretStore::open(m_dataDir);
            std::shared_ptr<core::SecretStore> sealer = co_await sealing;
            m_sealer = sealer;
        }
    } catch (...) {
        m_sealerError = std::current_exception();
    }
    // Both flags are settled before the notification, so woken callers leave their loop.
    // m_sealerOpened is set after a failure too, which means the key is not asked for a second
    // time in this session.
    m_sealerOpening = false;
    m_sealerOpened = true;
    m_sealerDone->notify();
}

// Meant to follow openSealer(). It raises the kept error when the opening failed, and
// "unavailable" when no opening has run or the opener returned an empty pointer.
void AppSession::requireSealer() const {
    if (m_sealer) return;
    if (m_sealerError) std::rethrow_exception(m_sealerError);
    throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("The secret store is not open"));
}

QCoro::Task<> AppSession::saveSettings(AppSettings settings) {
    auto opening = open();
    co_await opening;
    const AppSettings before = m_settings->load();
    bool signOutAfter = false;
    if (originOf(before.apiBase) != originOf(settings.apiBase)) {
        auto checking = isLoggedIn();
        signOutAfter = co_await checking;
    }
    // The write comes first: a save that fails changes nothing, the sign-in included. Until the sign-out
    // below has run, the stored token set is tied to the former origin and never sent to the new one.
    m_settings->save(settings);
    // Needed even when the addresses are unchanged, since a built client holds the old app name,
    // locale and device id. It follows the write, so a failed save leaves the cached client in
    // place.
    resetClient();
    if (signOutAfter) {
        auto signingOut = signOut();
        co_await signingOut;
    }
}

QCoro::Task<std::shared_ptr<core::NorvAuth>> AppSession::getAuth() {
    auto sealing = openSealer();
    co_await sealing;
    requireSealer();
    const AppSettings settings = m_settings->load();
    const core::Endpoints endpoints = endpointsFor(settings);
    // Both addresses must match: the refresh URL can change while the API origin stays, and the
    // other way round.
    if (m_auth && m_authRefreshUrl == endpoints.refreshUrl && m_auth->options().origin == core::apiOriginOf(endpoints.apiBase)) {
        std::shared_ptr<core::NorvAuth> cached = m_auth;
        co_return cached;
    }
    core::NorvAuthOptions options;
    options.storage = std::make_shared<core::LocalStorageQueueStorage>(m_store, kAuthStoragePrefix);
    options.refreshUrl = endpoints.refreshUrl;
    // A token set belongs to the service that issued it: another API origin reads as signed out and
    // never receives it.
    options.origin = core::apiOriginOf(endpoints.apiBase);
    options.key = core::kAuthKey;
    options.sealer = m_sealer;
    options.network = m_options.network;
    options.now = m_options.now;
    options.requestTimeoutMs = m_options.limits.requestTimeoutMs;
    auto auth = std::make_shared<core::NorvAuth>(std::move(options));
    m_auth = auth;
    m_authRefreshUrl = endpoints.refreshUrl;
    co_return auth;
}

QCoro::Task<bool> AppSession::isLoggedIn() {
    try {
        // Without a stored token set there is nothing to unseal: the keychain is not asked (a start
        // signed out never opens it).
        auto opening = open();
        co_await opening;
        core::LocalStorageQueueStorage storage(m_store, kAuthStoragePrefix);
        auto reading = storage.get(core::kAuthKey);
        const std::optional<QJsonValue> stored = co_await reading;
        if (!stored) co_return false;
        auto authTask = getAuth();
        std::shared_ptr<core::NorvAuth> auth = co_await authTask;
        auto checking = auth->isLoggedIn();
        const bool signedIn = co_await checking;
        co_return signedIn;
    } catch (...) {
        // A store that will not open, a missing key and an address that endpointsFor() rejects all
        // end here.
        co_return false;
    }
}

QCoro::Task<> AppSession::setAccessToken(QString accessToken, std::optional<QString> refreshToken,
                                         std::optional<double> expiresInSeconds) {
    const QString access = core::trimmed(accessToken);
    // Tested after trimming, so a token of white space only is refused as well. The store is
    // opened just to word the message in the user's language.
    if (access.isEmpty()) {
        auto opening = open();
        co_await opening;
        const QString locale = m_settings ? m_settings->load().locale : DEFAULT_UI_LOCALE;
        throw core::NorvShareError(QStringLiteral("invalid_request"), t(locale, QStringLiteral("error.emptyToken")));
    }
    auto authTask = getAuth();
    std::shared_ptr<core::NorvAuth> auth = co_await authTask;
    core::AuthTokens tokens;
    tokens.accessToken = access;
    if (refreshToken && !core::trimmed(*refreshToken).isEmpty()) tokens.refreshToken = core::trimmed(*refreshToken);
    // A lifetime that is missing, zero, negative or not finite leaves expiresAt unset. Otherwise
    // 3600 seconds becomes now() + 3,600,000 ms; the cap is applied before the cast because
    // converting a double too large for the integer type is undefined.
    if (expiresInSeconds && std::isfinite(*expiresInSeconds) && *expiresInSeconds > 0) {
        const double seconds = std::min(*expiresInSeconds, kMaxExpiresInSeconds);
        tokens.expiresAt = now() + static_cast<std::int64_t>(seconds * 1000.0);
    }
    auto storing = auth->setTokens(tokens);
    co_await storing;
}

QCoro::Task<> AppSession::signOut() {
    auto opening = open();
    co_await opening;
    // Sign-out needs no key: it deletes the stored set without reading it.
    core::LocalStorageQueueStorage storage(m_store, kAuthStoragePrefix);
    // Must name the same prefix and key that getAuth() gives the token manager, or the set would
    // survive the sign-out.
    auto removing = storage.remove(core::kAuthKey);
    co_await removing;
}

QCoro::Task<std::shared_ptr<core::NorvShareClient>> AppSession::getClient() {
    auto sealing = openSealer();
    co_await sealing;
    requireSealer();
    const AppSettings settings = m_settings->load();
    // Only the API base is compared. Changes to the other settings reach the client because
    // saveSettings() calls resetClient().
    if (m_client && m_clientApiBase == settings.apiBase) {
        std::shared_ptr<core::NorvShareClient> cached = m_client;
        co_return cached;
    }
    const core::Endpoints endpoints = endpointsFor(settings);
    auto authTask = getAuth();
    std::shared_ptr<core::NorvAuth> auth = co_await authTask;

    // Made once and kept across resetClient(), because clients still in use were given its raw
    // pointer. Such clients must not send requests after the session is destroyed.
    if (!m_options.network && !m_ownNetwork) m_ownNetwork = std::make_unique<QNetworkAccessManager>();
    core::NorvShareConfig config;
    config.apiBase = endpoints.apiBase;
    config.sharePageBase = endpoints.sharePageBase;
    config.consoleBase = endpoints.consoleBase;
    config.platform = resolvePlatform();
    config.appName = settings.appName;
    config.appVersion = QStringLiteral(NORV_VERSION);
    config.deviceId = settings.deviceId;
    config.locale = localeTag(settings.locale);
    config.network = m_options.network ? m_options.network : m_ownNetwork.get();
    config.now = m_options.now;
    config.requestTimeoutMs = m_options.limits.requestTimeoutMs;
    config.bodyIdleTimeoutMs = m_options.limits.bodyIdleTimeoutMs;
    config.answerTimeoutMs = m_options.limits.answerTimeoutMs;
    // The providers hold the token manager: a client in use outlives a reset of the session.
    config.tokenProvider = [auth]() { return auth->getAccessToken(); };
    config.refreshTokenProvider = [auth]() { return auth->refreshForClient(); };
    core::NorvShareOptions options;
    options.recordStorage = std::make_shared<core::LocalStorageQueueStorage>(m_store, kRecordStoragePrefix);
    options.sealer = m_sealer;
    auto client = std::make_shared<core::NorvShareClient>(std::move(config), std::move(options));
    m_client = client;
    m_clientApiBase = settings.apiBase;
    co_return client;
}

// Drops only the session's own references: callers that hold a client or token manager keep
// theirs, and the next getClient() or getAuth() builds a new one.
void AppSession::resetClient() {
    m_client.reset();
    m_auth.reset();
    m_clientApiBase.clear();
    m_authRefreshUrl.clear();
}

// A host that answers anything but "windows" or "macos" counts as "linux". Without a host, or when
// asking it raises, the platform comes from builtPlatform().
QString AppSession::resolvePlatform() {
    if (m_options.host) {
        try {
            const QString platform = m_options.host->getPlatform();
            if (platform == QLatin1String("windows") || platform == QLatin1String("macos")) return platform;
            return QStringLiteral("linux");
        } catch (...) {
        }
    }
    return builtPlatform();
}

} // namespace norv::app
