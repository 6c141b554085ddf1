/*
 * Seals secrets with XChaCha20-Poly1305 and finds or creates the key to do it with. Opening a
 * store takes the folder's lock, reads both the key file and the system keychain, and ends with
 * one or two keys in memory. Each keychain result is reduced to one of four outcomes, which decide
 * between using the keychain, falling back to the key file and giving up. Sealing uses the first
 * key; unsealing tries them in order. Temporary byte arrays with key material are wiped after use,
 * and failures are thrown as NorvShareError.
 */
#include "core/secret_store.h"

#include "core/data_dir.h"
#include "core/error.h"
#include "core/folder_lock.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace norv::core {

namespace {

// Tells a sealed text from a plain one. unseal then asks for the full kPrefix, so a text with this
// marker but another format is an error and is not returned as if it were plain.
constexpr char kMarker[] = "nsealed:";
constexpr char kLockFileName[] = "secret.lock";
// Binds every sealed text to this format, whatever the folder is called or where it moves.
constexpr char kAssociatedData[] = "norv-share sealed secret v1";
constexpr auto kLockWait = std::chrono::seconds(30);
constexpr qsizetype kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr qsizetype kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// The last argument is true just for "unavailable", the code used when the lock stays held or the
// keychain refuses.
[[noreturn]] void fail(const QString& code, const QString& message) {
    throw NorvShareError(code, message, 0, code == QLatin1String("unavailable"));
}

// sodium_memzero is used because a plain fill before clear could be optimised away. QByteArray is
// implicitly shared and data() detaches it first, so another array with the same content keeps its
// bytes; writeKeychain depends on that.
void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

// Has to run before any other sodium call. sodium_init returns 1 when the library was already
// started, so only a negative result is a failure. The static makes later calls free.
void requireSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fail(QStringLiteral("internal"), QStringLiteral("the cryptography library could not start"));
}

// Keychain messages may span lines, while the warning and the errors built from them should stay
// on one.
QString oneLine(QString text) {
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.trimmed();
}

// ---- keychain -------------------------------------------------------------------------------

enum class Reach { Found, NotFound, Unreachable, Refused };

struct KeychainAnswer {
    Reach reach = Reach::Unreachable;
    QString reason;
    QByteArray data;
};

// The split matters to open: Unreachable leads to the key file, while Refused ends in an error,
// since a keychain that denies access may already hold this folder's key.
Reach classify(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return Reach::Found;
    case QKeychain::EntryNotFound:
        return Reach::NotFound;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
    case QKeychain::CouldNotDeleteEntry:
        return Reach::Refused;
    // No backend, no session bus, no Secret Service on the bus: these all land here.
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        return Reach::Unreachable;
    }
    return Reach::Unreachable;
}

struct LaterDeleter {
    // The job is still inside its finished() emission when the coroutine resumes.
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

// Takes ownership of the job and turns its finished signal into something to await.
QCoro::Task<KeychainAnswer> runJob(QKeychain::Job* raw) {
    std::unique_ptr<QKeychain::Job, LaterDeleter> job(raw);
    // The unique_ptr deletes the job; with auto-delete on, the job would also delete itself.
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // never the plain-text settings file
    // The job may finish inside start(). Waiting for the signal after that would never end, so the
    // flag is connected first and the wait is skipped when it is already set.
    bool finished = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, job.get(), [&finished] { finished = true; });
    job->start();
    if (!finished) {
        auto done = qCoro(job.get(), &QKeychain::Job::finished);
        co_await done;
    }
    KeychainAnswer answer;
    answer.reach = classify(job->error());
    answer.reason = oneLine(job->errorString());
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get());
        read && answer.reach == Reach::Found)
        answer.data = read->binaryData();
    co_return answer;
}

QCoro::Task<KeychainAnswer> readKeychain(const QString& account) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(SecretStore::kKeychainService));
    job->setKey(account);
    auto task = runJob(job);
    co_return co_await task;
}

QCoro::Task<KeychainAnswer> writeKeychain(const QString& account, QByteArray key) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(SecretStore::kKeychainService));
    job->setKey(account);
    job->setBinaryData(key);
    // The job holds its own reference to the bytes, so this clears the parameter without spoiling
    // what is about to be written.
    wipe(key);
    auto task = runJob(job);
    co_return co_await task;
}

// ---- lock ----------------------------------------------------------------------------------

