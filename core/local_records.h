#pragma once
// Local share records: one small record per share published from this machine, partitioned by
// account, and the claim pass that moves this machine's anonymous shares to a signed-in account.
#include "core/api.h"
#include "core/logger.h"
#include "core/publish_result.h"
#include "core/queue_storage.h"
#include "core/sealer.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace norv::core {

inline const QString LOCAL_RECORD_PREFIX = QStringLiteral("norv-share:local-record:");
inline const QString ANON_SCOPE = QStringLiteral("anon");
inline const QString UNKNOWN_SCOPE = QStringLiteral("unknown");
inline constexpr int LOCAL_RECORD_VERSION = 2;
inline constexpr int LOCAL_RECORD_MAX_ITEMS = 200;
inline constexpr std::int64_t LOCAL_RECORD_RETENTION_MS = 604'800'000; // 7 days after expiry
inline constexpr std::int64_t LOCAL_RECORD_MAX_AGE_MS = 2'592'000'000; // 30 days after creation
inline constexpr int BIND_BATCH_SIZE = 20;
inline constexpr std::int64_t BIND_RETRY_BASE_MS = 300'000;
inline constexpr std::int64_t BIND_RETRY_MAX_MS = 3'600'000;
inline constexpr int LOCAL_RECORD_TEXT_MAX = 200; // title and lastClaimError, in UTF-16 code units

namespace claim_state {
inline const QString Unbound = QStringLiteral("unbound");
inline const QString Bound = QStringLiteral("bound");
inline const QString Failed = QStringLiteral("failed");
} // namespace claim_state

struct LocalShareRecord {
    int v = LOCAL_RECORD_VERSION;
    QString slug;
    QString kind; // "doc" or "link"
    std::optional<QString> title;
    QString shortUrl;
    std::int64_t createdAt = 0;
    std::int64_t expiresAt = 0;
    bool anonymous = false;
    QString claimState; // "unbound", "bound" or "failed"
    QString consoleUrl;
    QString scope;                     // "anon", "unknown" or an account subject
    std::optional<QString> claimToken; // a secret; plain in memory, sealed in storage
    std::optional<std::int64_t> boundAt;
    std::optional<std::int64_t> claimAttempts;
    std::optional<QString> lastClaimError;
    std::optional<std::int64_t> lastClaimAttemptAt;

    // camelCase, optional fields left out; claimToken written as held.
    QJsonObject toJson() const;
    // Nothing unless the value is a version 2 record with every required field of the right type.
    static std::optional<LocalShareRecord> fromJson(const QJsonValue& value);
    bool operator==(const LocalShareRecord&) const = default;
};

// Changes to one record. A plain optional field left empty means "unchanged"; the fields that a
// record may lack are doubly optional: empty means unchanged, holding an empty optional means
// "remove the field" (write `patch.claimToken.emplace();`).
struct LocalRecordPatch {
    template <typename T> using Removable = std::optional<std::optional<T>>;

    std::optional<QString> shortUrl;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<bool> anonymous;
    std::optional<QString> claimState;
    std::optional<QString> consoleUrl;
    std::optional<QString> scope;
    Removable<QString> title;
    Removable<QString> claimToken;
    Removable<std::int64_t> boundAt;
    Removable<std::int64_t> claimAttempts;
    Removable<QString> lastClaimError;
    Removable<std::int64_t> lastClaimAttemptAt;

    bool operator==(const LocalRecordPatch&) const = default;
};

LocalShareRecord applyPatch(LocalShareRecord record, const LocalRecordPatch& patch);

struct BindLocalReport {
    int attempted = 0;
    int bound = 0;
    int failed = 0;
    int skipped = 0;               // always 0
    std::optional<QString> reason; // "not_logged_in", "no_records" or "backoff" when the pass stopped early
    bool operator==(const BindLocalReport&) const = default;
    QJsonObject toJson() const;
};

struct RecordContext {
    std::optional<QString> subject; // of the token the share was published with
    std::int64_t now = 0;
    std::optional<QString> consoleUrl;
};

