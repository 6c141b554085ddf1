#pragma once
// Asynchronous key-value storage of JSON values, used for all local state of the share core
// (the share-core queue, local share records, the token set).
#include "core/kv_store.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace norv::core {

// Unix milliseconds. Every local store takes one so that tests can move time.
using Clock = std::function<std::int64_t()>;
std::int64_t systemNowMs();

class QueueStorage {
public:
    virtual ~QueueStorage() = default;
    // The stored value, or nothing.
    virtual QCoro::Task<std::optional<QJsonValue>> get(QString key) = 0;
    // Stores the value, replacing any earlier one. Failures are NorvShareError.
    virtual QCoro::Task<> set(QString key, QJsonValue value) = 0;
    // Removes the key; a missing key is no error.
    virtual QCoro::Task<> remove(QString key) = 0;
    // Stored keys that begin with the prefix (all of them for an empty prefix), in no particular order.
    virtual QCoro::Task<QStringList> keys(QString prefix = QString()) = 0;
    // What `change` makes of the current value (nothing: leave it as it is).
    using Change = std::function<std::optional<QJsonValue>(const std::optional<QJsonValue>& current)>;
    // Reads the value and stores what `change` returns, with no other write in between: a
    // compare-and-set when `change` looks at the value. True when it wrote. This default suits storages
    // whose get and set finish at once on one thread; the persistent one overrides it with a transaction.
    virtual QCoro::Task<bool> update(QString key, Change change);
};

// Values held as given, for the life of the object.
class MemoryQueueStorage final : public QueueStorage {
public:
    QCoro::Task<std::optional<QJsonValue>> get(QString key) override;
    QCoro::Task<> set(QString key, QJsonValue value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<QStringList> keys(QString prefix = QString()) override;

private:
    QMap<QString, QJsonValue> m_values;
};

inline const QString kDefaultStoragePrefix = QStringLiteral("norv-share:");

// JSON text in the application's key-value store. Every key is stored as the adapter prefix
// followed by the caller's key, whatever the caller's key already begins with: the record store
// and the token set pass keys that start with "norv-share:" themselves, and their stored keys
// carry that text twice. Data on users' machines is stored that way, so it must stay so.
class LocalStorageQueueStorage final : public QueueStorage {
public:
    explicit LocalStorageQueueStorage(std::shared_ptr<KeyValueStore> store,
                                      QString prefix = kDefaultStoragePrefix);

    const QString& prefix() const { return m_prefix; }

    // Nothing for a missing or empty text, and for a text that is not JSON.
    QCoro::Task<std::optional<QJsonValue>> get(QString key) override;
    // Refuses an undefined value: it has no JSON text.
    QCoro::Task<> set(QString key, QJsonValue value) override;
    QCoro::Task<> remove(QString key) override;
    // Walks the whole store by index; keys are returned without the adapter prefix.
    QCoro::Task<QStringList> keys(QString prefix = QString()) override;
    // One transaction of the key-value store; a missing, empty or non-JSON text reads as nothing.
    QCoro::Task<bool> update(QString key, Change change) override;

private:
    std::shared_ptr<KeyValueStore> m_store;
    QString m_prefix;
};

// Compact JSON text of any JSON value, scalars included; nothing for an undefined value.
std::optional<QString> jsonText(const QJsonValue& value);
// The JSON value of a text, scalars included; nothing when the text is not one JSON value.
std::optional<QJsonValue> parseJsonText(const QString& text);

} // namespace norv::core
