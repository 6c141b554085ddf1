/*
 * Turns prepared shares into self-contained JSON entries in a key-value storage and replays them
 * later through a sender given to flush(). enqueue() reads the file bytes, stamps an id and a
 * time, then writes through store() and trims. list() and get() read back through decode(), which
 * undoes the password sealing that store() applies. flush() works from one snapshot of list(),
 * deleting what was sent and rewriting what failed with a later due time. No item is cached in the
 * object, so an operation sees whatever the storage holds at that moment.
 */
#include "core/share_queue.h"
#include "core/json_fields.h"

#include "core/content.h"
#include "core/error.h"
#include "core/ids.h"

#include <QJsonArray>
#include <algorithm>
#include <cmath>

namespace norv::core {

namespace {

// Folds an empty string into an absent value, so that toJson() leaves the key out instead of
// writing an empty text.
std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

// Bytes already at hand win over the upload source, which is read only when there is no raw
// content. The file is taken by value so that it lives in the coroutine frame while a read is
// suspended.
QCoro::Task<QByteArray> wholeFile(PreparedFile file) {
    if (file.raw.isValid()) co_return co_await contentToPersistable(file.raw);
    if (file.source) {
        const UploadSourcePtr source = file.source;
        co_return co_await source->read(0, source->size());
    }
    // Reached when a file has neither form of content. enqueue() calls this before it writes
    // anything, so the failure leaves the storage untouched.
    throw NorvShareError(QStringLiteral("internal"),
                         QStringLiteral("file \"%1\" has no content to keep in the queue").arg(file.name));
}

} // namespace

// The count includes the failure just met: flush() increments it first, so a first failure asks
// for 1 and waits 300000 ms. Zero and negative counts get that same step.
std::int64_t replayBackoffMs(std::int64_t failedAttempts) {
    if (failedAttempts <= 1) return 300'000;
    if (failedAttempts == 2) return 900'000;
    if (failedAttempts == 3) return 3'600'000;
    return 21'600'000;
}

// Absent optionals leave no key, which fromJson() reads back as absent. Integers are written as
// doubles, exact up to 2^53 and so ample for millisecond times.
QJsonObject QueuedShare::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("kind"), kind);
    o.insert(QStringLiteral("title"), title);
    if (text) o.insert(QStringLiteral("text"), *text);
    if (url) o.insert(QStringLiteral("url"), *url);
    if (chat) o.insert(QStringLiteral("chat"), *chat);
    QJsonArray fileArray;
    for (const QueuedFile& f : files) {
        QJsonObject e;
        e.insert(QStringLiteral("clientItemId"), f.clientItemId);
        e.insert(QStringLiteral("name"), f.name);
        e.insert(QStringLiteral("mime"), f.mime);
        e.insert(QStringLiteral("type"), f.type);
        e.insert(QStringLiteral("size"), double(f.size));
        if (f.width) e.insert(QStringLiteral("width"), double(*f.width));
        if (f.height) e.insert(QStringLiteral("height"), double(*f.height));
        if (f.durationMs) e.insert(QStringLiteral("durationMs"), double(*f.durationMs));
        if (f.caption) e.insert(QStringLiteral("caption"), *f.caption);
        if (f.text) e.insert(QStringLiteral("text"), *f.text);
        // Base64 turns 3 bytes into 4 characters, so the stored text is about a third larger than
        // the file. It is pure ASCII, which makes the Latin-1 conversion lossless.
        e.insert(QStringLiteral("data"), QString::fromLatin1(f.data.toBase64()));
        fileArray.append(e);
    }
    o.insert(QStringLiteral("files"), fileArray);
    if (expiresIn) o.insert(QStringLiteral("expiresIn"), double(*expiresIn));
    if (password) o.insert(QStringLiteral("password"), *password);
    o.insert(QStringLiteral("createdAt"), double(createdAt));
    o.insert(QStringLiteral("attempts"), double(attempts));
    o.insert(QStringLiteral("nextAttemptAt"), double(nextAttemptAt));
    if (lastError) o.insert(QStringLiteral("lastError"), *lastError);
    return o;
}

