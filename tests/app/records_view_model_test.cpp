// The records page's view-model against the real data folder and the in-process stand-in service:
// claim states, the claim pass, reading failures, removal and the record actions.
#include "app_fixture.h"

#include "app/records_view_model.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "core/error.h"
#include "tests/support/run_task.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

core::ShareInput textShare(const QString& text) {
    core::ShareInput input;
    input.text = text;
    return input;
}

// Reads through vm.index and data as a view does. A value with no string form comes back as an
// empty string, so asking for the wrong role fails the comparison instead of crashing.
QString roleText(const RecordsViewModel& vm, int row, int role) { return vm.data(vm.index(row), role).toString(); }

// A record as the store keeps it; the test changes what it is about.
core::LocalShareRecord record(const QString& slug, std::int64_t now) {
    core::LocalShareRecord r;
    r.slug = slug;
    r.kind = QStringLiteral("doc");
    r.shortUrl = QStringLiteral("http://127.0.0.1:1/s/") + slug;
    // Created a minute before now and expiring an hour after it, so the record is live until a
    // test changes the expiry or moves the clock.
    r.createdAt = now - 60'000;
    r.expiresAt = now + 3'600'000;
    r.anonymous = false;
    // Together with anonymous being false, this state reads as "local" for as long as the record
    // has not expired.
    r.claimState = core::claim_state::Unbound;
    r.consoleUrl = QStringLiteral("http://127.0.0.1:1/console/docs");
    r.scope = core::ANON_SCOPE;
    return r;
}

// The members are built in this order: AppEnv needs the address of a running service, and the
// client comes from its session. They are destroyed in reverse, so the service goes last.
struct Env {
    test::InProcessService service;
    test::AppEnv env{service.apiBase()};
    // This is the session's own client, so what a test sends or seeds through it lands in the
    // store that the view-model reads.
    std::shared_ptr<core::NorvShareClient> client = runTask(env.session().getClient());

    // The tokens are stored first and the status refreshed after, so that the refresh finds the
    // new sign-in.
    void signIn(const std::string& email = "records@example.com") {
        const auto account = service.account(email);
        runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
        runTask(env.app().status()->refreshStatus());
    }
    // Writes to the record store directly and publishes nothing, which lets a test choose slug,
    // times and addresses itself.
    void seed(const core::LocalShareRecord& r) { runTask(client->records().upsert(r)); }
};

} // namespace

// Expiry comes first, then the stored states bound and failed; the sign-in counts only for an
// unbound anonymous record. Sign-in and time are arguments, so no Env is needed.
TEST(RecordsClaimState, FirstRuleThatApplies) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        const char* name;
        // Milliseconds added to now: -1 is just past, 0 is the boundary and already counts as
        // expired, 1000 is still live.
        std::int64_t expiresIn;
        QString claimState;
        bool anonymous;
        bool loggedIn;
        const char* expected;
    };
    // Several rows meet more than one rule. The third is bound, anonymous and signed in: it gives
    // "bound" and not "pending", because the stored state is looked at before the sign-in.
    const Case cases[] = {
        {"expired even when claimed", -1, core::claim_state::Bound, true, true, "expired"},
        {"expiring this very moment", 0, core::claim_state::Unbound, false, false, "expired"},
        {"claimed", 1000, core::claim_state::Bound, true, true, "bound"},
        {"claim failed", 1000, core::claim_state::Failed, true, false, "failed"},
        {"anonymous, signed in", 1000, core::claim_state::Unbound, true, true, "pending"},
        {"anonymous, signed out", 1000, core::claim_state::Unbound, true, false, "local"},
        {"account record", 1000, core::claim_state::Unbound, false, true, "local"},
    };
    for (const Case& c : cases) {
        core::LocalShareRecord r = record(QStringLiteral("s"), now);
        r.expiresAt = now + c.expiresIn;
        r.claimState = c.claimState;
        r.anonymous = c.anonymous;
        EXPECT_EQ(RecordsViewModel::claimStateOf(r, c.loggedIn, now), QString::fromLatin1(c.expected)) << c.name;
    }
}

