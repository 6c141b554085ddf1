// Local share records: creation, staleness, candidates, backoff, visibility and patches; the record
// store with its stored form (doubled prefix, sealed claim tokens) and trim; and the claim pass.
#include "core/auth.h"
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/local_records.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QJsonObject>
#include <gtest/gtest.h>

namespace norv::core {
// Readable reports in failure messages.
void PrintTo(const BindLocalReport& r, std::ostream* os) {
    *os << "{attempted " << r.attempted << ", bound " << r.bound << ", failed " << r.failed << ", skipped "
        << r.skipped << ", reason " << (r.reason ? r.reason->toStdString() : std::string("none")) << "}";
}
} // namespace norv::core

using namespace norv::core;
using norv::test::failureOf;
using norv::test::rawContents;
using norv::test::runTask;
using norv::test::TestSealer;

namespace {

// All times in these tests are milliseconds since the epoch, counted from this fixed instant.
// Boundary cases one millisecond apart therefore give the same result on every run.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Builds a three-part token in which only the payload varies, encoded as base64url without
// padding, as JWTs require. The last part is a constant that is not computed from the payload, so
// the token suits code that reads the claims without checking the signature.
QString jwtFor(const QByteArray& payload) {
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(
               payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".c2ln");
}

// The defaults describe a document whose share is still alive at kNow. The short URL is built from
// the slug under one fixed host, which the test about the service's own short URLs relies on.
PublishResult published(const QString& slug, bool anonymous, std::optional<QString> claimToken = std::nullopt,
                        std::int64_t expiresAt = kNow + kDay, const QString& kind = QStringLiteral("doc")) {
    return PublishResult{
        kind,       slug,     QStringLiteral("https://s.example/") + slug, QStringLiteral("T"), anonymous,
        claimToken, expiresAt};
}

// An anonymous record that can be claimed: token, scope "anon", not expired.
LocalShareRecord candidate(const QString& slug, std::int64_t createdAt = kNow,
                           std::int64_t expiresAt = kNow + kDay) {
    // The token text carries the slug, so a test can tell whose token was sent. The common start
    // "claim-secret" lets a test search the raw store for any token left in the clear.
    return recordFromPublishResult(published(slug, true, QStringLiteral("claim-secret-") + slug, expiresAt),
                                   RecordContext{std::nullopt, createdAt, std::nullopt});
}

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(LocalRecordRules, RecordsFromPublishResults) {
    // 250 characters in two letters, so the cut shows where it fell: the expected title is the 150
    // a's and the first 50 b's.
    const QString longTitle = QString(150, QLatin1Char('a')) + QString(100, QLatin1Char('b'));
    struct Case {
        const char* name;
        PublishResult result;
        RecordContext context;
        QString scope;
        QString claimState;
        std::optional<QString> claimToken;
        std::optional<std::int64_t> boundAt;
    };
    // The anonymous row passes the subject "42" and still expects the anonymous scope: how the
    // share was published decides, not who is signed in. The second row offers a token with a
    // signed-in result to prove that it is dropped. Signed-in records start out bound, with the
    // creation time as boundAt.
    const Case cases[] = {
        {"anonymous keeps its token",
         published("a1", true, QStringLiteral("tok")),
         {QStringLiteral("42"), kNow, std::nullopt},
         ANON_SCOPE,
         claim_state::Unbound,
         QStringLiteral("tok"),
         std::nullopt},
        {"signed in never keeps a token",
         published("s1", false, QStringLiteral("tok")),
         {QStringLiteral("42"), kNow, std::nullopt},
         QStringLiteral("42"),
         claim_state::Bound,
         std::nullopt,
         kNow},
        {"signed in without subject",
         published("s2", false),
         {std::nullopt, kNow, std::nullopt},
         UNKNOWN_SCOPE,
         claim_state::Bound,
         std::nullopt,
         kNow},
    };
    for (const Case& c : cases) {
        const LocalShareRecord r = recordFromPublishResult(c.result, c.context);
        // This is the current form of a record. The trim test below writes one with v = 1 and
        // expects it to be left out of the list and later deleted.
        EXPECT_EQ(r.v, 2) << c.name;
        EXPECT_EQ(r.scope, c.scope) << c.name;
        EXPECT_EQ(r.claimState, c.claimState) << c.name;
        EXPECT_EQ(r.claimToken, c.claimToken) << c.name;
        EXPECT_EQ(r.boundAt, c.boundAt) << c.name;
        EXPECT_EQ(r.createdAt, kNow) << c.name;
        EXPECT_EQ(r.expiresAt, c.result.expiresAt) << c.name;
        EXPECT_EQ(r.shortUrl, c.result.shortUrl) << c.name;
        // QString compares null and empty as equal, so this accepts either form when the context
        // gives no console URL.
        EXPECT_EQ(r.consoleUrl, QString()) << c.name;
    }

    // Titles are trimmed first and then cut to 200 characters. One that is blank after trimming
    // becomes absent instead of being kept as an empty string.
    const struct {
        QString title;
        std::optional<QString> expected;
    } titles[] = {
        {QStringLiteral("  Hello \n"), QStringLiteral("Hello")},
        {QStringLiteral(" \t "), std::nullopt},
        {QString(), std::nullopt},
        {longTitle, longTitle.left(200)},
    };
    for (const auto& t : titles) {
        PublishResult result = published("t", true);
        result.title = t.title;
        EXPECT_EQ(
            recordFromPublishResult(result, {std::nullopt, kNow, QStringLiteral("https://c/console/docs")})
                .title,
            t.expected);
    }
    EXPECT_EQ(recordFromPublishResult(published("c", true),
                                      {std::nullopt, kNow, QStringLiteral("https://c/console/docs")})
                  .consoleUrl,
              QStringLiteral("https://c/console/docs"));
}

// Two limits work independently: more than 7 days past expiry, or too long since creation even if
// the share is alive. The expiry limit is strict, so exactly 7 days is kept and one more
// millisecond is stale. Those two rows are created just 8 days ago, so that the age limit cannot
// decide them.
TEST(LocalRecordRules, Staleness) {
    const struct {
        const char* name;
        std::int64_t createdAt;
        std::int64_t expiresAt;
        bool stale;
    } cases[] = {
        {"fresh", kNow - kDay, kNow + kDay, false},
        {"expired 7 days ago exactly", kNow - 8 * kDay, kNow - 7 * kDay, false},
        {"expired 7 days and 1 ms ago", kNow - 8 * kDay, kNow - 7 * kDay - 1, true},
        {"30 days old exactly", kNow - 30 * kDay, kNow + kDay, false},
        {"31 days old, share still alive", kNow - 31 * kDay, kNow + 60 * kDay, true},
    };
    for (const auto& c : cases) {
        LocalShareRecord r = candidate("x", c.createdAt, c.expiresAt);
        EXPECT_EQ(isRecordStale(r, kNow), c.stale) << c.name;
    }
}

// Each row starts from a valid candidate and changes it in one respect, so a failing row points at
// the rule that broke. Expiry is inclusive: a record whose expiresAt equals now is already out.
// Backoff is judged separately by isBindDue, which lets the pass tell "no_records" from "backoff".
TEST(LocalRecordRules, Candidates) {
    const struct {
        const char* name;
        std::function<void(LocalShareRecord&)> change;
        bool candidate;
    } cases[] = {
        {"anonymous, unbound, token, anon scope, alive", [](LocalShareRecord&) {}, true},
        {"signed in", [](LocalShareRecord& r) { r.anonymous = false; }, false},
        {"failed", [](LocalShareRecord& r) { r.claimState = claim_state::Failed; }, false},
        {"no token", [](LocalShareRecord& r) { r.claimToken.reset(); }, false},
        {"empty token", [](LocalShareRecord& r) { r.claimToken = QString(); }, false},
        {"another scope", [](LocalShareRecord& r) { r.scope = QStringLiteral("42"); }, false},
        {"expires now", [](LocalShareRecord& r) { r.expiresAt = kNow; }, false},
        {"backoff does not matter here",
         [](LocalShareRecord& r) {
             r.claimAttempts = 3;
             r.lastClaimAttemptAt = kNow;
         },
         true},
    };
    for (const auto& c : cases) {
        LocalShareRecord r = candidate("x");
        c.change(r);
        EXPECT_EQ(bindCandidates({r}, kNow).size(), c.candidate ? 1 : 0) << c.name;
    }
}

TEST(LocalRecordRules, RetryDelaysAndDueTimes) {
    // The delay starts at 5 minutes and doubles with each failure up to one hour: four failures
    // give 5 * 2 * 2 * 2 = 40 minutes, and the fifth would give 80 but is held at 60. The row with
    // 40 attempts checks that the cap still holds where plain 32-bit doubling would long have
    // overflowed.
    const std::pair<std::int64_t, std::int64_t> delays[] = {
        {0, 0},     {1, 5 * kMinute}, {2, 10 * kMinute}, {3, 20 * kMinute}, {4, 40 * kMinute},
        {5, kHour}, {6, kHour},       {40, kHour},
    };
    for (const auto& [attempts, delay] : delays)
        EXPECT_EQ(bindRetryDelayMs(attempts), delay) << attempts;

    // A record is due from the moment the delay has fully passed, so exactly 5 minutes after one
    // failure counts as due. If failures are recorded without a time there is nothing to wait
    // from, and the record is due at once.
    const struct {
        const char* name;
        std::optional<std::int64_t> attempts;
        std::optional<std::int64_t> lastAttemptAgo;
        bool due;
    } cases[] = {
        {"never tried", std::nullopt, std::nullopt, true},
        {"one failure, 4 minutes ago", 1, 4 * kMinute, false},
        {"one failure, 5 minutes ago", 1, 5 * kMinute, true},
        {"five failures, 59 minutes ago", 5, 59 * kMinute, false},
        {"five failures, 1 hour ago", 5, kHour, true},
        {"failures without a time", 3, std::nullopt, true},
    };
    for (const auto& c : cases) {
        LocalShareRecord r = candidate("x");
        r.claimAttempts = c.attempts;
        // An absent value leaves lastClaimAttemptAt unset, which is what the first and last rows
        // need.
        if (c.lastAttemptAgo) r.lastClaimAttemptAt = kNow - *c.lastAttemptAgo;
        EXPECT_EQ(isBindDue(r, kNow), c.due) << c.name;
    }
}

TEST(LocalRecordRules, VisibilityByScopeNewestFirst) {
    auto withScope = [](const char* slug, const QString& scope, std::int64_t createdAt) {
        LocalShareRecord r = candidate(QString::fromLatin1(slug), createdAt);
        r.scope = scope;
        return r;
    };
    // The small createdAt values are plain ranks, and the list is deliberately out of order. The
    // record of unknown scope is the newest, so it would come first if it leaked into a selection.
    const QList<LocalShareRecord> all{
        withScope("old-anon", ANON_SCOPE, 1), withScope("mine", QStringLiteral("42"), 3),
        withScope("theirs", QStringLiteral("7"), 4), withScope("unknown", UNKNOWN_SCOPE, 5),
        withScope("new-anon", ANON_SCOPE, 2)};
    auto slugs = [](const QList<LocalShareRecord>& records) {
        QStringList out;
        for (const auto& r : records)
            out.append(r.slug);
        return out;
    };
    // A subject sees its own records together with the anonymous ones, merged by age: 3, 2, 1.
    // Records of another account or of unknown scope stay hidden.
    EXPECT_EQ(slugs(selectLocalRecords(all, QStringLiteral("42"))),
              (QStringList{"mine", "new-anon", "old-anon"}));
    EXPECT_EQ(slugs(selectLocalRecords(all, std::nullopt)), (QStringList{"new-anon", "old-anon"}));
    // An empty subject is treated like a missing one, not as a scope of its own.
    EXPECT_EQ(slugs(selectLocalRecords(all, QString())), (QStringList{"new-anon", "old-anon"}));
}

TEST(LocalRecordRules, PatchesOfEachVerdict) {
    // Starting from two earlier attempts makes the difference visible: a verdict leaves the count
    // at 2, while a failure without a verdict raises it to 3.
    LocalShareRecord tried = candidate("x");
    tried.claimAttempts = 2;
    tried.lastClaimError = QStringLiteral("timeout");

    // A confirmed claim moves the record into the account's scope and drops the token, which has
    // done its work.
    const LocalShareRecord bound = applyPatch(
        tried, applyBindResult(tried, {claim_state::Bound, std::nullopt}, {QStringLiteral("42"), kNow}));
    EXPECT_EQ(bound.claimState, claim_state::Bound);
    EXPECT_EQ(bound.scope, QStringLiteral("42"));
    EXPECT_EQ(bound.boundAt, kNow);
    EXPECT_FALSE(bound.claimToken.has_value());
    EXPECT_EQ(bound.claimAttempts, 2);
    // Without a subject the record is still bound, but under the unknown scope, which the
    // visibility rule above keeps out of the lists.
    EXPECT_EQ(applyBindResult(candidate("y"), {claim_state::Bound, std::nullopt}, {std::nullopt, kNow}).scope,
              UNKNOWN_SCOPE);
    // A record that was never tried gets an explicit zero in the patch, not an unset count.
    EXPECT_EQ(applyBindResult(candidate("y"), {claim_state::Bound, std::nullopt}, {std::nullopt, kNow})
                  .claimAttempts,
              std::optional<std::int64_t>(0));

    // A refusal is final: the token goes and the state becomes failed, so the record is no longer
    // a candidate. The scope stays anonymous although a subject was given, so the record remains
    // visible to anyone who lists anonymous records.
    const LocalShareRecord refused =
        applyPatch(tried, applyBindResult(tried, {claim_state::Failed, QStringLiteral("CLAIM_INVALID")},
                                          {QStringLiteral("42"), kNow}));
    EXPECT_EQ(refused.claimState, claim_state::Failed);
    EXPECT_EQ(refused.scope, ANON_SCOPE);
    EXPECT_FALSE(refused.claimToken.has_value());
    EXPECT_EQ(refused.lastClaimError, QStringLiteral("CLAIM_INVALID"));
    EXPECT_EQ(refused.lastClaimAttemptAt, kNow);
    EXPECT_EQ(refused.claimAttempts, 2);
    // A refusal without a reason is stored under a general code, so a failed record still says
    // something about why.
    EXPECT_EQ(
        applyPatch(tried, applyBindResult(tried, {claim_state::Failed, std::nullopt}, {std::nullopt, kNow}))
            .lastClaimError,
        QStringLiteral("CLAIM_FAILED"));

    // No verdict means the claim may yet succeed, so state, scope and token stay as they were. The
    // count rises, the time is noted for the backoff and the 300-character message is cut to 200.
    const LocalShareRecord noVerdict =
        applyPatch(tried, applyBindTransportError(tried, QString(300, 'e'), kNow));
    EXPECT_EQ(noVerdict.claimState, claim_state::Unbound);
    EXPECT_EQ(noVerdict.scope, ANON_SCOPE);
    EXPECT_EQ(noVerdict.claimToken, tried.claimToken);
    EXPECT_EQ(noVerdict.claimAttempts, 3);
    EXPECT_EQ(noVerdict.lastClaimError, QString(200, 'e'));
    EXPECT_EQ(noVerdict.lastClaimAttemptAt, kNow);
    // The transport patch carries over the record's own state instead of forcing it to unbound;
    // otherwise a late error could undo a claim already confirmed.
    LocalShareRecord wasBound = bound;
    EXPECT_EQ(applyBindTransportError(wasBound, QStringLiteral("x"), kNow).claimState, claim_state::Bound);

    const QList<BindItem> items = toBindRequestItems({tried});
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].kind, QStringLiteral("doc"));
    EXPECT_EQ(items[0].slug, QStringLiteral("x"));
    EXPECT_EQ(items[0].claimToken, QStringLiteral("claim-secret-x"));
    // The key joins kind and slug, so a link and a document with the same slug do not collide when
    // answers are matched to records.
    EXPECT_EQ(bindItemKey(items[0]), QStringLiteral("doc:x"));
}

