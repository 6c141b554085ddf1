// The devices page's view-model against the real data folder and the in-process stand-in: the
// countdown on an injected clock, pairing with the code claimed over HTTP as a device would, the list,
// revocation (the device token stops working), load failures with retry, and the sign-in state.
#include "app_fixture.h"

#include "app/devices_view_model.h"
#include "app/i18n.h"
#include "tests/support/run_task.h"

#include <QAbstractItemModelTester>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

// A status of 0 means no HTTP response arrived, for instance after a timeout or a refused
// connection. The body is an empty object when the reply was not a JSON object, so lookups in it
// give empty values instead of failing.
struct HttpAnswer {
    int status = 0;
    QJsonObject body;
};

// One request to the stand-in as a device (or a script) would send it; bounded in time.
HttpAnswer http(const QString& method, const QString& url, const std::optional<QJsonObject>& body = std::nullopt,
                const QString& bearer = QString()) {
    // The manager lives only for this call and owns the reply, so nothing of one request, such as
    // a kept connection, reaches the next.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    // A request that makes no progress for 15 s is aborted. An aborted reply also emits finished,
    // which is what ends the event loop below.
    request.setTransferTimeout(15000);
    if (!bearer.isEmpty()) request.setRawHeader("Authorization", "Bearer " + bearer.toUtf8());
    QByteArray data;
    // An absent body and an empty object differ: std::nullopt sends no payload and no content
    // type, while QJsonObject{} sends "{}" as JSON.
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        data = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    QNetworkReply* reply = network.sendCustomRequest(request, method.toUtf8(), data);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit the signal again, so entering the loop then
    // would wait forever.
    if (!reply->isFinished()) loop.exec();
    HttpAnswer answer;
    // The attribute is unset when no response came, and toInt() turns that into 0, which matches
    // none of the statuses the tests expect.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return answer;
}

// Both fields are empty when the claim was refused. The id finds the device's row in the list, and
// the token signs the device's own requests.
struct ClaimedDevice {
    QString id;
    QString token;
};

// Plays the device's side of pairing, without any user token: the code alone ties the device to
// the account that generated it. The status check is an EXPECT because ASSERT cannot be used in a
// function that returns a value, so a failed claim still returns, with empty strings.
ClaimedDevice claim(const test::InProcessService& service, const QString& code, const QString& name,
                    const QStringList& capabilities = {}) {
    QJsonObject body{{"code", code}, {"name", name}, {"platform", "esp32"}};
    // With no capabilities the key is left out of the request altogether; such a device later
    // shows "Capabilities: —".
    if (!capabilities.isEmpty()) body.insert("capabilities", QJsonArray::fromStringList(capabilities));
    const HttpAnswer answer = http(QStringLiteral("POST"), service.apiBase() + QStringLiteral("/devices/pair/claim"), body);
    EXPECT_EQ(answer.status, 200) << QJsonDocument(answer.body).toJson().toStdString();
    const QJsonObject result = answer.body.value("result").toObject();
    return {result.value("device").toObject().value("id").toString(), result.value("device_token").toString()};
}

// Tells whether the service still accepts a device token: 200 while the device is bound, 401 once
// it is revoked. An empty token would send no Authorization header at all.
int noticesStatus(const test::InProcessService& service, const QString& deviceToken) {
    return http(QStringLiteral("GET"), service.apiBase() + QStringLiteral("/devices/notices"), std::nullopt, deviceToken).status;
}

