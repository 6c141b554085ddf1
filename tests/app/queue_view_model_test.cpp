// The offline queue page's view-model against the real data folder and the in-process stand-in:
// titles, the buttons signed in and out, replay with progress, stop and report, removal and clearing.
#include "app_fixture.h"

#include "app/format.h"
#include "app/queue_view_model.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "tests/support/run_task.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

ShareDraft textDraft(const QString& id, const QString& text, std::int64_t createdAt) {
    ShareDraft draft;
    draft.clientShareId = id;
    draft.text = text;
    draft.createdAt = createdAt;
    return draft;
}

struct Env {
    test::InProcessService service;
    test::AppEnv env{service.apiBase()};

    OfflineQueue& queue() { return env.app().queue(); }
    StatusStore& status() { return *env.app().status(); }
    void signIn() {
        const auto account = service.account("queue@example.com");
        runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
        runTask(status().refreshStatus());
    }
    void enqueueTexts(int n) {
        for (int i = 0; i < n; ++i)
            queue().enqueueQueued(
                textDraft(QStringLiteral("d%1").arg(i), QStringLiteral("draft %1").arg(i), env.now() - 1000 * (n - i)));
    }
};

} // namespace

TEST(QueueTitle, CutWithoutSplittingPairsAndOnOneLine) {
    const QString emoji = QStringLiteral("\U0001F600"); // two UTF-16 code units
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QList<Case> cases = {
        {"short text as it is", QStringLiteral("hello"), QStringLiteral("hello")},
        {"100 characters cut to 60", QString(100, QLatin1Char('x')), QString(60, QLatin1Char('x'))},
        {"a pair across the cut is left out whole", QString(59, QLatin1Char('a')) + emoji + QStringLiteral("tail"),
         QString(59, QLatin1Char('a'))},
        {"a pair that fits stays", QString(58, QLatin1Char('a')) + emoji + QStringLiteral("tail"),
         QString(58, QLatin1Char('a')) + emoji},
        {"line breaks of every kind become spaces", QStringLiteral("a\r\nb\nc\rd\u2028e\u2029f\tg"),
         QStringLiteral("a b c d e f g")},
        {"a CRLF counts once", QStringLiteral("x\r\n") + QString(70, QLatin1Char('y')),
         QStringLiteral("x ") + QString(58, QLatin1Char('y'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(singleLinePrefix(c.text, kQueueTitleMax), c.expected) << c.name;

    ShareDraft onlyFiles;
    onlyFiles.files.append({QStringLiteral("/tmp/a.pdf"), QStringLiteral("a.pdf"), 10, QStringLiteral("application/pdf")});
    onlyFiles.files.append({QStringLiteral("/tmp/b.pdf"), QStringLiteral("b.pdf"), 10, QStringLiteral("application/pdf")});
    EXPECT_EQ(queuedTitle(onlyFiles), QStringLiteral("a.pdf"));
    ShareDraft blankTextWithLink;
    blankTextWithLink.text = QStringLiteral(" \n ");
    blankTextWithLink.url = QStringLiteral("https://example.com/x");
    EXPECT_EQ(queuedTitle(blankTextWithLink), QStringLiteral("https://example.com/x"));
    EXPECT_EQ(queuedTitle(ShareDraft{}), QString());
}

TEST(QueueViewModel, EntriesShowTitlesTagsFilesAndTooltips) {
    Env e;
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("notes.txt"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(2048, 'n'));
    f.close();
    ShareDraft withFile;
    withFile.clientShareId = QStringLiteral("f");
    withFile.createdAt = e.env.now() - 3000;
    withFile.files.append({path, QStringLiteral("notes.txt"), 2048, QStringLiteral("text/plain")});
    e.queue().enqueueQueued(withFile);
    e.queue().enqueueQueued(textDraft(QStringLiteral("long"), QStringLiteral("line one\nline two ") + QString(400, QLatin1Char('z')),
                                      e.env.now() - 2000));
    ShareDraft empty;
    empty.clientShareId = QStringLiteral("empty");
    empty.createdAt = e.env.now() - 1000;
    e.queue().enqueueQueued(empty);

    QueueViewModel vm(e.env.app());
    QAbstractItemModelTester tester(&vm, QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(vm.load());
    ASSERT_EQ(vm.count(), 3);
    const auto role = [&](int row, int r) { return vm.data(vm.index(row), r); };
    EXPECT_EQ(role(0, QueueViewModel::TitleRole).toString(), QStringLiteral("notes.txt"));
    EXPECT_EQ(role(0, QueueViewModel::AttachmentsRole).toString(), QStringLiteral("1 attachment"));
    EXPECT_EQ(role(0, QueueViewModel::FilesRole).toStringList(), QStringList{QStringLiteral("notes.txt — ") + path});
    EXPECT_EQ(role(0, QueueViewModel::MetaRole).toString(),
              QStringLiteral("Queued ") + formatDateTime(double(e.env.now() - 3000)) +
                  QStringLiteral(" · next retry now · 2.0 KB"))
        << "an overdue draft is due now, not 'ago'";
    EXPECT_EQ(role(0, QueueViewModel::AttemptsTextRole).toString(), QStringLiteral("Not retried yet"));
    EXPECT_EQ(role(1, QueueViewModel::TitleRole).toString().size(), kQueueTitleMax);
    EXPECT_TRUE(role(1, QueueViewModel::TitleRole).toString().startsWith(QStringLiteral("line one line two z")));
    const QString tooltip = role(1, QueueViewModel::FullTitleRole).toString();
    EXPECT_EQ(tooltip.size(), kQueueTooltipMax + 1);
    EXPECT_TRUE(tooltip.endsWith(QStringLiteral("…")));
    EXPECT_FALSE(tooltip.contains(QLatin1Char('\n')));
    EXPECT_EQ(role(2, QueueViewModel::TitleRole).toString(), QStringLiteral("(empty)"));
    EXPECT_EQ(role(2, QueueViewModel::AttachmentsRole).toString(), QStringLiteral("0 attachments"));
    EXPECT_EQ(role(2, QueueViewModel::MetaRole).toString().count(QStringLiteral(" · ")), 1) << "no size without files";
    EXPECT_EQ(role(0, QueueViewModel::MetaRole).toString().count(QStringLiteral(" · ")), 2);
    EXPECT_EQ(e.status().queueSize(), 3);

    e.env.app().shell()->setLocale(QStringLiteral("de"));
    EXPECT_EQ(role(2, QueueViewModel::TitleRole).toString(), t(QStringLiteral("de"), QStringLiteral("queue.entryEmpty")));
}

TEST(QueueViewModel, ReplayIsOfferedOnlyWhenItCanWork) {
    Env e;
    QueueViewModel vm(e.env.app());
    runTask(vm.load());
    struct Row {
        const char* state;
        bool canReplay;
        bool canClear;
    };
    const auto check = [&](const Row& row) {
        EXPECT_EQ(vm.canReplay(), row.canReplay) << row.state;
        EXPECT_EQ(vm.canClear(), row.canClear) << row.state;
    };
    check({"empty, signed out", false, false});
    e.enqueueTexts(2);
    runTask(vm.load());
    check({"drafts, signed out", false, true});

    // Signed out a replay would fail every draft: the press does nothing, the sign-in is offered instead.
    runTask(vm.replay(true));
    EXPECT_FALSE(vm.hasReport());
    EXPECT_EQ(e.queue().listQueued()[0].attempts, 0);
    vm.signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !e.env.host().openedAuthUrls.isEmpty(); }, 5000));

    QSignalSpy buttons(&vm, &QueueViewModel::buttonsChanged);
    e.signIn();
    EXPECT_GE(buttons.count(), 1);
    check({"drafts, signed in", true, true});
    auto replaying = vm.replay(false);
    check({"while replaying", false, false});
    runTask(std::move(replaying));
    check({"empty again, signed in", false, false});
}

TEST(QueueViewModel, ReplayReportsProgressAndTheResult) {
    Env e;
    e.signIn();
    e.enqueueTexts(3);
    ShareDraft missing;
    missing.clientShareId = QStringLiteral("gone");
    missing.createdAt = e.env.now();
    missing.files.append({QStringLiteral("/nonexistent/file.bin"), QStringLiteral("file.bin"), 5, QStringLiteral("application/octet-stream")});
    e.queue().enqueueQueued(missing);

    QueueViewModel vm(e.env.app());
    QAbstractItemModelTester tester(&vm, QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(vm.load());
    QStringList progress;
    QObject::connect(&vm, &QueueViewModel::progressChanged, [&] {
        if (!vm.progressText().isEmpty()) progress.append(vm.progressText());
    });
    runTask(vm.replay(true));
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Replaying 1/4"), QStringLiteral("Replaying 2/4"),
                                     QStringLiteral("Replaying 3/4"), QStringLiteral("Replaying 4/4")}));
    EXPECT_FALSE(vm.flushing());
    EXPECT_EQ(vm.progressText(), QString());
    ASSERT_TRUE(vm.hasReport());
    EXPECT_EQ(vm.reportAttempted(), 4);
    EXPECT_EQ(vm.reportSucceeded(), 3);
    EXPECT_EQ(vm.reportFailed(), 1);
    EXPECT_EQ(vm.reportRemaining(), 1);
    EXPECT_EQ(e.status().toastText(), QStringLiteral("Replay finished: 3 succeeded, 1 failed"));
    EXPECT_EQ(e.status().toastKind(), QStringLiteral("info"));
    EXPECT_EQ(e.status().queueSize(), 1);
    ASSERT_EQ(vm.count(), 1);
    EXPECT_EQ(vm.data(vm.index(0), QueueViewModel::AttemptsTextRole).toString(), QStringLiteral("Tried 1 time"));
    EXPECT_FALSE(vm.data(vm.index(0), QueueViewModel::LastErrorRole).toString().isEmpty());

    // The failed draft now waits out its backoff: replaying only the due ones tries nothing, successfully.
    runTask(vm.replay(false));
    EXPECT_EQ(vm.reportAttempted(), 0);
    EXPECT_EQ(vm.reportRemaining(), 1);
    EXPECT_EQ(e.status().toastText(), QStringLiteral("No draft is due for a retry yet")) << "not a success of nothing";
    EXPECT_EQ(e.status().toastKind(), QStringLiteral("info"));
}

