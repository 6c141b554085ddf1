// The desktop app's service work through the fault proxy, on a real data folder (SQLite file, test
// sealer) in front of the in-process stand-in: the claim pass after sign-in, the session's token
// renewal, and the replay of the offline queue. Each fault ends within the limits the session was
// given, and loses nothing: a record keeps its claim token for the next pass, the token set stays as it
// was unless a renewal came back whole, and every queued draft stays queued as it was written.
#include "app/app_context.h"
#include "core/queue_storage.h"
#include "core/share_client.h"
#include "tests/app/app_fixture.h"
#include "tests/core/sealer_fixture.h"
#include "tests/fault/fault_table.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <algorithm>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// The app's state on a fresh data folder, its settings pointed at the proxy, with the cell's limits.
class FaultApp {
public:
    FaultApp(const QString& apiBase, const CellLimits& limits) {
        EXPECT_TRUE(m_dir.isValid());
        app::AppContextOptions options;
        options.dataDir = m_dir.path();
        options.now = [this] { return core::systemNowMs() + m_offsetMs; };
        options.monotonic = [] { return std::int64_t(5'000'000); };
        options.openSealer = [](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
            co_return std::make_shared<TestSealer>();
        };
        options.systemLanguage = QStringLiteral("en-US");
        options.limits = {limits.headMs, limits.idleMs, limits.answerMs};
        m_app = std::make_unique<app::AppContext>(m_host, options);
        runTask(session().open());
        app::AppSettings settings = session().settings().load();
        settings.apiBase = apiBase;
        session().settings().save(settings);
    }
    ~FaultApp() {
        m_app.reset();
        drainEvents(20);
    }

    app::AppContext& app() { return *m_app; }
    app::AppSession& session() { return m_app->session(); }
    QString dir() const { return m_dir.path(); }
    void advanceMs(std::int64_t ms) { m_offsetMs += ms; }

    std::shared_ptr<core::NorvShareClient> client() { return runTask(session().getClient()); }
    QList<core::LocalShareRecord> records() { return runTask(client()->records().list()); }
    std::optional<core::AuthTokens> tokens() {
        auto auth = runTask(session().getAuth());
        return runTask(auth->getTokens());
    }

private:
    QTemporaryDir m_dir;
    FakeHost m_host;
    std::atomic<std::int64_t> m_offsetMs{0};
    std::unique_ptr<app::AppContext> m_app;
};

bool sameTokens(const std::optional<core::AuthTokens>& a, const std::optional<core::AuthTokens>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->accessToken == b->accessToken && a->refreshToken == b->refreshToken && a->expiresAt == b->expiresAt &&
           a->origin == b->origin;
}

class ClaimFault : public ::testing::TestWithParam<Fault> {};

TEST_P(ClaimFault, KeepsTheClaimTokenForTheNextPass) {
    const Fault fault = GetParam();
    const CellLimits limits = limitsFor(fault);
    InProcessService service;
    FaultProxy proxy(service.port());
    FaultApp env(proxy.apiBase(), limits);

    // An anonymous share of this machine (published with generous limits: the cell's may be short), then
    // a sign-in.
    core::NorvShareConfig config;
    config.apiBase = proxy.apiBase();
    config.sharePageBase = proxy.origin();
    config.platform = QStringLiteral("linux");
    core::NorvShareOptions stores;
    stores.recordStorage =
        std::make_shared<core::LocalStorageQueueStorage>(env.session().store(), app::kRecordStoragePrefix);
    stores.sealer = env.session().sealer();
    core::NorvShareClient earlier(config, stores);
    core::ShareInput input;
    input.text = QStringLiteral("Published before signing in");
    core::SendOptions send;
    send.allowAnonymous = true;
    send.queueOnFailure = false;
    const core::PublishResult published = runTask(earlier.send(input, send));
    ASSERT_TRUE(published.anonymous);
    const InProcessService::Tokens account = service.account("fault-claim@example.com");
    runTask(env.session().setAccessToken(account.access, account.refresh, 3600));

    const int requestsBefore = proxy.requests();
    proxy.setFault(fault, "/api/v1/anon/bind");
    const Outcome<std::optional<core::BindLocalReport>> outcome = runBounded(
        env.app().binding()->bindLocalRecordsOnLogin(true), hangGuardMs(fault), [&proxy] { proxy.release(); });
    EXPECT_FALSE(outcome.hung) << "the claim pass did not give up on its own";
    ASSERT_TRUE(outcome.ok()) << "the claim pass never raises";
    ASSERT_TRUE(outcome.value->has_value()) << "the pass itself failed";
    const core::BindLocalReport report = **outcome.value;
    EXPECT_EQ(report.attempted, 1);

    QList<core::LocalShareRecord> records = env.records();
    ASSERT_EQ(records.size(), 1);
    if (fault == Fault::SlowDrip) {
        EXPECT_EQ(report.bound, 1);
        EXPECT_EQ(records.first().claimState, core::claim_state::Bound);
        EXPECT_EQ(records.first().scope, account.uid);
        EXPECT_FALSE(records.first().claimToken.has_value());
        return;
    }
    EXPECT_EQ(report.failed, 1);
    EXPECT_EQ(report.bound, 0);
    const core::LocalShareRecord& kept = records.first();
    EXPECT_EQ(kept.claimState, core::claim_state::Unbound);
    EXPECT_EQ(kept.claimToken, published.claimToken) << "the claim token is gone: the share can no longer be claimed";
    EXPECT_EQ(kept.claimAttempts, 1);
    ASSERT_TRUE(kept.lastClaimError.has_value());
    if (const auto message = expectedMessage(fault, ClientFamily::Share, limits)) {
        EXPECT_EQ(*kept.lastClaimError, *message);
    } else {
        EXPECT_FALSE(kept.lastClaimError->isEmpty());
    }
    if (fault == Fault::Refused)
        EXPECT_EQ(proxy.requests(), requestsBefore);
    else
        EXPECT_EQ(proxy.requestsTo("/api/v1/anon/bind"), 1) << "the claim went out more than once";

    // Once the service answers again, the next pass after the backoff claims it, even when the lost
    // answer had already bound it.
    proxy.setFault(Fault::None);
    env.advanceMs(core::bindRetryDelayMs(1));
    const std::optional<core::BindLocalReport> retried =
        runTask(env.app().binding()->bindLocalRecordsOnLogin(true));
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(retried->bound, 1);
    records = env.records();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().claimState, core::claim_state::Bound);
}

class RenewalFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RenewalFault, LeavesTheTokenSetAsItWasUnlessTheRenewalCameBackWhole) {
    const Fault fault = GetParam();
    // The renewal has one limit, on the whole exchange: the cell's shortest.
    const CellLimits cell = limitsFor(fault);
    const int whole = std::min({cell.headMs, cell.idleMs, cell.answerMs});
    const CellLimits limits{whole, whole, whole};
    InProcessService service;
    FaultProxy proxy(service.port());
    FaultApp env(proxy.apiBase(), limits);
    const InProcessService::Tokens account = service.account("fault-renewal@example.com");
    // Expiring within the renewal margin: the next token asked for is renewed first.
    runTask(env.session().setAccessToken(account.access, account.refresh, 30));
    const std::optional<core::AuthTokens> before = env.tokens();
    ASSERT_TRUE(before.has_value());

    proxy.setFault(fault, "/api/v1/refresh");
    auto auth = runTask(env.session().getAuth());
    const Outcome<std::optional<core::AuthTokens>> outcome =
        runBounded(auth->refresh(), hangGuardMs(fault), [&proxy] { proxy.release(); });
    EXPECT_FALSE(outcome.hung) << "the renewal did not give up on its own";
    ASSERT_TRUE(outcome.ok()) << "a renewal never raises";
    const std::optional<core::AuthTokens> after = env.tokens();

    if (fault == Fault::SlowDrip) {
        ASSERT_TRUE(outcome.value->has_value());
        EXPECT_NE((*outcome.value)->accessToken, before->accessToken);
        EXPECT_TRUE(sameTokens(after, *outcome.value)) << "the renewed set was not stored";
        return;
    }
    EXPECT_FALSE(outcome.value->has_value()) << "a broken renewal passed for a renewed set";
    EXPECT_TRUE(sameTokens(after, before)) << "the token set changed although no renewal completed";
    if (fault == Fault::Refused)
        EXPECT_EQ(proxy.requests(), 0);
    else
        // Once: a refresh token spent twice reads as stolen, and ends the whole sign-in.
        EXPECT_EQ(proxy.requestsTo("/api/v1/refresh"), 1) << "the renewal went out more than once";
    // The token the clients get meanwhile is the stored one: the service decides about it. (A stall
    // would only be waited out a second time.)
    if (!isStall(fault)) {
        EXPECT_EQ(runTask(auth->getAccessToken()), before->accessToken);
    }

    // A renewal the service never saw spent nothing: the kept set renews once the service answers.
    // (After a lost answer the service has rotated the refresh token already; see serviceActed.)
    if (!serviceActed(fault)) {
        proxy.setFault(Fault::None);
        const std::optional<core::AuthTokens> renewed = runTask(auth->refresh());
        ASSERT_TRUE(renewed.has_value());
        EXPECT_TRUE(sameTokens(env.tokens(), renewed));
    }
}

