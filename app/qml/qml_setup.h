#pragma once
// Engine set-up shared by the executable and the UI tests: the Basic style, the font stack and the
// objects the pages bind to.
#include <QString>

class QQmlApplicationEngine;
class QGuiApplication;

namespace norv::app {

class AppContext;

inline const QString kMainQml = QStringLiteral("qrc:/org/norv/share/app/Main.qml");

// Before the application object exists: the Quick Controls style.
void prepareQuickStyle();
// The font stack of the interface.
void applyAppFont(QGuiApplication& app);
// Hands the app's state to the engine (the root's initial properties "shell" and "status").
void setupEngine(QQmlApplicationEngine& engine, AppContext& context);

} // namespace norv::app