// ---------------------------------------------------------------------------------------------
// The store, over the session key-value store, as the desktop stores records.

class RecordStoreTest : public ::testing::Test {
protected:
    // The clock is a plain member that the store reads through a lambda, so a test can move time
    // after the store has been built. The declaration order matters: the members below are
    // initialised from the ones above them, and the store comes last.
    std::int64_t clock = kNow;
    // Held by the fixture as well as by the storage, so tests can look at or plant raw text
    // beneath the store.
    std::shared_ptr<SessionKeyValueStore> kv = std::make_shared<SessionKeyValueStore>();
    std::shared_ptr<TestSealer> sealer = std::make_shared<TestSealer>();
    std::shared_ptr<LocalStorageQueueStorage> storage = std::make_shared<LocalStorageQueueStorage>(kv);
    LocalRecordStore store{storage, [this] { return clock; }, sealer};
};

TEST_F(RecordStoreTest, RecordsLieUnderTheDoubledPrefixWithTheirClaimTokenSealed) {
    runTask(store.upsert(candidate("abc")));
    // The key is spelled out in full instead of being built from the constants, so a changed
    // prefix fails here. Records already stored under the old key would otherwise no longer be
    // found.
    const std::optional<QString> raw = kv->get(QStringLiteral("norv-share:norv-share:local-record:doc:abc"));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(kv->count(), 1);
    // Searches the whole raw content, not just this field, so a clear copy of the token anywhere
    // in the store would fail the test.
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("claim-secret")));
    EXPECT_TRUE(
        sealer->isSealed(parseJsonText(*raw)->toObject().value(QStringLiteral("claimToken")).toString()));

    const auto back = runTask(store.get(QStringLiteral("doc"), QStringLiteral("abc")));
    ASSERT_TRUE(back.has_value());
    // Sealing stays inside the store: what comes back equals the record that went in, token
    // included.
    EXPECT_EQ(*back, candidate("abc"));
    // The kind is part of a record's identity, so the same slug under another kind finds nothing.
    EXPECT_FALSE(runTask(store.get(QStringLiteral("link"), QStringLiteral("abc"))).has_value());
}

