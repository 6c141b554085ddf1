// The session and client factory, and the claim pass on sign-in, against the real data folder and the
// in-process stand-in service.
#include "app_fixture.h"

#include "app/binding.h"
#include "core/error.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>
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

} // namespace

// Blanks are trimmed before the check for emptiness: two spaces are refused like an empty token,
// and " tok " is stored as "tok".
TEST(Session, TokenSetRules) {
    test::InProcessService service;
    test::AppEnv env(service.apiBase());
    try {
        runTask(env.session().setAccessToken(QStringLiteral("  ")));
        ADD_FAILURE() << "an empty token must be refused";
    } catch (const core::NorvShareError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The token must not be empty"));
    }
    // A refresh token of blanks only counts as none, so it is read back as absent and not as an
    // empty string.
    runTask(env.session().setAccessToken(QStringLiteral(" tok "), QStringLiteral(" "), 0));
    auto auth = runTask(env.session().getAuth());
    const auto tokens = runTask(auth->getTokens());
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->accessToken, QStringLiteral("tok"));
    EXPECT_FALSE(tokens->refreshToken);
    EXPECT_FALSE(tokens->expiresAt) << "an expiry of 0 means long-lived";
    EXPECT_TRUE(runTask(env.session().isLoggedIn()));
    runTask(env.session().signOut());
    EXPECT_FALSE(runTask(env.session().isLoggedIn()));
}

// With no key to seal with, the three actions tried here must fail before they write: storing a
// token, making a client and queueing a draft with a password. The database file is then searched
// for both secrets.
TEST(Session, WithoutASecretStoreNothingSecretIsWritten) {
    QTemporaryDir dir;
    test::FakeHost host;
    AppContextOptions options;
    options.dataDir = dir.path();
    options.systemLanguage = QStringLiteral("en");
    options.openSealer = [](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
        throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("The keychain refused access"));
        // Not reached, yet needed: without a co_return the lambda would be no coroutine and would
        // throw at the call instead of at the await.
        co_return std::shared_ptr<core::SecretSealer>();
    };
    AppContext app(host, options);
    // The start itself has to succeed without the secret store; only what needs a secret fails.
    runTask(app.start());
    // The unary plus turns each captureless lambda into a plain function pointer, which gives the
    // braced list a single element type.
    for (auto* action : {+[](AppSession& s) { runTask(s.setAccessToken(QStringLiteral("secret-token"))); },
                         +[](AppSession& s) { runTask(s.getClient()); }}) {
        try {
            action(app.session());
            ADD_FAILURE() << "expected the secret store's error";
        } catch (const core::NorvShareError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("The keychain refused access"));
        }
    }
    // Asking for the sign-in does not throw here: without the secret store the app simply counts
    // as signed out.
    EXPECT_FALSE(runTask(app.session().isLoggedIn()));
    EXPECT_FALSE(app.status()->loggedIn());
    ShareDraft draft;
    draft.clientShareId = QStringLiteral("d");
    draft.text = QStringLiteral("x");
    draft.password = QStringLiteral("pw-in-the-clear");
    // enqueueQueued throws from the call itself and not through a task, so there is no runTask
    // around it.
    EXPECT_THROW(app.queue().enqueueQueued(draft), core::NorvShareError);
    // The file is read as raw bytes, past the store's own functions, so the search sees what is
    // really on disk.
    QFile db(dir.filePath(QStringLiteral("store.sqlite3")));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    const QByteArray raw = db.readAll();
    EXPECT_FALSE(raw.contains("secret-token"));
    EXPECT_FALSE(raw.contains("pw-in-the-clear"));
}

