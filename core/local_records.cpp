/*
 * Remembers published shares as JSON records under a common key prefix and later binds the
 * anonymous ones to the account that signs in. Small pure functions build, filter and judge
 * records and express bind outcomes as patches, while LocalRecordStore loads and saves records,
 * sealing the claim token on the way in and opening it on the way out. bindLocalRecords drives one
 * pass: get a token, list, settle expired shares, choose those that are due, send them in batches
 * and patch each with its outcome. The claim state, attempt count and last attempt time are what
 * one pass leaves for the next.
 */
#include "core/local_records.h"
#include "core/json_fields.h"

#include "core/auth.h"
#include "core/endpoints.h"
#include "core/error.h"
#include "core/text.h"

#include <QHash>
#include <algorithm>
#include <cmath>

namespace norv::core {

namespace {

// The first n UTF-16 code units, never ending inside a surrogate pair.
QString cut(const QString& text, int n) {
    return text.left(safeCut(text, n));
}

// The sort is stable, so records created in the same millisecond keep the order they came in.
void newestFirst(QList<LocalShareRecord>& records) {
    std::stable_sort(
        records.begin(), records.end(),
        [](const LocalShareRecord& a, const LocalShareRecord& b) { return a.createdAt > b.createdAt; });
}

template <typename T> void applyField(std::optional<T>& target, const std::optional<T>& change) {
    if (change) target = *change;
}
// For a field that may be absent, T is itself an optional: an empty outer value leaves the target
// alone, while an outer value holding an empty inner one clears it.
template <typename T> void applyField(T& target, const std::optional<T>& change) {
    if (change) target = *change;
}

// Writes one field of a patch into a stored JSON object: set, remove or leave.
template <typename T>
void patchJson(QJsonObject& object, const QString& name, const std::optional<T>& change) {
    if (!change) return;
    // Whole numbers are stored as doubles, which are exact up to 2^53, the same limit intOf
    // accepts when they are read back.
    if constexpr (std::is_same_v<T, std::int64_t>)
        object.insert(name, double(*change));
    else
        object.insert(name, *change);
}
// Overload resolution prefers this more specialised form for doubly optional changes. No outer
// value leaves the member, an empty inner value removes it, and a full one replaces it.
template <typename T>
void patchJson(QJsonObject& object, const QString& name, const std::optional<std::optional<T>>& change) {
    if (!change) return;
    if (!*change) {
        object.remove(name);
        return;
    }
    if constexpr (std::is_same_v<T, std::int64_t>)
        object.insert(name, double(**change));
    else
        object.insert(name, **change);
}

} // namespace

// An optional field without a value gets no member, which fromJson reads back as no value. The
// claim token is written as the record holds it; upsert replaces that member with the sealed form
// before storing.
QJsonObject LocalShareRecord::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("v"), v);
    o.insert(QStringLiteral("slug"), slug);
    o.insert(QStringLiteral("kind"), kind);
    if (title) o.insert(QStringLiteral("title"), *title);
    o.insert(QStringLiteral("shortUrl"), shortUrl);
    o.insert(QStringLiteral("createdAt"), double(createdAt));
    o.insert(QStringLiteral("expiresAt"), double(expiresAt));
    o.insert(QStringLiteral("anonymous"), anonymous);
    o.insert(QStringLiteral("claimState"), claimState);
    o.insert(QStringLiteral("consoleUrl"), consoleUrl);
    o.insert(QStringLiteral("scope"), scope);
    if (claimToken) o.insert(QStringLiteral("claimToken"), *claimToken);
    if (boundAt) o.insert(QStringLiteral("boundAt"), double(*boundAt));
    if (claimAttempts) o.insert(QStringLiteral("claimAttempts"), double(*claimAttempts));
    if (lastClaimError) o.insert(QStringLiteral("lastClaimError"), *lastClaimError);
    if (lastClaimAttemptAt) o.insert(QStringLiteral("lastClaimAttemptAt"), double(*lastClaimAttemptAt));
    return o;
}

