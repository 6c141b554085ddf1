/*
 * Keeps drafts waiting to be sent as one JSON array under a single store key and replays them
 * through a share client. Edits of that array run through modify, which parses, edits and rewrites
 * it inside one store update, and elements that do not parse as entries are carried along
 * unchanged. An entry version is identified by clientShareId together with createdAt, so a draft
 * queued again under a new time is not mistaken for the one already sent. A replay takes a folder
 * lock, picks the due entries, sends them one after another, then removes them or records the
 * failure with a later retry time. A second store key remembers versions that were published but
 * could not be removed, which keeps the next pass from sending them twice.
 */
#include "app/offline_queue.h"

#include "app/i18n.h"
#include "core/content.h"
#include "core/error.h"
#include "core/folder_lock.h"
#include "core/local_kv_store.h"
#include "core/mime.h"
#include "core/share_queue.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace norv::app {

namespace {

// A value of another JSON type reads as absent, so a wrongly typed optional field does not make
// the whole entry unreadable.
std::optional<QString> optString(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isString()) return v.toString();
    return std::nullopt;
}

// JSON numbers arrive as doubles, so the range is checked before the cast: 1e300 gives nothing,
// while 1700.9 is cut to 1700. Callers choose their own default with value_or.
std::optional<std::int64_t> optInt(const QJsonObject& o, const char* name) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // Time stamps and sizes beyond 2^53 are not ours: read them as absent rather than overflow.
    if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Absent and empty count as the same thing for text, password and error fields.
bool nonEmpty(const std::optional<QString>& v) { return v && !v->isEmpty(); }

} // namespace

// The sealer is passed as a function and asked again at each use, so one that becomes available
// later is picked up without rebuilding the queue. An empty function, or one returning null, means
// there is no sealer at the moment.
OfflineQueue::OfflineQueue(std::shared_ptr<core::KeyValueStore> store,
                           std::function<std::shared_ptr<core::SecretSealer>()> sealer, core::Clock now,
                           core::ShareLogger logger, Translate translate)
    : m_store(std::move(store)), m_sealer(std::move(sealer)), m_now(std::move(now)), m_logger(std::move(logger)),
      m_translate(std::move(translate)) {}

// Milliseconds from the injected clock, or from the system clock when none was given. Retry times
// are compared with this value, so writers sharing a store need clocks that agree.
std::int64_t OfflineQueue::now() const { return m_now ? m_now() : core::systemNowMs(); }

QString OfflineQueue::text(const QString& key) const { return m_translate ? m_translate(key) : key; }

// A translator that hands back the key itself is taken to have no text for it, and the fallback is
// used then as well as for an empty result.
QString OfflineQueue::textOr(const QString& key, const QString& fallback) const {
    const QString translated = text(key);
    return translated.isEmpty() || translated == key ? fallback : translated;
}

// Writes the form that entryFromJson reads back. Absent optionals are left out rather than written
// as null, and "password" holds storedPassword; the draft's own password field is not written
// here.
QJsonObject OfflineQueue::entryToJson(const QueuedEntry& e) {
    QJsonObject o;
    o.insert(QStringLiteral("clientShareId"), e.clientShareId);
    o.insert(QStringLiteral("createdAt"), static_cast<double>(e.createdAt));
    if (e.text) o.insert(QStringLiteral("text"), *e.text);
    if (e.url) o.insert(QStringLiteral("url"), *e.url);
    if (e.title) o.insert(QStringLiteral("title"), *e.title);
    if (e.expiresIn) o.insert(QStringLiteral("expiresIn"), static_cast<double>(*e.expiresIn));
    if (e.storedPassword) o.insert(QStringLiteral("password"), *e.storedPassword);
    if (!e.tags.isEmpty()) o.insert(QStringLiteral("tags"), QJsonArray::fromStringList(e.tags));
    // Written even when empty, because entryFromJson rejects an object without a "files" array.
    QJsonArray files;
    for (const QueuedFileRef& f : e.files)
        files.append(QJsonObject{{QStringLiteral("path"), f.path},
                                 {QStringLiteral("name"), f.name},
                                 {QStringLiteral("size"), static_cast<double>(f.size)},
                                 {QStringLiteral("mime"), f.mime}});
    o.insert(QStringLiteral("files"), files);
    o.insert(QStringLiteral("attempts"), e.attempts);
    o.insert(QStringLiteral("nextAttemptAt"), static_cast<double>(e.nextAttemptAt));
    if (e.lastError) o.insert(QStringLiteral("lastError"), *e.lastError);
    return o;
}

