// The shell's logic: routes, deep-link routing and the links that arrive before start-up finished,
// the status store (toast, newest refresh wins) and the language switch.
#include "app_fixture.h"

#include "app/shell.h"
#include "app/status_store.h"
#include "app/notifier.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

// A path is reduced to a route name: slashes at either end and the query do not count, so
// "settings/" and "/links?slug=x" both resolve. "/history" is an alias of records, while the bare
// root and the unknown "/nowhere" fall back to compose.
TEST(ShellRoutes, Redirects) {
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("/"), QStringLiteral("compose")},           {QStringLiteral("/history"), QStringLiteral("records")},
        {QStringLiteral("/records"), QStringLiteral("records")},    {QStringLiteral("/nowhere"), QStringLiteral("compose")},
        {QStringLiteral("/links?slug=x"), QStringLiteral("links")}, {QStringLiteral("settings/"), QStringLiteral("settings")},
        {QStringLiteral("/admin"), QStringLiteral("admin")},
    };
    for (const auto& [path, route] : cases)
        EXPECT_EQ(resolveRoute(path), route) << path.toStdString();
}

// "slug=a%2Fb&slug=c" gives "a/b" from the first pair and ignores "c". A plus sign becomes a
// space, a name without "=" is kept with an empty value, and text behind "#" is not read as
// parameters, so tab stays "documents" in the last case.
TEST(ShellRoutes, QueryParametersAreDecodedAndTheFirstOfANameCounts) {
    const std::vector<std::pair<QString, QVariantMap>> cases = {
        {QStringLiteral("/mem"), {}},
        {QStringLiteral("/mem?"), {}},
        {QStringLiteral("/mem?tab=documents"), {{QStringLiteral("tab"), QStringLiteral("documents")}}},
        {QStringLiteral("/links?slug=a%2Fb&slug=c"), {{QStringLiteral("slug"), QStringLiteral("a/b")}}},
        {QStringLiteral("/compose?text=two+words&x"), {{QStringLiteral("text"), QStringLiteral("two words")}, {QStringLiteral("x"), QString()}}},
        {QStringLiteral("/mem?tab=documents#tab=memories"), {{QStringLiteral("tab"), QStringLiteral("documents")}}},
    };
    for (const auto& [path, query] : cases)
        EXPECT_EQ(routeQuery(path), query) << path.toStdString();
}

TEST(ShellRoutes, DeepLinksAreShownWithoutTheirSecrets) {
    EXPECT_EQ(deepLinkForDisplay(QStringLiteral("norvshare://weird/path?token=abc#access_token=xyz")),
              QStringLiteral("norvshare://weird/path"));
    // The line break and U+202E, which reverses the direction of the text after it, each turn into
    // one space, so they cannot disturb the message the link is shown in.
    EXPECT_EQ(deepLinkForDisplay(QStringLiteral("a\nb\u202Ec")), QStringLiteral("a b c"));
    const QString longLink = QStringLiteral("x:") + QString(300, QLatin1Char('y'));
    EXPECT_EQ(deepLinkForDisplay(longLink).size(), 101);
    // The 99 letters put the emoji's two UTF-16 units at indexes 99 and 100, so a plain cut after
    // 100 units would fall between them and leave the first half second to last.
    const QString astral = QString(99, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600");
    const QString shown = deepLinkForDisplay(astral + QStringLiteral("tail"));
    EXPECT_FALSE(shown.at(shown.size() - 2).isHighSurrogate()) << "a surrogate pair is never split";
}

class ShellTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this environment is built anew too. The
    // shell exists before start() is run, which the test of early links relies on.
    test::AppEnv env;
    Shell& shell() { return *env.app().shell(); }
    StatusStore& status() { return *env.app().status(); }
};

