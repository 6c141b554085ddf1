/*
 * Turns libsodium's random bytes into base-58 text ids and version 4 UUIDs. Both kinds draw
 * through secureRandomBytes, so a failed libsodium start reaches their callers as its exception.
 */
#include "core/ids.h"

#include "core/error.h"

#include <sodium.h>

namespace norv::core {

QByteArray secureRandomBytes(int count) {
    // libsodium reads the kernel's generator (getrandom/urandom) and refuses to start without it.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("no secure random source available"), 0,
                             false);
    QByteArray bytes(count, Qt::Uninitialized);
    if (count > 0) randombytes_buf(bytes.data(), static_cast<size_t>(count));
    return bytes;
}

QString randomId(int length) {
    const QByteArray bytes = secureRandomBytes(std::max(0, length));
    QString id;
    id.reserve(bytes.size());
    // The unsigned cast keeps the index from going negative where char is signed: byte 200 gives
    // 200 % 58 = 26.
    for (char b : bytes) id.append(QLatin1Char(kIdAlphabet[static_cast<unsigned char>(b) % 58]));
    return id;
}

QString newClientItemId() { return QStringLiteral("ci_") + randomId(12); }

QString newUuid() {
    QByteArray b = secureRandomBytes(16);
    // Sets the UUID version to 4 and, on the next line, the variant bits: 0xAB becomes 0x4B, 0xFF
    // becomes 0xBF.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(b.toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

} // namespace norv::core
