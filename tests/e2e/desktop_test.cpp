// The desktop app as real processes: a second start hands its link to the running instance and ends;
// two first starts give one instance; and a browser sign-in travels from the app through the system
// browser (a recording script), the stand-in's sign-in page, xdg-open and the registered norvshare://
// handler back into the running app, which then claims the anonymous shares made with the CLI.
#include "e2e_fixture.h"

#include "core/local_kv_store.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace norv::test;

namespace {

// Upper limit in milliseconds for each long wait. The waits below return as soon as their
// condition holds, so a passing run doesn't spend this time.
constexpr int kWaitMs = 60'000;

// An X display of our own, so that xdg-open follows the temporary home's handlers.
class XDisplay {
public:
    XDisplay() {
        // The search starts at a number taken from the process id, so that test processes running
        // side by side tend to begin at different displays: pid 1234 gives 440 + 34 = 474. A
        // number counts as free only when neither its socket nor its lock file exists.
        for (int n = 440 + int(::getpid() % 200); n < 800; ++n) {
            if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
                !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                m_name = QStringLiteral(":%1").arg(n);
                break;
            }
        }
        m_process.start(QStringLiteral("Xvfb"), {m_name, QStringLiteral("-screen"), QStringLiteral("0"),
                                                 QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        m_process.waitForStarted(kWaitMs);
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(m_name.mid(1));
        QDeadlineTimer up(kWaitMs);
        // The 50 ms wait is both the pause between two looks at the socket and the check that Xvfb
        // is still alive: if it exits early, the loop ends without using up the deadline.
        while (!QFileInfo::exists(socket) && !up.hasExpired() && !m_process.waitForFinished(50)) {
        }
        // Looked up once more because the loop also ends on a timeout or an exit of Xvfb. Tests
        // assert ready() before they start anything on the display.
        m_ready = QFileInfo::exists(socket);
    }
    ~XDisplay() {
        m_process.terminate();
        // A terminated X server removes its socket and lock file, which frees the number for the
        // search above; a killed one can't, so the kill comes only after five seconds.
        if (!m_process.waitForFinished(5000)) m_process.kill();
    }
    bool ready() const { return m_ready; }
    QString name() const { return m_name; }

private:
    QProcess m_process;
    QString m_name;
    bool m_ready = false;
};

// One user's desktop: the CLI machine's home and data folder, plus what the desktop app needs.
class Desktop {
public:
    explicit Desktop(const KeyringSession* keyring, const QString& display = QString()) : m_cli(keyring) {
        // A copy: what is inserted below, or later through setEnv(), reaches the processes of
        // start() and not the environment that m_cli holds.
        m_env = m_cli.environment();
        // The suffix goes onto the folder's own name, so this is a sibling and not a child:
        // "/x/data" gives "/x/data-runtime". The logs and the browser script are placed the same
        // way.
        const QString runtime = m_cli.dataDir() + QStringLiteral("-runtime");
        QDir().mkpath(runtime);
        // The XDG base directory rules ask for a runtime folder that only its owner can enter.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // The default needs no X server. A test that needs a real window replaces it through
        // setEnv() before start().
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("NORV_SHARE_EVENT_LOG"), eventLogPath());
        m_env.insert(QStringLiteral("BROWSER"), browserPath());
        m_env.insert(QStringLiteral("NORV_TEST_BROWSER_LOG"), browserLogPath());
        m_env.insert(QStringLiteral("NORV_TEST_EMAIL"), QStringLiteral("desk@example.com"));
        // The language of the machine that runs the tests must not decide what the app shows.
        // LC_ALL goes too because it outranks LANG, which the language tests set themselves.
        m_env.remove(QStringLiteral("LANG"));
        m_env.remove(QStringLiteral("LC_ALL"));
        if (!display.isEmpty()) m_env.insert(QStringLiteral("DISPLAY"), display);
        // With a display but no keyring of the test's own, D-Bus would start a session bus and a keyring
        // that asks for a password in a window: point it at nothing, so the key file serves.
        if (!keyring) m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        // Comes last because it reads the XDG folders from m_env.
        writeBrowser();
    }
    // Stops the apps while m_cli and its folders still exist. Processes that run() has already
    // seen end are skipped; the others get five seconds to quit by themselves before they are
    // killed.
    ~Desktop() {
        for (auto& app : m_apps) {
            if (app->state() == QProcess::NotRunning) continue;
            app->terminate();
            if (!app->waitForFinished(5000)) app->kill();
        }
    }