TEST_F(ShellTest, DeepLinkRouting) {
    runTask(env.app().start());
    struct Case {
        QString link;
        QString route;
        QString toast;
    };
    // An empty route stands for a link that is refused and leaves the page alone. The first three
    // lead to records with a toast, even a plain https address; an unknown norvshare host opens
    // compose silently. The refused link is quoted without its query, so "token=secret" is not
    // displayed.
    const std::vector<Case> cases = {
        {QStringLiteral("norvshare://share/abc"), QStringLiteral("records"), QStringLiteral("Opened My records (view the content in the Norv console)")},
        {QStringLiteral("norvshare://s"), QStringLiteral("records"), QStringLiteral("Opened My records (view the content in the Norv console)")},
        {QStringLiteral("https://example.com/x?id=7"), QStringLiteral("records"), QStringLiteral("Opened My records (view the content in the Norv console)")},
        {QStringLiteral("norvshare://somewhere"), QStringLiteral("compose"), QString()},
        {QStringLiteral("norvshare:"), QStringLiteral("compose"), QString()},
        {QStringLiteral("not a url?token=secret"), QString(), QStringLiteral("Unrecognised deep link: not a url")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        // All cases share one shell, so page and toast are reset first; otherwise the result of
        // the previous link could pass for that of the current one.
        shell().navigate(QStringLiteral("/settings"));
        status().dismissToast();
        runTask(shell().handleDeepLink(c.link));
        EXPECT_EQ(shell().route(), c.route.isEmpty() ? QStringLiteral("settings") : c.route);
        EXPECT_EQ(status().toastText(), c.toast);
    }
}

TEST_F(ShellTest, ComposeLinksFillOnlyABlankBody) {
    runTask(env.app().start());
    runTask(shell().handleDeepLink(QStringLiteral("norvshare://compose?text=")));
    EXPECT_EQ(shell().composeText(), QString());
    // The body is still blank after the empty text parameter, so this link may fill it. The six
    // escaped bytes are UTF-8 for two characters.
    runTask(shell().handleDeepLink(QStringLiteral("norvshare://share-text?text=Hello%20%E4%B8%96%E7%95%8C")));
    EXPECT_EQ(shell().composeText(), QStringLiteral("Hello 世界"));
    runTask(shell().handleDeepLink(QStringLiteral("norvshare://compose?text=overwrite")));
    EXPECT_EQ(shell().composeText(), QStringLiteral("Hello 世界")) << "typed text is never discarded";
}

TEST_F(ShellTest, LinksBeforeStartUpAreDeliveredInOrderAndBounded) {
    // A first start opened by a link: the link arrives before the shell subscribed.
    shell().onDeepLink(QStringLiteral("norvshare://compose?text=first"));
    shell().onDeepLink(QStringLiteral("norvshare://share/x"));
    for (int i = 0; i < 20; ++i)
        shell().onDeepLink(QStringLiteral("norvshare://compose?text=n%1").arg(i));
    shell().onDeepLink(QStringLiteral("norvshare://compose?text=") + QString(kDeepLinkMaxChars, QLatin1Char('z')));
    EXPECT_EQ(shell().composeText(), QString()) << "nothing is routed before start-up";
    runTask(env.app().start());
    test::drainEvents(50);
    // The first link fills the blank body and the later compose links leave it alone. Had the
    // buffer dropped its oldest entry to make room, one of the "n" texts would stand here.
    EXPECT_EQ(shell().composeText(), QStringLiteral("first"));
    EXPECT_EQ(shell().route(), QStringLiteral("compose")) << "the last buffered link routed to compose";
}

TEST_F(ShellTest, HostEventsReachTheShell) {
    runTask(env.app().start());
    shell().navigate(QStringLiteral("/devices"));
    Q_EMIT env.host().composeRequested();
    EXPECT_EQ(shell().route(), QStringLiteral("compose"));
    shell().navigate(QStringLiteral("/queue"));
    Q_EMIT env.host().filesDropped({QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}, std::nullopt);
    EXPECT_EQ(shell().route(), QStringLiteral("compose"));
    EXPECT_EQ(shell().composeFiles(), (QStringList{QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}));
    // This result is looked for after the event loop has run, whereas the two signals above take
    // effect before the emit returns.
    Q_EMIT env.host().deepLinkReceived(QStringLiteral("norvshare://share/z"));
    test::drainEvents(20);
    EXPECT_EQ(shell().route(), QStringLiteral("records"));
}

TEST_F(ShellTest, LanguageSwitchIsStoredAndReachesTheHost) {
    runTask(env.app().start());
    // Created after start-up, so the spy counts just the changes made below: "en" is already shown
    // and "pt" is unknown, which leaves one for "ja".
    QSignalSpy changed(&shell(), &Shell::uiLocaleChanged);
    StatusStore& status = *env.app().status();
    status.notify(QStringLiteral("success"), QStringLiteral("Link copied"));
    shell().setLocale(QStringLiteral("en"));
    EXPECT_TRUE(status.hasToast()) << "choosing the language already shown changes nothing";
    shell().setLocale(QStringLiteral("ja"));
    EXPECT_FALSE(status.hasToast()) << "a toast in the language left behind stayed";
    test::drainEvents(20);
    EXPECT_EQ(shell().uiLocale(), QStringLiteral("ja"));
    EXPECT_EQ(shell().appTitle(), QStringLiteral("Norv シェア"));
    EXPECT_EQ(env.host().locales.last(), QStringLiteral("ja"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(env.session().settings().load().locale, QStringLiteral("ja"));
    EXPECT_EQ(shell().tr(QStringLiteral("nav.settings")), QStringLiteral("設定"));
    shell().setLocale(QStringLiteral("pt"));
    EXPECT_EQ(shell().uiLocale(), QStringLiteral("ja")) << "unknown languages are ignored";
}

TEST(StatusStoreTest, OnlyTheNewestRefreshIsApplied) {
    Notifier slowDone;
    int calls = 0;
    StatusStore::Sources sources;
    // The first call parks on slowDone and later answers true, the second answers false at once.
    // The number is copied into a local before the wait, because calls has moved on to 2 by the
    // time the first call resumes.
    sources.isLoggedIn = [&]() -> QCoro::Task<bool> {
        const int call = ++calls;
        if (call == 1) {
            // Started before a sign-out, answers after it: still signed in as far as it knows.
            auto waiting = slowDone.wait();
            co_await waiting;
            co_return true;
        }
        co_return false;
    };
    sources.queuedCount = [] { return 3; };
    StatusStore status(sources);
    // QCoro tasks run at once up to their first suspension, so this refresh takes call number 1
    // and is waiting before the next one starts.
    auto slow = status.refreshStatus();
    runTask(status.refreshStatus());
    EXPECT_FALSE(status.loggedIn());
    // Lets the older refresh finish last: its true arrives after the newer false was stored and
    // has to be dropped.
    slowDone.notify();
    runTask(std::move(slow));
    EXPECT_FALSE(status.loggedIn()) << "a stale answer must not sign the user back in";
    EXPECT_EQ(status.queueSize(), 3);
    EXPECT_TRUE(status.statusKnown());
}

TEST(StatusStoreTest, ToastIsReplacedAndClearedAfterItsPeriod) {
    StatusStore status(StatusStore::Sources{});
    QSignalSpy changed(&status, &StatusStore::toastChanged);
    status.notify(QStringLiteral("info"), QStringLiteral("one"));
    status.notify(QStringLiteral("error"), QStringLiteral("two"));
    EXPECT_EQ(status.toastKind(), QStringLiteral("error"));
    EXPECT_EQ(status.toastText(), QStringLiteral("two"));
    status.holdToast(true);
    test::drainEvents(StatusStore::kToastMs + 200);
    EXPECT_TRUE(status.hasToast()) << "held while hovered";
    status.holdToast(false);
    // wait() counts emissions from here on, so the toast has to be cleared later by the event
    // loop, not inside holdToast(false). The extra second leaves room for a full period that
    // starts at the release.
    EXPECT_TRUE(changed.wait(StatusStore::kToastMs + 1000));
    EXPECT_FALSE(status.hasToast());
}