// Polls instead of blocking: the holder may be this very process, waiting on the keychain in
// another coroutine of the same event loop. The lock ends with its holder, so waiting out the deadline
// means a live process really keeps it.
QCoro::Task<> acquire(FolderLock* lock, QString path) {
    // The lock is tried before the deadline is looked at, so at least one attempt is made. With
    // pauses of 20 ms, 30 seconds allow for up to about 1500 attempts.
    QDeadlineTimer deadline(kLockWait);
    while (!lock->tryLock()) {
        // An error text ends the wait at once; without one, the failed attempt is taken to mean
        // that someone else holds the lock.
        if (!lock->errorString().isEmpty()) fail(QStringLiteral("internal"), lock->errorString());
        if (deadline.hasExpired())
            fail(QStringLiteral("unavailable"),
                 QStringLiteral("the secret key of the data folder stayed locked by another process (%1)")
                     .arg(path));
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await pause;
    }
}

// ---- fallback key file ---------------------------------------------------------------------

std::atomic<bool> g_fallbackWarned{false};

void warnFallback(const QString& reason, const QString& keyFile) {
    // exchange returns the old value, so just one caller per process gets past this line, even
    // with several threads.
    if (g_fallbackWarned.exchange(true)) return;
    const QString line = QStringLiteral("[norv-share] the system keychain is not reachable (%1); secrets are "
                                        "sealed with the key file %2, readable only by this user")
                             .arg(reason.isEmpty() ? QStringLiteral("no backend") : reason, keyFile);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// On Unix a rename is lasting only once the folder itself is synced. This is best effort: the key
// file is already in place, so a failure here is ignored.
void syncFolder(const QString& dir) {
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir);
#endif
}

} // namespace

// ---- key -----------------------------------------------------------------------------------

class SecretStore::Key {
public:
    Key() { sodium_mlock(m_bytes.data(), m_bytes.size()); }    // best effort: keep it out of swap
    ~Key() { sodium_munlock(m_bytes.data(), m_bytes.size()); } // zeroes before unlocking
    // sodium_mlock applies to the address of the bytes, so a Key must stay where it was built. It
    // is held by unique_ptr, and copy() builds a second object with locked memory of its own.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    static std::unique_ptr<Key> random() {
        auto key = std::make_unique<Key>();
        crypto_aead_xchacha20poly1305_ietf_keygen(key->m_bytes.data());
        return key;
    }
    // Nothing when the bytes are not a key.
    static std::unique_ptr<Key> fromBytes(const QByteArray& bytes) {
        if (bytes.size() != kKeySize) return nullptr;
        auto key = std::make_unique<Key>();
        std::memcpy(key->m_bytes.data(), bytes.constData(), m_size);
        return key;
    }
    std::unique_ptr<Key> copy() const {
        auto key = std::make_unique<Key>();
        key->m_bytes = m_bytes;
        return key;
    }
    // The result lies in ordinary memory outside the locked array, so whoever takes it has to wipe
    // it.
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char*>(m_bytes.data()), kKeySize); }
    const unsigned char* data() const { return m_bytes.data(); }
    // Takes the same time wherever the first difference lies, unlike memcmp.
    bool operator==(const Key& other) const { return sodium_memcmp(data(), other.data(), m_size) == 0; }

private:
    static constexpr size_t m_size = kKeySize;
    std::array<unsigned char, kKeySize> m_bytes{};
};

// Reads the fallback key file; nothing when there is none. A damaged file is an error, never
// replaced: the secrets sealed with it would be lost.
static std::unique_ptr<SecretStore::Key> readKeyFile(const QString& path) {
    QFile file(path);
    // A missing file is the one case that gives null; every other problem throws, so open cannot
    // mistake a damaged file for a fresh folder.
    if (!file.exists()) return nullptr;
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("internal"),
             QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString()));
    // A 32-byte key is 44 Base64 characters and a newline, so 256 bytes are ample. A longer text
    // decodes to the wrong size and is reported as damaged.
    QByteArray text = file.read(256).trimmed();
    QByteArray bytes;
    if (auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding |
                                                                QByteArray::AbortOnBase64DecodingErrors))
        bytes = *decoded;
    wipe(text);
    auto key = SecretStore::Key::fromBytes(bytes);
    wipe(bytes);
    if (!key)
        fail(QStringLiteral("internal"),
             QStringLiteral("the key file %1 is damaged; the secrets sealed with it cannot be opened")
                 .arg(path));
    return key;
}

