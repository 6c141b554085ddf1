// Desktop notifications, told to a recording notification service on a private session bus (a
// dbus-daemon of the test's own; the real desktop's bus is never used), with the whole app over the
// real data folder and the in-process stand-in: a draft queued while the service was down goes out by
// itself once it is back and the recording service hears of it; "Copy link" and "Open" invoked over
// D-Bus act on the published share; a browser sign-in is told; nothing while the window is in front,
// nothing when switched off, and nothing breaks when no service answers.
#include "app_fixture.h"

#include "app/compose_view_model.h"
#include "app/desktop_notifications.h"
#include "app/queue_replayer.h"
#include "app/session.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "tests/support/run_task.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

// A session bus of the test's own, gone with it.
class PrivateBus {
public:
    PrivateBus() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(10'000)) return;
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10'000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : std::as_const(m_names))
            QDBusConnection::disconnectFromBus(name);
        m_daemon.kill();
        m_daemon.waitForFinished(5'000);
    }
    bool ok() const { return !m_address.isEmpty(); }
    QDBusConnection connection(const QString& name) {
        m_names.append(name);
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

} // namespace

// The notification service as a desktop offers it, keeping what it was asked to show.
class RecordingNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint id = 0;
        QString app;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Shown> shown;

    explicit RecordingNotifications(QDBusConnection bus) : m_bus(std::move(bus)) {
        registered = m_bus.registerObject(kNotificationsPath, this,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                     m_bus.registerService(kNotificationsService);
    }
    bool registered = false;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        shown.append({++m_lastId, app, summary, body, actions});
        return m_lastId;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("body-markup")}; }

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    uint m_lastId = 0;
};

namespace {

struct Desktop {
    PrivateBus bus;
    std::unique_ptr<RecordingNotifications> recorder;
    test::InProcessService service;
    test::AppEnv env{service.apiBase(), true};
    bool background = true;

    explicit Desktop(bool withService = true) {
        if (!bus.ok()) return;
        if (withService) recorder = std::make_unique<RecordingNotifications>(bus.connection(QStringLiteral("recorder")));
        env.restartApp([this](AppContextOptions& options) {
            options.replayTickMs = 40;
            options.notificationBus = bus.connection(QStringLiteral("app"));
            options.windowInBackground = [this] { return background; };
        });
        runTask(env.app().start());
    }
    // Through the browser, as a person signs in: the login page opened, its callback delivered.
    void signInThroughTheBrowser() {
        const auto account = service.account("notified@example.com");
        runTask(env.app().auth()->beginBrowserAuth());
        ASSERT_FALSE(env.host().openedAuthUrls.isEmpty());
        const QString state = QUrlQuery(QUrl(env.host().openedAuthUrls.last())).queryItemValue(QStringLiteral("state"));
        const QString callback =
            QStringLiteral("norvshare://auth#access_token=%1&refresh_token=r-%1&expires_in=3600&token_type=Bearer&state=%2")
                .arg(account.access, state);
        ASSERT_TRUE(runTask(env.app().auth()->handleAuthDeepLink(callback)));
        ASSERT_TRUE(env.app().status()->loggedIn());
    }
    ComposeViewModel& compose() { return *qobject_cast<ComposeViewModel*>(env.app().shell()->pageModel(QStringLiteral("compose"))); }
    void publishText(const QString& text) {
        compose().setText(text);
        runTask(compose().doPublish());
    }
    bool waitForShown(int count) {
        return QTest::qWaitFor([&] { return recorder && recorder->shown.size() >= count; }, 10'000);
    }
};

} // namespace

TEST(DesktopNotifications, AQueuedDraftGoesOutByItselfAndTheDesktopHearsOfIt) {
    Desktop d;
    ASSERT_TRUE(d.bus.ok()) << "dbus-daemon did not start";
    ASSERT_TRUE(d.recorder->registered);
    d.signInThroughTheBrowser();
    ASSERT_TRUE(d.waitForShown(1));
    EXPECT_EQ(d.recorder->shown.last().summary, QStringLiteral("Signed in"));
    EXPECT_EQ(d.recorder->shown.last().app, QStringLiteral("Norv Share"));

    // Service stopped → publish → queued.
    d.service.stop();
    d.publishText(QStringLiteral("Written while the service was down"));
    ASSERT_FALSE(d.compose().hasResult());
    runTask(d.compose().doQueueDraft());
    ASSERT_EQ(d.env.app().queue().queuedCount(), 1);
    // The replayer's look at the stopped service costs the draft one step and is told.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.env.app().queue().listQueued().value(0).attempts == 1; }, 10'000));
    ASSERT_TRUE(d.waitForShown(2));
    EXPECT_EQ(d.recorder->shown.last().summary, QStringLiteral("Offline queue"));
    EXPECT_EQ(d.recorder->shown.last().body, QStringLiteral("Replay finished: 0 succeeded, 1 failed"));

    // Service started; once the backoff allows, the draft is published without a click.
    d.service.restart();
    d.env.advanceMs(300'001);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.env.app().queue().queuedCount() == 0; }, 10'000));
    auto client = runTask(d.env.session().getClient());
    const auto records = runTask(client->listLocalRecords());
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(d.env.app().status()->queueSize(), 0);
    ASSERT_TRUE(d.waitForShown(3));
    EXPECT_EQ(d.recorder->shown.last().summary, QStringLiteral("Offline queue"));
    EXPECT_EQ(d.recorder->shown.last().body, QStringLiteral("Replay finished: 1 succeeded, 0 failed"));
}

