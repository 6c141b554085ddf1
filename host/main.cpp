// norv-share: the desktop app. One instance per user and data folder; a later start hands its link or
// files to the running one and ends before any window exists.
#include "app/app_context.h"
#include "app/qml/qml_setup.h"
#include "app/tray_labels.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "host/desktop_host_commands.h"
#include "host/identity.h"
#include "host/manage_pages.h"
#include "host/scheme_registration.h"
#include "host/single_instance.h"
#include "host/startup_heap.h"
#include "host/tray.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

// The window's QML modules are compiled into static libraries; their plugins must be referenced here.
Q_IMPORT_QML_PLUGIN(org_norv_share_appPlugin)
Q_IMPORT_QML_PLUGIN(org_norv_share_managePlugin)

namespace {

void bringForward(QWindow* window) {
    if (!window) return;
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

inline const QString kSignInOption = QStringLiteral("--sign-in");

// What a start asks of the instance: its first norvshare:// link, files to attach, or a sign-in.
void deliverArguments(norv::host::DesktopHostCommands& host, const QStringList& arguments, const QString& workingDirectory) {
    if (const auto link = norv::host::forwardedDeepLink(arguments)) Q_EMIT host.deepLinkReceived(*link);
    if (arguments.mid(1).contains(kSignInOption)) Q_EMIT host.signInRequested();
    const QStringList files = norv::host::openWithPaths(arguments, workingDirectory);
    if (!files.isEmpty()) Q_EMIT host.filesDropped(files, std::nullopt);
}

} // namespace

int main(int argc, char** argv) {
    norv::host::prepareStartupHeap();
    // Before anything reads them: a sign-in link on the command line may carry tokens.
    norv::host::hideDeepLinkArguments(argc, argv);
    norv::app::prepareQuickStyle();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Norv Share"));
    QApplication::setApplicationVersion(QStringLiteral(NORV_VERSION));
    QApplication::setDesktopFileName(norv::host::appId());

    QString dataDir;
    try {
        dataDir = norv::core::dataDir();
    } catch (const norv::core::NorvShareError& e) {
        std::fprintf(stderr, "Norv Share failed to start: %s\n", e.message().toUtf8().constData());
        return 1;
    }

    // A file that is not there is said at once, and nothing starts: opening the window without it (or
    // handing the rest to the running window) would look like success.
    QStringList missingFiles;
    norv::host::openWithPaths(app.arguments(), QDir::currentPath(), &missingFiles);
    if (!missingFiles.isEmpty()) {
        for (const QString& file : missingFiles)
            std::fprintf(stderr, "Norv Share: cannot open %s: no such file\n", file.toLocal8Bit().constData());
        return 1;
    }

    norv::host::SingleInstance instance(norv::host::appId(), dataDir);
    switch (instance.start(app.arguments(), QDir::currentPath())) {
    case norv::host::SingleInstance::Role::Forwarded:
        return 0;
    case norv::host::SingleInstance::Role::Failed:
        std::fprintf(stderr, "Norv Share failed to start: %s\n", instance.errorString().toUtf8().constData());
        return 1;
    case norv::host::SingleInstance::Role::Primary:
        break;
    }

    norv::app::applyAppFont(app);
    std::jthread fontsWarming = norv::app::warmFontDatabase();
    norv::app::restCaretWhenIdle(app);

    // The app's state outlives the engine and the window that binds to it.
    norv::host::DesktopHostCommands host;
    norv::app::AppContextOptions options;
    options.dataDir = dataDir;
    norv::app::AppContext context(host, std::move(options));
    norv::host::registerManagePages(context);

    // The window's QML compiles on the engine's loader thread while this thread prepares the theme's
    // fonts; the load below then waits only for what is left.
    QQmlApplicationEngine engine;
    QStringList loadErrors;
    QObject::connect(&engine, &QQmlEngine::warnings, [&loadErrors](const QList<QQmlError>& warnings) {
        for (const QQmlError& w : warnings)
            loadErrors.append(w.toString());
    });
    const auto compiling = norv::app::startCompilingWindow(engine);
    fontsWarming.join();
    norv::app::warmThemeFonts();
    // Before the engine's own load, which would look every file still to come through its file selector.
    norv::app::waitForCompiledWindow(engine);

    norv::app::setupEngine(engine, context);
    engine.load(QUrl(norv::app::kMainQml));
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "Norv Share failed to start: %s\n",
                     (loadErrors.isEmpty() ? QStringLiteral("the interface could not be loaded") : loadErrors.join(QStringLiteral("; ")))
                         .toUtf8()
                         .constData());
        return 1;
    }
    host.setMainWindow(window);
    host.watchFileDrops(window);

    QObject::connect(&instance, &norv::host::SingleInstance::messageReceived, window,
                     [&host, window](const QStringList& arguments, const QString& workingDirectory) {
                         bringForward(window);
                         deliverArguments(host, arguments, workingDirectory);
                     });
    // A first start opened by a link or with files: kept by the shell until its start-up subscribes.
    deliverArguments(host, app.arguments(), QDir::currentPath());

    // The first frame waits for nothing: the link handler's registration, the tray, the data folder,
    // keychain and network start after it. scripts/bench reads the moment of the first frame from
    // standard output.
    const bool reportFirstFrame = qEnvironmentVariableIsSet("NORV_SHARE_REPORT_FIRST_FRAME");
    std::unique_ptr<norv::host::Tray> tray;
    auto started = std::make_shared<bool>(false);
    const auto startOnce = [&context, &host, &tray, window, started, reportFirstFrame] {
        if (*started) return;
        *started = true;
        if (reportFirstFrame) {
            std::printf("first-frame %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
        }
        norv::host::registerUrlSchemeOrLog(
            {norv::host::appId(), norv::host::urlScheme(), QCoreApplication::applicationFilePath()});
        tray = norv::host::Tray::createOrLog(norv::app::trayLabels(norv::host::Tray::environmentLanguage()));
        if (tray) {
            tray->setWindow(window);
            tray->setQuitHandler([] { QCoreApplication::exit(0); });
            QObject::connect(tray.get(), &norv::host::Tray::composeRequested, &host, &norv::app::HostCommands::composeRequested);
            host.setTray(tray.get());
        }
        context.start();
        // The start-up's bulk is done a moment after its sequence began.
        QTimer::singleShot(2000, &context, [] { norv::host::settleStartupHeap(); });
    };
    QObject::connect(window, &QQuickWindow::frameSwapped, &context, startOnce, Qt::SingleShotConnection);
    QTimer::singleShot(1000, &context, startOnce);

    return app.exec();
}