TEST_F(RecordStoreTest, APlainTokenIsReadAsItIsAndSealedByTheNextWrite) {
    LocalShareRecord legacy = candidate("old");
    kv->set(QStringLiteral("norv-share:norv-share:local-record:doc:old"),
            *jsonText(legacy.toJson())); // written before sealing: token in the clear
    EXPECT_EQ(runTask(store.get(QStringLiteral("doc"), QStringLiteral("old")))->claimToken,
              QStringLiteral("claim-secret-old"));

    // The patch does not mention the token. Sealing it is a side effect of the rewrite, so old
    // records are converted as they are touched, without a separate migration step.
    LocalRecordPatch touch;
    touch.claimAttempts = std::optional<std::int64_t>(1);
    const auto patched = runTask(store.patch(QStringLiteral("doc"), QStringLiteral("old"), touch));
    ASSERT_TRUE(patched.has_value());
    EXPECT_EQ(patched->claimToken, QStringLiteral("claim-secret-old"));
    EXPECT_EQ(patched->claimAttempts, 1);
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("claim-secret")));
}

TEST_F(RecordStoreTest, PatchSetsAndRemovesFieldsAndKeepsWhatItCannotRead) {
    runTask(store.upsert(candidate("p")));
    LocalRecordPatch patch;
    patch.claimState = claim_state::Bound;
    patch.scope = QStringLiteral("42");
    patch.boundAt = std::optional<std::int64_t>(kNow + 5);
    // For a removable field the outer optional says whether the patch touches it and the inner one
    // holds the new value. An emplace() without arguments gives a touched field with no value,
    // which means remove; leaving the field alone means keep.
    patch.claimToken.emplace();
    patch.title.emplace();
    const auto patched = runTask(store.patch(QStringLiteral("doc"), QStringLiteral("p"), patch));
    ASSERT_TRUE(patched.has_value());
    // The store must give the same result as the pure function, so the rules tested above also
    // hold for stored records.
    EXPECT_EQ(*patched, applyPatch(candidate("p"), patch));
    EXPECT_FALSE(patched->claimToken.has_value());
    EXPECT_FALSE(patched->title.has_value());
    // Reads the record again to show that the removals were written and not just returned.
    EXPECT_EQ(runTask(store.get(QStringLiteral("doc"), QStringLiteral("p"))), patched);

    // Patching a missing record returns nothing and does not create one, so the count stays at 1.
    EXPECT_FALSE(runTask(store.patch(QStringLiteral("doc"), QStringLiteral("missing"), patch)).has_value());
    EXPECT_EQ(kv->count(), 1);

    // A token sealed under a key that is gone: listed without it, and a patch does not destroy it.
    runTask(store.upsert(candidate("lost")));
    const QString key = QStringLiteral("norv-share:norv-share:local-record:doc:lost");
    QJsonObject raw = parseJsonText(*kv->get(key))->toObject();
    // The marker says sealed but the rest cannot be opened. Such a value must not be mistaken for
    // a plain token from before sealing.
    raw.insert(QStringLiteral("claimToken"), QStringLiteral("test-sealed:%%%"));
    // A field this code does not know stands for data written by a later form of the record. It
    // survives only if a patch changes the stored object in place instead of rewriting it from the
    // parsed record.
    raw.insert(QStringLiteral("futureField"), 7);
    kv->set(key, *jsonText(raw));
    EXPECT_FALSE(runTask(store.get(QStringLiteral("doc"), QStringLiteral("lost")))->claimToken.has_value());
    LocalRecordPatch attempts;
    attempts.claimAttempts = std::optional<std::int64_t>(1);
    runTask(store.patch(QStringLiteral("doc"), QStringLiteral("lost"), attempts));
    const QJsonObject after = parseJsonText(*kv->get(key))->toObject();
    // The unreadable token is kept exactly as it was. Writing back the parsed record, which has no
    // token, would have destroyed it.
    EXPECT_EQ(after.value(QStringLiteral("claimToken")).toString(), QStringLiteral("test-sealed:%%%"));
    EXPECT_EQ(after.value(QStringLiteral("futureField")).toInt(), 7);
    EXPECT_EQ(after.value(QStringLiteral("claimAttempts")).toInt(), 1);
}

