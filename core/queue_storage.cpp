/*
 * Turns JSON values into text and back, and implements two storages that hold such values under
 * string keys. One keeps the values in a map; the other writes their text to a shared key-value
 * store, through jsonText on the way in and parseJsonText on the way out, with the adapter prefix
 * before the key. The base class's update chains get, the caller's change and set. The map storage
 * relies on that, as its coroutines contain no suspension point, while the persistent storage
 * passes the same sequence to the store's own update.
 */
#include "core/queue_storage.h"

#include "core/error.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace norv::core {

std::int64_t systemNowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

std::optional<QString> jsonText(const QJsonValue& value) {
    // Undefined has no JSON text, so it has to be caught before the array would swallow it.
    if (value.isUndefined()) return std::nullopt;
    // QJsonDocument only writes arrays and objects: write the value inside an array and drop the brackets.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For true the wrapped text is "[true]", six bytes, and mid(1, 4) leaves "true".
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

std::optional<QJsonValue> parseJsonText(const QString& text) {
    // The same trick the other way round; "1,2" becomes two elements and is refused.
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    const QJsonArray array = doc.array();
    // An empty text becomes "[]" with no element, so it is refused here too.
    if (array.size() != 1) return std::nullopt;
    return array.at(0);
}

QCoro::Task<bool> QueueStorage::update(QString key, Change change) {
    auto reading = get(key);
    const std::optional<QJsonValue> current = co_await reading;
    const std::optional<QJsonValue> next = change(current);
    if (!next) co_return false;
    auto writing = set(key, *next);
    co_await writing;
    co_return true;
}

QCoro::Task<std::optional<QJsonValue>> MemoryQueueStorage::get(QString key) {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> MemoryQueueStorage::set(QString key, QJsonValue value) {
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<> MemoryQueueStorage::remove(QString key) {
    m_values.remove(key);
    co_return;
}

QCoro::Task<QStringList> MemoryQueueStorage::keys(QString prefix) {
    QStringList out;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        if (it.key().startsWith(prefix)) out.append(it.key());
    co_return out;
}

LocalStorageQueueStorage::LocalStorageQueueStorage(std::shared_ptr<KeyValueStore> store, QString prefix)
    : m_store(std::move(store)), m_prefix(std::move(prefix)) {
    if (!m_store)
        throw NorvShareError(QStringLiteral("internal"),
                             QStringLiteral("local storage needs a key-value store"));
}

QCoro::Task<std::optional<QJsonValue>> LocalStorageQueueStorage::get(QString key) {
    const std::optional<QString> text = m_store->get(m_prefix + key);
    // An empty text counts as a missing key and does not reach the parser.
    if (!text || text->isEmpty()) co_return std::nullopt;
    co_return parseJsonText(*text);
}

QCoro::Task<> LocalStorageQueueStorage::set(QString key, QJsonValue value) {
    const std::optional<QString> text = jsonText(value);
    if (!text)
        throw NorvShareError(QStringLiteral("internal"),
                             QStringLiteral("an undefined value cannot be stored under \"%1\"").arg(key));
    m_store->set(m_prefix + key, *text);
    co_return;
}

QCoro::Task<> LocalStorageQueueStorage::remove(QString key) {
    m_store->remove(m_prefix + key);
    co_return;
}

QCoro::Task<bool> LocalStorageQueueStorage::update(QString key, Change change) {
    const bool wrote = m_store->update(m_prefix + key, [&change, &key](const std::optional<QString>& text) {
        std::optional<QJsonValue> current;
        // Text that does not parse leaves current empty: change sees a missing value, and whatever
        // it returns replaces the damaged text.
        if (text && !text->isEmpty()) current = parseJsonText(*text);
        const std::optional<QJsonValue> next = change(current);
        // An empty result means no write.
        if (!next) return std::optional<QString>();
        const std::optional<QString> written = jsonText(*next);
        if (!written)
            throw NorvShareError(QStringLiteral("internal"),
                                 QStringLiteral("an undefined value cannot be stored under \"%1\"").arg(key));
        return written;
    });
    co_return wrote;
}

QCoro::Task<QStringList> LocalStorageQueueStorage::keys(QString prefix) {
    // With the adapter prefix "norv-share:" and the prefix "job:", a stored "norv-share:job:7"
    // matches and comes back as "job:7". Only the adapter prefix is cut off, so the result can be
    // passed straight to get or remove.
    const QString full = m_prefix + prefix;
    QStringList out;
    const int count = m_store->count();
    for (int i = 0; i < count; ++i) {
        const std::optional<QString> key = m_store->keyAt(i);
        if (!key) break; // the store shrank under us
        if (key->startsWith(full)) out.append(key->mid(m_prefix.size()));
    }
    co_return out;
}

} // namespace norv::core