// A required member that is missing or of the wrong type rejects the whole record, while a bad
// optional member just reads as absent. Take care when tightening these checks: trim deletes
// whatever is rejected here, so stored records would vanish at the next upsert.
std::optional<LocalShareRecord> LocalShareRecord::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    // A missing or non-numeric version reads as no value, which never equals the constant, so such
    // a record is rejected too.
    if (intOf(o.value(QStringLiteral("v"))) != LOCAL_RECORD_VERSION) return std::nullopt;
    const auto slug = stringOf(o.value(QStringLiteral("slug")));
    const auto kind = stringOf(o.value(QStringLiteral("kind")));
    const auto shortUrl = stringOf(o.value(QStringLiteral("shortUrl")));
    const auto createdAt = intOf(o.value(QStringLiteral("createdAt")));
    const auto expiresAt = intOf(o.value(QStringLiteral("expiresAt")));
    const QJsonValue anonymous = o.value(QStringLiteral("anonymous"));
    const auto claimState = stringOf(o.value(QStringLiteral("claimState")));
    const auto scope = stringOf(o.value(QStringLiteral("scope")));
    if (!slug || slug->isEmpty() || !kind || kind->isEmpty() || !shortUrl || !createdAt || !expiresAt ||
        !anonymous.isBool() || !claimState || !scope)
        return std::nullopt;
    LocalShareRecord r;
    r.slug = *slug;
    r.kind = *kind;
    r.title = stringOf(o.value(QStringLiteral("title")));
    r.shortUrl = *shortUrl;
    r.createdAt = *createdAt;
    r.expiresAt = *expiresAt;
    r.anonymous = anonymous.toBool();
    r.claimState = *claimState;
    r.consoleUrl = o.value(QStringLiteral("consoleUrl")).toString();
    r.scope = *scope;
    r.claimToken = stringOf(o.value(QStringLiteral("claimToken")));
    r.boundAt = intOf(o.value(QStringLiteral("boundAt")));
    r.claimAttempts = intOf(o.value(QStringLiteral("claimAttempts")));
    r.lastClaimError = stringOf(o.value(QStringLiteral("lastClaimError")));
    r.lastClaimAttemptAt = intOf(o.value(QStringLiteral("lastClaimAttemptAt")));
    return r;
}

// Changes and returns its own copy. Slug and kind stay as they are because they form the storage
// key. LocalRecordStore::patch applies the same fields to the stored JSON, so a new patchable
// field needs a line in both places.
LocalShareRecord applyPatch(LocalShareRecord record, const LocalRecordPatch& patch) {
    applyField(record.shortUrl, patch.shortUrl);
    applyField(record.createdAt, patch.createdAt);
    applyField(record.expiresAt, patch.expiresAt);
    applyField(record.anonymous, patch.anonymous);
    applyField(record.claimState, patch.claimState);
    applyField(record.consoleUrl, patch.consoleUrl);
    applyField(record.scope, patch.scope);
    applyField(record.title, patch.title);
    applyField(record.claimToken, patch.claimToken);
    applyField(record.boundAt, patch.boundAt);
    applyField(record.claimAttempts, patch.claimAttempts);
    applyField(record.lastClaimError, patch.lastClaimError);
    applyField(record.lastClaimAttemptAt, patch.lastClaimAttemptAt);
    return record;
}

QJsonObject BindLocalReport::toJson() const {
    QJsonObject o{{QStringLiteral("attempted"), attempted},
                  {QStringLiteral("bound"), bound},
                  {QStringLiteral("failed"), failed},
                  {QStringLiteral("skipped"), skipped}};
    if (reason) o.insert(QStringLiteral("reason"), *reason);
    return o;
}

// The shared prefix is what lets list, clear and trim find the records among other keys. Storing
// the same kind and slug again replaces the earlier record.
QString recordKey(const QString& kind, const QString& slug) {
    return LOCAL_RECORD_PREFIX + kind + QLatin1Char(':') + slug;
}

LocalShareRecord recordFromPublishResult(const PublishResult& result, const RecordContext& context) {
    LocalShareRecord r;
    r.slug = result.slug;
    r.kind = result.kind;
    const QString title = trimmed(result.title);
    // A title that is blank after trimming stays absent instead of being stored as an empty
    // string.
    if (!title.isEmpty()) r.title = cut(title, LOCAL_RECORD_TEXT_MAX);
    r.shortUrl = result.shortUrl;
    r.createdAt = context.now;
    r.expiresAt = result.expiresAt;
    r.anonymous = result.anonymous;
    r.claimState = result.anonymous ? claim_state::Unbound : claim_state::Bound;
    r.consoleUrl = context.consoleUrl.value_or(QString());
    const bool hasSubject = context.subject && !context.subject->isEmpty();
    // A signed-in share with no known subject gets UNKNOWN_SCOPE rather than ANON_SCOPE, because
    // selectLocalRecords returns anonymous records whatever the subject is.
    r.scope = result.anonymous ? ANON_SCOPE : hasSubject ? *context.subject : UNKNOWN_SCOPE;
    // A signed-in share is the account's already: its claim token would only be a stray secret.
    if (result.anonymous && result.claimToken) r.claimToken = result.claimToken;
    if (!result.anonymous) r.boundAt = context.now;
    return r;
}