TEST_F(RecordStoreTest, ListRemoveAndClear) {
    runTask(store.upsert(candidate("a", kNow - 2)));
    runTask(store.upsert(candidate("b", kNow)));
    runTask(store.upsert(candidate("c", kNow - 1)));
    // Lies under the single prefix but outside the record prefix, so list() and clear() have to
    // pass it by.
    kv->set(QStringLiteral("norv-share:settings:v1"), QStringLiteral("{}"));
    QStringList slugs;
    for (const auto& r : runTask(store.list()))
        slugs.append(r.slug);
    // Written in the order a, b, c but listed by createdAt, newest first.
    EXPECT_EQ(slugs, (QStringList{"b", "c", "a"}));

    runTask(store.remove(QStringLiteral("doc"), QStringLiteral("c")));
    EXPECT_EQ(runTask(store.list()).size(), 2);
    runTask(store.clear());
    EXPECT_TRUE(runTask(store.list()).isEmpty());
    EXPECT_EQ(kv->count(), 1); // the settings are not records
}

TEST_F(RecordStoreTest, TheTwoHundredAndFirstRecordPushesOutTheOldest) {
    // 53 and 201 share no factor, so the 201 values of i give each offset from 0 to 200 exactly
    // once. The records then run from kNow - 1000 to kNow - 800 without two of the same age.
    for (int i = 0; i < 201; ++i) {
        // Written in a shuffled order: only createdAt tells which is oldest.
        const std::int64_t createdAt = kNow - 1000 + (i * 53) % 201;
        runTask(store.upsert(candidate(QStringLiteral("r%1").arg(createdAt - kNow), createdAt)));
    }
    const QList<LocalShareRecord> records = runTask(store.list());
    ASSERT_EQ(records.size(), 200);
    // The list is newest first, so its last entry is the oldest survivor. With kNow - 1000 pushed
    // out, that is kNow - 999.
    EXPECT_EQ(records.last().createdAt, kNow - 999);
    EXPECT_FALSE(runTask(store.get(QStringLiteral("doc"), QStringLiteral("r-1000"))).has_value());
}

