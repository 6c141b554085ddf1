#pragma once
// Engine set-up shared by the executable and the UI tests: the Basic style, the font stack and the
// objects the pages bind to.
#include <QFont>
#include <QList>
#include <QString>

#include <memory>
#include <thread>
#include <vector>

class QObject;
class QQmlApplicationEngine;
class QQmlComponent;
class QQmlEngine;
class QGuiApplication;

namespace norv::app {

class AppContext;

inline const QString kMainQml = QStringLiteral("qrc:/org/norv/share/app/Main.qml");
// The page the window opens on.
inline const QString kFirstPageQml = QStringLiteral("qrc:/org/norv/share/app/ComposePage.qml");

// Before the application object exists: the Quick Controls style.
void prepareQuickStyle();
// The font stack of the interface.
void applyAppFont(QGuiApplication& app);
// Reads the system's font list on a worker thread (QFontDatabase is thread-safe), so that the window's
// first text, laid out while its QML is still being compiled, finds it ready. Call after the application
// object exists; the thread is joined when the returned object goes, which must be before the
// application object does.
std::jthread warmFontDatabase();
// The text cursor blinks while the person is at work and stays lit once nothing was typed, clicked or
// focused for `rest` milliseconds (as desktop toolkits do to save power), so an idle window runs no
// timer. Any input makes it blink again. The returned watcher belongs to the application object
// (deleting it ends the watch; null when the platform does not blink the cursor at all).
QObject* restCaretWhenIdle(QGuiApplication& app, int restMs = 10000);
// Where the engine finds the window's modules (compiled into the executable under qrc:/).
void addModuleImportPath(QQmlEngine& engine);
// Starts compiling the window and its first page on the engine's loader thread and returns at once, so
// the caller can go on with other work meanwhile; loading the window afterwards waits only for what is
// left. Keep the result until the window is loaded.
std::vector<std::unique_ptr<QQmlComponent>> startCompilingWindow(QQmlEngine& engine);
// Blocks until the compilation started above has ended (a synchronous load of a file that is being
// compiled waits for that work), without running the event loop.
void waitForCompiledWindow(QQmlEngine& engine);
// The sizes and weights the window's text is drawn in (Theme.qml's fonts: body, small and toast text;
// titles and strong buttons in semi-bold), on the application's font stack.
QList<QFont> themeFonts(const QFont& base);
// Measures a Latin sample in each of the theme's fonts, so their font engines, shaping plans and glyph
// metrics are ready when the window lays out its first frame. Made for the main thread's wait while the
// window compiles; other scripts are left to their first use.
void warmThemeFonts();
// Hands the app's state to the engine (the root's initial properties "shell" and "status").
void setupEngine(QQmlApplicationEngine& engine, AppContext& context);

} // namespace norv::app