// Strict about identity and file bytes, lenient about the rest: a missing title becomes empty and
// missing attempts become 0. One unreadable file rejects the whole item, so a share is not
// replayed with part of its files.
std::optional<QueuedShare> QueuedShare::fromJson(const QJsonObject& o) {
    QueuedShare item;
    const auto id = stringOf(o.value(QStringLiteral("id")));
    const auto kind = stringOf(o.value(QStringLiteral("kind")));
    const auto createdAt = intOf(o.value(QStringLiteral("createdAt")));
    if (!id || id->isEmpty() || !kind || !createdAt) return std::nullopt;
    item.id = *id;
    item.kind = *kind;
    item.title = o.value(QStringLiteral("title")).toString();
    item.text = stringOf(o.value(QStringLiteral("text")));
    item.url = stringOf(o.value(QStringLiteral("url")));
    if (o.value(QStringLiteral("chat")).isObject()) item.chat = o.value(QStringLiteral("chat")).toObject();
    const QJsonValue files = o.value(QStringLiteral("files"));
    // A missing list means a share without files; a value of another type means a damaged item.
    if (!files.isUndefined() && !files.isArray()) return std::nullopt;
    for (const QJsonValue& v : files.toArray()) {
        if (!v.isObject()) return std::nullopt;
        const QJsonObject e = v.toObject();
        QueuedFile f;
        f.clientItemId = e.value(QStringLiteral("clientItemId")).toString();
        f.name = e.value(QStringLiteral("name")).toString();
        f.mime = e.value(QStringLiteral("mime")).toString();
        f.type = e.value(QStringLiteral("type")).toString();
        f.size = intOf(e.value(QStringLiteral("size"))).value_or(0);
        f.width = intOf(e.value(QStringLiteral("width")));
        f.height = intOf(e.value(QStringLiteral("height")));
        f.durationMs = intOf(e.value(QStringLiteral("durationMs")));
        f.caption = stringOf(e.value(QStringLiteral("caption")));
        f.text = stringOf(e.value(QStringLiteral("text")));
        const auto data = stringOf(e.value(QStringLiteral("data")));
        if (!data) return std::nullopt;
        // Without the abort option Qt skips invalid characters, and damaged text would decode into
        // different bytes without any sign of it.
        auto decoded =
            QByteArray::fromBase64Encoding(data->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        f.data = std::move(decoded.decoded);
        item.files.push_back(std::move(f));
    }
    item.expiresIn = intOf(o.value(QStringLiteral("expiresIn")));
    item.password = stringOf(o.value(QStringLiteral("password")));
    item.createdAt = *createdAt;
    item.attempts = intOf(o.value(QStringLiteral("attempts"))).value_or(0);
    // An item without a due time counts as due from its creation, the same value enqueue() gives a
    // new one.
    item.nextAttemptAt = intOf(o.value(QStringLiteral("nextAttemptAt"))).value_or(item.createdAt);
    item.lastError = stringOf(o.value(QStringLiteral("lastError")));
    return item;
}

ShareQueue::ShareQueue(std::shared_ptr<QueueStorage> storage, ShareQueueOptions options)
    : m_storage(std::move(storage)), m_options(std::move(options)) {
    if (!m_storage)
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("the share queue needs a storage"));
    // trim() subtracts this limit from the item count. With -3 and 2 items the excess would be 5
    // and its loop would index past the end of the list. At 0, an item is trimmed again right
    // after it is stored.
    if (m_options.maxItems < 0) m_options.maxItems = 0;
}

std::int64_t ShareQueue::now() const {
    return m_options.now ? m_options.now() : systemNowMs();
}

