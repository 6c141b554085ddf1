// The offline queue's replay by itself, against the in-process stand-in and the real data folder: a
// draft goes out once the service is back, a failed look costs one step of the backoff and is not
// repeated before it, nothing is asked while signed out or switched off, and the CLI's lock holds it.
#include "app_fixture.h"

#include "app/queue_replayer.h"
#include "app/queue_view_model.h"
#include "app/session.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "tests/support/run_task.h"

#include <QLockFile>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

constexpr int kTickMs = 40;

struct Env {
    test::InProcessService service;
    test::AppEnv env{service.apiBase(), true};
    Env() {
        env.restartApp([](AppContextOptions& options) { options.replayTickMs = kTickMs; });
        runTask(env.app().start());
    }
    OfflineQueue& queue() { return env.app().queue(); }
    QueueReplayer& replayer() { return *env.app().replayer(); }
    void signIn() {
        const auto account = service.account("auto@example.com");
        runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
        runTask(env.app().status()->refreshStatus());
        ASSERT_TRUE(env.app().status()->loggedIn());
    }
    // As the compose page queues a draft: written, then the queue's change announced.
    void enqueue(const QString& id) {
        ShareDraft draft;
        draft.clientShareId = id;
        draft.createdAt = env.now();
        draft.text = QStringLiteral("written while offline: ") + id;
        draft.expiresIn = 86400;
        queue().enqueueQueued(draft, QStringLiteral("The service cannot be reached"));
        Q_EMIT env.app().shell()->queueChanged();
    }
    int healthChecks() const { return int(service.accessLog().filter(QStringLiteral("/health")).size()); }
    int records() {
        auto client = runTask(env.session().getClient());
        return int(runTask(client->listLocalRecords()).size());
    }
    // Long enough for several looks of the replayer.
    static void severalTicks() { QTest::qWait(kTickMs * 8); }
};

} // namespace

TEST(QueueReplayer, AQueuedDraftGoesOutByItselfOnceTheServiceIsBack) {
    Env e;
    e.signIn();
    QueueViewModel page(e.env.app());
    page.setActive(true);
    e.service.stop();
    e.enqueue(QStringLiteral("offline"));

    // The service is down: one look, and the draft moves one step along its backoff.
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.queue().listQueued().value(0).attempts == 1; }, 10'000));
    QueuedEntry entry = e.queue().listQueued().first();
    EXPECT_NEAR(double(entry.nextAttemptAt - e.env.now()), 300'000.0, 10'000.0);
    ASSERT_TRUE(entry.lastError);
    EXPECT_FALSE(entry.lastError->isEmpty());
    EXPECT_EQ(e.env.app().status()->queueSize(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !e.replayer().running(); }, 5'000));
    EXPECT_FALSE(e.env.app().status()->hasToast()) << "a pass that only failed again interrupts nobody";

    // Back, but the draft is not due: nothing is asked before the backoff allows it.
    e.service.restart();
    Env::severalTicks();
    EXPECT_EQ(e.healthChecks(), 0) << "looked before the draft was due";
    EXPECT_EQ(e.queue().queuedCount(), 1);
    ASSERT_TRUE(e.replayer().nextCheckAt());
    EXPECT_LE(*e.replayer().nextCheckAt(), e.env.now() + kTickMs) << "sleeps a tick at most";

    // Due: published without a click, the record written, the badge and the page follow.
    QSignalSpy flushing(&page, &QueueViewModel::flushingChanged);
    e.env.advanceMs(300'001);
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.queue().queuedCount() == 0; }, 10'000));
    EXPECT_EQ(e.healthChecks(), 1);
    EXPECT_EQ(e.records(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.count() == 0 && !page.flushing(); }, 5'000));
    EXPECT_EQ(e.env.app().status()->queueSize(), 0);
    EXPECT_GE(flushing.count(), 2) << "the page showed the replay running";
    EXPECT_TRUE(page.hasReport());
    EXPECT_EQ(page.reportSucceeded(), 1);
    EXPECT_EQ(e.env.app().status()->toastText(), QStringLiteral("Replay finished: 1 succeeded, 0 failed"));
}

TEST(QueueReplayer, NothingIsAskedWhileSignedOutOrSwitchedOff) {
    struct Case {
        const char* name;
        bool signedIn;
        bool autoReplay;
    };
    const QList<Case> cases = {
        {"signed out: every draft needs an account", false, true},
        {"switched off in the settings", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env e;
        if (c.signedIn) e.signIn();
        AppSettings settings = e.env.session().settings().load();
        settings.autoReplay = c.autoReplay;
        e.env.session().settings().save(settings);
        Q_EMIT e.env.app().status()->settingsSaved();
        e.enqueue(QStringLiteral("waiting"));
        Env::severalTicks();
        EXPECT_EQ(e.healthChecks(), 0);
        EXPECT_EQ(e.records(), 0);
        ASSERT_EQ(e.queue().queuedCount(), 1);
        EXPECT_EQ(e.queue().listQueued().first().attempts, 0) << "waiting costs nothing";
        EXPECT_FALSE(e.replayer().nextCheckAt()) << "asleep until something changes";

        // Turning it on (or signing in) wakes it at once.
        if (!c.signedIn) e.signIn();
        settings.autoReplay = true;
        e.env.session().settings().save(settings);
        Q_EMIT e.env.app().status()->settingsSaved();
        ASSERT_TRUE(QTest::qWaitFor([&] { return e.queue().queuedCount() == 0; }, 10'000));
        EXPECT_EQ(e.records(), 1);
    }
}

TEST(QueueReplayer, WaitsWhileTheCliReplaysAndNeverSendsADraftTwice) {
    Env e;
    e.signIn();
    // norv-share-cli holds the replay lock of the data folder.
    QLockFile cli(e.queue().replayLockPath());
    ASSERT_TRUE(cli.tryLock(0));
    e.enqueue(QStringLiteral("shared"));
    Env::severalTicks();
    EXPECT_EQ(e.records(), 0) << "sent beside the other replay";
    EXPECT_EQ(e.queue().listQueued().first().attempts, 0) << "a busy lock is no failure of the draft";
    cli.unlock();
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.queue().queuedCount() == 0; }, 10'000));
    Env::severalTicks();
    EXPECT_EQ(e.records(), 1);
}