// The service is declared first and so destroyed last, after the app and the view-model that send
// requests to it. Time as the view-model sees it is clockMs, which moves only when a test assigns
// it.
class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<test::AppEnv>(service.apiBase());
        runTask(env->app().start());
        clockMs = env->now();
    }
    // The view-model was built on a reference to env's app, so it has to go before env does.
    void TearDown() override {
        vm.reset();
        env.reset();
    }
    // Storing the tokens is followed by a status refresh, and only then is loggedIn() checked. The
    // ASSERT leaves this helper but not the calling test, and userToken then stays empty.
    void signIn() {
        const auto tokens = service.account("devices@example.com");
        runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
        ASSERT_TRUE(env->app().status()->loggedIn());
        userToken = tokens.access;
    }
    // The page's view-model as the shell makes it: on the page's first visit.
    DevicesViewModel& open() {
        // The route is set before the view-model exists, so the model starts out with its page
        // already shown.
        env->app().shell()->navigate(QStringLiteral("/devices"));
        DevicesViewModel::Options options;
        // The lambda reads clockMs through the fixture at each call, so a later assignment to
        // clockMs changes the model's time at once.
        options.now = [this] { return clockMs; };
        vm = std::make_unique<DevicesViewModel>(env->app(), options);
        // The tester follows the model's signals for the rest of the test. In Fatal mode an
        // inconsistent row insertion, removal or reset ends the whole test program instead of
        // failing one expectation.
        tester = std::make_unique<QAbstractItemModelTester>(vm.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Showing the page refreshes the status and loads the list.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !vm->loading(); }, 15000));
        return *vm;
    }
    QString toast() const { return env->app().status()->toastText(); }

    test::InProcessService service;
    std::unique_ptr<test::AppEnv> env;
    std::unique_ptr<DevicesViewModel> vm;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::int64_t clockMs = 0;
    QString userToken;
};

} // namespace

