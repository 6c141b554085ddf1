// A small program around the tray for the tests: it builds the tray with the environment's language
// (or fails with the logged line), prints "tray TOOLTIP | ITEMS", then "geometry X Y W H" once the icon
// is placed, reports "show", "compose", "menu" and "quit" as they happen, and answers the commands
// "relabel LOCALE" read from standard input with "tray ..." again. It ends when its input closes.
// With a language as its argument, that language is chosen before the tray is handed to the host (as
// when the tray is made after the window's language is known).
#include "host/desktop_host_commands.h"
#include "host/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <unistd.h>

namespace {
void printLine(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}
void describe(norv::host::Tray& tray, QWindow& window) {
    QStringList items;
    for (QAction* action : tray.menu()->actions())
        items.append(action->text());
    printLine(QStringLiteral("tray %1 | %2 | %3")
                  .arg(tray.icon()->toolTip(), items.join(QStringLiteral(" / ")), window.title()));
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWindow window;
    window.setTitle(QStringLiteral("Norv Share"));
    auto tray = norv::host::Tray::createOrLog(norv::app::trayLabels(norv::host::Tray::environmentLanguage()));
    if (!tray) {
        printLine(QStringLiteral("no tray"));
        return 0;
    }
    norv::host::DesktopHostCommands host;
    if (argc > 1) host.setAppLocale(QString::fromLocal8Bit(argv[1]));
    host.setTray(tray.get());
    host.setMainWindow(&window);
    tray->setWindow(&window);
    tray->setQuitHandler([] { printLine(QStringLiteral("quit")); });
    QObject::connect(tray.get(), &norv::host::Tray::windowShown, [] { printLine(QStringLiteral("show")); });
    QObject::connect(tray.get(), &norv::host::Tray::composeRequested,
                     [] { printLine(QStringLiteral("compose")); });
    const auto watchMenu = [&] {
        QObject::connect(tray->menu(), &QMenu::aboutToShow, [] { printLine(QStringLiteral("menu")); });
    };
    watchMenu();
    describe(*tray, window);

    QTimer placed;
    QObject::connect(&placed, &QTimer::timeout, [&] {
        const QRect g = tray->icon()->geometry();
        if (g.isEmpty()) return;
        placed.stop();
        printLine(
            QStringLiteral("geometry %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    });
    placed.start(100);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            if (command.startsWith(QStringLiteral("relabel "))) {
                host.setAppLocale(command.mid(8));
                watchMenu();
                describe(*tray, window);
            } else if (command.startsWith(QStringLiteral("trigger "))) {
                if (QAction* action = tray->action(command.mid(8))) action->trigger();
            }
        }
    });
    return app.exec();
}
