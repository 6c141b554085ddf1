// The tray as a real process: without a notification area it logs its failure line and the app goes on;
// under Xvfb with trayer as the notification area it embeds, follows the language, and xdotool clicks it
// (left click shows the window, right click opens the menu).
#include "host/tray.h"
#include "tests/host/host_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace {

// A ceiling for waits on child processes, not a delay: each wait returns as soon as its condition
// holds, so only a hung or very slow process costs the full minute.
constexpr int kWaitMs = 60'000;

// Waits in 100 ms slices until a whole line is buffered, the process has ended or the deadline
// passes. A line buffered before the process exited is still returned. On timeout or exit without
// a line the result is whatever was left, possibly empty, so the caller's comparison fails instead
// of hanging.
QString readLine(QProcess& process, int waitMs = kWaitMs) {
    QDeadlineTimer deadline(waitMs);
    while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired())
        process.waitForReadyRead(100);
    return QString::fromUtf8(process.readLine()).trimmed();
}

// Asks politely first and kills only after the timeout. The state check lets TearDown call this
// for a process that was never started, as after a skip in SetUp.
void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
    }
}

TEST(TrayEnvironment, LcAllThenLcMessagesThenLang) {
    // The order the C library reads: the first that is set and not empty decides.
    norv::test::ScopedEnv env;
    // A nullopt and an empty string are separate inputs that must both fall through to the next
    // variable: with LC_ALL empty, LC_MESSAGES ja and LANG de, the answer is ja.
    struct Case {
        std::optional<QString> lcAll, lcMessages, lang;
        QString language, appName, compose;
    };
    const QString de = QStringLiteral("de_DE.UTF-8");
    const QString fr = QStringLiteral("fr_FR.UTF-8");
    const QString ja = QStringLiteral("ja_JP.UTF-8");
    const std::vector<Case> cases{
        {ja, fr, de, ja, QStringLiteral("Norv シェア"), QStringLiteral("新規共有")},
        {std::nullopt, ja, de, ja, QStringLiteral("Norv シェア"), QStringLiteral("新規共有")},
        {QString(), ja, de, ja, QStringLiteral("Norv シェア"), QStringLiteral("新規共有")},
        {std::nullopt, std::nullopt, de, de, QStringLiteral("Norv Share"), QStringLiteral("Neue Freigabe")},
        {QString(), QString(), de, de, QStringLiteral("Norv Share"), QStringLiteral("Neue Freigabe")},
        {ja, std::nullopt, QString(), ja, QStringLiteral("Norv シェア"), QStringLiteral("新規共有")},
        {std::nullopt, std::nullopt, std::nullopt, QString(), QStringLiteral("Norv Share"), QStringLiteral("New share")},
    };
    for (const Case& c : cases) {
        // Every row sets all three variables, so neither the previous row nor the caller's
        // environment can decide the result.
        env.set("LC_ALL", c.lcAll);
        env.set("LC_MESSAGES", c.lcMessages);
        env.set("LANG", c.lang);
        EXPECT_EQ(norv::host::Tray::environmentLanguage(), c.language);
        // The labels are looked up with the full value, so "ja_JP.UTF-8", with its region and
        // encoding, must still select the Japanese texts; no language at all gives the English
        // ones.
        const auto labels = norv::app::trayLabels(norv::host::Tray::environmentLanguage());
        EXPECT_EQ(labels.appName, c.appName);
        EXPECT_EQ(labels.compose, c.compose);
    }
}

TEST(TrayProcess, WithoutANotificationAreaTheFailureIsLogged) {
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform has no system tray, so creation fails even on a machine whose desktop
    // has one. The variable goes into the child's environment only.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(NORV_TRAY_PROBE), {});
    ASSERT_TRUE(probe.waitForFinished(kWaitMs));
    // The probe returns 0 when it has no tray, so the exit code rules out a crash and the printed
    // line tells which path ran.
    EXPECT_EQ(probe.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("no tray"));
    // One English line of the host's tray category.
    const QString logged = QString::fromUtf8(probe.readAllStandardError());
    // Searched for, not compared whole, so other output on standard error does not matter. The
    // newline at the end of the text still requires the reason to end the line.
    EXPECT_TRUE(logged.contains(QStringLiteral(
        "norv.host.tray: no tray (the main window is not affected): no system tray is available\n")))
        << logged.toStdString();
}