// Writes the key to a private temporary file and renames it into place, so that no reader ever sees a
// partial key file.
static void writeKeyFile(const QString& dir, const QString& path, const SecretStore::Key& key) {
    // The temporary file is created in the target folder because a rename is atomic only within
    // one file system.
    QTemporaryFile file(dir + QStringLiteral("/.secret.key.XXXXXX"));
    if (!file.open())
        fail(QStringLiteral("internal"),
             QStringLiteral("cannot create the key file %1: %2").arg(path, file.errorString()));
    // Permissions are narrowed before the first key byte is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray raw = key.bytes();
    QByteArray text = raw.toBase64() + '\n';
    wipe(raw);
    // flush hands Qt's buffer to the system, and the fsync below brings it to disk. Both must come
    // before the rename, or a crash could leave the final name on an empty file.
    const bool written = file.write(text) == text.size() && file.flush();
    wipe(text);
#ifdef Q_OS_UNIX
    const bool synced = written && ::fsync(file.handle()) == 0;
#else
    const bool synced = written;
#endif
    // Auto-removal is still on at this point, so a failed write or rename leaves no temporary key
    // file behind.
    if (!synced || !file.rename(path))
        fail(QStringLiteral("internal"),
             QStringLiteral("cannot write the key file %1: %2").arg(path, file.errorString()));
    file.setAutoRemove(false); // it would remove the file under its new name
    syncFolder(dir);
}

// Starts with no keys. open adds at least one before it returns the store, and seal relies on that
// when it takes the front key.
SecretStore::SecretStore(QString dataDir, KeySource source)
    : m_dataDir(std::move(dataDir)), m_source(source) {}

// Defined here because destroying the keys needs the complete Key type, which exists only in this
// source file.
SecretStore::~SecretStore() = default;

// Resolving links makes two paths to the same folder give the same keychain account. A folder that
// does not exist has no canonical path, so the cleaned absolute path stands in. The first 32 hex
// digits of the hash are 128 bits. Changing this derivation would make open miss the entries
// already stored.
QString SecretStore::keyIdFor(const QString& dataDir) {
    QString canonical = QFileInfo(dataDir).canonicalFilePath();
    if (canonical.isEmpty()) canonical = QDir::cleanPath(QDir(dataDir).absolutePath());
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("data-folder-") + QString::fromLatin1(digest.toHex().left(32));
}

QCoro::Task<std::shared_ptr<SecretStore>> SecretStore::open(QString dataDir) {
    requireSodium();
    // The folder must exist before the account name is derived, so that the canonical path is the
    // one hashed.
    const QString dir = ensureDataDir(dataDir);
    const QString account = keyIdFor(dir);
    const QString keyFilePath = dir + QLatin1Char('/') + QLatin1String(kKeyFileName);
    const QString lockPath = dir + QLatin1Char('/') + QLatin1String(kLockFileName);

    // Everything from "is there a key?" to "this is the key" happens under the folder's lock, so two
    // processes starting together on a fresh folder cannot each create their own key.
    FolderLock lock(lockPath);
    auto locked = acquire(&lock, lockPath);
    co_await locked;

    // Read even when the keychain works: the file's key may be moved into the keychain below, or
    // kept as a second key for older secrets.
    std::unique_ptr<Key> fileKey = readKeyFile(keyFilePath);
    auto firstRead = readKeychain(account);
    KeychainAnswer answer = co_await firstRead;

    if (answer.reach == Reach::NotFound) {
        // First open of this folder with a keychain: store the key it already has (from an earlier
        // fallback), or a new one. Read it back so that what we use is what the keychain keeps.
        std::unique_ptr<Key> fresh = fileKey ? fileKey->copy() : Key::random();
        auto write = writeKeychain(account, fresh->bytes());
        KeychainAnswer written = co_await write;
        // classify maps success to Found, so for a write this means "stored".
        if (written.reach == Reach::Found) {
            auto reread = readKeychain(account);
            answer = co_await reread;
            if (answer.reach == Reach::NotFound)
                fail(QStringLiteral("internal"),
                     QStringLiteral("the system keychain did not keep the secret key of %1").arg(dir));
        } else {
            // The failed write now decides the outcome: an unreachable keychain leads to the key
            // file, a refusal to an error.
            answer = std::move(written);
        }
    }

    std::shared_ptr<SecretStore> store;
    switch (answer.reach) {
    case Reach::Found: {
        std::unique_ptr<Key> key = Key::fromBytes(answer.data);
        wipe(answer.data);
        if (!key)
            fail(QStringLiteral("internal"),
                 QStringLiteral("the system keychain entry \"%1\" of %2 is not a key of this application")
                     .arg(account, QString::fromLatin1(kKeychainService)));
        store.reset(new SecretStore(dir, KeySource::Keychain));
        // Compared before key is moved away on the next line. The keychain's key goes in first,
        // because seal uses the front one; the file's key is added only if it differs.
        const bool sameKey = fileKey && *fileKey == *key;
        store->m_keys.push_back(std::move(key));
        if (fileKey && !sameKey) store->m_keys.push_back(std::move(fileKey)); // still opens older secrets
        break;
    }
    case Reach::Unreachable: {
        if (!fileKey) {
            fileKey = Key::random();
            // Throws when the key cannot be saved, so no secret is sealed with a new key that
            // would be lost at exit.
            writeKeyFile(dir, keyFilePath, *fileKey);
        }
        warnFallback(answer.reason, keyFilePath);
        store.reset(new SecretStore(dir, KeySource::KeyFile));
        store->m_keys.push_back(std::move(fileKey));
        break;
    }
    case Reach::Refused:
    // NotFound arrives here only when the write above reported it; a missing entry after a
    // successful write has already failed.
    case Reach::NotFound:
        fail(QStringLiteral("unavailable"),
             QStringLiteral("the system keychain refused access to the secret key of %1: %2")
                 .arg(dir, answer.reason));
    }
    lock.unlock();
    co_return store;
}