// Either limit is enough, so a share with a distant expiry still goes once it passes the maximum
// age. Both comparisons are strict: a record exactly at a limit is kept.
bool isRecordStale(const LocalShareRecord& record, std::int64_t now) {
    return record.expiresAt + LOCAL_RECORD_RETENTION_MS < now ||
           record.createdAt + LOCAL_RECORD_MAX_AGE_MS < now;
}

QList<LocalShareRecord> bindCandidates(const QList<LocalShareRecord>& records, std::int64_t now) {
    QList<LocalShareRecord> out;
    for (const LocalShareRecord& r : records) {
        // The token must be present and non-empty, which also leaves out records whose token
        // decode could not open. A share expiring exactly at now no longer qualifies;
        // bindLocalRecords settles it as expired.
        if (r.anonymous && r.claimState == claim_state::Unbound && r.claimToken && !r.claimToken->isEmpty() &&
            r.scope == ANON_SCOPE && r.expiresAt > now)
            out.append(r);
    }
    return out;
}

std::int64_t bindRetryDelayMs(std::int64_t attempts) {
    if (attempts <= 0) return 0;
    // The wait doubles with each failure: attempts 1, 2 and 3 give 1, 2 and 4 times the base. The
    // exponent stops at 10, so from attempt 11 on the factor is 1024; this bounds the shift
    // however large the stored count is, and BIND_RETRY_MAX_MS then caps the result.
    const std::int64_t exponent = std::min<std::int64_t>(attempts - 1, 10);
    return std::min<std::int64_t>(BIND_RETRY_MAX_MS, BIND_RETRY_BASE_MS << exponent);
}

// A record with no failed attempt, or with a count but no time to measure from, is due at once.
// Otherwise it becomes due as soon as the full delay for its attempt count has passed.
bool isBindDue(const LocalShareRecord& record, std::int64_t now) {
    const std::int64_t attempts = record.claimAttempts.value_or(0);
    if (attempts <= 0 || !record.lastClaimAttemptAt) return true;
    return now - *record.lastClaimAttemptAt >= bindRetryDelayMs(attempts);
}

// Anonymous records are returned with or without a subject; an account's records appear only when
// the subject matches their scope, so one account does not see another's.
QList<LocalShareRecord> selectLocalRecords(const QList<LocalShareRecord>& records,
                                           const std::optional<QString>& subject) {
    QList<LocalShareRecord> out;
    for (const LocalShareRecord& r : records) {
        if (r.scope == ANON_SCOPE || (subject && !subject->isEmpty() && r.scope == *subject)) out.append(r);
    }
    newestFirst(out);
    return out;
}

// Records a final verdict. Both outcomes leave the unbound state and drop the token, so
// bindCandidates will not pick the record again.
LocalRecordPatch applyBindResult(const LocalShareRecord& record, const BindOutcome& outcome,
                                 const BindContext& context) {
    LocalRecordPatch p;
    // emplace() makes an outer value with an empty inner one, which means "remove". Assigning
    // std::nullopt would instead empty the outer optional and leave the token in the store.
    p.claimToken.emplace(); // removed either way
    // The count is carried over, not raised: it drives the retry delay, and no retry follows a
    // verdict.
    p.claimAttempts = std::optional<std::int64_t>(record.claimAttempts.value_or(0));
    if (outcome.status == claim_state::Bound) {
        p.claimState = claim_state::Bound;
        p.scope = context.subject && !context.subject->isEmpty() ? *context.subject : UNKNOWN_SCOPE;
        p.boundAt = std::optional<std::int64_t>(context.now);
    } else {
        p.claimState = claim_state::Failed;
        p.scope = ANON_SCOPE;
        const QString error =
            outcome.error && !outcome.error->isEmpty() ? *outcome.error : QStringLiteral("CLAIM_FAILED");
        p.lastClaimError = std::optional<QString>(cut(error, LOCAL_RECORD_TEXT_MAX));
        p.lastClaimAttemptAt = std::optional<std::int64_t>(context.now);
    }
    return p;
}