TEST(RecordsViewModel, AnonymousRecordsAreClaimedAfterSigningIn) {
    Env e;
    // The shares are really sent, not seeded, because the service has to know them for the claim
    // pass to bind them.
    for (int i = 0; i < 2; ++i)
        runTask(e.client->send(textShare(QStringLiteral("anonymous %1").arg(i)), core::SendOptions{true, false, {}, {}}));
    RecordsViewModel vm(e.env.app());
    // In fatal mode the tester aborts at the first signal or index that breaks the model contract,
    // so the in-place updates below are checked while they happen.
    QAbstractItemModelTester tester(&vm, QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(vm.show());

    ASSERT_EQ(vm.count(), 2);
    EXPECT_FALSE(vm.loggedIn());
    EXPECT_FALSE(vm.canClaim()) << "no claim button while signed out";
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(roleText(vm, row, RecordsViewModel::ClaimTextRole), QStringLiteral("On device"));
        EXPECT_TRUE(vm.data(vm.index(row), RecordsViewModel::AnonymousRole).toBool());
    }

    // Signing in while the page is shown reloads it: the same records are now waiting to be claimed.
    vm.setActive(true);
    e.signIn();
    // The reload runs on the event loop. Waiting for loading to end as well keeps the row check
    // from reading the list in the middle of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.canClaim() && !vm.loading(); }, 10000));
    EXPECT_EQ(roleText(vm, 0, RecordsViewModel::ClaimTextRole), QStringLiteral("Pending claim"));

    // Created after the reload, so that only resets from the claim pass are counted.
    QSignalSpy reset(&vm, &QAbstractItemModel::modelReset);
    // The passes are compared as a difference, so earlier ones, if there were any, do not matter.
    const quint64 passesBefore = e.env.app().binding()->passesStarted();
    vm.claim();
    vm.claim(); // a second press while the pass runs is ignored
    // claim returns while the pass is still running, so this flag is already up before the event
    // loop turns.
    EXPECT_TRUE(vm.bindLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.bindLoading(); }, 10000));
    // A request to bindLocalRecordsOnLogin during a pass leads to a follow-up pass. A difference
    // of 1 shows that the second press never got that far.
    EXPECT_EQ(e.env.app().binding()->passesStarted() - passesBefore, 1u);
    EXPECT_EQ(e.env.app().status()->toastText(), QStringLiteral("2 anonymous records claimed"));
    EXPECT_EQ(e.env.app().status()->toastKind(), QStringLiteral("success"));
    ASSERT_EQ(vm.count(), 2);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(roleText(vm, row, RecordsViewModel::ClaimTextRole), QStringLiteral("Claimed"));
        EXPECT_EQ(vm.data(vm.index(row), RecordsViewModel::ClaimStateRole).toString(), QStringLiteral("bound"));
        // The claim adds its own part to the meta line, so a row's text changes along with its
        // state.
        EXPECT_TRUE(roleText(vm, row, RecordsViewModel::MetaRole).contains(QStringLiteral(" · claimed ")));
    }
    // With both records bound nothing is left to claim, so the button goes although the user is
    // still signed in.
    EXPECT_FALSE(vm.canClaim());
    EXPECT_EQ(reset.count(), 0) << "rows are updated in place, not reset";

    // Nothing left: a second press tries nothing and says so.
    e.env.app().status()->dismissToast();
    // Awaited directly, where claim would return too early to read the toast. The success toast is
    // already dismissed, so the text checked next comes from this run.
    runTask(vm.runClaim());
    EXPECT_EQ(e.env.app().status()->toastText(), t(QStringLiteral("en"), QStringLiteral("records.claimNone")));
    EXPECT_EQ(e.env.app().status()->toastKind(), QStringLiteral("info"));
}