// The item is a copy, so sealing does not touch the caller's password, and enqueue() still returns
// it plain. The key depends on the id alone, which lets flush() write a failed item back to its
// own entry. Key and value are named locals so that they outlive the suspended write.
QCoro::Task<> ShareQueue::store(QueuedShare item) {
    if (item.password && m_options.sealer) item.password = m_options.sealer->seal(*item.password);
    const QString key = keyOf(item.id);
    const QJsonValue value = item.toJson();
    co_await m_storage->set(key, value);
}

// There are two outcomes for bad data: an unreadable value gives nothing and list() skips it,
// while an exception from unsealing passes through list() and so also ends trim() and flush().
std::optional<QueuedShare> ShareQueue::decode(const QJsonValue& value) const {
    if (!value.isObject()) return std::nullopt;
    std::optional<QueuedShare> item = QueuedShare::fromJson(value.toObject());
    // A password written before sealing was switched on is plain and comes back unchanged; a sealed
    // one that cannot be opened fails the read rather than replaying the share without it.
    if (item && item->password && m_options.sealer)
        item->password = m_options.sealer->unseal(*item->password);
    return item;
}

// Contents are read before the id and time are set, so a file that cannot be read fails the call
// with nothing stored.
QCoro::Task<QueuedShare> ShareQueue::enqueue(PreparedShare prepared) {
    QueuedShare item;
    for (const PreparedFile& file : prepared.files) {
        QueuedFile entry;
        entry.clientItemId = file.clientItemId;
        entry.name = file.name;
        entry.mime = file.mime;
        entry.type = file.type;
        entry.size = file.size;
        if (file.width && *file.width != 0) entry.width = file.width;
        if (file.height && *file.height != 0) entry.height = file.height;
        entry.durationMs = file.durationMs;
        entry.caption = nonEmpty(file.caption);
        entry.text = nonEmpty(file.text);
        entry.data = co_await wholeFile(file);
        item.files.push_back(std::move(entry));
    }
    // One clock reading serves both times. flush() skips an item only when its due time is later
    // than the pass, so a new item is due at once.
    const std::int64_t at = now();
    item.id = newUuid();
    item.kind = prepared.kind;
    item.title = prepared.title;
    item.text = nonEmpty(prepared.text);
    item.url = nonEmpty(prepared.url);
    item.chat = prepared.chat;
    item.expiresIn = prepared.expiresIn;
    item.password = nonEmpty(prepared.password);
    item.createdAt = at;
    item.nextAttemptAt = at;
    item.attempts = 0;

    co_await store(item);
    // Trimming after the write counts the new item too: with a limit of 100 and 100 items stored,
    // the 101st pushes out the oldest.
    co_await trim();
    m_options.logger.logDebug(
        QStringLiteral("queue.enqueue"),
        {{QStringLiteral("id"), item.id}, {QStringLiteral("files"), qlonglong(item.files.size())}});
    co_return item;
}

QCoro::Task<QList<QueuedShare>> ShareQueue::list() {
    const QStringList keys = co_await m_storage->keys(kQueueKeyPrefix);
    QList<QueuedShare> items;
    for (const QString& key : keys) {
        const std::optional<QJsonValue> value = co_await m_storage->get(key);
        // An entry may disappear between the listing of keys and this read, since the coroutine
        // can suspend in between.
        if (!value) continue;
        std::optional<QueuedShare> item = decode(*value);
        if (item) items.append(std::move(*item));
    }
    // Replay and trimming both depend on this order. Stability keeps items of the same millisecond
    // in the order the storage listed them.
    std::stable_sort(items.begin(), items.end(),
                     [](const QueuedShare& a, const QueuedShare& b) { return a.createdAt < b.createdAt; });
    co_return items;
}

// A missing entry and an unreadable one both come back as nothing.
QCoro::Task<std::optional<QueuedShare>> ShareQueue::get(QString id) {
    const QString key = keyOf(id);
    const std::optional<QJsonValue> value = co_await m_storage->get(key);
    if (!value) co_return std::nullopt;
    co_return decode(*value);
}

QCoro::Task<> ShareQueue::remove(QString id) {
    const QString key = keyOf(id);
    co_await m_storage->remove(key);
}