// Only a string clientShareId and a "files" array are required; everything else falls back to a
// default or to absent. Callers rely on the empty result to tell foreign elements from entries, so
// demanding more fields here would make existing entries vanish from lists and replays.
std::optional<QueuedEntry> OfflineQueue::entryFromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    if (!o.value(QStringLiteral("clientShareId")).isString() || !o.value(QStringLiteral("files")).isArray())
        return std::nullopt;
    QueuedEntry e;
    e.clientShareId = o.value(QStringLiteral("clientShareId")).toString();
    e.createdAt = optInt(o, "createdAt").value_or(0);
    e.text = optString(o, "text");
    e.url = optString(o, "url");
    e.title = optString(o, "title");
    e.expiresIn = optInt(o, "expiresIn");
    e.storedPassword = optString(o, "password");
    for (const QJsonValue& tag : o.value(QStringLiteral("tags")).toArray())
        if (tag.isString()) e.tags.append(tag.toString());
    for (const QJsonValue& fv : o.value(QStringLiteral("files")).toArray()) {
        // A malformed file reference is dropped and the rest of the entry survives.
        if (!fv.isObject()) continue;
        const QJsonObject f = fv.toObject();
        QueuedFileRef ref;
        ref.path = f.value(QStringLiteral("path")).toString();
        ref.name = f.value(QStringLiteral("name")).toString();
        ref.size = optInt(f, "size").value_or(0);
        ref.mime = f.value(QStringLiteral("mime")).toString();
        e.files.append(ref);
    }
    // Clamped before narrowing to int: -5 becomes 0 and 5,000,000 becomes 1,000,000, so the later
    // increment in flushQueue cannot overflow.
    e.attempts = static_cast<int>(std::clamp<std::int64_t>(optInt(o, "attempts").value_or(0), 0, 1'000'000));
    e.nextAttemptAt = optInt(o, "nextAttemptAt").value_or(0);
    e.lastError = optString(o, "lastError");
    return e;
}

// Runs edit on the current elements and writes the result if edit returns true; the return value
// tells whether that happened. The edit must set its captured results afresh on each call, as the
// callers here do. Exceptions from edit or the store are not caught here.
bool OfflineQueue::modify(const std::function<bool(Elements&)>& edit) {
    // A damaged value is copied aside before the transaction that replaces it (the store takes one key
    // per transaction); should it change in between, the new text is copied aside as well.
    std::optional<QString> setAside;
    // With a damaged value, round 0 makes no edit and copies the text aside; round 1 finds the
    // same text, equal to setAside, and lets edit start from an empty list. If the value is
    // damaged in a new way on all four rounds, the loop ends in the exception below.
    for (int round = 0; round < 4; ++round) {
        std::optional<QString> damaged;
        bool changed = false;
        m_store->update(kOfflineQueueKey, [&](const std::optional<QString>& current) -> std::optional<QString> {
            // Reset on entry so that the outcome describes the latest run of this callback and not
            // an earlier round.
            damaged.reset();
            changed = false;
            Elements elements;
            if (current && !current->isEmpty()) {
                QJsonParseError error{};
                const QJsonDocument doc = QJsonDocument::fromJson(current->toUtf8(), &error);
                if (error.error != QJsonParseError::NoError || !doc.isArray()) {
                    // Text that is already copied aside falls through with elements empty. Without
                    // this test a damaged value would be copied aside on each round and no edit
                    // could ever succeed.
                    if (current != setAside) {
                        damaged = current;
                        return std::nullopt;
                    }
                } else {
                    for (const QJsonValue& v : doc.array())
                        elements.append(v);
                }
            }
            changed = edit(elements);
            // Returning nothing leaves the stored value alone, so an edit that finds nothing to do
            // also leaves a damaged value in place.
            if (!changed) return std::nullopt;
            return serialize(elements);
        });
        if (!damaged) return changed;
        // Keep the damaged value where a person can still find it before the next write replaces it.
        const QString sideKey = kOfflineQueueKey + QStringLiteral(":damaged:") + QString::number(now());
        m_store->set(sideKey, *damaged);
        m_logger.logWarn(QStringLiteral("queue.damaged"), {{QStringLiteral("savedAs"), sideKey}});
        setAside = damaged;
    }
    throw core::NorvShareError(QStringLiteral("unavailable"),
                               QStringLiteral("The offline queue keeps changing; try again"));
}