bool SecretStore::isSealed(const QString& text) const {
    return text.startsWith(QLatin1String(kMarker));
}

QString SecretStore::seal(const QString& plain) {
    // toUtf8 would replace a lone surrogate, and the unsealed text would then differ from the one
    // sealed.
    if (!plain.isValidUtf16())
        fail(QStringLiteral("invalid_request"),
             QStringLiteral("a secret to seal is not valid Unicode text (it holds a lone surrogate)"));
    QByteArray message = plain.toUtf8();
    // The layout is nonce, ciphertext, tag. Ten bytes of text give 24 + 10 + 16 = 50 bytes, or 67
    // Base64 characters without padding.
    QByteArray box(kNonceSize + message.size() + kTagSize, Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    // A fresh random nonce for every call: using one twice with the same key would break the
    // encryption. It also makes equal texts seal to different results.
    randombytes_buf(nonce, kNonceSize);
    unsigned long long boxed = 0;
    // The length of the associated data leaves out the terminating zero. unseal must pass exactly
    // the same bytes, or the tag check fails.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceSize, &boxed, reinterpret_cast<const unsigned char*>(message.constData()),
        static_cast<unsigned long long>(message.size()),
        reinterpret_cast<const unsigned char*>(kAssociatedData), sizeof kAssociatedData - 1, nullptr, nonce,
        m_keys.front()->data());
    wipe(message);
    return QLatin1String(kPrefix) +
           QString::fromLatin1(box.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString SecretStore::unseal(const QString& text) {
    if (!isSealed(text)) return text; // written before sealing; sealed at its next write
    if (!text.startsWith(QLatin1String(kPrefix)))
        fail(QStringLiteral("internal"),
             QStringLiteral("a sealed secret has a format this version cannot open"));

    const QString payload = text.mid(static_cast<qsizetype>(sizeof kPrefix - 1));
    std::optional<QByteArray> box;
    // Base64 is plain ASCII, so any other character leaves box empty and ends in the "damaged"
    // error below.
    const bool ascii =
        std::all_of(payload.cbegin(), payload.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        if (auto decoded = QByteArray::fromBase64Encoding(
                payload.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors))
            box = *decoded;
    }
    // At least 24 + 16 = 40 bytes are needed, which is a sealed empty text. This check keeps the
    // sizes computed below from going negative.
    if (!box || box->size() < kNonceSize + kTagSize)
        fail(QStringLiteral("internal"), QStringLiteral("a sealed secret is damaged or truncated"));

    const auto* nonce = reinterpret_cast<const unsigned char*>(box->constData());
    const qsizetype boxedSize = box->size() - kNonceSize;
    QByteArray message(boxedSize - kTagSize, Qt::Uninitialized);
    // Decryption verifies the tag, so a wrong key gives a non-zero result and not garbled text,
    // and the next key can be tried with the same buffer.
    for (const auto& key : m_keys) {
        unsigned long long opened = 0;
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(message.data()), &opened, nullptr, nonce + kNonceSize,
            static_cast<unsigned long long>(boxedSize),
            reinterpret_cast<const unsigned char*>(kAssociatedData), sizeof kAssociatedData - 1, nonce,
            key->data());
        if (rc == 0) {
            QString plain = QString::fromUtf8(message.constData(), static_cast<qsizetype>(opened));
            wipe(message);
            return plain;
        }
    }
    fail(QStringLiteral("internal"),
         QStringLiteral("a sealed secret cannot be opened: it was altered, or sealed with the key of another "
                        "data folder or another keychain"));
}

} // namespace norv::core
