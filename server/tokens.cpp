/*
 * Issues and checks signed access tokens with one secret key, held in memory for the life of the
 * signer. The constructor loads the key from its file, creating it on the first start, and throws
 * when no usable key can be had. Issuing signs the encoded header and payload text; checking
 * computes the same signature over the received text before it decodes anything, so claims are
 * read only from a token signed with this key. Nothing is looked up elsewhere, and replacing the
 * key file makes earlier tokens fail after the next start.
 */
#include "server/tokens.h"

#include "server/crypto.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::server {

namespace {

constexpr int kKeyBytes = 32;
constexpr QByteArray::Base64Options kB64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// Reads to the end of the file, since one read may give less than is there, and tries again when a
// signal interrupts it. More than 4096 bytes are refused, so a wrong path cannot fill the memory.
std::string readKey(int fd) {
    std::string key;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot read the signing key: ") + std::strerror(errno));
        }
        if (n == 0) break;
        key.append(buf, static_cast<size_t>(n));
        if (key.size() > 4096) throw std::runtime_error("the signing key file is too large");
    }
    return key;
}

std::string loadOrCreateKey(const std::string& path) {
    // O_EXCL: two processes starting on an empty folder never both write a key.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const QByteArray hex = QByteArray::fromStdString(randomBytes(kKeyBytes)).toHex();
        // A short write counts as a failure too. The file is then removed, because a partial key
        // left behind would be taken by the next start for an existing one and refused there.
        const ssize_t written = ::write(fd, hex.constData(), static_cast<size_t>(hex.size()));
        const bool ok = written == hex.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write the signing key " + path);
        }
    } else if (errno != EEXIST) {
        throw std::runtime_error("cannot create the signing key " + path + ": " + std::strerror(errno));
    }

    // A key just made is read back the same way as one found, so both pass the same checks.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the signing key " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600); // tighten a copied key
    std::string hex = readKey(fd);
    ::close(fd);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' '))
        hex.pop_back();
    const QByteArray key = QByteArray::fromHex(QByteArray::fromStdString(hex));
    // 32 bytes are 64 hex digits; an empty or cut-off file stops here, while a longer key is
    // accepted.
    if (key.size() < kKeyBytes) throw std::runtime_error("the signing key " + path + " is too short");
    return key.toStdString();
}

QByteArray sign(const QByteArray& input, const std::string& key) {
    return QMessageAuthenticationCode::hash(input, QByteArray::fromStdString(key),
                                            QCryptographicHash::Sha256);
}

} // namespace

TokenSigner::TokenSigner(const std::string& keyPath) : key_(loadOrCreateKey(keyPath)) {}

std::string TokenSigner::issue(const std::string& uid, const std::string& email, int64_t nowSeconds,
                               int64_t lifetimeSeconds, const std::string& family, bool admin) const {
    const QByteArray header =
        QJsonDocument(QJsonObject{{"alg", "HS256"}, {"typ", "JWT"}}).toJson(QJsonDocument::Compact);
    const QString id = QString::fromStdString(uid);
    QJsonObject payload{
        {"sub", id},
        {"uid", id},
        {"user_id", id},
        {"email", QString::fromStdString(email)},
        {"iat", static_cast<double>(nowSeconds)},
        {"exp", static_cast<double>(nowSeconds + lifetimeSeconds)},
        {"jti", QString::fromStdString(randomId(12))},
    };
    // Left out when empty or false; verify reads a missing claim as that same empty or false
    // value.
    if (!family.empty()) payload.insert("fam", QString::fromStdString(family));
    if (admin) payload.insert("adm", true);
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QByteArray input = header.toBase64(kB64Url) + '.' + body.toBase64(kB64Url);
    return (input + '.' + sign(input, key_).toBase64(kB64Url)).toStdString();
}

std::optional<AccessClaims> TokenSigner::verify(const std::string& token, int64_t nowSeconds) const {
    if (token.empty() || token.size() > 4096) return std::nullopt;
    const auto firstDot = token.find('.');
    const auto lastDot = token.rfind('.');
    // At least two dots are needed. A third one would fall into the payload part, where strict
    // decoding refuses it.
    if (firstDot == std::string::npos || firstDot == lastDot) return std::nullopt;
    const QByteArray input = QByteArray::fromStdString(token.substr(0, lastDot));
    const QByteArray expected = sign(input, key_).toBase64(kB64Url);
    if (!constantTimeEquals(expected.toStdString(), token.substr(lastDot + 1))) return std::nullopt;

    const auto decode = [](const std::string& part) {
        auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(part),
                                                     kB64Url | QByteArray::AbortOnBase64DecodingErrors);
        return result ? std::optional<QByteArray>(*result) : std::nullopt;
    };
    const auto header = decode(token.substr(0, firstDot));
    const auto payload = decode(token.substr(firstDot + 1, lastDot - firstDot - 1));
    if (!header || !payload) return std::nullopt;
    const QJsonObject h = QJsonDocument::fromJson(*header).object();
    // Text that is not a JSON object gives an empty one, so it fails here for want of an
    // algorithm.
    if (h.value("alg").toString() != "HS256") return std::nullopt;
    const QJsonObject p = QJsonDocument::fromJson(*payload).object();
    const QString sub = p.value("sub").toString();
    const double exp = p.value("exp").toDouble(-1);
    // A missing or non-numeric exp was read as -1 and is refused. The end is exclusive: issued at
    // 1000 for 900 seconds, a token passes at 1899 and fails at 1900.
    if (sub.isEmpty() || exp < 0 || static_cast<double>(nowSeconds) >= exp) return std::nullopt;
    return AccessClaims{sub.toStdString(), static_cast<int64_t>(exp), p.value("fam").toString().toStdString(),
                        p.value("adm").toBool()};
}

} // namespace norv::server
