#pragma once
// The share-core queue: prepared shares kept with the whole bytes of their files and replayed
// later, one at a time, along a fixed backoff.
#include "core/logger.h"
#include "core/model.h"
#include "core/queue_storage.h"
#include "core/sealer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace norv::core {

inline const QString kQueueKeyPrefix = QStringLiteral("norv-share:queue:");
inline constexpr int kQueueMaxItems = 100;

// Delay before the next replay after the n-th failed one: 5 min, 15 min, 1 h, then 6 h for good.
std::int64_t replayBackoffMs(std::int64_t failedAttempts);

struct QueuedFile {
    QString clientItemId;
    QString name;
    QString mime;
    QString type;
    std::int64_t size = 0;
    std::optional<std::int64_t> width;      // kept only when not zero
    std::optional<std::int64_t> height;     // kept only when not zero
    std::optional<std::int64_t> durationMs; // kept whenever given, zero included
    std::optional<QString> caption;         // kept only when not empty
    std::optional<QString> text;            // kept only when not empty
    QByteArray data;                        // the whole file
};

struct QueuedShare {
    QString id;
    QString kind;
    QString title;
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<ChatPayload> chat;
    std::vector<QueuedFile> files;
    std::optional<std::int64_t> expiresIn; // seconds
    std::optional<QString> password;       // plain in memory; sealed in storage when a sealer is given
    std::int64_t createdAt = 0;
    std::int64_t attempts = 0;
    std::int64_t nextAttemptAt = 0;
    std::optional<QString> lastError;

    // The stored form. A storage of JSON values cannot hold bytes, so each file's `data` is written
    // as standard base64 text; `password` is written as it is held (the queue seals it first).
    QJsonObject toJson() const;
    // Nothing when the object is not a readable item (missing id or kind, broken base64).
    static std::optional<QueuedShare> fromJson(const QJsonObject& object);
};

struct FlushResult {
    int attempted = 0;
    int succeeded = 0;
    int failed = 0;
    int remaining = 0;
    bool operator==(const FlushResult&) const = default;
};

struct FlushOptions {
    std::optional<std::int64_t> now; // the time of the pass; the queue's clock when absent
    bool force = false;              // replay items that are not due yet
};

// Publishes one prepared share; a failure is thrown.
using ShareSender = std::function<QCoro::Task<>(PreparedShare)>;

struct ShareQueueOptions {
    Clock now;          // system clock when empty
    ShareLogger logger; // events "queue.enqueue", "queue.flush.success", "queue.flush.failed"
    int maxItems = kQueueMaxItems;
    // Seals `password` before an item is written; without one it is written as given (an in-memory
    // storage needs none).
    std::shared_ptr<SecretSealer> sealer;
};

class ShareQueue {
public:
    // Failures of the storage (and of the sealer) fail the operation that met them.
    explicit ShareQueue(std::shared_ptr<QueueStorage> storage, ShareQueueOptions options = {});

    // Reads every file whole (a byte content as it is, an upload source from 0 to its size).
    QCoro::Task<QueuedShare> enqueue(PreparedShare prepared);
    // Oldest `createdAt` first; keys without a readable value are skipped.
    QCoro::Task<QList<QueuedShare>> list();
    QCoro::Task<std::optional<QueuedShare>> get(QString id);
    QCoro::Task<> remove(QString id);
    // Removes every key under the queue prefix, readable or not.
    QCoro::Task<> clear();
    // Drops the oldest items beyond maxItems.
    QCoro::Task<> trim();
    // Replays the due items one after another; the time of the pass is taken once.
    QCoro::Task<FlushResult> flush(ShareSender sender, FlushOptions options = {});

    static QString keyOf(const QString& id) { return kQueueKeyPrefix + id; }
    // The item as a prepared share again, its files served from the stored bytes.
    static PreparedShare toNormalized(const QueuedShare& item);
    // `lastError` of a failed replay: "code: message" for a NorvShareError, else the failure's text.
    static QString errorText(const std::exception_ptr& error);

private:
    QCoro::Task<> store(QueuedShare item);
    std::optional<QueuedShare> decode(const QJsonValue& value) const;
    std::int64_t now() const;

    std::shared_ptr<QueueStorage> m_storage;
    ShareQueueOptions m_options;
};

} // namespace norv::core
