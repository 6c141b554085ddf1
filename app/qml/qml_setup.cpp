/*
 * Prepares the style, fonts, import path, compiled QML and root properties that the window's first
 * frame depends on. startCompilingWindow() begins an asynchronous compile, other work such as
 * warmThemeFonts() can fill the gap, and waitForCompiledWindow() then blocks on the same two
 * files. warmThemeFonts() derives its fonts from the application font, so applyAppFont() has to
 * come first. Separately, an application-wide event filter stops the caret's blinking while no
 * input arrives.
 */
#include "app/qml/qml_setup.h"

#include "app/app_context.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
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
    // The returned list is dropped; the call is made for its side effect of filling the font
    // database.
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
    // Installed on the application, so it sees the events of all its main-thread objects. It only
    // observes: the base class returns false, and each event goes on to its target.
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
            // Starting a running timer begins its interval anew: with 10000 ms, a key pressed at
            // 9000 ms moves the rest to 19000 ms.
            m_rest.start();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

    ~CaretRest() override {
        // The flash time belongs to the whole application, so a watcher deleted while the caret
        // rests must put it back or it would stay at 0.
        if (m_resting) QGuiApplication::styleHints()->setCursorFlashTime(m_flashTime);
    }

private:
    // Read before the first rest sets the time to 0, so it keeps the value to restore.
    const int m_flashTime;
    QTimer m_rest;
    bool m_resting = false;
};

} // namespace

QObject* restCaretWhenIdle(QGuiApplication& app, int restMs) {
    if (QGuiApplication::styleHints()->cursorFlashTime() <= 0) return nullptr;
    return new CaretRest(app, restMs);
}

void addModuleImportPath(QQmlEngine& engine) {
    // Modules compiled into the executable (this one and the consoles' views) live under qrc:/.
    const QString path = QStringLiteral("qrc:/");
    // Both startCompilingWindow() and setupEngine() come through here, possibly for one engine.
    if (!engine.importPathList().contains(path)) engine.addImportPath(path);
}

namespace {
// The files of the window's first frame.
QStringList windowFiles() { return {kMainQml, kFirstPageQml}; }
} // namespace

std::vector<std::unique_ptr<QQmlComponent>> startCompilingWindow(QQmlEngine& engine) {
    // Imports are resolved during compilation, so the path must be set before the first component
    // is made.
    addModuleImportPath(engine);
    std::vector<std::unique_ptr<QQmlComponent>> compiling;
    for (const QString& url : windowFiles())
        compiling.push_back(std::make_unique<QQmlComponent>(&engine, QUrl(url), QQmlComponent::Asynchronous));
    return compiling;
}

void waitForCompiledWindow(QQmlEngine& engine) {
    for (const QString& url : windowFiles())
        QQmlComponent(&engine, QUrl(url), QQmlComponent::PreferSynchronous);
}

QList<QFont> themeFonts(const QFont& base) {
    // Keep in step with Theme.qml (fontSize, toastFont, smallFont, titleFont); a test compares them.
    struct Variant {
        int pixelSize;
        QFont::Weight weight;
    };
    static constexpr Variant kVariants[] = {
        {14, QFont::Normal}, {13, QFont::Normal}, {11, QFont::Normal}, {14, QFont::DemiBold}, {22, QFont::DemiBold}};
    QList<QFont> fonts;
    for (const Variant& variant : kVariants) {
        QFont font = base;
        font.setPixelSize(variant.pixelSize);
        font.setWeight(variant.weight);
        fonts.append(font);
    }
    return fonts;
}

void warmThemeFonts() {
    QString sample;
    // Space (0x20) to tilde (0x7E), both included: the 95 printable ASCII characters.
    for (char16_t c = u' '; c <= u'~'; ++c)
        sample.append(QChar(c));
    // Measuring makes each font's engine, its shaping plan and the sample's glyph metrics. Glyph images
    // are left to the first frame: they are cached per sub-pixel position, so few drawn here are reused.
    for (const QFont& font : themeFonts(QGuiApplication::font()))
        (void)QFontMetricsF(font).horizontalAdvance(sample);
}

void setupEngine(QQmlApplicationEngine& engine, AppContext& context) {
    addModuleImportPath(engine);
    // Initial properties are applied when the root object is created, so they must be set before
    // the engine loads the window.
    engine.setInitialProperties({{QStringLiteral("shell"), QVariant::fromValue<QObject*>(context.shell())},
                                 {QStringLiteral("status"), QVariant::fromValue<QObject*>(context.status())}});
}

} // namespace norv::app
