#pragma once
// Engine set-up shared by the executable and the UI tests: the Basic style, the font stack and the
// objects the pages bind to.
#include <QString>

#include <thread>

class QObject;
class QQmlApplicationEngine;
class QGuiApplication;

namespace norv::app {

class AppContext;

inline const QString kMainQml = QStringLiteral("qrc:/org/norv/share/app/Main.qml");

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
// Hands the app's state to the engine (the root's initial properties "shell" and "status").
void setupEngine(QQmlApplicationEngine& engine, AppContext& context);

} // namespace norv::app
