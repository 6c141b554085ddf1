#include "app/qml/qml_setup.h"

#include "app/app_context.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

namespace norv::app {

void prepareQuickStyle() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

void applyAppFont(QGuiApplication& app) {
    QFont font = app.font();
    font.setFamilies({QStringLiteral("Inter"), QStringLiteral("SF Pro Text"), QStringLiteral("Segoe UI"),
                      QStringLiteral("PingFang SC"), QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("sans-serif")});
    font.setPixelSize(14);
    app.setFont(font);
}

void setupEngine(QQmlApplicationEngine& engine, AppContext& context) {
    // Modules compiled into the executable (this one and the consoles' views) live under qrc:/.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(context.shell())},
                                 {QStringLiteral("status"), QVariant::fromValue<QObject*>(context.status())}});
}

} // namespace norv::app