TEST_F(RecordStoreTest, TrimDeletesStaleForeignAndUnreadableValues) {
    // The clock is set back for this write because upsert also trims. The record is fresh at that
    // moment and becomes stale once the clock returns to kNow.
    clock = kNow - 31 * kDay; // published 31 days ago, its share still alive
    runTask(store.upsert(candidate("old", clock, kNow + 60 * kDay)));
    clock = kNow;
    LocalShareRecord v1 = candidate("v1");
    v1.v = 1;
    kv->set(QStringLiteral("norv-share:norv-share:local-record:doc:v1"), *jsonText(v1.toJson()));
    // Three kinds of unusable value: an outdated version above, text that is not JSON here, and
    // next a valid object that lacks most of its fields.
    kv->set(QStringLiteral("norv-share:norv-share:local-record:doc:junk"), QStringLiteral("{broken"));
    kv->set(QStringLiteral("norv-share:norv-share:local-record:doc:half"),
            QStringLiteral(R"({"v":2,"slug":"half"})"));
    kv->set(QStringLiteral("norv-share:queue:keep"), QStringLiteral("{}"));

    // Not listed, and still there until the next publication trims.
    QStringList listed;
    for (const auto& r : runTask(store.list()))
        listed.append(r.slug);
    // Staleness alone does not hide a record: "old" is 31 days old and still listed. Just the
    // three values that cannot be read as current records are left out.
    EXPECT_EQ(listed, QStringList{"old"});
    // Four values under the record prefix and the queue entry: reading has deleted nothing.
    EXPECT_EQ(kv->count(), 5);

    runTask(store.upsert(candidate("new")));
    QStringList keys;
    for (int i = 0; i < kv->count(); ++i)
        keys.append(*kv->keyAt(i));
    // The new record and the queue entry remain, since trimming is confined to the record prefix.
    // The expected order is that of the keys, not of writing, as the queue entry was written
    // first.
    EXPECT_EQ(keys, (QStringList{"norv-share:norv-share:local-record:doc:new", "norv-share:queue:keep"}));
}

// ---------------------------------------------------------------------------------------------
// The claim pass