// Records an attempt that brought no verdict. Raising the count and stamping the time start the
// delay that isBindDue checks; the token and scope are left out of the patch, so the record can be
// tried again.
LocalRecordPatch applyBindTransportError(const LocalShareRecord& record, const QString& message,
                                         std::int64_t now) {
    LocalRecordPatch p;
    // A record already bound stays bound; any other state goes back to unbound, which
    // bindCandidates requires for a retry.
    p.claimState = record.claimState == claim_state::Bound ? claim_state::Bound : claim_state::Unbound;
    p.claimAttempts = std::optional<std::int64_t>(record.claimAttempts.value_or(0) + 1);
    p.lastClaimError = std::optional<QString>(cut(message, LOCAL_RECORD_TEXT_MAX));
    p.lastClaimAttemptAt = std::optional<std::int64_t>(now);
    return p;
}

QList<BindItem> toBindRequestItems(const QList<LocalShareRecord>& records) {
    QList<BindItem> items;
    for (const LocalShareRecord& r : records)
        items.append(BindItem{r.kind, r.slug, r.claimToken.value_or(QString())});
    return items;
}

LocalRecordStore::LocalRecordStore(std::shared_ptr<QueueStorage> storage, Clock now,
                                   std::shared_ptr<SecretSealer> sealer)
    : m_storage(std::move(storage)), m_now(std::move(now)), m_sealer(std::move(sealer)) {
    // Only the storage is required. Without a clock now() uses the system time, and without a
    // sealer claim tokens pass through unchanged.
    if (!m_storage)
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("the record store needs a storage"));
}

std::int64_t LocalRecordStore::now() const {
    return m_now ? m_now() : systemNowMs();
}

// Text that is already sealed is returned as it is. patch relies on this when it passes the stored
// token through again, which would otherwise be sealed twice.
QString LocalRecordStore::sealToken(const QString& token) const {
    if (!m_sealer || m_sealer->isSealed(token)) return token;
    return m_sealer->seal(token);
}

// Yields a record with its token opened. When opening fails, only the returned copy loses the
// token; the stored object is not touched.
std::optional<LocalShareRecord> LocalRecordStore::decode(const QJsonValue& value) const {
    std::optional<LocalShareRecord> record = LocalShareRecord::fromJson(value);
    if (record && record->claimToken && m_sealer) {
        try {
            record->claimToken = m_sealer->unseal(*record->claimToken);
        } catch (const NorvShareError&) {
            // The key that sealed it is gone: the record still lists, it just cannot be claimed.
            record->claimToken.reset();
        }
    }
    return record;
}

// Replaces the whole stored object, including members this code does not know, which patch would
// keep. The record is taken by value because it is returned after the awaits; the caller gets it
// back with its token unsealed.
QCoro::Task<LocalShareRecord> LocalRecordStore::upsert(LocalShareRecord record) {
    QJsonObject stored = record.toJson();
    if (record.claimToken) stored.insert(QStringLiteral("claimToken"), sealToken(*record.claimToken));
    const QString key = recordKey(record.kind, record.slug);
    co_await m_storage->set(key, stored);
    // Runs after the write so that the new record counts towards the limit. It can itself be
    // removed if it is stale or older than the ones kept.
    co_await trim();
    co_return record;
}

QCoro::Task<std::optional<LocalShareRecord>> LocalRecordStore::get(QString kind, QString slug) {
    const QString key = recordKey(kind, slug);
    const std::optional<QJsonValue> value = co_await m_storage->get(key);
    if (!value) co_return std::nullopt;
    co_return decode(*value);
}

QCoro::Task<QList<LocalShareRecord>> LocalRecordStore::list() {
    const QStringList keys = co_await m_storage->keys(LOCAL_RECORD_PREFIX);
    QList<LocalShareRecord> records;
    for (const QString& key : keys) {
        const std::optional<QJsonValue> value = co_await m_storage->get(key);
        // The key may have been removed since the keys were read. Records that do not decode are
        // skipped as well, but stay in the storage until trim removes them.
        if (!value) continue;
        std::optional<LocalShareRecord> record = decode(*value);
        if (record) records.append(std::move(*record));
    }
    newestFirst(records);
    co_return records;
}

