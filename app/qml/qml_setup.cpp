#include "app/qml/qml_setup.h"

#include "app/app_context.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QStyleHints>
#include <QTimer>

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

std::jthread warmFontDatabase() {
    return std::jthread([] { (void)QFontDatabase::families(); });
}

namespace {

class CaretRest : public QObject {
public:
    CaretRest(QGuiApplication& app, int restMs) : QObject(&app), m_flashTime(QGuiApplication::styleHints()->cursorFlashTime()) {
        m_rest.setSingleShot(true);
        m_rest.setInterval(restMs);
        connect(&m_rest, &QTimer::timeout, this, [this] {
            m_resting = true;
            QGuiApplication::styleHints()->setCursorFlashTime(0);
        });
        app.installEventFilter(this);
        m_rest.start();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::InputMethod:
        case QEvent::FocusIn:
            if (m_resting) {
                m_resting = false;
                QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
            }
            m_rest.start();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

    ~CaretRest() override {
        if (m_resting) QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }

private:
    const int m_flashTime;
    QTimer m_rest;
    bool m_resting = false;
};

} // namespace

QObject* restCaretWhenIdle(QGuiApplication& app, int restMs) {
    if (QGuiApplication::styleHints()->cursorFlashTime() <= 0) return nullptr;
    return new CaretRest(app, restMs);
}

void setupEngine(QQmlApplicationEngine& engine, AppContext& context) {
    // Modules compiled into the executable (this one and the consoles' views) live under qrc:/.
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(context.shell())},
                                 {QStringLiteral("status"), QVariant::fromValue<QObject*>(context.status())}});
}

} // namespace norv::app
