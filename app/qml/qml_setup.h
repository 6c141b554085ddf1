#pragma once
// Engine set-up shared by the executable and the UI tests: the Basic style, the font stack and the
// objects the pages bind to.
#include <QString>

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
// The text cursor blinks while the person is at work and stays lit once nothing was typed, clicked or
// focused for `rest` milliseconds (as desktop toolkits do to save power), so an idle window runs no
// timer. Any input makes it blink again. The returned watcher belongs to the application object
// (deleting it ends the watch; null when the platform does not blink the cursor at all).
QObject* restCaretWhenIdle(QGuiApplication& app, int restMs = 10000);
// Hands the app's state to the engine (the root's initial properties "shell" and "status").
void setupEngine(QQmlApplicationEngine& engine, AppContext& context);

} // namespace norv::app