// Each case becomes one row with the same index. The second half then uses rows by number: 0 is
// the link, 1 a doc with a web address, 3 the one with a javascript: address.
TEST(RecordsViewModel, TitlesKindsAndConsoleButtons) {
    Env e;
    const std::int64_t now = e.env.now();
    struct Case {
        QString slug;
        QString kind;
        // Without a title a link shows a fixed text, while a doc adds its slug, as in "File share
        // · d1".
        std::optional<QString> title;
        QString consoleUrl;
        QString expectedTitle;
        // False for the empty address and for the javascript: and file: schemes; the http and
        // https addresses give true.
        bool hasConsole;
        // Follows the kind alone, so it is filled even for rows that have no console button.
        QString consoleText;
    };
    // The title of d2 holds tags on purpose: the model passes them on as they are, neither
    // stripped nor escaped.
    const QList<Case> cases = {
        {QStringLiteral("l1"), QStringLiteral("link"), std::nullopt, QStringLiteral("https://console.example/links"),
         QStringLiteral("Short link"), true, QStringLiteral("My links (console)")},
        {QStringLiteral("d1"), QStringLiteral("doc"), std::nullopt, QStringLiteral("http://127.0.0.1:9/docs"),
         QStringLiteral("File share · d1"), true, QStringLiteral("My files (console)")},
        {QStringLiteral("d2"), QStringLiteral("doc"), QStringLiteral("<b>Report</b>"), QString(),
         QStringLiteral("<b>Report</b>"), false, QStringLiteral("My files (console)")},
        {QStringLiteral("d3"), QStringLiteral("doc"), std::nullopt, QStringLiteral("javascript:alert(1)"),
         QStringLiteral("File share · d3"), false, QStringLiteral("My files (console)")},
        {QStringLiteral("d4"), QStringLiteral("doc"), std::nullopt, QStringLiteral("file:///etc/passwd"),
         QStringLiteral("File share · d4"), false, QStringLiteral("My files (console)")},
    };
    for (int i = 0; i < cases.size(); ++i) {
        core::LocalShareRecord r = record(cases[i].slug, now);
        r.kind = cases[i].kind;
        r.title = cases[i].title;
        r.consoleUrl = cases[i].consoleUrl;
        // The first case is 1000 ms old and the fifth 5000 ms, so no two records share a time and
        // the row order is fixed.
        r.createdAt = now - 1000 * (i + 1); // newest first: the table's order
        e.seed(r);
    }
    RecordsViewModel vm(e.env.app());
    runTask(vm.load());
    // An ASSERT, because the loop below would read rows that do not exist if the count were short.
    ASSERT_EQ(vm.count(), cases.size());
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].slug.toStdString());
        EXPECT_EQ(roleText(vm, i, RecordsViewModel::TitleRole), cases[i].expectedTitle);
        EXPECT_EQ(vm.data(vm.index(i), RecordsViewModel::HasConsoleRole).toBool(), cases[i].hasConsole);
        EXPECT_EQ(roleText(vm, i, RecordsViewModel::ConsoleTextRole), cases[i].consoleText);
        EXPECT_EQ(roleText(vm, i, RecordsViewModel::KindTextRole),
                  cases[i].kind == QLatin1String("link") ? QStringLiteral("Link") : QStringLiteral("File"));
    }

    // A console address that is not a web address is never handed to the browser.
    vm.openConsole(3);
    // Row 3 was asked first, so a page opened for it would show up in the list compared below.
    vm.openConsole(0);
    vm.open(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.env.host().openedPages.size() == 2; }, 5000));
    // openConsole uses the console address of row 0 and open the short address of row 1, in the
    // order of the calls.
    EXPECT_EQ(e.env.host().openedPages,
              (QStringList{QStringLiteral("https://console.example/links"), QStringLiteral("http://127.0.0.1:1/s/d1")}));

    // The host's failure text is shown as it stands.
    e.env.host().openFailure = QStringLiteral("打开链接失败: no browser");
    // The failure text is partly Chinese while the page is in English, which shows that it is
    // neither translated nor replaced.
    vm.open(0);
    // Waits for the kind and not the text, so that a wrong text fails in the next comparison with
    // both strings printed instead of as a timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.env.app().status()->toastKind() == QLatin1String("error"); }, 5000));
    EXPECT_EQ(e.env.app().status()->toastText(), QStringLiteral("打开链接失败: no browser"));

    // Without a clipboard (no GUI here) a copy cannot take, and says so.
    vm.copy(0);
    EXPECT_EQ(e.env.app().status()->toastText(), QStringLiteral("Copy failed"));

    // The language follows at once.
    QSignalSpy changed(&vm, &QAbstractItemModel::dataChanged);
    e.env.app().shell()->setLocale(QStringLiteral("de"));
    // At least one, since the test does not fix how many signals the change is split into.
    EXPECT_GE(changed.count(), 1);
    // The expected text is looked up, not written out, so rewording the German string does not
    // break the test.
    EXPECT_EQ(roleText(vm, 0, RecordsViewModel::ClaimTextRole), t(QStringLiteral("de"), QStringLiteral("records.claimStateLocal")));
}