QCoro::Task<std::optional<LocalShareRecord>> LocalRecordStore::patch(QString kind, QString slug,
                                                                     LocalRecordPatch patch) {
    const QString key = recordKey(kind, slug);
    const std::optional<QJsonValue> value = co_await m_storage->get(key);
    // fromJson serves only as a check here: a missing or unreadable record is neither patched nor
    // created.
    if (!value || !LocalShareRecord::fromJson(*value)) co_return std::nullopt;

    // The patch goes onto the stored object rather than onto a re-encoded record, so that a claim
    // token that could not be opened (or a field this version does not know) survives it.
    QJsonObject stored = value->toObject();
    patchJson(stored, QStringLiteral("shortUrl"), patch.shortUrl);
    patchJson(stored, QStringLiteral("createdAt"), patch.createdAt);
    patchJson(stored, QStringLiteral("expiresAt"), patch.expiresAt);
    patchJson(stored, QStringLiteral("anonymous"), patch.anonymous);
    patchJson(stored, QStringLiteral("claimState"), patch.claimState);
    patchJson(stored, QStringLiteral("consoleUrl"), patch.consoleUrl);
    patchJson(stored, QStringLiteral("scope"), patch.scope);
    patchJson(stored, QStringLiteral("title"), patch.title);
    patchJson(stored, QStringLiteral("boundAt"), patch.boundAt);
    patchJson(stored, QStringLiteral("claimAttempts"), patch.claimAttempts);
    patchJson(stored, QStringLiteral("lastClaimError"), patch.lastClaimError);
    patchJson(stored, QStringLiteral("lastClaimAttemptAt"), patch.lastClaimAttemptAt);
    const QString tokenField = QStringLiteral("claimToken");
    // The token does not go through patchJson, which would write it without sealing. A value is
    // sealed and stored, and an empty inner value removes the member.
    if (patch.claimToken) {
        if (*patch.claimToken)
            stored.insert(tokenField, sealToken(**patch.claimToken));
        else
            stored.remove(tokenField);
    } else if (stored.value(tokenField).isString()) {
        // A token written before sealing was switched on is sealed now.
        stored.insert(tokenField, sealToken(stored.value(tokenField).toString()));
    }
    co_await m_storage->set(key, stored);
    co_return decode(stored);
}

QCoro::Task<> LocalRecordStore::remove(QString kind, QString slug) {
    const QString key = recordKey(kind, slug);
    co_await m_storage->remove(key);
}

QCoro::Task<> LocalRecordStore::clear() {
    const QStringList keys = co_await m_storage->keys(LOCAL_RECORD_PREFIX);
    for (const QString& key : keys)
        co_await m_storage->remove(key);
}

// Works in two passes: unreadable and stale records go first, whatever their number, then the
// oldest of the rest until maxItems remain. It parses with fromJson rather than decode, since it
// needs the times but not the opened token.
QCoro::Task<> LocalRecordStore::trim(int maxItems) {
    const std::int64_t at = now();
    const QStringList keys = co_await m_storage->keys(LOCAL_RECORD_PREFIX);
    struct Kept {
        QString key;
        std::int64_t createdAt;
    };
    QList<Kept> kept;
    for (const QString& key : keys) {
        const std::optional<QJsonValue> value = co_await m_storage->get(key);
        const std::optional<LocalShareRecord> record =
            value ? LocalShareRecord::fromJson(*value) : std::optional<LocalShareRecord>();
        if (!record || isRecordStale(*record, at)) {
            co_await m_storage->remove(key);
            continue;
        }
        kept.append(Kept{key, record->createdAt});
    }
    if (kept.size() <= maxItems) co_return;
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.createdAt > b.createdAt; });
    // Newest come first, so everything from index maxItems on is surplus: with a limit of 3 and
    // creation times 50, 40, 30, 20, 10, the last two go. A negative limit counts as 0 and removes
    // them all.
    for (qsizetype i = std::max(0, maxItems); i < kept.size(); ++i) {
        const QString key = kept.at(i).key;
        co_await m_storage->remove(key);
    }
}