struct BindContext {
    std::optional<QString> subject;
    std::int64_t now = 0;
};

// The service's verdict on one item: status "bound" or "failed", with its error code when failed.
struct BindOutcome {
    QString status;
    std::optional<QString> error;
};

QString recordKey(const QString& kind, const QString& slug);
// "kind:slug", the same for records, claim request items and both answer lists.
template <typename Item> QString bindItemKey(const Item& item) {
    return item.kind + QLatin1Char(':') + item.slug;
}

LocalShareRecord recordFromPublishResult(const PublishResult& result, const RecordContext& context);
bool isRecordStale(const LocalShareRecord& record, std::int64_t now);
QList<LocalShareRecord> bindCandidates(const QList<LocalShareRecord>& records, std::int64_t now);
std::int64_t bindRetryDelayMs(std::int64_t attempts);
bool isBindDue(const LocalShareRecord& record, std::int64_t now);
// Records of the "anon" scope and, with a subject, of that subject; newest first.
QList<LocalShareRecord> selectLocalRecords(const QList<LocalShareRecord>& records,
                                           const std::optional<QString>& subject);
LocalRecordPatch applyBindResult(const LocalShareRecord& record, const BindOutcome& outcome,
                                 const BindContext& context);
LocalRecordPatch applyBindTransportError(const LocalShareRecord& record, const QString& message,
                                         std::int64_t now);
QList<BindItem> toBindRequestItems(const QList<LocalShareRecord>& records);

// Records in a QueueStorage under "norv-share:local-record:<kind>:<slug>". The claim token is sealed
// when a sealer is given; a token found plain is read as it is and sealed at the record's next write.
// Failures of the storage raise NorvShareError. The object must outlive the tasks it returns.
class LocalRecordStore {
public:
    LocalRecordStore(std::shared_ptr<QueueStorage> storage, Clock now = {},
                     std::shared_ptr<SecretSealer> sealer = {});

    // Stores the record (replacing one of the same kind and slug), then trims.
    QCoro::Task<LocalShareRecord> upsert(LocalShareRecord record);
    // Nothing when missing, unreadable or of another version.
    QCoro::Task<std::optional<LocalShareRecord>> get(QString kind, QString slug);
    // Every readable version 2 record, newest createdAt first.
    QCoro::Task<QList<LocalShareRecord>> list();
    // The patched record, or nothing when there is no such record. Fields of the stored value that
    // the patch does not touch are kept as stored.
    QCoro::Task<std::optional<LocalShareRecord>> patch(QString kind, QString slug, LocalRecordPatch patch);
    QCoro::Task<> remove(QString kind, QString slug);
    // Removes every key under the record prefix.
    QCoro::Task<> clear();
    // Deletes missing, unreadable, foreign-version and stale values, then all but the newest maxItems.
    QCoro::Task<> trim(int maxItems = LOCAL_RECORD_MAX_ITEMS);

private:
    std::int64_t now() const;
    // The record of a stored value with its claim token opened; a token that cannot be opened is
    // left out (the stored text stays in place: see patch).
    std::optional<LocalShareRecord> decode(const QJsonValue& value) const;
    QString sealToken(const QString& token) const;

    std::shared_ptr<QueueStorage> m_storage;
    Clock m_now;
    std::shared_ptr<SecretSealer> m_sealer;
};

using BindFunction = std::function<QCoro::Task<BindResult>(QList<BindItem>)>;

// The claim pass: marks locally expired anonymous records, sends the due candidates newest first
// in batches of 20 through `bind` and patches every record by the verdict. Failures of `bind` never
// raise; a failure of the token provider (a sign-in that cannot be read) or of the record storage does.
// With a share origin, only records whose short URL has that origin take part: the claim tokens of
// shares published on another service are never sent to this one.
QCoro::Task<BindLocalReport> bindLocalRecords(TokenProvider tokenProvider, Clock now, LocalRecordStore& store,
                                              BindFunction bind, ShareLogger logger = {},
                                              QString shareOrigin = QString());

} // namespace norv::core
