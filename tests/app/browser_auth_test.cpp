// Sign-in through the browser: the login address, callback parsing, and every way a callback is
// accepted or refused, against the real data folder and the in-process stand-in service.
#include "app_fixture.h"

#include "app/browser_auth.h"
#include "core/url/url.h"
#include "tests/support/run_task.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

// Returns the first state parameter, or an empty string if there is none. The address must parse,
// since the result is dereferenced unchecked.
QString stateOf(const QString& loginUrl) {
    const auto url = core::url::parse(loginUrl);
    for (const auto& [k, v] : core::url::parseFormUrlencoded(url->query.value_or(QString()).toUtf8()))
        if (k == QLatin1String("state")) return v;
    return {};
}

// Runs a full sign-in without a browser: begin() starts one and reads the state from the address
// the host recorded, callback() builds the link a login page would send back, and deliver() hands
// it to the app. The service is declared before the environment because the environment needs its
// address, and it is therefore destroyed after it.
class SignIn : public ::testing::Test {
protected:
    test::InProcessService service;
    std::unique_ptr<test::AppEnv> env = std::make_unique<test::AppEnv>(service.apiBase());

    QString begin() {
        runTask(env->app().auth()->beginBrowserAuth());
        EXPECT_FALSE(env->host().openedAuthUrls.isEmpty());
        return stateOf(env->host().openedAuthUrls.last());
    }
    // The result is true for refused links as well, so tests judge the outcome by the toast and
    // the stored tokens.
    bool deliver(const QString& link) { return runTask(env->app().auth()->handleAuthDeepLink(link)); }
    // Empty when nobody has signed in yet.
    std::optional<core::AuthTokens> tokens() {
        auto auth = runTask(env->session().getAuth());
        return runTask(auth->getTokens());
    }
    QString toast() { return env->app().status()->toastText(); }
    // The refresh token is derived from the access token, so token abc comes with r-abc and tests
    // can check both. The single arg() call substitutes all values in one pass, so a percent sign
    // inside one is not taken for a placeholder.
    QString callback(const QString& state, const QString& access, const QString& extra = {}) {
        return QStringLiteral("norvshare://auth#access_token=%1&refresh_token=r-%2&expires_in=3600&token_type=Bearer&state=%3%4")
            .arg(access, access, state, extra);
    }
};

} // namespace

