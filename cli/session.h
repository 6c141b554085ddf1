#pragma once
// The state the CLI shares with the desktop app: the data folder, the key-value store in it, the
// sealed token set and the local share records. Both programs must open it the same way; the layout
// is written down in cli/README.md.
#include "app/offline_queue.h"
#include "cli/endpoints.h"
#include "core/auth.h"
#include "core/local_kv_store.h"
#include "core/secret_store.h"
#include "core/share_client.h"

#include <QCoro/QCoroTask>
#include <memory>

namespace norv::cli {

// The token set lives under this adapter prefix with the key core::kAuthKey, so its key in the store
// is "norv-share:auth:norv-share:auth".
inline const QString kAuthStoragePrefix = QStringLiteral("norv-share:auth:");
// Local records live under this adapter prefix ("norv-share:norv-share:local-record:<kind>:<slug>").
inline const QString kRecordStoragePrefix = QStringLiteral("norv-share:");
// The platform the CLI reports: it is a headless client of its own.
inline const QString kPlatform = QStringLiteral("cli");

struct SessionOptions {
    // Chosen on the command line or in the environment; else the stored settings' or the build's.
    std::optional<Addresses> chosen;
    // Open the folder's secret key. Only sign-out can do without it (it deletes and reads nothing).
    bool withSealer = true;
    // Renew an access token about to expire before handing it out. Commands that stay local read
    // the stored token as it is.
    bool renewTokens = true;
    core::ShareLogger logger;
    // The command stays on this machine (listing, removing drafts, signing out): stored settings with
    // an unusable service address must not keep it from working.
    bool localOnly = false;
};

class Session {
public:
    // Opens the data folder (created when missing), its store and, unless told otherwise, its secret
    // key. Failures are NorvShareError.
    static QCoro::Task<std::unique_ptr<Session>> open(SessionOptions options);
    ~Session();

    const QString& dataDir() const { return m_dataDir; }
    const Addresses& addresses() const { return m_addresses; }
    const std::shared_ptr<core::LocalKeyValueStore>& store() const { return m_store; }
    core::NorvAuth& auth() { return *m_auth; }
    // Built on first use.
    core::NorvShareClient& client();
    // The desktop app's offline queue in this data folder; its texts in the language of this run.
    app::OfflineQueue& queue();

private:
    Session() = default;

    SessionOptions m_options;
    Addresses m_addresses;
    QString m_dataDir;
    std::shared_ptr<core::LocalKeyValueStore> m_store;
    std::shared_ptr<core::SecretStore> m_sealer;
    std::unique_ptr<core::NorvAuth> m_auth;
    std::unique_ptr<core::NorvShareClient> m_client;
    std::unique_ptr<app::OfflineQueue> m_queue;
};

} // namespace norv::cli