// Rounding up keeps the display from reaching 0 while a code is still valid: 1 ms before the
// expiry is 1 s, and 299,200 ms is 300 s. Zero appears at the expiry itself, and a time past it is
// held at 0 rather than going negative.
TEST(DevicesCountdown, RemainingSecondsRoundUp) {
    struct Case {
        // Both times are in milliseconds; an expiry of 0 stands for none and gives 0 seconds
        // whatever the clock says.
        std::int64_t expiresAt;
        std::int64_t now;
        int seconds;
    };
    const std::vector<Case> cases = {
        {1'000'299'200, 1'000'000'000, 300}, // 299.2 s ahead
        {1'000'001'000, 1'000'000'000, 1},   {1'000'000'001, 1'000'000'000, 1},
        {1'000'000'000, 1'000'000'000, 0},   // at the expiry
        {1'000'000'000, 1'000'005'000, 0},   // after it
        {0, 1'000'000'000, 0},               // no expiry
    };
    for (const Case& c : cases)
        EXPECT_EQ(remainingSeconds(c.expiresAt, c.now), c.seconds) << c.expiresAt - c.now;
    EXPECT_EQ(pairingDeviceName(), QStringLiteral("Norv Share Desktop"));
}

// Follows one code through its life: none, live, expired, replaced and forgotten. Apart from one
// wait for the real timer, time passes by setting clockMs and calling tick() by hand, so the exact
// boundaries can be checked without waiting for them.
TEST_F(DevicesTest, CountdownFollowsTheInjectedClockAndTicksOnlyWhileLive) {
    signIn();
    DevicesViewModel& model = open();
    EXPECT_FALSE(model.hasCode());
    EXPECT_FALSE(model.ticking()) << "no code, no tick";

    runTask(model.doGenerateCode());
    ASSERT_TRUE(model.hasCode()) << toast().toStdString();
    EXPECT_GE(model.pairCode().size(), 4);
    EXPECT_LE(model.pairCode().size(), 16);
    EXPECT_EQ(toast(), QStringLiteral("Pairing code created — enter it on the device"));
    EXPECT_TRUE(model.ticking());
    const std::int64_t expiresAt = model.expiresAt();
    EXPECT_GT(expiresAt, clockMs);

    // The real timer drives the countdown once a second.
    QSignalSpy ticks(&model, &DevicesViewModel::countdownChanged);
    // The injected clock stands still during this wait, so the signal is expected although the
    // remaining seconds do not change.
    ASSERT_TRUE(ticks.wait(5000));

    struct Step {
        std::int64_t before; // ms before the expiry
        int seconds;
        bool expired;
        bool ticking;
    };
    // The order matters: the timer stops at the step that reaches the expiry, and the last step
    // checks that a tick after it does not start it again.
    const std::vector<Step> steps = {
        {299'200, 300, false, true}, {1'500, 2, false, true}, {1, 1, false, true},
        {0, 0, true, false},         {-5'000, 0, true, false},
    };
    for (const Step& step : steps) {
        // With 1,500 ms before the expiry, for example, the clock stands 1.5 s short of it and the
        // model has to report 2 seconds, not expired and still ticking.
        clockMs = expiresAt - step.before;
        model.tick();
        EXPECT_EQ(model.remainingSeconds(), step.seconds) << step.before;
        EXPECT_EQ(model.codeExpired(), step.expired) << step.before;
        EXPECT_EQ(model.ticking(), step.ticking) << step.before;
    }
    EXPECT_EQ(model.pairCode().isEmpty(), false) << "an expired code stays shown until the next one";

    // A new code replaces the expired one and the tick starts again.
    clockMs = env->now();
    // The steps left the clock 5 s past the old expiry; it is now back on the environment's time,
    // so that the new code counts as live.
    const QString first = model.pairCode();
    runTask(model.doGenerateCode());
    EXPECT_NE(model.pairCode(), first);
    EXPECT_FALSE(model.codeExpired());
    EXPECT_TRUE(model.ticking());

    // Leaving the page forgets the code and stops the tick.
    env->app().shell()->navigate(QStringLiteral("/compose"));
    EXPECT_FALSE(model.hasCode());
    EXPECT_FALSE(model.ticking());
}

// The view-model acts for the user while claim() and noticesStatus() act for the devices, so each
// change is seen from both sides: as rows in the list and as what the service answers to a device
// token.
TEST_F(DevicesTest, PairClaimListRevoke) {
    signIn();
    DevicesViewModel& model = open();
    EXPECT_EQ(model.count(), 0);

    runTask(model.doGenerateCode());
    // The markup in the name checks that the model hands it on character for character; NameRole
    // is compared with the same string below.
    const ClaimedDevice kitchen =
        claim(service, model.pairCode(), QStringLiteral("Kitchen <b>display</b>"), {QStringLiteral("text"), QStringLiteral("image")});
    // Each claim uses up its code, so the second device needs a code of its own.
    runTask(model.doGenerateCode());
    const ClaimedDevice hall = claim(service, model.pairCode(), QStringLiteral("Hall"));
    ASSERT_FALSE(kitchen.token.isEmpty());
    EXPECT_EQ(noticesStatus(service, kitchen.token), 200);
    EXPECT_EQ(noticesStatus(service, hall.token), 200);

    // The claims went to the service directly, past the model, so the list is fetched explicitly
    // before the rows are read.
    runTask(model.load());
    ASSERT_EQ(model.count(), 2);
    // Rows are matched by id because the order of the list is not part of what is tested. These
    // indexes hold only while the model is unchanged, so they are not used after the revocation
    // below.
    QModelIndex kitchenRow, hallRow;
    for (int i = 0; i < model.count(); ++i) {
        const QModelIndex row = model.index(i);
        if (row.data(DevicesViewModel::IdRole).toString() == kitchen.id) kitchenRow = row;
        if (row.data(DevicesViewModel::IdRole).toString() == hall.id) hallRow = row;
    }
    // An invalid index returns empty data for every role, which would make the comparisons below
    // fail with misleading messages.
    ASSERT_TRUE(kitchenRow.isValid() && hallRow.isValid());
    EXPECT_EQ(kitchenRow.data(DevicesViewModel::NameRole).toString(), QStringLiteral("Kitchen <b>display</b>"));
    EXPECT_EQ(kitchenRow.data(DevicesViewModel::PlatformRole).toString(), QStringLiteral("esp32"));
    EXPECT_EQ(kitchenRow.data(DevicesViewModel::CapabilitiesRole).toString(), QStringLiteral("Capabilities: text, image"));
    EXPECT_EQ(hallRow.data(DevicesViewModel::CapabilitiesRole).toString(), QStringLiteral("Capabilities: —"));
    // Only the start of the text is compared, up to the first two digits of the year, since the
    // rest depends on the day of the run.
    EXPECT_TRUE(kitchenRow.data(DevicesViewModel::MetaRole).toString().startsWith(QStringLiteral("Bound 20")))
        << kitchenRow.data(DevicesViewModel::MetaRole).toString().toStdString();

    // Declined: nothing happens.
    env->host().confirmAnswer = false;
    // doRevoke() asks the host for confirmation, and confirmAnswer is the reply it gets. The token
    // is tried as well as the list, because a request sent in spite of the refusal would show only
    // there.
    runTask(model.doRevoke(kitchen.id));
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(noticesStatus(service, kitchen.token), 200);

    env->host().confirmAnswer = true;
    runTask(model.doRevoke(kitchen.id));
    EXPECT_EQ(toast(), QStringLiteral("Device revoked"));
    ASSERT_EQ(model.count(), 1) << "only that device leaves the list";
    EXPECT_EQ(model.index(0).data(DevicesViewModel::IdRole).toString(), hall.id);
    EXPECT_EQ(noticesStatus(service, kitchen.token), 401) << "the device token is refused at once";
    EXPECT_EQ(noticesStatus(service, hall.token), 200);

    // The service agrees.
    runTask(model.load());
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.index(0).data(DevicesViewModel::IdRole).toString(), hall.id);

    // A failing revocation is an error toast and the device stays.
    service.stop();
    // The confirmation still answers yes from above, so the revocation goes ahead and fails at the
    // stopped service. The row may leave only after the service has accepted the revocation.
    runTask(model.doRevoke(hall.id));
    EXPECT_EQ(env->app().status()->toastKind(), QStringLiteral("error"));
    EXPECT_FALSE(toast().isEmpty());
    EXPECT_EQ(model.count(), 1);
}

// A device that uses the shown code appears without a Refresh, and the spent code goes.
TEST_F(DevicesTest, AUsedCodeIsNoticedWithoutARefresh) {
    signIn();
    DevicesViewModel& model = open();
    runTask(model.load());
    runTask(model.doGenerateCode());
    ASSERT_TRUE(model.hasCode());
    EXPECT_EQ(model.count(), 0);
    // Nothing used yet: a check changes nothing.
    runTask(model.watchPairing());
    EXPECT_TRUE(model.hasCode());

    claim(service, model.pairCode(), QStringLiteral("Kitchen display"));
    // Neither load() nor watchPairing() is called after the claim. Only the event loop runs here,
    // for at most 10 s, so the model has to notice the device by its own timer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.count() == 1; }, 10'000)) << "the paired device never appeared";
    EXPECT_FALSE(model.hasCode()) << "a used code is not counted down any more";
    EXPECT_FALSE(model.ticking());
    EXPECT_EQ(model.index(0).data(DevicesViewModel::NameRole).toString(), QStringLiteral("Kitchen display"));
    EXPECT_EQ(toast(), QStringLiteral("“Kitchen display” is paired"));
}

// The service is stopped and restarted under a loaded page. A failed load must end in the error
// state with an empty list and loading() back to false, and the next successful load must clear
// the error.
TEST_F(DevicesTest, ALoadFailureShowsTheErrorUntilARetrySucceeds) {
    signIn();
    // No view-model exists yet, so the code is requested over HTTP with the user's token. The
    // device is then already bound when open() loads the list for the first time.
    const HttpAnswer started =
        http(QStringLiteral("POST"), service.apiBase() + QStringLiteral("/devices/pair/start"), QJsonObject{}, userToken);
    ASSERT_EQ(started.status, 200);
    claim(service, started.body.value("result").toObject().value("code").toString(), QStringLiteral("Desk"));

    DevicesViewModel& model = open();
    ASSERT_EQ(model.count(), 1);
    EXPECT_FALSE(model.hasError());

    service.stop();
    runTask(model.load());
    EXPECT_TRUE(model.hasError());
    EXPECT_FALSE(model.error().isEmpty());
    EXPECT_EQ(model.count(), 0) << "the error replaces a list loaded before";
    EXPECT_FALSE(model.loading());

    service.restart();
    // Nothing signs in again or pairs again: the same session and the same device are expected to
    // work after the restart.
    runTask(model.load());
    EXPECT_FALSE(model.hasError());
    EXPECT_EQ(model.count(), 1);
}

// signIn() is left out on purpose. Loading and generating a code must both return quietly, and a
// missing toast is the sign that neither was treated as a failure.
TEST_F(DevicesTest, SignedOutAsksForNothing) {
    DevicesViewModel& model = open();
    runTask(model.load());
    runTask(model.doGenerateCode());
    EXPECT_EQ(model.count(), 0);
    EXPECT_FALSE(model.hasCode());
    EXPECT_FALSE(model.hasError());
    EXPECT_FALSE(env->app().status()->hasToast()) << "no request, no failure";
}

TEST_F(DevicesTest, ReloadsOnSignInWhileShownAndClearsOnSignOut) {
    // A device of the account, paired before the page was opened.
    const auto tokens = service.account("devices@example.com");
    // The account has the same name as the one signIn() uses, so the device paired here is the one
    // that must appear after signing in.
    const HttpAnswer started =
        http(QStringLiteral("POST"), service.apiBase() + QStringLiteral("/devices/pair/start"), QJsonObject{}, tokens.access);
    ASSERT_EQ(started.status, 200);
    claim(service, started.body.value("result").toObject().value("code").toString(), QStringLiteral("Desk"));

    DevicesViewModel& model = open();
    EXPECT_EQ(model.count(), 0);

    // No load is requested after this; the change of sign-in state alone has to bring the list in,
    // because the page is shown.
    signIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.count() == 1; }, 15000));
    runTask(model.doGenerateCode());
    EXPECT_TRUE(model.hasCode());

    runTask(env->app().auth()->signOut());
    EXPECT_FALSE(env->app().status()->loggedIn());
    EXPECT_EQ(model.count(), 0);
    EXPECT_FALSE(model.hasCode()) << "the code belonged to the account";

    // Signed in again while the page is not shown: nothing is loaded until it is.
    env->app().shell()->navigate(QStringLiteral("/compose"));
    signIn();
    // Gives a wrongly started load time to arrive; without this wait the count would be 0 in
    // either case.
    QTest::qWait(50);
    EXPECT_EQ(model.count(), 0);
    // This is the same view-model, not a new one: showing the page again is what triggers the load
    // that was held back.
    env->app().shell()->navigate(QStringLiteral("/devices"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.count() == 1; }, 15000));
}