// Starts a private X server, then trayer on its display, and leaves the probe to each test;
// TearDown ends them in reverse order, clients before the server. The shared env is filled once
// the display is known, and trayer, the probe and xdotool all need it to reach the same screen.
class TrayUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/bootstrap installs it)";
        }
        // A display number of our own: free ones are found by their missing socket.
        for (int n = 120 + int(::getpid() % 200); n < 420; ++n) {
            // The process id spreads the starting point so that parallel runs tend to begin at
            // different numbers: id 1234 gives 1234 % 200 = 34 and starts at 154. Either file
            // marks a number as taken.
            if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
                !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                display = QStringLiteral(":%1").arg(n);
                break;
            }
        }
        ASSERT_FALSE(display.isEmpty());
        xvfb.start(QStringLiteral("Xvfb"),
                   {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                    QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        ASSERT_TRUE(xvfb.waitForStarted(kWaitMs));
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display.mid(1));
        QDeadlineTimer up(kWaitMs);
        // A started process does not yet accept clients, so this waits for the socket. The call to
        // waitForFinished(50) is both the pause between checks and the early way out if Xvfb dies.
        while (!QFileInfo::exists(socket) && !up.hasExpired() && !xvfb.waitForFinished(50)) {
        }
        ASSERT_TRUE(QFileInfo::exists(socket)) << xvfb.readAllStandardError().toStdString();
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
        trayer.setProcessEnvironment(env);
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                      QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--height"),
                      QStringLiteral("32")});
        ASSERT_TRUE(trayer.waitForStarted(kWaitMs));
    }
    void TearDown() override {
        endProcess(probe);
        endProcess(trayer);
        endProcess(xvfb);
    }
    // Starts the probe once trayer owns the notification area (it may still be starting).
    QString startProbe(const QStringList& arguments = {}) {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            probe.setProcessEnvironment(env);
            probe.start(QStringLiteral(NORV_TRAY_PROBE), arguments);
            // Any answer but "no tray" goes back to the caller, an empty one included, so that its
            // expectation reports the problem.
            const QString first = readLine(probe);
            if (first != QStringLiteral("no tray")) return first;
            // The probe exits after "no tray", and a QProcess can be started again only once its
            // previous run has ended.
            probe.waitForFinished(kWaitMs);
            QThread::msleep(200);
        }
        return {};
    }
    // Returning means that the input was sent, not that the probe has handled it; callers wait for
    // that by reading the probe's next line. A fatal assertion leaves only this helper, not the
    // calling test.
    void xdotool(const QStringList& args) {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("xdotool"), args);
        ASSERT_TRUE(tool.waitForFinished(kWaitMs));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    QString display;
    QProcessEnvironment env;
    QProcess xvfb, trayer, probe;
};

TEST_F(TrayUnderXvfb, EmbedsFollowsTheLanguageAndAnswersClicks) {
    // The three parts are the tooltip, the menu items and the window title.
    EXPECT_EQ(
        startProbe(),
        QStringLiteral("tray Norv Share | Neue Freigabe / Hauptfenster öffnen / Norv Share beenden | Norv Share"));

    probe.write("relabel ja\n");
    // One command must change all three parts, the window title included, since the host holds
    // both the tray and the window by now.
    EXPECT_EQ(readLine(probe),
              QStringLiteral(
                  "tray Norv シェア | 新規共有 / メインウィンドウを開く / Norv シェアを終了 | Norv シェア"));

    const QStringList geometry = readLine(probe).split(QLatin1Char(' '));
    // Fatal because the fields are indexed below: a timeout gives an empty line, which splits into
    // one element.
    ASSERT_EQ(geometry.size(), 5) << geometry.join(QLatin1Char(' ')).toStdString();
    ASSERT_EQ(geometry[0], QStringLiteral("geometry"));
    // Aims at the middle of the icon: "geometry 1000 4 24 24" gives x = 1000 + 12 = 1012 and y = 4
    // + 12 = 16.
    const int x = geometry[1].toInt() + geometry[3].toInt() / 2;
    const int y = geometry[2].toInt() + geometry[4].toInt() / 2;

    // A left click shows the window and never opens the menu; a right click opens the menu.
    xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
             QStringLiteral("1")});
    EXPECT_EQ(readLine(probe), QStringLiteral("show"));
    xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
             QStringLiteral("3")});
    // This also catches a left click that opens the menu: its extra "menu" line would be read
    // here, and the right click's own line would then turn up where "show" is expected below.
    EXPECT_EQ(readLine(probe), QStringLiteral("menu"));
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});

    // The menu's items: "New share" shows the window, then asks for compose; "Quit" quits.
    probe.write("trigger compose\ntrigger quit\n");
    // Both commands arrive in one write; the probe splits them at the newlines and runs them in
    // order, so the three lines have a fixed sequence.
    EXPECT_EQ(readLine(probe), QStringLiteral("show"));
    EXPECT_EQ(readLine(probe), QStringLiteral("compose"));
    // The probe's quit handler only prints, so the process keeps running until TearDown ends it.
    EXPECT_EQ(readLine(probe), QStringLiteral("quit"));
}

// The app makes its tray after the first frame; a language chosen before that is the tray's too.
TEST_F(TrayUnderXvfb, ATrayMadeAfterTheLanguageWasChosenTakesIt) {
    // The probe sets the language before the host has a tray or a window. The tray catches up when
    // it is handed over, while the window title is expected to stay as it was.
    EXPECT_EQ(startProbe({QStringLiteral("ja")}),
              QStringLiteral("tray Norv シェア | 新規共有 / メインウィンドウを開く / Norv シェアを終了 | Norv Share"));
}

} // namespace