class ReplayFault : public ::testing::TestWithParam<Fault> {};

TEST_P(ReplayFault, KeepsEveryDraftQueuedAsItWas) {
    const Fault fault = GetParam();
    const CellLimits limits = limitsFor(fault);
    InProcessService service;
    FaultProxy proxy(service.port());
    FaultApp env(proxy.apiBase(), limits);
    const InProcessService::Tokens account = service.account("fault-replay@example.com", "pro");
    runTask(env.session().setAccessToken(account.access, account.refresh, 3600));

    // Two drafts: a text, and a file with a password (kept sealed in the queue).
    const QString filePath = env.dir() + QStringLiteral("/report.pdf");
    {
        QFile file(filePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("%PDF-1.4\n") + QByteArray(3000, 'x'));
    }
    app::OfflineQueue& queue = env.app().queue();
    app::ShareDraft text;
    text.clientShareId = QStringLiteral("draft-text");
    text.createdAt = env.session().now() - 2000;
    text.text = QStringLiteral("Queued while the service was away");
    queue.enqueueQueued(text, QStringLiteral("earlier failure"));
    app::ShareDraft withFile;
    withFile.clientShareId = QStringLiteral("draft-file");
    withFile.createdAt = env.session().now() - 1000;
    withFile.password = QStringLiteral("open sesame");
    withFile.files = {app::QueuedFileRef{filePath, QStringLiteral("report.pdf"), 3009, QStringLiteral("application/pdf")}};
    queue.enqueueQueued(withFile);
    const QList<app::QueuedEntry> before = queue.listQueued();
    ASSERT_EQ(before.size(), 2);

    proxy.setFault(fault, "/api/v1/docs");
    app::QueueFlushOptions options;
    options.force = true;
    app::AppSession* session = &env.session();
    const Outcome<app::QueueFlushResult> outcome =
        runBounded(queue.flushQueue([session] { return session->getClient(); }, options), hangGuardMs(fault),
                   [&proxy] { proxy.release(); });
    EXPECT_FALSE(outcome.hung) << "the replay did not give up on its own";
    ASSERT_TRUE(outcome.ok()) << (outcome.error ? outcome.error->message().toStdString() : outcome.otherFailure);
    const app::QueueFlushResult result = *outcome.value;
    const QList<app::QueuedEntry> after = queue.listQueued();
    const QList<core::LocalShareRecord> records = env.records();

    if (fault == Fault::SlowDrip) {
        EXPECT_EQ(result.succeeded, 2);
        EXPECT_TRUE(after.isEmpty());
        EXPECT_EQ(records.size(), 2);
        return;
    }
    EXPECT_EQ(result.attempted, 2);
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(result.succeeded, 0);
    EXPECT_EQ(result.remaining, 2);
    EXPECT_TRUE(records.isEmpty()) << "a local record without a publication the client saw";
    ASSERT_EQ(after.size(), before.size());
    // The queue keeps what the user reads about the failure.
    const std::optional<QString> message = expectedUserText(fault);
    for (int i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i].clientShareId.toStdString());
        const app::QueuedEntry& was = before[i];
        const app::QueuedEntry& is = after[i];
        // The draft itself is untouched; only its bookkeeping moved on.
        EXPECT_EQ(is.clientShareId, was.clientShareId);
        EXPECT_EQ(is.createdAt, was.createdAt);
        EXPECT_EQ(is.text, was.text);
        EXPECT_EQ(is.files, was.files);
        EXPECT_EQ(queue.openPassword(is), queue.openPassword(was));
        EXPECT_EQ(is.attempts, was.attempts + 1);
        EXPECT_GT(is.nextAttemptAt, was.nextAttemptAt);
        ASSERT_TRUE(is.lastError.has_value());
        if (message) {
            EXPECT_EQ(*is.lastError, *message);
        } else {
            EXPECT_FALSE(is.lastError->isEmpty());
        }
    }
    EXPECT_EQ(queue.openPassword(after[1]), QStringLiteral("open sesame"));
}

INSTANTIATE_TEST_SUITE_P(Table, ClaimFault, ::testing::ValuesIn(allFaults()), faultParamName);
std::vector<Fault> renewalFaults() {
    std::vector<Fault> faults = allFaults();
    faults.push_back(Fault::EndlessDrip); // the renewal's limit covers the whole exchange
    return faults;
}
INSTANTIATE_TEST_SUITE_P(Table, RenewalFault, ::testing::ValuesIn(renewalFaults()), faultParamName);
INSTANTIATE_TEST_SUITE_P(Table, ReplayFault, ::testing::ValuesIn(allFaults()), faultParamName);

} // namespace