    CliMachine& cli() { return m_cli; }
    // Works only for processes started afterwards, since start() hands each one the environment as
    // it is at that moment.
    void setEnv(const QString& name, const QString& value) { m_env.insert(name, value); }
    QString dataDir() const { return m_cli.dataDir(); }
    QString eventLogPath() const { return m_cli.dataDir() + QStringLiteral("-events.log"); }
    QString browserPath() const { return m_cli.dataDir() + QStringLiteral("-browser.sh"); }
    // This log receives the sign-in callback with its tokens in the clear. It has to stay outside
    // dataDir(), or the last test, which searches that folder for those tokens, would find them
    // here.
    QString browserLogPath() const { return m_cli.dataDir() + QStringLiteral("-browser.log"); }

    // The service the app talks to, as the settings page would store it.
    void useService(const QString& apiBase) {
        // The store object lives only for this call, so it is gone before a later start() opens
        // the same data. The language is written along with the address: the sign-in test compares
        // English texts such as "Signed in".
        norv::core::LocalKeyValueStore store(dataDir());
        store.set(QStringLiteral("norv-share:settings:v1"),
                  QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("apiBase"), apiBase},
                                                              {QStringLiteral("locale"), QStringLiteral("en")}})
                                        .toJson(QJsonDocument::Compact)));
    }

    // Returns once the process exists, not once the app is ready: wait for the "started" event for
    // that. The reference stays valid when more apps are started, because the vector holds
    // pointers and growing it doesn't move the QProcess objects.
    QProcess& start(const QStringList& args = {}) {
        m_apps.push_back(std::make_unique<QProcess>());
        QProcess& app = *m_apps.back();
        app.setProcessEnvironment(m_env);
        app.start(QStringLiteral(NORV_SHARE_PATH), args);
        app.waitForStarted(kWaitMs);
        return app;
    }
    // For starts that should end by themselves. One that is still running after kWaitMs is killed,
    // and the second wait collects it so that its exit status is known.
    ProcessResult run(const QStringList& args) {
        QProcess& app = start(args);
        ProcessResult result;
        if (!app.waitForFinished(kWaitMs)) {
            app.kill();
            app.waitForFinished();
        }
        // A crash or a kill becomes -1, which can't be mistaken for the 0 or 1 that the tests
        // expect from a normal exit.
        result.exitCode = app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
        result.out = app.readAllStandardOutput();
        result.err = app.readAllStandardError();
        return result;
    }

    // Reads the whole log anew on each call. No file yet means no events, so waiting may begin
    // before the app has written anything. A line caught half written parses to an empty object,
    // which matches no event name, and the next poll reads it complete.
    QList<QJsonObject> events() const {
        QList<QJsonObject> out;
        QFile file(eventLogPath());
        if (!file.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty()) out.append(QJsonDocument::fromJson(line).object());
        return out;
    }
    int count(const std::function<bool(const QJsonObject&)>& match) const {
        int n = 0;
        for (const QJsonObject& e : events())
            if (match(e)) ++n;
        return n;
    }
    // Looks at the log from its beginning, so an event written before the call counts as well. To
    // wait for a second event of the same kind, match on something that sets it apart, such as its
    // hash, or compare count().
    bool waitFor(const std::function<bool(const QJsonObject&)>& match, int ms = kWaitMs) const {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (count(match) > 0) return true;
            QThread::msleep(50);
        }
        return false;
    }
    QString describeEvents() const {
        QFile file(eventLogPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<no events>");
    }

private:
    void writeBrowser() {
        // The recording browser (tests/support), copied beside the data folder: a path without spaces for
        // $BROWSER and the desktop entry, whatever the checkout's path.
        QFile::copy(QStringLiteral(NORV_RECORDING_BROWSER), browserPath());
        // The script is launched directly by its path, so it needs the execute bit.
        QFile::setPermissions(browserPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // With a display, xdg-open asks the desktop's http(s) handler before $BROWSER: the recording
        // browser is that handler in this home too, whatever browser the machine has installed.
        const QString apps = m_env.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/applications");
        QDir().mkpath(apps);
        QFile entry(apps + QStringLiteral("/recording-browser.desktop"));
        entry.open(QIODevice::WriteOnly);
        // arg() fills in %1 only. The %u stays as it is for the launcher, which puts the address
        // to open in its place.
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Recording browser\nExec=%1 %u\n"
                                   "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
                        .arg(browserPath())
                        .toUtf8());
        entry.close();
        const QString config = m_env.value(QStringLiteral("XDG_CONFIG_HOME"));
        QDir().mkpath(config);
        QFile mimeapps(config + QStringLiteral("/mimeapps.list"));
        // Appends, so that handlers already registered in this file are kept.
        mimeapps.open(QIODevice::Append);
        mimeapps.write("[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
                       "x-scheme-handler/https=recording-browser.desktop\n");
    }

    CliMachine m_cli;
    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_apps;
};