TEST(QueueViewModel, StopEndsTheReplayAfterTheCurrentEntry) {
    Env e;
    e.signIn();
    e.enqueueTexts(4);
    QueueViewModel vm(e.env.app());
    runTask(vm.load());
    vm.stop(); // nothing runs: nothing to stop
    EXPECT_FALSE(vm.stopping());
    QObject::connect(&vm, &QueueViewModel::progressChanged, [&] {
        if (vm.progressCurrent() == 2) vm.stop();
    });
    runTask(vm.replay(true));
    EXPECT_EQ(vm.reportAttempted(), 2);
    EXPECT_EQ(vm.reportSucceeded(), 2);
    EXPECT_EQ(vm.reportFailed(), 0);
    EXPECT_EQ(vm.reportRemaining(), 2);
    EXPECT_FALSE(vm.stopping());
    ASSERT_EQ(vm.count(), 2);
    EXPECT_EQ(vm.data(vm.index(0), QueueViewModel::IdRole).toString(), QStringLiteral("d2"));
    EXPECT_EQ(vm.data(vm.index(0), QueueViewModel::AttemptsRole).toInt(), 0) << "not tried, not penalised";
}

TEST(QueueViewModel, RemovingAndClearingAskFirst) {
    Env e;
    e.enqueueTexts(3);
    QueueViewModel vm(e.env.app());
    QAbstractItemModelTester tester(&vm, QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(vm.load());
    auto& host = e.env.host();

    struct Step {
        const char* name;
        bool clear;
        bool answer;
        QString prompt;
        QString ok;
        int countAfter;
    };
    const QList<Step> steps = {
        {"remove, cancelled", false, false,
         QStringLiteral("Remove “draft 1” from the offline queue? Its unsent content will be lost."), QStringLiteral("Remove"), 3},
        {"remove, confirmed", false, true,
         QStringLiteral("Remove “draft 1” from the offline queue? Its unsent content will be lost."), QStringLiteral("Remove"), 2},
        {"clear, cancelled", true, false, QStringLiteral("Clear the offline queue? Unsent content will be lost."),
         QStringLiteral("Clear"), 2},
        {"clear, confirmed", true, true, QStringLiteral("Clear the offline queue? Unsent content will be lost."),
         QStringLiteral("Clear"), 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        host.confirmations.clear();
        host.confirmAnswer = step.answer;
        if (step.clear) runTask(vm.runClear());
        else runTask(vm.removeAt(1));
        ASSERT_EQ(host.confirmations.size(), 1);
        EXPECT_EQ(host.confirmations[0].text, step.prompt);
        EXPECT_EQ(host.confirmations[0].okText, step.ok);
        EXPECT_EQ(host.confirmations[0].cancelText, QStringLiteral("Cancel"));
        EXPECT_EQ(vm.count(), step.countAfter);
        EXPECT_EQ(e.queue().queuedCount(), step.countAfter);
        EXPECT_EQ(e.status().queueSize(), step.countAfter);
    }
    EXPECT_EQ(e.status().toastText(), QStringLiteral("Queue cleared"));
    // Nothing left: clearing again asks nothing.
    host.confirmations.clear();
    runTask(vm.runClear());
    EXPECT_TRUE(host.confirmations.isEmpty());
}

TEST(QueueViewModel, ExtensionSectionStaysHiddenOffMacOS) {
    Env e;
    QueueViewModel vm(e.env.app());
    runTask(vm.load());
    EXPECT_FALSE(vm.macHost());
    EXPECT_FALSE(vm.extensionUnavailable()) << "the host reports the container unavailable, but only macOS says so";
    EXPECT_TRUE(vm.extensionItems().isEmpty());
}

TEST(QueueReplayOutcome, ProblemsComeFirstAndAreNeverASuccess) {
    struct Case {
        const char* name;
        QueueFlushResult result;
        QString kind;
        QString text;
    };
    QueueFlushResult clean{2, 2, 0, 0, {}, {}, 0};
    QueueFlushResult mixed{2, 1, 1, 1, {}, {}, 0};
    QueueFlushResult nothing{0, 0, 0, 3, {}, {}, 0};
    QueueFlushResult leftQueued{1, 1, 0, 1, {QStringLiteral("a: disk I/O error")}, {}, 0};
    QueueFlushResult noBackoff{1, 0, 1, 1, {}, {QStringLiteral("b: disk I/O error")}, 0};
    QueueFlushResult both{2, 1, 1, 2, {QStringLiteral("a: x")}, {QStringLiteral("b: x")}, 0};
    QueueFlushResult settled{0, 0, 0, 0, {}, {}, 2};
    const QList<Case> cases = {
        {"all published", clean, QStringLiteral("success"), QStringLiteral("Replay finished: 2 succeeded, 0 failed")},
        {"some failed", mixed, QStringLiteral("info"), QStringLiteral("Replay finished: 1 succeeded, 1 failed")},
        {"nothing due", nothing, QStringLiteral("info"), t(QStringLiteral("en"), QStringLiteral("queue.nothingDue"))},
        {"published, still queued", leftQueued, QStringLiteral("error"),
         QStringLiteral("1 draft was published but could not be removed from the queue")},
        {"backoff not written", noBackoff, QStringLiteral("error"),
         QStringLiteral("1 failed draft could not be given its next retry time and will be tried again at the next replay")},
        {"both problems", both, QStringLiteral("error"),
         QStringLiteral("1 draft was published but could not be removed from the queue 1 failed draft could not be given "
                        "its next retry time and will be tried again at the next replay")},
        {"earlier publications settled", settled, QStringLiteral("info"),
         QStringLiteral("2 drafts published by an earlier replay were taken out of the queue without being sent again")},
    };
    for (const Case& c : cases) {
        const ReplayOutcome outcome = replayOutcome(QStringLiteral("en"), c.result);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
    }
}