// The second constructor argument replaces the reading of the records, which lets the test inject
// a failure and leave the real store whole.
TEST(RecordsViewModel, ReadFailureShowsTheErrorAndRetryRecovers) {
    Env e;
    e.seed(record(QStringLiteral("kept"), e.env.now()));
    int calls = 0;
    Binding* binding = e.env.app().binding();
    // The captures live in the lambda object and not in the coroutine frame, so that object has to
    // outlive each read. calls is captured by reference and therefore declared before the
    // view-model.
    RecordsViewModel vm(e.env.app(), [&calls, binding]() -> QCoro::Task<QList<core::LocalShareRecord>> {
        // The first read fails as a locked or damaged store would; later ones read the real store.
        if (++calls == 1) throw core::NorvShareError(QStringLiteral("storage_error"), QStringLiteral("database is locked"));
        auto listing = binding->listLocalRecords();
        QList<core::LocalShareRecord> records = co_await listing;
        co_return records;
    });
    runTask(vm.load());
    // loaded is true after a failure too: it tells that a read has finished, and error tells how
    // it went.
    EXPECT_TRUE(vm.loaded());
    EXPECT_FALSE(vm.loading());
    EXPECT_EQ(vm.error(), QStringLiteral("database is locked"));
    EXPECT_EQ(vm.count(), 0);

    runTask(vm.load()); // Retry
    // A good read clears the error left by the one before.
    EXPECT_EQ(vm.error(), QString());
    ASSERT_EQ(vm.count(), 1);
    EXPECT_EQ(vm.data(vm.index(0), RecordsViewModel::SlugRole).toString(), QStringLiteral("kept"));
}

// The context is built by hand because its sealer has to fail. The error must travel from opening
// the secrets through the listing to vm.error; an empty list would look as if nothing had been
// shared.
TEST(RecordsViewModel, ASecretStoreThatCannotOpenIsAnErrorNotAnEmptyList) {
    // Folder and host are declared before the context, so they are still there while it is
    // destroyed.
    QTemporaryDir dir;
    test::FakeHost host;
    AppContextOptions options;
    options.dataDir = dir.path();
    options.systemLanguage = QStringLiteral("en-US");
    options.openSealer = [](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
        throw core::NorvShareError(QStringLiteral("keychain_unavailable"), QStringLiteral("The keychain is locked"));
        // Never reached, but it makes the lambda a coroutine: the throw then happens inside the
        // task and surfaces where the task is awaited, not at the call.
        co_return std::shared_ptr<core::SecretSealer>();
    };
    AppContext context(host, options);
    RecordsViewModel vm(context);
    runTask(vm.load());
    EXPECT_EQ(vm.error(), QStringLiteral("The keychain is locked"));
    EXPECT_EQ(vm.count(), 0);
}

