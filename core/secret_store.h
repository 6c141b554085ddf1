#pragma once
// Protected secret storage: one random 256-bit key per data folder, kept in the system keychain,
// and secrets sealed with XChaCha20-Poly1305 under it.
//
// A sealed text reads "nsealed:v1:" + base64url(24-byte nonce || ciphertext || 16-byte tag), without
// padding. The key lives in the keychain under service "Norv Share" and account keyIdFor(folder),
// so two data folders have two keys and the desktop app and the CLI find the same one.
//
// Without a reachable keychain (no session bus, no Secret Service) the key is kept in the file
// "secret.key" of the data folder, readable only by the user, and one warning line beginning with
// "[norv-share]" goes to standard error. A folder that once fell back keeps that key: when the keychain
// is reachable later and holds no key for the folder, the file's key is adopted, and otherwise the
// file's key still opens what was sealed with it.
#include "core/sealer.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <vector>

namespace norv::core {

class SecretStore : public SecretSealer {
public:
    enum class KeySource { Keychain, KeyFile };

    static constexpr char kPrefix[] = "nsealed:v1:";
    static constexpr char kKeychainService[] = "Norv Share";
    static constexpr char kKeyFileName[] = "secret.key";

    // Loads the folder's key, or creates it when there is none. Opens racing on a fresh folder (the
    // desktop app and the CLI starting together) agree on one key: creation happens under a lock file
    // in the folder. Throws NorvShareError: "unavailable" when the keychain refuses access or the lock
    // stays taken, "internal" when the stored key is damaged or the folder cannot be written.
    static QCoro::Task<std::shared_ptr<SecretStore>> open(QString dataDir);

    // The keychain account of a data folder: derived from its canonical path.
    static QString keyIdFor(const QString& dataDir);

    ~SecretStore() override;
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    // Throws NorvShareError ("invalid_request") for text that is not valid Unicode.
    QString seal(const QString& plain) override;
    // Throws NorvShareError ("internal") when a sealed text was altered, is truncated, or was sealed
    // with another key; it never returns a partly opened value.
    QString unseal(const QString& text) override;
    bool isSealed(const QString& text) const override;

    KeySource keySource() const { return m_source; }
    QString dataDir() const { return m_dataDir; }

    class Key; // opaque: key bytes held in locked memory, wiped on destruction

private:
    SecretStore(QString dataDir, KeySource source);

    QString m_dataDir;
    KeySource m_source;
    // The first key seals; all of them are tried when opening.
    std::vector<std::unique_ptr<Key>> m_keys;
};

} // namespace norv::core