class ClaimPassTest : public RecordStoreTest {
protected:
    struct Call {
        QList<BindItem> items;
    };
    // One entry per request, so its size is the number of batches sent and an empty list proves
    // that nothing was asked.
    QList<Call> calls;
    // By default every item is confirmed. Tests replace this to refuse items or to leave them
    // unanswered.
    std::function<BindResult(const QList<BindItem>&)> answer = [](const QList<BindItem>& items) {
        BindResult result;
        for (const BindItem& item : items)
            result.bound.append({item.kind, item.slug, QStringLiteral("https://s/x")});
        return result;
    };
    // The user id is a number in the token, while records hold it as the text "42" in their scope.
    std::optional<QString> token = jwtFor(R"({"user_id":42})");
    QList<QPair<QString, QVariantMap>> log;

    // Runs one whole pass over the fixture's store and waits for it to finish. No service URL is
    // passed, so records are not filtered by host; the test that needs the filter calls
    // bindLocalRecords itself.
    BindLocalReport pass() {
        // The coroutine reaches `this` through the lambda object, so that object must outlive the
        // task; it does, because runTask returns only when the pass is done. The items are taken
        // by value so that they live in the coroutine's own frame.
        BindFunction bind = [this](QList<BindItem> items) -> QCoro::Task<BindResult> {
            calls.append({items});
            co_return answer(items);
        };
        ShareLogger logger;
        logger.debug = [this](const QString& e, const QVariantMap& f) { log.append({e, f}); };
        return runTask(bindLocalRecords(
            tokenProvider(), [this] { return clock; }, store, bind, logger));
    }
    // The token is read when the provider is called, not when it is made, so a test may change it
    // between passes.
    TokenProvider tokenProvider() {
        // Returns a copy: QCoro 0.8 moves from an lvalue given to co_return, member or not.
        return [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(token); };
    }
    // For slugs known to be in the store: the optional is dereferenced without a check.
    LocalShareRecord record(const QString& slug) { return *runTask(store.get(QStringLiteral("doc"), slug)); }
};

TEST_F(ClaimPassTest, StopsEarlyWithItsReason) {
    // A missing token and an empty one, tried next, both count as signed out.
    token.reset();
    EXPECT_EQ(pass(), (BindLocalReport{0, 0, 0, 0, QStringLiteral("not_logged_in")}));
    token = QString();
    EXPECT_EQ(pass(), (BindLocalReport{0, 0, 0, 0, QStringLiteral("not_logged_in")}));

    token = jwtFor(R"({"user_id":42})");
    // The store is not empty here, but a record published while signed in is already bound, so
    // there is nothing to claim.
    runTask(store.upsert(
        recordFromPublishResult(published("mine", false), {QStringLiteral("42"), kNow, std::nullopt})));
    EXPECT_EQ(pass(), (BindLocalReport{0, 0, 0, 0, QStringLiteral("no_records")}));

    // One failure asks for 5 minutes and only one has passed. The reason is now "backoff" because
    // a candidate exists but is not due, and it is not counted as skipped either.
    LocalShareRecord waiting = candidate("waiting");
    waiting.claimAttempts = 1;
    waiting.lastClaimAttemptAt = kNow - kMinute;
    runTask(store.upsert(waiting));
    EXPECT_EQ(pass(), (BindLocalReport{0, 0, 0, 0, QStringLiteral("backoff")}));
    // None of the four passes sent a request or wrote a log entry: stopping early is silent.
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(log.isEmpty());
}

TEST_F(ClaimPassTest, AFailingTokenProviderFailsThePassAndSendsNothing) {
    // A sign-in that cannot be read is no sign-out: the pass fails instead of reporting not_logged_in.
    runTask(store.upsert(candidate("a")));
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // error then travels through the task, as it would from a real provider, instead of leaving
    // the call directly.
    TokenProvider failing = []() -> QCoro::Task<std::optional<QString>> {
        throw NorvShareError(QStringLiteral("sign_in_unreadable"), QStringLiteral("keychain locked"));
        co_return std::nullopt;
    };
    BindFunction bind = [this](QList<BindItem> items) -> QCoro::Task<BindResult> {
        calls.append({items});
        co_return BindResult{};
    };
    const auto error = norv::test::failureOf<NorvShareError>(
        [&] { runTask(bindLocalRecords(failing, [this] { return clock; }, store, bind)); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), QStringLiteral("sign_in_unreadable"));
    EXPECT_TRUE(calls.isEmpty());
    // The record is unchanged, with no attempt counted, so the failed pass does not start a
    // backoff.
    EXPECT_EQ(record("a"), candidate("a"));
}