// Reads without a transaction. A missing, empty or damaged value gives an empty list, and elements
// that are not entries are skipped; copying a damaged value aside is left to modify.
QList<QueuedEntry> OfflineQueue::listQueued() {
    const std::optional<QString> text = m_store->get(kOfflineQueueKey);
    QList<QueuedEntry> entries;
    if (!text || text->isEmpty()) return entries;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isArray()) return entries;
    for (const QJsonValue& v : doc.array())
        if (auto e = entryFromJson(v)) entries.append(*e);
    // Oldest first; the stable sort keeps the stored order of entries with equal createdAt.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QueuedEntry& a, const QueuedEntry& b) { return a.createdAt < b.createdAt; });
    return entries;
}

// Counts readable entries, not array elements, so the number agrees with the length of listQueued.
int OfflineQueue::queuedCount() {
    const std::optional<QString> text = m_store->get(kOfflineQueueKey);
    if (!text || text->isEmpty()) return 0;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    int count = 0;
    for (const QJsonValue& v : doc.array())
        if (entryFromJson(v)) ++count;
    return count;
}

// Called by serialize for each readable entry, so any write of the queue also seals passwords left
// in the clear by earlier ones. The isSealed test prevents sealing a value twice, which a single
// unseal in openPassword could not undo.
QJsonValue OfflineQueue::encodeForWrite(QueuedEntry entry) {
    // A password from an older writer, still in the clear, is sealed now when a sealer works.
    if (entry.storedPassword && !entry.storedPassword->isEmpty()) {
        if (auto sealer = m_sealer ? m_sealer() : nullptr; sealer && !sealer->isSealed(*entry.storedPassword))
            entry.storedPassword = sealer->seal(*entry.storedPassword);
    }
    return entryToJson(entry);
}