// Removes the middle one of three rows, so a wrong row or a lost neighbour on either side would
// show.
TEST(RecordsViewModel, RemovingAsksFirstAndKeepsTheOthers) {
    Env e;
    const std::int64_t now = e.env.now();
    for (int i = 0; i < 3; ++i) {
        core::LocalShareRecord r = record(QStringLiteral("r%1").arg(i), now);
        // r0 is the newest, so rows 0, 1 and 2 hold r0, r1 and r2, and removeAt(1) means r1.
        r.createdAt = now - 1000 * (i + 1);
        r.title = QStringLiteral("Title %1").arg(i);
        e.seed(r);
    }
    RecordsViewModel vm(e.env.app());
    QAbstractItemModelTester tester(&vm, QAbstractItemModelTester::FailureReportingMode::Fatal);
    runTask(vm.load());
    ASSERT_EQ(vm.count(), 3);

    e.env.host().confirmAnswer = false;
    // The host's answer is set beforehand, so one runTask covers both the question and what
    // follows from it.
    runTask(vm.removeAt(1));
    ASSERT_EQ(e.env.host().confirmations.size(), 1);
    EXPECT_EQ(e.env.host().confirmations[0].text,
              QStringLiteral("Remove “Title 1” from this device? The file or link on the server is not deleted."));
    EXPECT_EQ(e.env.host().confirmations[0].okText, QStringLiteral("Remove"));
    EXPECT_EQ(e.env.host().confirmations[0].cancelText, QStringLiteral("Cancel"));
    EXPECT_EQ(vm.count(), 3) << "cancelled: nothing changes";
    // The store is checked as well as the model, since a cancelled removal must leave both alone.
    EXPECT_EQ(runTask(e.client->listLocalRecords()).size(), 3);

    e.env.host().confirmAnswer = true;
    // One rowsRemoved without a reset is what lets a view keep its selection and scroll position.
    QSignalSpy removed(&vm, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&vm, &QAbstractItemModel::modelReset);
    runTask(vm.removeAt(1));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(vm.count(), 2);
    EXPECT_EQ(vm.data(vm.index(0), RecordsViewModel::SlugRole).toString(), QStringLiteral("r0"));
    EXPECT_EQ(vm.data(vm.index(1), RecordsViewModel::SlugRole).toString(), QStringLiteral("r2"));
    // This reads the store by kind and slug. A record gone only from the model would come back on
    // the next load.
    EXPECT_FALSE(runTask(e.client->records().get(QStringLiteral("doc"), QStringLiteral("r1"))));
}

// Counting the calls of the reader tells a reload from a mere update of the texts: recordsChanged
// on a shown page raises loads, refreshTimes does not.
TEST(RecordsViewModel, ReloadsOnlyWhileShownAndRefreshesTimesEveryMinute) {
    Env e;
    core::LocalShareRecord r = record(QStringLiteral("t"), e.env.now());
    // Three hours and a spare minute. After two hours on the test clock 1 hour 1 minute is left,
    // shown as "1 hr"; after two more the record is 59 minutes past its expiry.
    r.expiresAt = e.env.now() + 3 * 3'600'000 + 60'000;
    e.seed(r);
    int loads = 0;
    Binding* binding = e.env.app().binding();
    RecordsViewModel vm(e.env.app(), [&loads, binding]() -> QCoro::Task<QList<core::LocalShareRecord>> {
        ++loads;
        auto listing = binding->listLocalRecords();
        QList<core::LocalShareRecord> records = co_await listing;
        co_return records;
    });
    EXPECT_FALSE(vm.timesRefreshing());
    // Showing the page starts the timer for the times, which is on when the call returns, and a
    // load that the test has to wait for.
    vm.setActive(true);
    EXPECT_TRUE(vm.timesRefreshing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.loaded() && !vm.loading(); }, 5000));
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(roleText(vm, 0, RecordsViewModel::MetaRole).endsWith(QStringLiteral("expires in 3 hr")));

    // A claim pass elsewhere reloads the shown page.
    Q_EMIT binding->recordsChanged();
    // loads rises as soon as the reader is entered, so the end of loading is waited for too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads == 2 && !vm.loading(); }, 5000));

    // The clock moves on: the next minute's refresh shows it; a record past its expiry turns "Expired".
    e.env.advanceMs(2 * 3'600'000);
    QSignalSpy changed(&vm, &QAbstractItemModel::dataChanged);
    vm.refreshTimes();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(roleText(vm, 0, RecordsViewModel::MetaRole).endsWith(QStringLiteral("expires in 1 hr")));
    e.env.advanceMs(2 * 3'600'000);
    vm.refreshTimes();
    // The claim state depends on the time as well, so the refresh has to cover more than the meta
    // line.
    EXPECT_EQ(roleText(vm, 0, RecordsViewModel::ClaimTextRole), QStringLiteral("Expired"));

    // Left: no timer and no reloads until it is shown again.
    vm.setActive(false);
    EXPECT_FALSE(vm.timesRefreshing());
    Q_EMIT binding->recordsChanged();
    // Gives a reload that was wrongly queued its chance to run, so that the unchanged count means
    // something.
    QCoreApplication::processEvents();
    EXPECT_EQ(loads, 2);
}