TEST_F(ClaimPassTest, OnlyRecordsOfTheServicesOwnShortUrlsAreClaimed) {
    // Records published on another service keep their claim tokens: they are never sent here.
    runTask(store.upsert(candidate("here")));
    // Created one millisecond later, so it would come first in the batch if the host were not
    // checked.
    LocalShareRecord elsewhere = candidate("there", kNow + 1);
    elsewhere.shortUrl = QStringLiteral("https://other.example/there");
    runTask(store.upsert(elsewhere));
    BindFunction bind = [this](QList<BindItem> items) -> QCoro::Task<BindResult> {
        calls.append({items});
        co_return answer(items);
    };
    const BindLocalReport report = runTask(bindLocalRecords(tokenProvider(), [this] { return clock; }, store, bind,
                                                            {}, QStringLiteral("https://s.example")));
    // The foreign record appears in no count, not even as skipped: it was sorted out before the
    // attempt.
    EXPECT_EQ(report, (BindLocalReport{1, 1, 0, 0, std::nullopt}));
    ASSERT_EQ(calls.size(), 1);
    ASSERT_EQ(calls[0].items.size(), 1);
    EXPECT_EQ(calls[0].items[0].slug, QStringLiteral("here"));
    // Compares the whole record, so an added attempt, error or time would show, as well as a lost
    // token.
    EXPECT_EQ(record("there"), elsewhere);
    // Only records of another service: nothing to claim here.
    calls.clear();
    // By now "here" is bound and "there" belongs to another host, so the pass ends before sending
    // anything.
    EXPECT_EQ(runTask(bindLocalRecords(tokenProvider(), [this] { return clock; }, store, bind, {},
                                       QStringLiteral("https://third.example")))
                  .reason,
              QStringLiteral("no_records"));
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(ClaimPassTest, FortyFiveRecordsGoInBatchesOfTwentyNewestFirst) {
    // The two-digit slug rises with createdAt, so s44 is the newest. Newest first in twenties
    // gives s44 to s25, s24 to s05 and s04 to s00.
    for (int i = 0; i < 45; ++i)
        runTask(
            store.upsert(candidate(QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')), kNow - 1000 + i)));

    EXPECT_EQ(pass(), (BindLocalReport{45, 45, 0, 0, std::nullopt}));
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].items.size(), 20);
    EXPECT_EQ(calls[1].items.size(), 20);
    EXPECT_EQ(calls[2].items.size(), 5);
    EXPECT_EQ(calls[0].items.first().slug, QStringLiteral("s44"));
    EXPECT_EQ(calls[1].items.first().slug, QStringLiteral("s24"));
    EXPECT_EQ(calls[2].items.last().slug, QStringLiteral("s00"));
    EXPECT_EQ(calls[2].items.last().claimToken, QStringLiteral("claim-secret-s00"));

    // Claimed: the account's now, and the tokens are gone from the store.
    EXPECT_EQ(selectLocalRecords(runTask(store.list()), QStringLiteral("42")).size(), 45);
    EXPECT_TRUE(selectLocalRecords(runTask(store.list()), QStringLiteral("7")).isEmpty());
    const LocalShareRecord r = record(QStringLiteral("s10"));
    EXPECT_EQ(r.claimState, claim_state::Bound);
    EXPECT_EQ(r.scope, QStringLiteral("42"));
    EXPECT_EQ(r.boundAt, kNow);
    EXPECT_FALSE(r.claimToken.has_value());
    // The field itself is gone from the stored text, not merely emptied or sealed.
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("claimToken")));

    // One entry sums up the whole pass, although three batches were sent.
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].first, QStringLiteral("records.bind"));
    EXPECT_EQ(log[0].second.value(QStringLiteral("attempted")).toInt(), 45);
    EXPECT_EQ(log[0].second.value(QStringLiteral("bound")).toInt(), 45);
    EXPECT_EQ(log[0].second.value(QStringLiteral("failed")).toInt(), 0);
    EXPECT_EQ(log[0].second.value(QStringLiteral("skipped")).toInt(), 0);

    EXPECT_EQ(pass().reason, QStringLiteral("no_records")); // nothing left to claim
}

TEST_F(ClaimPassTest, EachRecordTakesItsOwnVerdict) {
    runTask(store.upsert(candidate("ok", kNow - 3)));
    runTask(store.upsert(candidate("refused", kNow - 2)));
    runTask(store.upsert(candidate("silent", kNow - 1)));
    // Gives one record a confirmation and one a refusal. The third gets an answer for its slug
    // under another kind, which leaves the document itself without a verdict.
    answer = [](const QList<BindItem>&) {
        BindResult result;
        result.bound.append({QStringLiteral("doc"), QStringLiteral("ok"), QStringLiteral("https://s/ok")});
        // Same slug, other kind: must not be taken for the document.
        result.bound.append(
            {QStringLiteral("link"), QStringLiteral("silent"), QStringLiteral("https://s/l")});
        result.failed.append(
            {QStringLiteral("doc"), QStringLiteral("refused"), QStringLiteral("CLAIM_INVALID")});
        return result;
    };
    // The failed count covers both the refusal and the missing answer, so attempted 3 = bound 1 +
    // failed 2. Just the stored records tell the two apart.
    EXPECT_EQ(pass(), (BindLocalReport{3, 1, 2, 0, std::nullopt}));

    EXPECT_EQ(record("ok").claimState, claim_state::Bound);
    const LocalShareRecord refused = record("refused");
    EXPECT_EQ(refused.claimState, claim_state::Failed);
    EXPECT_EQ(refused.scope, ANON_SCOPE);
    EXPECT_EQ(refused.lastClaimError, QStringLiteral("CLAIM_INVALID"));
    EXPECT_FALSE(refused.claimToken.has_value());
    const LocalShareRecord silent = record("silent");
    // A missing answer is handled like a transport failure: the attempt is counted and the record
    // stays open. A refusal closes it for good.
    EXPECT_EQ(silent.claimState, claim_state::Unbound);
    EXPECT_EQ(silent.lastClaimError, QStringLiteral("missing bind result"));
    EXPECT_EQ(silent.claimAttempts, 1);
    EXPECT_EQ(silent.lastClaimAttemptAt, kNow);
    EXPECT_EQ(silent.claimToken, QStringLiteral("claim-secret-silent")); // kept for a later pass
}