QCoro::Task<> ShareQueue::clear() {
    const QStringList keys = co_await m_storage->keys(kQueueKeyPrefix);
    for (const QString& key : keys)
        co_await m_storage->remove(key);
}

QCoro::Task<> ShareQueue::trim() {
    const QList<QueuedShare> items = co_await list();
    // Signed arithmetic matters: below the limit the excess is negative and the loop does not run.
    // Only readable items are counted, because list() drops the others.
    const qsizetype excess = items.size() - m_options.maxItems;
    for (qsizetype i = 0; i < excess; ++i) {
        const QString key = keyOf(items.at(i).id);
        co_await m_storage->remove(key);
    }
}

// Id, attempts and times are left behind, so the sender gets no queue bookkeeping. The size is the
// recorded one and is not measured again from the bytes.
PreparedShare ShareQueue::toNormalized(const QueuedShare& item) {
    PreparedShare share;
    share.kind = item.kind;
    share.title = item.title;
    share.text = item.text;
    share.url = item.url;
    share.chat = item.chat;
    share.expiresIn = item.expiresIn;
    share.password = item.password;
    for (const QueuedFile& f : item.files) {
        PreparedFile file;
        file.clientItemId = f.clientItemId;
        file.name = f.name;
        file.mime = f.mime;
        file.type = f.type;
        file.size = f.size;
        file.width = f.width;
        file.height = f.height;
        file.durationMs = f.durationMs;
        file.caption = f.caption;
        file.text = f.text;
        // Filling raw as well as the source means that wholeFile() would take the bytes directly
        // if this share were queued again.
        file.raw = Content(f.data);
        file.source = std::make_shared<BufferSource>(f.data, f.mime, f.name);
        share.files.push_back(std::move(file));
    }
    return share;
}

// Rethrowing is the way to recover the type behind the pointer, which must not be null.
// NorvShareError is tried first to keep its code, giving for example "internal: the share queue
// needs a storage".
QString ShareQueue::errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NorvShareError& e) {
        return e.code() + QStringLiteral(": ") + e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Items queued while the pass runs are not in the snapshot and wait for the next one. Only the
// sending is guarded: a storage failure in remove() or store() leaves flush() and ends the pass.
QCoro::Task<FlushResult> ShareQueue::flush(ShareSender sender, FlushOptions options) {
    const std::int64_t passStart = options.now ? *options.now : now();
    const QList<QueuedShare> items = co_await list();
    FlushResult result;
    for (const QueuedShare& listed : items) {
        if (!options.force && listed.nextAttemptAt > passStart) continue;
        ++result.attempted;
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the failure path has to await store().
        std::exception_ptr failure;
        try {
            auto sending = sender(toNormalized(listed));
            co_await std::move(sending);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // Deleting after the send means an interruption between the two leaves the item to be
            // sent again instead of losing it.
            co_await remove(listed.id);
            ++result.succeeded;
            m_options.logger.logDebug(QStringLiteral("queue.flush.success"),
                                      {{QStringLiteral("id"), listed.id}});
            continue;
        }
        ++result.failed;
        QueuedShare item = listed;
        item.attempts += 1;
        // Counted from the start of the pass, not from the moment of failure. An item with one
        // earlier failure now has 2 attempts and falls due at passStart + 900000.
        item.nextAttemptAt = passStart + replayBackoffMs(item.attempts);
        item.lastError = errorText(failure);
        co_await store(item);
        m_options.logger.logWarn(QStringLiteral("queue.flush.failed"),
                                 {{QStringLiteral("id"), item.id},
                                  {QStringLiteral("attempts"), qlonglong(item.attempts)},
                                  {QStringLiteral("error"), *item.lastError}});
    }
    // Counted afresh from the storage, so it covers failed items, items not yet due and those
    // queued meanwhile. With 5 listed, 2 not due and 1 of 3 failing, it is 3.
    const QList<QueuedShare> left = co_await list();
    result.remaining = int(left.size());
    co_return result;
}

} // namespace norv::core
