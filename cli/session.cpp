/*
 * Opens the data folder's store, addresses, secret key and sign-in as one object, and builds the
 * share client and the offline queue when they are first asked for. open has to finish first,
 * because client and queue rely on the store, sealer and auth object it set up and share them.
 */
#include "cli/session.h"

#include "app/i18n.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/queue_storage.h"

namespace norv::cli {

QCoro::Task<std::unique_ptr<Session>> Session::open(SessionOptions options) {
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<Session> session(new Session());
    session->m_options = std::move(options);
    session->m_dataDir = core::dataDir();
    session->m_store = std::make_shared<core::LocalKeyValueStore>(session->m_dataDir);
    try {
        session->m_addresses = effectiveAddresses(session->m_options.chosen, session->m_store.get());
    } catch (const core::NorvShareError&) {
        // A local command carries on with the built-in addresses, whatever made the lookup fail;
        // other commands pass the error on.
        if (!session->m_options.localOnly) throw;
        session->m_addresses = effectiveAddresses(std::nullopt, nullptr);
    }
    // Without this step m_sealer stays null, and the auth object, client and queue are built with
    // no sealer.
    if (session->m_options.withSealer) {
        auto opening = core::SecretStore::open(session->m_dataDir);
        session->m_sealer = co_await opening;
    }
    core::NorvAuthOptions auth;
    auth.storage = std::make_shared<core::LocalStorageQueueStorage>(session->m_store, kAuthStoragePrefix);
    auth.refreshUrl = session->m_addresses.endpoints.refreshUrl;
    auth.key = core::kAuthKey;
    auth.sealer = session->m_sealer;
    auth.origin = core::apiOriginOf(session->m_addresses.endpoints.apiBase);
    session->m_auth = std::make_unique<core::NorvAuth>(std::move(auth));
    co_return session;
}

Session::~Session() = default;

core::NorvShareClient& Session::client() {
    if (m_client) return *m_client;
    // The providers below capture this raw pointer. m_auth is declared before m_client and is
    // therefore destroyed after it.
    core::NorvAuth* auth = m_auth.get();
    core::NorvShareConfig config;
    config.apiBase = m_addresses.endpoints.apiBase;
    config.sharePageBase = m_addresses.endpoints.sharePageBase;
    config.consoleBase = m_addresses.endpoints.consoleBase;
    config.platform = kPlatform;
    config.appName = QStringLiteral("norv-share-cli");
    config.appVersion = QStringLiteral(NORV_VERSION);
    config.logger = m_options.logger;
    if (m_options.renewTokens) {
        config.tokenProvider = [auth]() { return auth->getAccessToken(); };
        config.refreshTokenProvider = [auth]() { return auth->refreshForClient(); };
    } else {
        // No refresh provider is set on this path, and an empty stored access token is reported as
        // no token.
        config.tokenProvider = [auth]() -> QCoro::Task<std::optional<QString>> {
            auto reading = auth->getTokens();
            const std::optional<core::AuthTokens> tokens = co_await reading;
            if (!tokens || tokens->accessToken.isEmpty()) co_return std::nullopt;
            co_return tokens->accessToken;
        };
    }
    core::NorvShareOptions options;
    options.recordStorage = std::make_shared<core::LocalStorageQueueStorage>(m_store, kRecordStoragePrefix);
    options.sealer = m_sealer;
    m_client = std::make_unique<core::NorvShareClient>(std::move(config), std::move(options));
    return *m_client;
}

app::OfflineQueue& Session::queue() {
    if (m_queue) return *m_queue;
    // The callback's own copy keeps the sealer alive for as long as the queue holds it. Texts are
    // looked up at the time of the call, in the interface language then in force.
    std::shared_ptr<core::SecretSealer> sealer = m_sealer;
    m_queue = std::make_unique<app::OfflineQueue>(
        m_store, [sealer] { return sealer; }, core::Clock{}, m_options.logger,
        [](const QString& key) { return app::t(app::interfaceLanguage(), key); });
    return *m_queue;
}

} // namespace norv::cli
