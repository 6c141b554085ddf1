#pragma once
// Self-checking values for the store's crash and concurrency tests: a value carries its writer, its
// sequence number, its length and a SHA-256 of all of that, so a torn or mixed value is always caught.
#include <QCryptographicHash>
#include <QString>
#include <QStringList>
#include <optional>

namespace norv::test {

struct StoreRecord {
    QString writer;
    qint64 n = 0;
};

// Between 1 byte and 96 KiB, so that values span from part of a page to many overflow pages.
inline qsizetype storeRecordLength(qint64 n) {
    return static_cast<qsizetype>((quint64(n) * 2654435761u) % 98304) + 1;
}

inline QString storeRecordBody(const QString& writer, qint64 n) {
    const qsizetype length = storeRecordLength(n);
    QString payload(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i)
        payload[i] = QChar(u'a' + static_cast<char16_t>((n + i) % 26));
    if (length > 2) payload[length / 2] = QChar(u'\u00e9'); // one non-ASCII character in the middle
    return writer + u':' + QString::number(n) + u':' + QString::number(length) + u':' + payload;
}

inline QString storeRecordDigest(const QString& body) {
    return QString::fromLatin1(QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha256).toHex());
}

inline QString makeStoreRecord(const QString& writer, qint64 n) {
    const QString body = storeRecordBody(writer, n);
    return body + u':' + storeRecordDigest(body);
}

// The record's writer and number when the value is complete and intact.
inline std::optional<StoreRecord> checkStoreRecord(const QString& value) {
    const qsizetype cut = value.lastIndexOf(u':');
    if (cut < 0) return std::nullopt;
    const QString body = value.left(cut);
    if (storeRecordDigest(body) != value.mid(cut + 1)) return std::nullopt;
    const QStringList parts = body.split(u':');
    if (parts.size() != 4) return std::nullopt;
    bool okN = false, okLength = false;
    StoreRecord record{parts[0], parts[1].toLongLong(&okN)};
    const qsizetype length = parts[2].toLongLong(&okLength);
    if (!okN || !okLength || length != parts[3].size() || length != storeRecordLength(record.n))
        return std::nullopt;
    return record;
}

inline QString storeRecordKey(const QString& writer, qint64 slot) {
    return QStringLiteral("norv-share:test:%1:%2").arg(writer).arg(slot);
}

} // namespace norv::test
