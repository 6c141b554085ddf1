#pragma once
// The account's token set, the settings and the one share client of the application. Nothing here is
// opened before the window shows: open() runs once the first frame is up, and every operation waits
// for it.
#include "app/notifier.h"
#include "app/settings.h"
#include "core/auth.h"
#include "core/local_kv_store.h"
#include "core/queue_storage.h"
#include "core/sealer.h"
#include "core/share_client.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace norv::app {

class HostCommands;

// The token set lives under this adapter prefix with the key core::kAuthKey; the CLI uses the same.
inline const QString kAuthStoragePrefix = QStringLiteral("norv-share:auth:");
inline const QString kRecordStoragePrefix = QStringLiteral("norv-share:");

using SealerOpener = std::function<QCoro::Task<std::shared_ptr<core::SecretSealer>>(QString dataDir)>;

// Time limits of the service requests: the share client's (core::NorvApiConfig) and the whole token
// renewal (requestTimeoutMs). Tests shorten them to see a stalled service without waiting a minute.
struct RequestLimits {
    int requestTimeoutMs = core::kRequestTimeoutMs;
    int bodyIdleTimeoutMs = core::kBodyIdleTimeoutMs;
    int answerTimeoutMs = core::kAnswerTimeoutMs;
};

struct AppSessionOptions {
    QString dataDir;                          // core::dataDir() when empty
    HostCommands* host = nullptr;             // asked for the platform
    core::Clock now;                          // system clock when empty
    SealerOpener openSealer;                  // the system keychain (SecretStore) when empty
    std::optional<QString> systemLanguage;    // the system's languages when empty
    QNetworkAccessManager* network = nullptr; // shared by the clients; a private one when empty
    RequestLimits limits;
};

class AppSession {
public:
    explicit AppSession(AppSessionOptions options);
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    // Opens the data folder's store (once; later calls wait for the first). A store that cannot be
    // opened fails this and everything after it.
    QCoro::Task<> open();
    // Opens the store and then the secret key, on first need (the token set, the client, sealed queue
    // passwords), once. A secret key that cannot be had only fails what needs it: requireSealer()
    // raises its error.
    QCoro::Task<> openSealer();
    bool isOpen() const { return m_store != nullptr; }

    const QString& dataDir() const { return m_dataDir; }
    std::shared_ptr<core::KeyValueStore> store() const { return m_store; }
    core::KeyValueStore& sessionStore() { return m_sessionStore; }
    SettingsStore& settings() { return *m_settings; }
    // The secret sealer once openSealer() has run; nothing before or when it failed.
    std::shared_ptr<core::SecretSealer> sealer() const { return m_sealer; }
    void requireSealer() const;
    std::int64_t now() const;

    // Saves settings. A change of the API origin while signed in signs out once the record is stored
    // (a failed write leaves the sign-in alone): one service's tokens are never sent to another. The
    // cached client is dropped so the next one uses them.
    QCoro::Task<> saveSettings(AppSettings settings);

    QCoro::Task<std::shared_ptr<core::NorvAuth>> getAuth();
    // A readable token set with a non-empty access token is stored; failures count as signed out.
    QCoro::Task<bool> isLoggedIn();
    QCoro::Task<> setAccessToken(QString accessToken, std::optional<QString> refreshToken = std::nullopt,
                                 std::optional<double> expiresInSeconds = std::nullopt);
    QCoro::Task<> signOut();

    // The share client for the current settings, built on first use and whenever the API base
    // changed. Callers keep the pointer for as long as they use it.
    QCoro::Task<std::shared_ptr<core::NorvShareClient>> getClient();
    void resetClient();
    QString resolvePlatform();

private:
    void doOpen();

    AppSessionOptions m_options;
    QString m_dataDir;
    std::shared_ptr<core::LocalKeyValueStore> m_store;
    core::SessionKeyValueStore m_sessionStore;
    std::unique_ptr<SettingsStore> m_settings;
    std::shared_ptr<core::SecretSealer> m_sealer;
    std::exception_ptr m_sealerError;
    bool m_sealerOpening = false;
    bool m_sealerOpened = false;
    std::unique_ptr<Notifier> m_sealerDone = std::make_unique<Notifier>();
    std::exception_ptr m_openError;
    bool m_opened = false;
    std::shared_ptr<core::NorvAuth> m_auth;
    QString m_authRefreshUrl;
    std::shared_ptr<core::NorvShareClient> m_client;
    QString m_clientApiBase;
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
};

} // namespace norv::app