QString OfflineQueue::serialize(const Elements& elements) {
    // An empty list is written as one: the store's transaction replaces a value, it does not delete
    // one, and readers take "[]" and a missing key alike.
    QJsonArray array;
    // Elements that cannot be read as entries are written back as they were. Readable ones are
    // rebuilt from the known fields, so an extra field inside such an entry does not survive the
    // write.
    for (const QJsonValue& v : elements) {
        if (auto e = entryFromJson(v))
            array.append(encodeForWrite(*e));
        else
            array.append(v);
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Stores the draft as a fresh entry that is due at once, replacing queued entries with the same
// clientShareId. The new entry goes to the end of the array, which is the order flushQueue sends
// in.
QueuedEntry OfflineQueue::enqueueQueued(ShareDraft draft, std::optional<QString> lastError) {
    QueuedEntry entry;
    // Assigns just the draft part of the entry; the queue's own fields are filled in below.
    static_cast<ShareDraft&>(entry) = draft;
    // The plain password must not stay in the returned entry; it lives on only as the sealed
    // storedPassword.
    entry.password.reset();
    if (nonEmpty(draft.password)) {
        std::shared_ptr<core::SecretSealer> sealer = m_sealer ? m_sealer() : nullptr;
        // Raised before modify runs, so a draft whose password cannot be sealed leaves the queue
        // untouched.
        if (!sealer)
            throw core::NorvShareError(QStringLiteral("unavailable"), text(QStringLiteral("queue.noSealer")));
        entry.storedPassword = sealer->seal(*draft.password);
    }
    entry.attempts = 0;
    entry.nextAttemptAt = now();
    if (nonEmpty(lastError)) entry.lastError = lastError;

    const QJsonObject stored = entryToJson(entry);
    modify([&](Elements& elements) {
        int kept = 0;
        Elements others;
        for (const QJsonValue& v : elements) {
            const auto e = entryFromJson(v);
            // The replaced entry is skipped before counting. In a queue holding kOfflineQueueMax
            // entries, queuing one of them again gives kept = max - 1 and passes, while a new id
            // gives kept = max and is refused.
            if (e && e->clientShareId == draft.clientShareId) continue;
            if (e) ++kept;
            others.append(v);
        }
        // Thrown before elements is assigned, so a refused draft removes nothing. Unreadable
        // elements do not count towards the limit.
        if (kept >= kOfflineQueueMax)
            throw core::NorvShareError(QStringLiteral("queue_full"), text(QStringLiteral("queue.full")));
        others.append(stored);
        elements = others;
        return true;
    });
    return entry;
}

// Without createdAt all entries with the id go; with it, just that version, so a draft queued
// again during a send is kept. Returns false, without a write, when nothing matched.
bool OfflineQueue::removeQueued(const QString& clientShareId, std::optional<std::int64_t> createdAt) {
    bool removed = false;
    modify([&](Elements& elements) {
        removed = false;
        Elements kept;
        for (const QJsonValue& v : elements) {
            const auto e = entryFromJson(v);
            if (e && e->clientShareId == clientShareId && (!createdAt || e->createdAt == *createdAt)) {
                removed = true;
                continue;
            }
            kept.append(v);
        }
        if (removed) elements = kept;
        return removed;
    });
    return removed;
}

// Removes the listed versions in a single update instead of one per entry, and returns how many
// were found. Id and createdAt must both match, so an entry replaced since the caller read its
// list stays.
int OfflineQueue::removeEntries(const QList<QueuedEntry>& entries) {
    int removed = 0;
    modify([&](Elements& elements) {
        removed = 0;
        Elements kept;
        for (const QJsonValue& v : elements) {
            const auto e = entryFromJson(v);
            const bool listed = e && std::any_of(entries.begin(), entries.end(), [&e](const QueuedEntry& x) {
                return x.clientShareId == e->clientShareId && x.createdAt == e->createdAt;
            });
            if (listed) {
                ++removed;
                continue;
            }
            kept.append(v);
        }
        if (removed > 0) elements = kept;
        return removed > 0;
    });
    return removed;
}

// Reads the store afresh to see whether exactly this version is still queued. Store errors pass
// through to the caller.
bool OfflineQueue::isStored(const QueuedEntry& entry) {
    const std::optional<QString> text = m_store->get(kOfflineQueueKey);
    if (!text || text->isEmpty()) return false;
    for (const QJsonValue& v : QJsonDocument::fromJson(text->toUtf8()).array())
        if (auto e = entryFromJson(v); e && e->clientShareId == entry.clientShareId && e->createdAt == entry.createdAt)
            return true;
    return false;
}

// The lock file sits in the folder of the store's file, so programs sharing that file meet at the
// same lock: a store at /data/kv.json gives /data/ plus kOfflineQueueLockFile. Any other kind of
// store gives an empty path, and flushQueue then runs without a lock.
QString OfflineQueue::replayLockPath() const {
    const auto* local = dynamic_cast<const core::LocalKeyValueStore*>(m_store.get());
    if (!local) return {};
    return QFileInfo(local->filePath()).absolutePath() + QLatin1Char('/') + kOfflineQueueLockFile;
}

// Drops the whole key, unreadable elements included. Copies set aside by modify and the published
// marks are under other keys and stay.
void OfflineQueue::clearQueued() { m_store->remove(kOfflineQueueKey); }

// Builds what the client sends, leaving out empty fields. It reads draft.password and knows
// nothing of storedPassword, so the caller must put the opened password there first, as flushQueue
// does.
core::ShareInput OfflineQueue::toShareInput(const ShareDraft& draft) {
    core::ShareInput input;
    if (nonEmpty(draft.text)) input.text = draft.text;
    if (nonEmpty(draft.url)) input.url = draft.url;
    if (nonEmpty(draft.title)) input.title = draft.title;
    if (draft.expiresIn) input.expiresIn = static_cast<double>(*draft.expiresIn);
    if (nonEmpty(draft.password)) input.password = draft.password;
    if (!draft.tags.isEmpty()) input.tags = draft.tags;
    for (const QueuedFileRef& ref : draft.files) {
        // A reference stored without a type gets one from its file name.
        const QString mime = ref.mime.isEmpty() ? core::resolveMime(ref.name, QString()) : ref.mime;
        // Opened now: the file as it is at publish time, its current size included.
        auto source = core::FileSource::open(ref.path, mime, ref.name);
        core::FileInput file;
        file.name = ref.name;
        file.mime = mime;
        file.data = core::Content(core::UploadSourcePtr(source));
        input.items.push_back(std::move(file));
    }
    return input;
}

// Gives the password in the clear for sending, or nothing if the entry has none. An entry whose
// password cannot be opened raises instead of being sent unprotected.
std::optional<QString> OfflineQueue::openPassword(const QueuedEntry& entry) {
    if (!nonEmpty(entry.storedPassword)) return std::nullopt;
    // Without a sealer isSealed cannot be asked, so the prefix tested below decides whether the
    // value is sealed.
    std::shared_ptr<core::SecretSealer> sealer = m_sealer ? m_sealer() : nullptr;
    if (!sealer) {
        // Without a sealer only a password from an older writer, still in the clear, can be read.
        if (entry.storedPassword->startsWith(QLatin1String("nsealed:")))
            throw core::NorvShareError(QStringLiteral("unavailable"), text(QStringLiteral("queue.noSealer")));
        return entry.storedPassword;
    }
    return sealer->unseal(*entry.storedPassword); // raises when it cannot be opened
}

// Id "a1" created at 1700 gives "a1@1700". The same draft queued again at 1800 gives "a1@1800", so
// a mark for the first does not stop the second from being sent.
QString OfflineQueue::versionKey(const QueuedEntry& entry) {
    return entry.clientShareId + QLatin1Char('@') + QString::number(entry.createdAt);
}

namespace {

// A missing or unreadable value gives an empty set; store errors are left to the caller.
QSet<QString> readPublished(core::KeyValueStore& store) {
    QSet<QString> keys;
    const std::optional<QString> text = store.get(kOfflineQueuePublishedKey);
    for (const QJsonValue& v : QJsonDocument::fromJson(text.value_or(QString()).toUtf8()).array())
        if (v.isString()) keys.insert(v.toString());
    return keys;
}

} // namespace

// Memory is asked first because rememberPublished adds the key there before it tries the store, so
// this object knows even if that write failed.
bool OfflineQueue::wasPublished(const QueuedEntry& entry) {
    const QString key = versionKey(entry);
    if (m_published.contains(key)) return true;
    try {
        return readPublished(*m_store).contains(key);
    } catch (const core::NorvShareError&) {
        return false; // the store that cannot say cannot have been told either
    }
}

void OfflineQueue::rememberPublished(const QueuedEntry& entry) {
    const QString key = versionKey(entry);
    m_published.insert(key);
    try {
        m_store->update(kOfflineQueuePublishedKey, [&key](const std::optional<QString>& current) -> std::optional<QString> {
            QJsonArray keys = QJsonDocument::fromJson(current.value_or(QString()).toUtf8()).array();
            // Already recorded: returning nothing avoids a second copy of the key and a needless
            // write.
            if (keys.contains(key)) return std::nullopt;
            keys.append(key);
            return QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact));
        });
    } catch (const core::NorvShareError& e) {
        // This program still knows; the other one would send it again, which the report warns of.
        m_logger.logWarn(QStringLiteral("queue.writeFailed"), {{QStringLiteral("message"), e.message()}});
    }
}