// The count of openings is the measure: 0 after a signed-out start, 1 after the first client,
// still 1 after storing a token, 2 after a restart with that token stored.
TEST(Session, TheSecretKeyIsOpenedOnFirstNeedOnly) {
    // A start signed out never asks the keychain; the first secret to write or read opens it, once.
    QTemporaryDir dir;
    test::InProcessService service;
    // Each opener holds its own shared pointer to the counter, so the count carries over from the
    // first app to the second.
    auto opened = std::make_shared<int>(0);
    // Both apps get the same data folder, which is how the second one finds the sign-in stored by
    // the first.
    auto makeApp = [&](test::FakeHost& host) {
        AppContextOptions options;
        options.dataDir = dir.path();
        options.systemLanguage = QStringLiteral("en");
        options.openSealer = [opened](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
            ++*opened;
            co_return std::make_shared<test::TestSealer>();
        };
        return std::make_unique<AppContext>(host, options);
    };
    test::FakeHost host;
    auto app = makeApp(host);
    runTask(app->start());
    // The options carry no service address, so it is saved into the settings before the first
    // client is made. Saving settings must not open the key either.
    AppSettings settings = app->session().settings().load();
    settings.apiBase = service.apiBase();
    app->session().settings().save(settings);
    EXPECT_FALSE(app->status()->loggedIn());
    EXPECT_FALSE(runTask(app->session().isLoggedIn()));
    EXPECT_EQ(*opened, 0) << "nothing secret was needed yet";

    // Two callers at once share one opening.
    auto first = app->session().getClient();
    // Both tasks are created before either is awaited, so the second request comes without waiting
    // for the first one's result.
    auto second = app->session().getClient();
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(*opened, 1);
    runTask(app->session().setAccessToken(QStringLiteral("tok")));
    EXPECT_EQ(*opened, 1);

    // Started again with a stored sign-in: the status needs the key at once.
    app.reset();
    // The first app is gone by now and its opened key with it, so the second has to open the key
    // again.
    test::FakeHost again;
    app = makeApp(again);
    runTask(app->start());
    EXPECT_TRUE(app->status()->loggedIn());
    EXPECT_EQ(*opened, 2);
}

// The origin is scheme, host and port. Saving another language leaves the tokens in place; saving
// an address with another origin drops them.
TEST(Session, ChangingTheServiceOriginSignsOutFirst) {
    test::InProcessService service;
    test::AppEnv env(service.apiBase());
    const auto account = service.account("origin@example.com");
    runTask(env.session().setAccessToken(account.access, account.refresh, 3600));

    // Same origin, another setting: still signed in.
    AppSettings settings = env.session().settings().load();
    settings.locale = QStringLiteral("fr");
    runTask(env.session().saveSettings(settings));
    EXPECT_TRUE(runTask(env.session().isLoggedIn()));

    // No server has to answer at this address, as only the client's configuration is read
    // afterwards.
    settings.apiBase = QStringLiteral("http://127.0.0.2:9/api/v1");
    runTask(env.session().saveSettings(settings));
    EXPECT_FALSE(runTask(env.session().isLoggedIn())) << "one service's tokens are never sent to another";
    // Fetched after the save, because a client cached from before would still carry the old
    // address.
    auto client = runTask(env.session().getClient());
    EXPECT_EQ(client->config().apiBase, QStringLiteral("http://127.0.0.2:9/api/v1"));
    EXPECT_EQ(client->config().consoleBase, QStringLiteral("http://127.0.0.2:9"));
}

// Follows the owners of one client: the session's cache, the test's copy and the copy held by the
// running publish. The first two are dropped midway, and the third alone must keep it alive.
TEST(Session, ClientSurvivesAResetWhileInUse) {
    test::InProcessService service;
    test::AppEnv env(service.apiBase());
    std::shared_ptr<core::NorvShareClient> client = runTask(env.session().getClient());
    EXPECT_EQ(runTask(env.session().getClient()), client) << "cached";
    // A publish under way holds its copy; a reset (sign-in, settings saved) must not free it.
    auto sending = [](std::shared_ptr<core::NorvShareClient> held) -> QCoro::Task<core::PublishResult> {
        // held is a parameter, so it lives in the coroutine frame as long as the task does. A
        // capture would end with the lambda object, which is gone after this statement.
        auto task = held->send(textShare(QStringLiteral("kept alive")), core::SendOptions{true, false, {}, {}});
        core::PublishResult result = co_await task;
        co_return result;
    }(client);
    // A weak pointer watches the client without being one of its owners.
    std::weak_ptr<core::NorvShareClient> weak = client;
    env.session().resetClient();
    client.reset();
    EXPECT_FALSE(weak.expired());
    // The task is moved into runTask, so its frame, with the last copy of the client, is gone when
    // the call returns.
    const core::PublishResult result = runTask(std::move(sending));
    EXPECT_FALSE(result.shortUrl.isEmpty());
    EXPECT_TRUE(weak.expired()) << "released once the publish is done";
    // After the reset the session makes a new client when asked, instead of handing out null.
    EXPECT_NE(runTask(env.session().getClient()), nullptr);
}