// Asks the top-level window with this title to close, as a window manager's close button does.
bool closeWindow(const QString& display, const QString& title) {
    Display* dpy = XOpenDisplay(display.toLatin1().constData());
    if (!dpy) return false;
    bool sent = false;
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are searched. That is enough on a display without a window
    // manager, where no frame is put around the application's windows.
    if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
        const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
        const Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
        for (unsigned i = 0; i < count && !sent; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes{};
            // Passes over windows that aren't mapped yet or are only a pixel wide, even if they
            // carry the same title.
            const bool shown = XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable &&
                               attributes.width > 1;
            if (shown && XFetchName(dpy, children[i], &name) && name) {
                if (QString::fromUtf8(name) == title) {
                    // The layout window managers use: WM_PROTOCOLS as the message type,
                    // WM_DELETE_WINDOW in the first value and a timestamp in the second. Format 32
                    // takes its values as longs, even where a long has 64 bits.
                    XEvent event{};
                    event.xclient.type = ClientMessage;
                    event.xclient.window = children[i];
                    event.xclient.message_type = protocols;
                    event.xclient.format = 32;
                    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
                    event.xclient.data.l[1] = CurrentTime;
                    // With an empty event mask the server delivers the message to the client that
                    // created the window. Success means it was sent, not that the app acted on it,
                    // so the test still waits for the exit.
                    sent = XSendEvent(dpy, children[i], False, NoEventMask, &event) != 0;
                }
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XFlush(dpy);
    XCloseDisplay(dpy);
    return sent;
}

// The lambda keeps the pointer, not a copy of the text: pass a string literal, as the tests do.
auto isEvent(const char* name) {
    return [name](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QLatin1String(name); };
}

// The event carries the link's SHA-256 and not the link, so the expected hash is worked out once
// here. A link that was decoded or changed on its way gives another hash and doesn't match.
auto isDeepLink(const QString& link) {
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
    return [hash](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QLatin1String("deepLink") &&
               e.value(QStringLiteral("sha256")).toString() == hash;
    };
}

} // namespace

TEST(Desktop, SecondStartHandsItsLinkToTheRunningApp) {
    Desktop desktop(nullptr);
    QProcess& primary = desktop.start();
    // The first app must be up before the second start, otherwise the two would compete to become
    // the running instance.
    ASSERT_TRUE(desktop.waitFor(isEvent("started"))) << primary.readAllStandardError().toStdString();

    const QString link = QStringLiteral("norvshare://compose?text=hello%20there");
    QElapsedTimer took;
    took.start();
    const ProcessResult second = desktop.run({link});
    EXPECT_EQ(second.exitCode, 0) << second.describe().toStdString();
    // Far below the limit in run(), so a second start that hangs for a while fails here even if it
    // ends in the end.
    EXPECT_LT(took.elapsed(), 10'000);
    // The log keeps what a link put into the form as its length and hash, never the text itself.
    const QString sent = QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("hello there"), QCryptographicHash::Sha256).toHex());
    // The text is compared after decoding: "hello%20there" becomes "hello there", 5 + 1 + 5 = 11
    // characters.
    ASSERT_TRUE(desktop.waitFor([&sent](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QLatin1String("composeText") &&
               e.value(QStringLiteral("length")).toInt() == 11 && e.value(QStringLiteral("sha256")).toString() == sent;
    })) << desktop.describeEvents().toStdString();
    EXPECT_EQ(desktop.count(isDeepLink(link)), 1) << "delivered verbatim, once";

    // An option before the link: only the link is forwarded.
    const QString share = QStringLiteral("norvshare://share/abc");
    EXPECT_EQ(desktop.run({QStringLiteral("--opt"), share, QStringLiteral("norvshare://compose?text=second")}).exitCode, 0);
    ASSERT_TRUE(desktop.waitFor([](const QJsonObject& e) {
        return e.value(QStringLiteral("route")).toString() == QLatin1String("records");
    })) << desktop.describeEvents().toStdString();
    EXPECT_EQ(desktop.count(isDeepLink(share)), 1);
    // One from the first link and one from this start: the compose link that followed the share
    // link was not passed on.
    EXPECT_EQ(desktop.count(isEvent("deepLink")), 2);

    // The scheme in capitals is not ours: nothing is forwarded.
    EXPECT_EQ(desktop.run({QStringLiteral("NORVSHARE://compose?text=shout")}).exitCode, 0);
    // There is no event to wait for when nothing should happen, so a link forwarded by mistake
    // gets half a second to reach the log.
    QThread::msleep(500);
    EXPECT_EQ(desktop.count(isEvent("deepLink")), 2);
    EXPECT_EQ(primary.state(), QProcess::Running);
}