// Row texts are made in the current language when they are read, so a language change alters them
// without new data. The views learn of it only through the two signals watched here.
TEST_F(DevicesTest, TextsFollowTheLanguage) {
    signIn();
    DevicesViewModel& model = open();
    runTask(model.doGenerateCode());
    claim(service, model.pairCode(), QStringLiteral("Desk"));
    runTask(model.load());
    ASSERT_EQ(model.count(), 1);
    // The spies start after the load, so the signals counted come from the language change and not
    // from filling the list.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy countdown(&model, &DevicesViewModel::countdownChanged);
    env->app().shell()->setLocale(QStringLiteral("fr"));
    EXPECT_GE(changed.count(), 1);
    EXPECT_GE(countdown.count(), 1);
    // The expected text comes from the catalog itself, so rewording the French entry does not
    // break this check.
    EXPECT_EQ(model.index(0).data(DevicesViewModel::CapabilitiesRole).toString(),
              t(QStringLiteral("fr"), QStringLiteral("devices.capabilities"), {{QStringLiteral("caps"), QStringLiteral("—")}}));
    EXPECT_TRUE(model.index(0).data(DevicesViewModel::MetaRole).toString().startsWith(QStringLiteral("Lié le 20")))
        << model.index(0).data(DevicesViewModel::MetaRole).toString().toStdString();
}