TEST(DesktopNotifications, CopyLinkAndOpenActFromTheNotification) {
    Desktop d;
    ASSERT_TRUE(d.bus.ok()) << "dbus-daemon did not start";
    d.signInThroughTheBrowser();
    ASSERT_TRUE(d.waitForShown(1));
    d.publishText(QStringLiteral("Minutes of Tuesday"));
    ASSERT_TRUE(d.compose().hasResult());
    const QString shortUrl = d.compose().resultShortUrl();
    ASSERT_TRUE(d.waitForShown(2));
    const RecordingNotifications::Shown published = d.recorder->shown.last();
    EXPECT_EQ(published.summary, d.compose().resultHeading());
    EXPECT_EQ(published.body, shortUrl);
    EXPECT_EQ(published.actions, (QStringList{kNotifyCopyAction, QStringLiteral("Copy link"), kNotifyOpenAction, QStringLiteral("Open")}));

    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    QSignalSpy done(d.env.app().notifications(), &DesktopNotifications::actionDone);
    Q_EMIT d.recorder->ActionInvoked(published.id, kNotifyCopyAction);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.count() == 1; }, 10'000));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shortUrl);

    Q_EMIT d.recorder->ActionInvoked(published.id, kNotifyOpenAction);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.env.host().openedPages.contains(shortUrl); }, 10'000));

    // Another program's notification with the same action key changes nothing of ours.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    Q_EMIT d.recorder->ActionInvoked(published.id + 100, kNotifyCopyAction);
    Q_EMIT d.recorder->NotificationClosed(published.id, 2);
    Q_EMIT d.recorder->ActionInvoked(published.id, kNotifyCopyAction);
    QTest::qWait(300);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept")) << "a closed notification has no actions left";
}

TEST(DesktopNotifications, QuietInFrontWhenSwitchedOffAndWithoutAService) {
    struct Case {
        const char* name;
        bool withService;
        bool background;
        bool switchedOn;
    };
    const QList<Case> cases = {
        {"the window is in front: its own toast says it", true, false, true},
        {"switched off in the settings", true, true, false},
        {"no notification service on the bus", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(c.withService);
        ASSERT_TRUE(d.bus.ok()) << "dbus-daemon did not start";
        d.background = c.background;
        AppSettings settings = d.env.session().settings().load();
        settings.desktopNotifications = c.switchedOn;
        d.env.session().settings().save(settings);
        d.signInThroughTheBrowser();
        d.publishText(QStringLiteral("Nobody needs to be told"));
        EXPECT_TRUE(d.compose().hasResult()) << "the publication itself is unaffected";
        QTest::qWait(300);
        if (d.recorder) {
            EXPECT_TRUE(d.recorder->shown.isEmpty());
        }
    }
}

// A GUI application object (this program's own main, in place of the shared one): "Copy link" writes
// the real clipboard, which only exists in one.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "desktop_notifications_test.moc"