TEST(AuthCallback, Parsing) {
    struct Case {
        QString raw;
        bool isCallback;
        QString access;
        std::optional<QString> state;
        std::optional<double> expiresIn;
    };
    // The rows fix these rules: the fragment wins over the query (state q against f gives f),
    // token and camelCase names work as aliases, the scheme ignores case, and a trailing slash is
    // allowed. Lifetimes of 0, -5 or abc count as absent, as does an empty state. A link without a
    // token is still a callback, with an empty access token.
    const std::vector<Case> cases = {
        {QStringLiteral("norvshare://auth#access_token=a&state=s&expires_in=60"), true, QStringLiteral("a"), QStringLiteral("s"), 60},
        {QStringLiteral("norvshare://auth/callback/?token=b&state=q#state=f"), true, QStringLiteral("b"), QStringLiteral("f"), std::nullopt},
        {QStringLiteral("norvshare://auth/?accessToken=c&expiresIn=0"), true, QStringLiteral("c"), std::nullopt, std::nullopt},
        {QStringLiteral("norvshare://auth#access_token=d&expires_in=-5&state="), true, QStringLiteral("d"), std::nullopt, std::nullopt},
        {QStringLiteral("norvshare://auth#expires_in=abc"), true, QString(), std::nullopt, std::nullopt},
        {QStringLiteral("norvshare://compose?text=hi"), false, {}, {}, {}},
        {QStringLiteral("norvshare://auth/other"), false, {}, {}, {}},
        {QStringLiteral("NORVSHARE://auth#access_token=e"), true, QStringLiteral("e"), std::nullopt, std::nullopt},
        {QStringLiteral("https://auth/#access_token=x"), false, {}, {}, {}},
        {QStringLiteral("not a url"), false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        const auto parsed = parseAuthCallback(c.raw);
        // Has to be an ASSERT: if a link expected to be refused did parse, the comparisons below
        // would run against placeholder values.
        ASSERT_EQ(parsed.has_value(), c.isCallback);
        if (!parsed) continue;
        EXPECT_EQ(parsed->accessToken, c.access);
        EXPECT_EQ(parsed->state, c.state);
        EXPECT_EQ(parsed->expiresIn, c.expiresIn);
    }
}

TEST(AuthCallback, LoginAddressAndState) {
    const QString state = createAuthState();
    EXPECT_EQ(state.size(), 43);
    EXPECT_NE(state, createAuthState());
    // The trailing slash of the base must not produce a double slash before login, and the
    // redirect address is percent-encoded while the state's - and _ stay as they are.
    EXPECT_EQ(buildAuthUrl(QStringLiteral("abc-_"), QStringLiteral("http://127.0.0.1:8787/")),
              QStringLiteral("http://127.0.0.1:8787/login?redirect_uri=norvshare%3A%2F%2Fauth&state=abc-_&client=desktop"));
    EXPECT_TRUE(isAcceptableToken(QStringLiteral("eyJ.abc-_~")));
    EXPECT_FALSE(isAcceptableToken(QStringLiteral("has space")));
    EXPECT_FALSE(isAcceptableToken(QStringLiteral("tab\there")));
    EXPECT_FALSE(isAcceptableToken(QStringLiteral("ünicode")));
    // One character over the limit, so a token of kMaxTokenChars + 1 is refused even though each
    // character is allowed.
    EXPECT_FALSE(isAcceptableToken(QString(kMaxTokenChars + 1, QLatin1Char('a'))));
}

TEST_F(SignIn, ValidCallbackSignsInOnceAndStoresSealedTokens) {
    const auto account = service.account("alice@example.com");
    const QString state = begin();
    EXPECT_TRUE(env->host().openedAuthUrls.last().startsWith(QString::fromStdString(service.origin()) + QStringLiteral("/login?")))
        << "the sign-in page follows the chosen service";

    const QString link = callback(state, account.access);
    EXPECT_TRUE(deliver(link));
    EXPECT_EQ(toast(), QStringLiteral("Signed in"));
    EXPECT_TRUE(env->app().status()->loggedIn());
    const auto stored = tokens();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, account.access);
    EXPECT_EQ(stored->refreshToken, QStringLiteral("r-") + account.access);
    ASSERT_TRUE(stored->expiresAt);
    // 3600 seconds become 3,600,000 ms from the app's own clock; the 60-second tolerance covers
    // real time passing during the test.
    EXPECT_NEAR(static_cast<double>(*stored->expiresAt - env->now()), 3'600'000.0, 60'000.0);
    // Searches the raw bytes of the data folder, so a plaintext copy in any file read there would
    // fail the test.
    EXPECT_FALSE(env->rawFiles().contains(account.access.toUtf8())) << "the token set is written sealed";

    // The same link again: the state was used up.
    EXPECT_TRUE(deliver(link));
    // With no sign-in pending the toast speaks of a stale state; a wrong state while one is
    // pending gets the validation text instead.
    EXPECT_EQ(toast(), QStringLiteral("The sign-in callback does not match a request from this device (stale state); rejected"));
    EXPECT_EQ(tokens()->accessToken, account.access);
}

TEST_F(SignIn, OneLinkDeliveredTwiceAtOnceSignsInOnce) {
    const auto account = service.account("bob@example.com");
    const QString state = begin();
    const QString link = callback(state, account.access);
    int succeeded = 0;
    QObject::connect(env->app().auth(), &BrowserAuth::signedIn, [&] { ++succeeded; });
    // Both tasks are created before either is waited for, so the second delivery can start while
    // the first is unfinished. The state must be used up early enough that only one of them emits
    // signedIn.
    auto first = env->app().auth()->handleAuthDeepLink(link);
    auto second = env->app().auth()->handleAuthDeepLink(link);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(succeeded, 1);
}

TEST_F(SignIn, RefusedCallbacksLeaveStoredTokensUntouched) {
    const auto old = service.account("carol@example.com");
    // Stores a token set first, so that a refused callback has something it could wrongly
    // overwrite or clear.
    runTask(env->session().setAccessToken(old.access, old.refresh, 3600));
    const auto before = tokens();

    struct Case {
        const char* name;
        std::function<QString(const QString& state)> link;
        std::int64_t waitMs;
        QString toast;
        // True where the link lacks our state: such a link must not cancel the real sign-in. Once
        // the state matches, the attempt is used up even when it fails.
        bool pendingKept;
    };
    // The state is judged before anything else in the link, so an error text sent without it never
    // reaches the toast. A token of a%20b decodes to one with a space and is reported like a
    // missing token.
    const std::vector<Case> cases = {
        {"wrong state", [](const QString&) { return QStringLiteral("norvshare://auth#access_token=x&state=forged"); }, 0,
         QStringLiteral("The sign-in callback failed state validation; rejected"), true},
        {"no state", [](const QString&) { return QStringLiteral("norvshare://auth#access_token=x"); }, 0,
         QStringLiteral("The sign-in callback failed state validation; rejected"), true},
        {"error without our state", [](const QString&) { return QStringLiteral("norvshare://auth?error=Your+account+is+locked%2C+call+555"); }, 0,
         QStringLiteral("The sign-in callback failed state validation; rejected"), true},
        {"error with our state", [](const QString& s) { return QStringLiteral("norvshare://auth?error=access_denied&state=") + s; }, 0,
         QStringLiteral("Sign-in failed: access_denied"), false},
        {"expired by 1 ms", [](const QString& s) { return QStringLiteral("norvshare://auth#access_token=x&state=") + s; }, 600'001,
         QStringLiteral("The sign-in request expired — click “Sign in to Norv” again"), false},
        {"no token", [](const QString& s) { return QStringLiteral("norvshare://auth#state=") + s; }, 0,
         QStringLiteral("The sign-in callback has no access_token"), false},
        {"token with a space", [](const QString& s) { return QStringLiteral("norvshare://auth#access_token=a%20b&state=") + s; }, 0,
         QStringLiteral("The sign-in callback has no access_token"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts a new sign-in for each row, replacing one the previous row may have left pending,
        // so the wait below counts from this start.
        const QString state = begin();
        // Moves only the app's clocks, not the service's. The limit is 600,000 ms, so 600,001 is
        // the first value that expires.
        env->advanceMs(c.waitMs);
        EXPECT_TRUE(deliver(c.link(state)));
        EXPECT_EQ(toast(), c.toast);
        EXPECT_EQ(env->app().auth()->hasPending(), c.pendingKept);
        const auto after = tokens();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->accessToken, before->accessToken);
        EXPECT_EQ(after->refreshToken, before->refreshToken);
    }
}

TEST_F(SignIn, AcceptedAtExactlyTenMinutesAndAfterAForgedAttempt) {
    const auto account = service.account("dave@example.com");
    const QString state = begin();
    // A page that opens a forged link meanwhile does not cancel the real sign-in.
    deliver(QStringLiteral("norvshare://auth?error=x&state=nope"));
    // The limit is inclusive: exactly 600,000 ms still signs in.
    env->advanceMs(600'000);
    EXPECT_TRUE(deliver(callback(state, account.access)));
    EXPECT_EQ(toast(), QStringLiteral("Signed in"));
    EXPECT_EQ(tokens()->accessToken, account.access);
}

TEST_F(SignIn, ExtremeLifetimesAreBounded) {
    const auto account = service.account("erin@example.com");
    const QString state = begin();
    // 1e300 seconds cannot be held in a 64-bit millisecond count, so the lifetime has to be capped
    // before it is converted and added to the current time.
    EXPECT_TRUE(deliver(QStringLiteral("norvshare://auth#access_token=%1&expires_in=1e300&state=%2").arg(account.access, state)));
    const auto stored = tokens();
    ASSERT_TRUE(stored && stored->expiresAt);
    EXPECT_GT(*stored->expiresAt, env->now());
    // Twenty years is 630,720,000,000 ms, beyond 32 bits, hence the LL on the first factor.
    EXPECT_LT(*stored->expiresAt, env->now() + 20LL * 365 * 24 * 3600 * 1000);
}

TEST_F(SignIn, BrowserThatCannotOpenDropsThePendingState) {
    env->host().openFailure = QStringLiteral("打开登录页失败: no browser");
    try {
        // The host throws inside its coroutine, and the error has to travel through
        // beginBrowserAuth() and runTask() with its text unchanged.
        runTask(env->app().auth()->beginBrowserAuth());
        ADD_FAILURE() << "expected the host's failure";
    } catch (const core::NorvShareError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("打开登录页失败: no browser"));
    }
    // No login page was opened, so no callback can be due and the state must not stay valid.
    EXPECT_FALSE(env->app().auth()->hasPending());
}

TEST_F(SignIn, SecondStartCancelsTheFirst) {
    const auto account = service.account("frank@example.com");
    const QString first = begin();
    const QString second = begin();
    EXPECT_NE(first, second);
    // The token is genuine, but the second begin() replaced the first state, so the link is
    // refused and nothing is stored.
    EXPECT_TRUE(deliver(callback(first, account.access)));
    EXPECT_EQ(toast(), QStringLiteral("The sign-in callback failed state validation; rejected"));
    EXPECT_FALSE(tokens());
    // Works only because the refused link above left the second sign-in pending.
    EXPECT_TRUE(deliver(callback(second, account.access)));
    EXPECT_EQ(tokens()->accessToken, account.access);
}