TEST_F(ClaimPassTest, ExpiredRecordsAreSettledWithoutAsking) {
    // Expires exactly at the time of the pass, which already counts as expired.
    runTask(store.upsert(candidate("gone", kNow - 2 * kDay, kNow)));
    runTask(store.upsert(candidate("alive")));
    // The expired record is in none of the counts, as the report covers what was sent.
    EXPECT_EQ(pass(), (BindLocalReport{1, 1, 0, 0, std::nullopt}));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].items.size(), 1);
    EXPECT_EQ(calls[0].items[0].slug, QStringLiteral("alive"));

    // It is closed in the store all the same. Otherwise it would keep a token that can no longer
    // be used until a later trim removed it.
    const LocalShareRecord gone = record("gone");
    EXPECT_EQ(gone.claimState, claim_state::Failed);
    EXPECT_EQ(gone.lastClaimError, QStringLiteral("CLAIM_EXPIRED"));
    EXPECT_EQ(gone.scope, ANON_SCOPE);
    EXPECT_FALSE(gone.claimToken.has_value());
}

TEST_F(ClaimPassTest, AFailingBatchDoesNotStopTheNext) {
    for (int i = 0; i < 25; ++i)
        runTask(
            store.upsert(candidate(QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')), kNow - 100 + i)));
    // Twenty-five records make a batch of 20 and one of 5. Counting the calls lets the first fail
    // and the second succeed.
    int call = 0;
    BindFunction bind = [&](QList<BindItem> items) -> QCoro::Task<BindResult> {
        calls.append({items});
        if (++call == 1)
            throw NorvShareError(QStringLiteral("network_error"), QStringLiteral("网络连接失败"), 0, true);
        co_return answer(items);
    };
    TokenProvider provider = tokenProvider();
    // The error is turned into 20 failed records and the pass goes on with the remaining 5,
    // without throwing to the caller.
    EXPECT_EQ(runTask(bindLocalRecords(
                  provider, [this] { return clock; }, store, bind)),
              (BindLocalReport{25, 5, 20, 0, std::nullopt}));
    ASSERT_EQ(calls.size(), 2);

    const LocalShareRecord first = record("s24"); // newest: in the failed batch
    EXPECT_EQ(first.claimState, claim_state::Unbound);
    // The error's message is stored, not its code.
    EXPECT_EQ(first.lastClaimError, QStringLiteral("网络连接失败"));
    EXPECT_EQ(first.claimAttempts, 1);
    EXPECT_TRUE(first.claimToken.has_value());
    EXPECT_EQ(record("s00").claimState, claim_state::Bound);
}

TEST_F(ClaimPassTest, ARecordWithoutVerdictWaitsAlongTheBackoff) {
    // The share outlives the 135 minutes this test runs through, so the backoff alone decides
    // whether it is sent.
    runTask(store.upsert(candidate("slow", kNow, kNow + 30 * kDay)));
    answer = [](const QList<BindItem>&) { return BindResult{}; };
    EXPECT_EQ(pass().failed, 1);
    const std::int64_t firstTry = clock;

    clock = firstTry + 4 * kMinute;
    // A pass that stops for backoff does not move the time of the last attempt. Were it to do so,
    // the next check, one minute later, would not be due.
    EXPECT_EQ(pass().reason, QStringLiteral("backoff"));
    clock = firstTry + 5 * kMinute;
    // The second failure, so the next wait is 10 minutes.
    EXPECT_EQ(pass().attempted, 1);

    // Three more failures (10, 20, 40 minutes apart) make five.
    for (std::int64_t wait : {10 * kMinute, 20 * kMinute, 40 * kMinute}) {
        clock += wait;
        EXPECT_EQ(pass().attempted, 1);
    }
    // One try at the start, one after 5 minutes and three in the loop.
    EXPECT_EQ(record("slow").claimAttempts, 5);
    // The fifth failure would double the wait to 80 minutes, but it is capped at 60: not due after
    // 59, due one minute later.
    clock += 59 * kMinute;
    EXPECT_EQ(pass().reason, QStringLiteral("backoff"));
    clock += kMinute;
    EXPECT_EQ(pass().attempted, 1);
    // Six tries and six requests: the two passes that ended in backoff asked nothing.
    EXPECT_EQ(calls.size(), 6);
}

// Storage whose reads fail.
class BrokenStorage final : public QueueStorage {
public:
    // The unreachable co_return keeps this a coroutine, so the error arrives when the task is
    // awaited.
    QCoro::Task<std::optional<QJsonValue>> get(QString) override {
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("store is locked"));
        co_return std::nullopt;
    }
    QCoro::Task<> set(QString, QJsonValue) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
    // Names one record so that the store goes on to read it. With no keys there would be nothing
    // to read and get() would not be called.
    QCoro::Task<QStringList> keys(QString) override { co_return QStringList{LOCAL_RECORD_PREFIX + "doc:a"}; }
};

TEST_F(ClaimPassTest, OnlyAFailingRecordStorageRaises) {
    LocalRecordStore broken(std::make_shared<BrokenStorage>(), [this] { return clock; });
    TokenProvider provider = tokenProvider();
    BindFunction bind = [](QList<BindItem>) -> QCoro::Task<BindResult> { co_return BindResult{}; };
    // Failures while sending become counts in the report, but a storage failure ends the pass and
    // reaches the caller with its message unchanged. Without readable records the pass cannot tell
    // what is left to claim.
    const auto error = failureOf<NorvShareError>([&] {
        runTask(bindLocalRecords(
            provider, [this] { return clock; }, broken, bind));
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), QStringLiteral("store is locked"));
}

} // namespace