TEST(Desktop, FirstStartTakesTheLanguageOfTheEnvironment) {
    Desktop desktop(nullptr);
    desktop.setEnv(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    QProcess& app = desktop.start();
    ASSERT_TRUE(desktop.waitFor(isEvent("started"))) << app.readAllStandardError().toStdString();
    // "de_DE.UTF-8" must come out as plain "de", already in the event that reports the start.
    EXPECT_EQ(desktop.count([](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QLatin1String("started") &&
               e.value(QStringLiteral("locale")).toString() == QLatin1String("de");
    }), 1) << desktop.describeEvents().toStdString();
    // Gives the app time to write its settings before the test opens the same store.
    QThread::msleep(300);
    norv::core::LocalKeyValueStore store(desktop.dataDir());
    const QJsonObject settings = QJsonDocument::fromJson(store.get(QStringLiteral("norv-share:settings:v1")).value_or(QString()).toUtf8()).object();
    EXPECT_EQ(settings.value(QStringLiteral("locale")).toString(), QStringLiteral("de")) << "the first start stores it";
}

// A language chosen earlier is the window's from its first frame: the environment's never shows first.
TEST(Desktop, AStoredLanguageShowsFromTheFirstFrame) {
    Desktop desktop(nullptr);
    desktop.setEnv(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    {
        // The environment says German and the store Japanese, so the result shows which one was
        // used. The inner scope closes the store before the app opens it.
        norv::core::LocalKeyValueStore store(desktop.dataDir());
        store.set(QStringLiteral("norv-share:settings:v1"), QStringLiteral(R"({"locale":"ja"})"));
    }
    QProcess& app = desktop.start();
    ASSERT_TRUE(desktop.waitFor(isEvent("started"))) << app.readAllStandardError().toStdString();
    // Leaves time for a late change of language to be logged before the test checks that there was
    // none.
    QThread::msleep(300);
    EXPECT_EQ(desktop.count([](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QLatin1String("started") &&
               e.value(QStringLiteral("locale")).toString() == QLatin1String("ja");
    }), 1) << desktop.describeEvents().toStdString();
    EXPECT_EQ(desktop.count(isEvent("locale")), 0) << "the language changed after the start:\n"
                                                   << desktop.describeEvents().toStdString();
}

TEST(Desktop, ClosingTheWindowEndsTheAppWithStatusZero) {
    XDisplay display;
    ASSERT_TRUE(display.ready());
    Desktop desktop(nullptr, display.name());
    // Replaces the offscreen platform: closeWindow() can find only a window that exists on the X
    // display.
    desktop.setEnv(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess& app = desktop.start();
    ASSERT_TRUE(desktop.waitFor(isEvent("started"))) << app.readAllStandardError().toStdString();
    QDeadlineTimer deadline(kWaitMs);
    // The "started" event may come before the window is mapped, so the attempt is repeated. The
    // loop stops at the first message sent, and the app gets a single request to close.
    while (!closeWindow(display.name(), QStringLiteral("Norv Share")) && !deadline.hasExpired())
        QThread::msleep(100);
    ASSERT_TRUE(app.waitForFinished(kWaitMs)) << "the window was closed but the app kept running";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    // Kept in a variable because reading empties the buffer, and the text is needed for both
    // checks below.
    const QString err = QString::fromUtf8(app.readAllStandardError());
    EXPECT_EQ(app.exitCode(), 0) << err.toStdString();
    // The window goes before the state it binds to: no binding runs against a deleted object on the way out.
    EXPECT_FALSE(err.contains(QStringLiteral("qrc:/"))) << err.toStdString();
}

TEST(Desktop, AFileThatIsNotThereIsSaidAndNothingStarts) {
    Desktop desktop(nullptr);
    QTemporaryDir files;
    const QString present = files.filePath(QStringLiteral("present.txt"));
    // Opening for writing creates the empty file; the temporary object closes it at the end of the
    // statement.
    QFile(present).open(QIODevice::WriteOnly);
    // A relative name alone, then an absent file after one that exists: a good first argument must
    // not hide a bad second. The absent one is last in both lists, which is why the message is
    // checked against args.last().
    for (const QStringList& args : {QStringList{QStringLiteral("missing.pdf")},
                                    QStringList{present, files.filePath(QStringLiteral("gone.png"))}}) {
        const ProcessResult result = desktop.run(args);
        EXPECT_EQ(result.exitCode, 1) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(QStringLiteral("cannot open ") + args.last() + QStringLiteral(": no such file")))
            << result.describe().toStdString();
    }
    EXPECT_EQ(desktop.count(isEvent("started")), 0) << desktop.describeEvents().toStdString();
}

TEST(Desktop, TwoFirstStartsGiveOneInstance) {
    Desktop desktop(nullptr);
    QProcess& a = desktop.start();
    // Started without waiting for the first, so that both try to become the instance at the same
    // time.
    QProcess& b = desktop.start();
    QDeadlineTimer deadline(kWaitMs);
    // waitForFinished lets QProcess notice an exit (it has no event loop here).
    while (!a.waitForFinished(50) && !b.waitForFinished(50) && !deadline.hasExpired()) {
    }
    // The loop stops at the first exit. These short waits notice if the other one ends too, which
    // would leave 0 running instead of 1.
    a.waitForFinished(300);
    b.waitForFinished(300);
    const int running = (a.state() == QProcess::Running) + (b.state() == QProcess::Running);
    EXPECT_EQ(running, 1);
    QProcess& ended = a.state() == QProcess::Running ? b : a;
    EXPECT_EQ(ended.exitCode(), 0) << ended.readAllStandardError().toStdString();
}

TEST(Desktop, BrowserSignInClaimsTheMachinesAnonymousShares) {
    for (const char* tool : {"Xvfb", "xdg-open", "curl"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) << tool << " (scripts/bootstrap installs it)";
    // The order of these objects matters, as they are destroyed in reverse: the desktop stops its
    // apps first, while the service, the keyring and the display they use are still there.
    XDisplay display;
    ASSERT_TRUE(display.ready());
    KeyringSession keyring;
    ASSERT_TRUE(keyring.failure().isEmpty()) << keyring.failure().toStdString();
    StandInServer service;
    Desktop desktop(&keyring, display.name());
    desktop.useService(service.apiBase());

    for (int i = 0; i < 2; ++i) {
        // Sent before anyone is signed in, from the same data folder that the app uses. These two
        // are the "2 local anonymous records" expected further down.
        const ProcessResult sent = desktop.cli().run({QStringLiteral("send"), QStringLiteral("--api-base"), service.apiBase(),
                                                      QStringLiteral("--text"), QStringLiteral("anonymous note %1").arg(i)});
        ASSERT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
    }

    QProcess& app = desktop.start();
    ASSERT_TRUE(desktop.waitFor(isEvent("started"))) << app.readAllStandardError().toStdString();
    // A second process again: it passes the request to the running app and ends with 0, without
    // waiting for the sign-in to complete.
    EXPECT_EQ(desktop.run({QStringLiteral("--sign-in")}).exitCode, 0);

    const bool signedIn = desktop.waitFor([](const QJsonObject& e) {
        return e.value(QStringLiteral("event")).toString() == QLatin1String("toast") &&
               e.value(QStringLiteral("text")).toString() == QLatin1String("Signed in");
    });
    // Read before the assertion, so that a failed sign-in is reported along with what the browser
    // did.
    QFile browserLog(desktop.browserLogPath());
    browserLog.open(QIODevice::ReadOnly);
    const QString browsed = QString::fromUtf8(browserLog.readAll());
    ASSERT_TRUE(signedIn) << desktop.describeEvents().toStdString() << "\nbrowser:\n" << browsed.toStdString()
                          << "\napp:\n" << app.readAllStandardError().toStdString();
    EXPECT_TRUE(browsed.startsWith(QStringLiteral("open ") + service.origin() + QStringLiteral("/login?redirect_uri=norvshare%3A%2F%2Fauth&state=")))
        << browsed.toStdString();
    EXPECT_TRUE(desktop.waitFor([](const QJsonObject& e) {
        return e.value(QStringLiteral("text")).toString() == QLatin1String("2 local anonymous records claimed to your account");
    })) << desktop.describeEvents().toStdString();

    // The CLI was never signed in by itself. That it names the account shows that it can use the
    // sign-in the app stored.
    const ProcessResult me = desktop.cli().run({QStringLiteral("me"), QStringLiteral("--api-base"), service.apiBase()});
    EXPECT_EQ(me.exitCode, 0) << me.describe().toStdString();
    EXPECT_TRUE(me.outText().contains(QStringLiteral("desk@example.com"))) << me.outText().toStdString();

    // No token of the callback is anywhere in the data folder in the clear (the write-ahead log included).
    const QRegularExpression tokens(QStringLiteral("(access_token|refresh_token)=([^&\\s]+)"));
    QStringList secrets;
    for (auto it = tokens.globalMatch(browsed); it.hasNext();)
        secrets.append(QUrl::fromPercentEncoding(it.next().captured(2).toUtf8()));
    // Without this, a log in which no token was found would leave the loops below nothing to
    // search for, and the test would pass without checking anything.
    ASSERT_EQ(secrets.size(), 2);
    const QMap<QString, QByteArray> files = filesUnder(desktop.dataDir());
    for (auto it = files.begin(); it != files.end(); ++it)
        for (const QString& secret : secrets)
            EXPECT_FALSE(it.value().contains(secret.toUtf8())) << it.key().toStdString();
}