// Drops marks whose version is no longer queued, which keeps the published list from growing
// without end. The queue is read first, so if that read raises, no mark is lost.
void OfflineQueue::forgetSettled() {
    try {
        QSet<QString> queued;
        for (const QueuedEntry& e : listQueued())
            queued.insert(versionKey(e));
        // erase returns the iterator after the removed key, which keeps the walk valid while the
        // set shrinks.
        for (auto it = m_published.begin(); it != m_published.end();)
            it = queued.contains(*it) ? std::next(it) : m_published.erase(it);
        m_store->update(kOfflineQueuePublishedKey, [&queued](const std::optional<QString>& current) -> std::optional<QString> {
            if (!current) return std::nullopt;
            QJsonArray kept;
            const QJsonArray keys = QJsonDocument::fromJson(current->toUtf8()).array();
            for (const QJsonValue& v : keys)
                if (queued.contains(v.toString())) kept.append(v);
            // Equal sizes mean that no mark was dropped, so the value is left as it is.
            if (kept.size() == keys.size() && !current->isEmpty()) return std::nullopt;
            return QString::fromUtf8(QJsonDocument(kept).toJson(QJsonDocument::Compact));
        });
    } catch (const core::NorvShareError&) {
        // Kept for the next pass; a stale mark names a version that is no longer queued and harms nothing.
    }
}