// Three shares and three overlapping requests: the first request runs a pass, and the two that
// arrive during it share one follow-up. The reports show which pass answered which request.
TEST(Binding, ClaimsAnonymousSharesAndCoalescesRequests) {
    test::InProcessService service;
    test::AppEnv env(service.apiBase());
    auto client = runTask(env.session().getClient());
    for (int i = 0; i < 3; ++i)
        runTask(client->send(textShare(QStringLiteral("anonymous %1").arg(i)), core::SendOptions{true, false, {}, {}}));
    EXPECT_TRUE(hasBindableRecords(runTask(client->listLocalRecords()), env.now()));

    const auto account = service.account("claim@example.com");
    runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
    Binding* binding = env.app().binding();
    QSignalSpy changed(binding, &Binding::recordsChanged);

    auto first = binding->bindLocalRecordsOnLogin(true);
    // The pass counts as running as soon as the call returns, so the next two requests are sure to
    // meet it.
    EXPECT_TRUE(binding->running());
    auto second = binding->bindLocalRecordsOnLogin(false);
    auto third = binding->bindLocalRecordsOnLogin(true);
    const auto firstReport = runTask(std::move(first));
    const auto secondReport = runTask(std::move(second));
    const auto thirdReport = runTask(std::move(third));
    ASSERT_TRUE(firstReport && secondReport && thirdReport);
    // The first pass claims all three shares, which leaves 0 for the follow-up.
    EXPECT_EQ(firstReport->bound, 3);
    EXPECT_EQ(binding->passesStarted(), 2u) << "one follow-up pass for both requests";
    EXPECT_EQ(*secondReport, *thirdReport);
    EXPECT_EQ(secondReport->bound, 0);
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(hasBindableRecords(runTask(client->listLocalRecords()), env.now()));
    EXPECT_EQ(env.app().status()->toastText(), QString()) << "silent passes show nothing";
}

// The service stops between sign-in and claim and comes back later, so the same record goes
// through a failed pass and then a good one.
TEST(Binding, AServiceThatIsDownLeavesRecordsClaimableAndRaisesNothing) {
    test::InProcessService service;
    test::AppEnv env(service.apiBase());
    auto client = runTask(env.session().getClient());
    runTask(client->send(textShare(QStringLiteral("made offline later")), core::SendOptions{true, false, {}, {}}));
    const auto account = service.account("down@example.com");
    runTask(env.session().setAccessToken(account.access, account.refresh, 3600));
    service.stop();
    // No report and a report with nothing bound are both accepted. What counts is that nothing is
    // claimed and that no exception leaves runTask.
    const auto report = runTask(env.app().binding()->bindAllLocalRecordsOnLogin(false));
    EXPECT_FALSE(report && report->bound > 0);
    EXPECT_TRUE(hasBindableRecords(runTask(client->listLocalRecords()), env.now()))
        << "the claim token stays for the next pass";
    // The later claim works only because the service returns at the address the session already
    // holds and still knows the share and the account.
    service.restart();
    // A failed attempt holds the record back for a while. Seven hours are 25,200,000 ms on the
    // test clock, so no real waiting is needed.
    env.advanceMs(7LL * 3600 * 1000); // past the claim backoff
    const auto later = runTask(env.app().binding()->bindAllLocalRecordsOnLogin(false));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->bound, 1);
    // A count of 1 uses the singular text.
    EXPECT_EQ(env.app().status()->toastText(), QStringLiteral("1 local anonymous record claimed to your account"));
}