// The store is held by reference across the awaits, so it must outlive the returned task. A reason
// is set only when the pass ends before sending anything; failures while sending show up in the
// counts instead.
QCoro::Task<BindLocalReport> bindLocalRecords(TokenProvider tokenProvider, Clock now, LocalRecordStore& store,
                                              BindFunction bind, ShareLogger logger, QString shareOrigin) {
    BindLocalReport report;

    std::optional<QString> token;
    if (tokenProvider) {
        // A provider that fails (a stored sign-in that cannot be read) fails the pass.
        auto asking = tokenProvider();
        token = co_await std::move(asking);
    }
    if (!token || token->isEmpty()) {
        report.reason = QStringLiteral("not_logged_in");
        co_return report;
    }

    const std::optional<QString> subject = tokenSubject(token);
    // The time is read once, so the expiry, retry and patch steps below all judge by the same
    // moment even if the pass runs long.
    const std::int64_t at = now ? now() : systemNowMs();
    QList<LocalShareRecord> records = co_await store.list();
    // Shares from another origin drop out of the pass entirely: they are not settled as expired,
    // and their tokens are not sent.
    if (!shareOrigin.isEmpty())
        records.removeIf([&shareOrigin](const LocalShareRecord& r) { return apiOriginOf(r.shortUrl) != shareOrigin; });

    // Anonymous shares that expired can no longer be claimed: settle them without asking the service.
    for (const LocalShareRecord& r : records) {
        // Uses the same cut-off as bindCandidates, so an unbound share is either settled here or
        // still open to binding. The patch changes the store and not the list in memory, where
        // bindCandidates leaves these out by their expiry. They do not enter the report's counts.
        if (!r.anonymous || r.claimState != claim_state::Unbound || r.expiresAt > at) continue;
        LocalRecordPatch expired;
        expired.claimState = claim_state::Failed;
        expired.claimToken.emplace();
        expired.lastClaimError = std::optional<QString>(QStringLiteral("CLAIM_EXPIRED"));
        co_await store.patch(r.kind, r.slug, expired);
    }

    const QList<LocalShareRecord> candidates = bindCandidates(records, at);
    if (candidates.isEmpty()) {
        report.reason = QStringLiteral("no_records");
        co_return report;
    }
    QList<LocalShareRecord> due;
    for (const LocalShareRecord& r : candidates)
        if (isBindDue(r, at)) due.append(r);
    if (due.isEmpty()) {
        // Tells the caller that there are shares to bind but all of them are still waiting out
        // their retry delay, unlike "no_records".
        report.reason = QStringLiteral("backoff");
        co_return report;
    }

    const BindContext context{subject, at};
    for (qsizetype start = 0; start < due.size(); start += BIND_BATCH_SIZE) {
        // The last batch may be shorter. With a batch size of 50, for example, 120 due records
        // would go out as 50, 50 and 20.
        const QList<LocalShareRecord> batch = due.mid(start, BIND_BATCH_SIZE);
        report.attempted += int(batch.size());

        std::optional<BindResult> result;
        QString failure;
        try {
            auto sending = bind(toBindRequestItems(batch));
            result = co_await std::move(sending);
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so only the message is kept here
            // and the records are patched after it. An empty result is the sign that the call
            // failed.
            failure = toError(std::current_exception()).message();
        }

        if (!result) {
            for (const LocalShareRecord& r : batch) {
                ++report.failed;
                const LocalRecordPatch change = applyBindTransportError(r, failure, at);
                co_await store.patch(r.kind, r.slug, change);
            }
            // One failed batch does not end the pass; the next one is still sent.
            continue;
        }

        // The maps point into the lists held by result, which must stay unchanged while they are
        // in use. If a key occurs twice in one list, the later item wins.
        QHash<QString, const BoundItem*> bound;
        for (const BoundItem& item : result->bound)
            bound.insert(bindItemKey(item), &item);
        QHash<QString, const FailedItem*> refused;
        for (const FailedItem& item : result->failed)
            refused.insert(bindItemKey(item), &item);

        // Walks the records that were sent rather than the answers, so each is counted once and
        // answers about other items are ignored. If 5 are sent and the answer binds 3 and refuses
        // 1, the batch adds 3 to bound and 2 to failed. A key in both lists counts as bound.
        for (const LocalShareRecord& r : batch) {
            const QString key = bindItemKey(r);
            LocalRecordPatch change;
            if (bound.contains(key)) {
                ++report.bound;
                change = applyBindResult(r, BindOutcome{claim_state::Bound, std::nullopt}, context);
            } else if (const FailedItem* item = refused.value(key, nullptr)) {
                ++report.failed;
                change = applyBindResult(r, BindOutcome{claim_state::Failed, item->error}, context);
            } else {
                // No verdict for this one: keep its token for a later pass.
                ++report.failed;
                change = applyBindTransportError(r, QStringLiteral("missing bind result"), at);
            }
            // If the record was removed while the request was under way, patch finds nothing and
            // does not bring it back; the count stands.
            co_await store.patch(r.kind, r.slug, change);
        }
    }

    logger.logDebug(QStringLiteral("records.bind"), {{QStringLiteral("attempted"), report.attempted},
                                                     {QStringLiteral("bound"), report.bound},
                                                     {QStringLiteral("skipped"), report.skipped},
                                                     {QStringLiteral("failed"), report.failed}});
    co_return report;
}

} // namespace norv::core