// Sends the due entries one at a time. Trouble with the lock, the client or the first queue read
// raises before anything is sent; afterwards the failure of one entry is recorded in the result
// and the pass goes on. attempted starts at the number of due entries and is reduced for those
// skipped or not reached.
QCoro::Task<QueueFlushResult> OfflineQueue::flushQueue(
    std::function<QCoro::Task<std::shared_ptr<core::NorvShareClient>>()> getClient, QueueFlushOptions options) {
    // Two replays at once (the window and the CLI, or two CLIs) would each send the entries they read
    // before the other removed them. The lock is held until the pass ends; the kernel lets go of it when
    // its process dies, so a replay killed at any moment keeps no later one out.
    std::unique_ptr<core::FolderLock> lock;
    if (const QString lockPath = replayLockPath(); !lockPath.isEmpty()) {
        lock = std::make_unique<core::FolderLock>(lockPath); // ends with its holder, however that ends
        if (!lock->tryLock()) {
            // An empty error text means that someone else holds the lock, which the user can wait
            // out; otherwise the lock itself failed and is reported as an internal error.
            if (lock->errorString().isEmpty())
                throw core::NorvShareError(
                    kReplayBusyCode,
                    textOr(QStringLiteral("queue.replayBusy"),
                           QStringLiteral("Another replay of the offline queue is running (in the app or in "
                                          "norv-share-cli). Try again when it has finished.")));
            throw core::NorvShareError(QStringLiteral("internal"),
                                       QStringLiteral("Cannot lock the offline queue for a replay (%1)").arg(lockPath));
        }
    }

    auto clientTask = getClient();
    std::shared_ptr<core::NorvShareClient> client = co_await clientTask;

    // Taken once, so all entries are judged against the same moment: with passStart 5000, an entry
    // due at 5000 is taken and one due at 5001 waits for a later pass, unless force is set.
    const std::int64_t passStart = now();
    QList<QueuedEntry> due;
    {
        const std::optional<QString> stored = m_store->get(kOfflineQueueKey); // raises: nothing is sent
        for (const QJsonValue& v : QJsonDocument::fromJson(stored.value_or(QString()).toUtf8()).array())
            if (auto e = entryFromJson(v); e && (options.force || e->nextAttemptAt <= passStart)) due.append(*e);
    }

    // One look at the service for the whole pass: while it cannot be reached, sending each entry would
    // only read its files to fail the same way.
    std::optional<QString> unreachable;
    if (options.probe && !due.isEmpty()) {
        auto probing = options.probe(client);
        const std::optional<QString> probeFailure = co_await probing;
        // A probe failure becomes the failure text of each entry handled below. Those entries
        // still go through the failure path, so their attempts and retry times advance.
        unreachable = probeFailure;
    }

    QueueFlushResult result;
    result.attempted = static_cast<int>(due.size());
    for (int index = 0; index < due.size(); ++index) {
        // Asked between entries and not before the first. With 5 due and a stop at index 2,
        // attempted drops by 3, and the unreached entries keep their counts and retry times.
        if (index > 0 && options.stopRequested && options.stopRequested()) {
            result.attempted -= static_cast<int>(due.size()) - index;
            break;
        }
        const QueuedEntry& entry = due[index];
        // Removed meanwhile (here, in the other program, by a clear): the user no longer wants it sent.
        bool stillQueued = true;
        try {
            stillQueued = isStored(entry);
        } catch (const core::NorvShareError&) {
            stillQueued = true; // the send and its bookkeeping report the store's trouble
        }
        if (!stillQueued) {
            --result.attempted;
            continue;
        }
        // Published by an earlier pass that could not remove it: sending it again would make a second
        // share of the same draft.
        if (wasPublished(entry)) {
            --result.attempted;
            // The earlier pass did publish this one, so it counts as settled, not succeeded. If
            // removal fails again, the mark remains and the next pass retries the removal.
            try {
                removeQueued(entry.clientShareId, entry.createdAt);
                ++result.settled;
            } catch (const core::NorvShareError& e) {
                result.removalErrors.append(entry.clientShareId + QStringLiteral(": ") +
                                            errorText(interfaceLanguage(), e));
            }
            continue;
        }
        // The index is the position in the due list, so skipped entries leave gaps in the numbers
        // reported.
        if (options.onProgress) options.onProgress(entry.clientShareId, index, static_cast<int>(due.size()));
        std::optional<QString> failure = unreachable;
        bool signInRefused = false;
        std::optional<core::PublishResult> published;
        if (!unreachable) {
            try {
                // Password opening and file opening happen inside this try, so a missing file or
                // an unreadable password fails this entry and not the whole pass.
                ShareDraft draft = entry;
                draft.password = openPassword(entry);
                core::SendOptions send;
                send.allowAnonymous = false;
                // Retrying belongs to the bookkeeping below, which updates the entry already
                // queued.
                send.queueOnFailure = false;
                send.cancel = options.cancel;
                send.onProgress = options.onPublishProgress;
                auto sending = client->send(toShareInput(draft), send);
                published = co_await sending;
            } catch (const core::NorvShareError& e) {
                // Kept and shown as the user's words, not the developers'.
                failure = errorText(interfaceLanguage(), e);
                signInRefused = e.code() == QLatin1String("AUTH_REQUIRED");
                if (e.aborted()) {
                    // An abort is not a failure of the draft: the loop ends before the
                    // bookkeeping, so attempts and lastError stay. The entry itself is taken off
                    // attempted too; 5 due and an abort at index 2 gives 2.
                    result.attempted -= static_cast<int>(due.size()) - index;
                    break;
                }
            } catch (const std::exception&) {
                failure = errorText(interfaceLanguage(), std::current_exception());
            }
        }

        if (published) {
            // Counted before the removal, because the share exists whether or not its entry can be
            // taken out of the queue.
            ++result.succeeded;
            try {
                // Only the version that was sent: a draft queued again meanwhile stays.
                removeQueued(entry.clientShareId, entry.createdAt);
            } catch (const core::NorvShareError& e) {
                result.removalErrors.append(entry.clientShareId + QStringLiteral(": ") +
                                            errorText(interfaceLanguage(), e));
                // The entry is still queued although its share exists; this mark makes the next
                // pass remove it instead of sending it again.
                rememberPublished(entry);
            }
            if (options.onPublished) options.onPublished(entry, *published);
            continue;
        }

        ++result.failed;
        if (options.onFailed) options.onFailed(entry, failure.value_or(QString()));
        // Signed out, a sign-in refusal says nothing about the draft: it waits, unpenalised.
        const bool counts = !(signInRefused && options.signedOut && options.signedOut());
        try {
            // Works on the queue as it is now, not on the copy read at the start, so changes made
            // to other entries during the send are kept.
            modify([&](Elements& elements) {
                for (QJsonValue& v : elements) {
                    auto e = entryFromJson(v);
                    if (!e || e->clientShareId != entry.clientShareId || e->createdAt != entry.createdAt) continue;
                    if (counts) {
                        e->attempts += 1;
                        // Counted from the time of the failure, not from passStart. An entry at
                        // attempts 2 goes to 3 and waits replayBackoffMs(3) from now.
                        e->nextAttemptAt = now() + core::replayBackoffMs(e->attempts);
                    }
                    // Written even when the attempt does not count, so the reason is shown while
                    // the retry time stays as it was.
                    e->lastError = failure;
                    v = entryToJson(*e);
                    return true;
                }
                return false; // gone meanwhile: not written back
            });
        } catch (const core::NorvShareError& e) {
            // The entry stays due with its old count: the next pass would send it at once, so the user
            // must hear that the backoff was not kept.
            result.writeErrors.append(entry.clientShareId + QStringLiteral(": ") + errorText(interfaceLanguage(), e));
            m_logger.logWarn(QStringLiteral("queue.writeFailed"), {{QStringLiteral("message"), e.message()}});
        }
    }
    // Runs after the removals, while the lock is still held: a version that could not be removed
    // is still queued, so its mark is kept.
    forgetSettled();
    try {
        result.remaining = queuedCount();
    } catch (...) {
        // -1 means the count is unknown. The exception is swallowed because shares may already
        // have been published, and the caller still needs the result that says so.
        result.remaining = -1;
    }
    co_return result;
}

} // namespace norv::app
