/*
 * Turns libsodium and Qt primitives into strings that callers can store or send. Identifiers and
 * codes come from one shared picker and differ only in their alphabet. The random and password
 * functions rely on initCrypto having succeeded, while sha256Hex runs on Qt alone.
 */
#include "server/crypto.h"

#include <QCryptographicHash>
#include <sodium.h>

#include <stdexcept>

namespace norv::server {

namespace {
constexpr std::string_view kIdAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Argon2id with 4 MiB and 3 passes: slow enough to make guessing costly, light enough for a laptop.
constexpr unsigned long long kPwOpsLimit = 3;
constexpr size_t kPwMemLimit = 4u * 1024u * 1024u;

// randombytes_uniform draws an index below the alphabet size without modulo bias, so no character
// is favoured. The length must not be negative, as the cast would make it huge.
std::string pick(std::string_view alphabet, int length) {
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        out.push_back(alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))]);
    return out;
}
} // namespace

void initCrypto() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialized");
}

std::string randomId(int length) {
    return pick(kIdAlphabet, length);
}

std::string randomCode(int length) {
    return pick(kCodeAlphabet, length);
}

std::string randomBytes(int count) {
    std::string out(static_cast<size_t>(count), '\0');
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string sha256Hex(std::string_view data) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(data.data(), static_cast<qsizetype>(data.size())), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length is not hidden. sodium_memcmp reads the same number of bytes from both sides, so
    // unequal sizes have to end here.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashPassword(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPwOpsLimit, kPwMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed");
    // The encoded string carries its own salt and cost limits, which is why verifyPassword needs
    // neither.
    return std::string(out);
}

bool verifyPassword(const std::string& encodedHash, std::string_view password) {
    if (encodedHash.empty()) return false;
    return crypto_pwhash_str_verify(encodedHash.c_str(), password.data(), password.size()) == 0;
}

} // namespace norv::server
