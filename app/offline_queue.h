#pragma once
// The offline queue the user sees: share drafts whose files are kept as paths, replayed later along a
// fixed backoff. One JSON array under one key of the local store; passwords sealed.
#include "core/kv_store.h"
#include "core/model.h"
#include "core/queue_storage.h"
#include "core/sealer.h"
#include "core/share_client.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace norv::app {

inline const QString kOfflineQueueKey = QStringLiteral("norv-share:offline-queue:v1");
inline constexpr int kOfflineQueueMax = 50;
// Beside the store's file: held by whichever program (the desktop app, norv-share-cli) replays the
// queue, so that two replays never publish one draft twice.
inline const QString kOfflineQueueLockFile = QStringLiteral("offline-queue.lock");
// The code of the failure of a replay while another one holds the lock.
inline const QString kReplayBusyCode = QStringLiteral("replay_busy");
// Versions of drafts that a replay published but could not take out of the queue: a later replay (in
// this program or the other one) removes them instead of publishing them a second time.
inline const QString kOfflineQueuePublishedKey = QStringLiteral("norv-share:offline-queue:published:v1");

struct QueuedFileRef {
    QString path;
    QString name;
    std::int64_t size = 0;
    QString mime;
    bool operator==(const QueuedFileRef&) const = default;
};

struct ShareDraft {
    QString clientShareId;
    std::int64_t createdAt = 0;
    std::optional<QString> text;
    std::optional<QString> url;
    std::optional<QString> title;
    std::optional<std::int64_t> expiresIn;
    std::optional<QString> password; // plain while in memory; sealed in the store
    QStringList tags;
    QList<QueuedFileRef> files;
};

struct QueuedEntry : ShareDraft {
    int attempts = 0;
    std::int64_t nextAttemptAt = 0;
    std::optional<QString> lastError;
    // The password as stored (sealed, or from an older writer in the clear); opened only for replay.
    std::optional<QString> storedPassword;
};

struct QueueFlushOptions {
    bool force = false;
    std::function<void(const QString& clientShareId, int index, int total)> onProgress;
    // Asked before each entry: true stops the pass after the current entry.
    std::function<bool()> stopRequested;
    // True while nobody is signed in: a sign-in refusal then does not count as an attempt.
    std::function<bool()> signedOut;
    core::CancelToken cancel;
    std::function<void(const core::PublishProgress&)> onPublishProgress;
    // Told the outcome of each entry that was sent.
    std::function<void(const QueuedEntry& entry, const core::PublishResult& result)> onPublished;
    std::function<void(const QueuedEntry& entry, const QString& message)> onFailed;
    // Asked once the lock is held and before anything is sent: a failure text means the service cannot
    // be reached, and every due entry then fails with it (backoff and all) without reading its files.
    std::function<QCoro::Task<std::optional<QString>>(std::shared_ptr<core::NorvShareClient>)> probe;
};

struct QueueFlushResult {
    int attempted = 0;
    int succeeded = 0;
    int failed = 0;
    int remaining = 0;
    // Published entries whose removal from the queue failed, as "<id>: <message>".
    QStringList removalErrors;
    // Failed entries whose new attempt count and due time could not be written, as "<id>: <message>".
    QStringList writeErrors;
    // Entries an earlier replay had published but could not remove, removed now without being sent.
    int settled = 0;
};

using Translate = std::function<QString(const QString& key)>;

class OfflineQueue {
public:
    OfflineQueue(std::shared_ptr<core::KeyValueStore> store, std::function<std::shared_ptr<core::SecretSealer>()> sealer,
                 core::Clock now = {}, core::ShareLogger logger = {}, Translate translate = {});

    // Sorted by createdAt, oldest first. A failing store raises; a damaged value reads as empty.
    QList<QueuedEntry> listQueued();
    int queuedCount();
    // Replaces an entry of the same draft (moved to the end, attempts reset). A 51st draft is refused,
    // and so is a draft with a password when no sealer works. Nothing is written when reading fails.
    QueuedEntry enqueueQueued(ShareDraft draft, std::optional<QString> lastError = std::nullopt);
    // Removes the draft; with createdAt only while the stored entry is still that version. True when
    // an entry was removed.
    bool removeQueued(const QString& clientShareId, std::optional<std::int64_t> createdAt = std::nullopt);
    // Removes exactly these versions (clientShareId and createdAt) in one write; drafts queued or
    // queued again since they were read stay. Returns how many were removed.
    int removeEntries(const QList<QueuedEntry>& entries);
    void clearQueued();

    // Files become streamed sources over the files as they are now (re-examined: a file that grew is
    // sent whole; one that is no longer a regular file fails with the host's text).
    static core::ShareInput toShareInput(const ShareDraft& draft);
    // The entry's password, opened. Raises when a sealed password cannot be opened.
    std::optional<QString> openPassword(const QueuedEntry& entry);

    // One pass over the due entries. Holds the replay lock of the store's folder for the whole pass;
    // while another program or object holds it, fails at once with kReplayBusyCode and touches nothing.
    // An entry removed (by anyone) before its turn is not sent.
    QCoro::Task<QueueFlushResult> flushQueue(std::function<QCoro::Task<std::shared_ptr<core::NorvShareClient>>()> getClient,
                                             QueueFlushOptions options);
    // The replay lock's file; empty for a store that lives in memory only.
    QString replayLockPath() const;

    static QJsonObject entryToJson(const QueuedEntry& entry);
    static std::optional<QueuedEntry> entryFromJson(const QJsonValue& value);

private:
    // Every element as stored, the ones we do not understand included.
    using Elements = QList<QJsonValue>;
    // Changes the stored list in one store transaction, so that a write of another process (an
    // enqueue while this one replays) is never overwritten with an older copy. `edit` may run more
    // than once and returns whether it changed anything; nothing is written otherwise. A store failure
    // raises and writes nothing; a damaged value is first set aside under a side key.
    bool modify(const std::function<bool(Elements&)>& edit);
    QString serialize(const Elements& elements);
    QJsonValue encodeForWrite(QueuedEntry entry);
    bool isStored(const QueuedEntry& entry);
    std::int64_t now() const;
    static QString versionKey(const QueuedEntry& entry);
    // Whether an earlier replay published this version (this program remembers; the side key tells the
    // other program).
    bool wasPublished(const QueuedEntry& entry);
    // Remembers a published version that is still queued, here and under the side key when the store
    // takes it.
    void rememberPublished(const QueuedEntry& entry);
    // Forgets the versions that are no longer queued.
    void forgetSettled();
    QString text(const QString& key) const;
    // The catalog's text, or the fallback while the catalog has none for the key.
    QString textOr(const QString& key, const QString& fallback) const;

    std::shared_ptr<core::KeyValueStore> m_store;
    std::function<std::shared_ptr<core::SecretSealer>()> m_sealer;
    core::Clock m_now;
    core::ShareLogger m_logger;
    Translate m_translate;
    QSet<QString> m_published;
};

} // namespace norv::app
