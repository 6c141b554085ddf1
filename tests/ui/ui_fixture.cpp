/*
 * Drives the real QML window inside the test process and checks what it shows. load() builds an
 * AppEnv, compiles and loads the QML over it, runs the app's start-up task and shows the window at
 * the requested size. The inspection functions then walk the visible item tree from the window's
 * content item, reading text and geometry. Meanwhile a process-wide message handler fills one
 * shared list, which SetUp() empties and TearDown() requires to be empty, so an unexpected Qt
 * warning fails the test.
 */
#include "tests/ui/ui_fixture.h"

#include "app/qml/qml_setup.h"
#include "host/manage_pages.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QTest>

// Statically linked QML plugins need this reference, or the linker may drop them and their imports
// fail at load time. The macro must stay outside any namespace.
Q_IMPORT_QML_PLUGIN(org_norv_share_appPlugin)
Q_IMPORT_QML_PLUGIN(org_norv_share_managePlugin)

namespace norv::test {

namespace {

// Qt may call the message handler from any thread, so g_messages is touched only with this held.
QMutex g_mutex;
QStringList g_messages;

void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    // The offscreen platform cannot raise windows or open URLs; that is not a fault of the page.
    if (message.contains(QLatin1String("This plugin does not support"))) return;
    QMutexLocker lock(&g_mutex);
    g_messages.append(message);
}

// Text items (Text, Label) are recognised by their class; their state is read through properties.
bool isText(const QQuickItem* item) { return item->inherits("QQuickText"); }

void collect(QQuickItem* item, QList<QQuickItem*>& out) {
    // Skipping an item skips its whole subtree, because children inherit invisibility and zero
    // opacity. The null check lets callers pass a missing root.
    if (!item || !item->isVisible() || item->opacity() == 0) return;
    out.append(item);
    for (QQuickItem* child : item->childItems())
        collect(child, out);
}

} // namespace

void installMessageRecorder() { qInstallMessageHandler(recordMessage); }

QStringList takeRecordedMessages() {
    QMutexLocker lock(&g_mutex);
    QStringList out;
    // Swapping under the lock reads and clears in one step, so a message lands in this batch or
    // the next, never in both or neither.
    out.swap(g_messages);
    return out;
}

// Searches parents before their children and returns the first match. A hidden item gives nullptr,
// just like a missing one.
QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    QList<QQuickItem*> items;
    collect(root, items);
    for (QQuickItem* item : items)
        if (item->objectName() == objectName) return item;
    return nullptr;
}

QStringList layoutProblems(QQuickWindow& window) {
    QStringList problems;
    QList<QQuickItem*> items;
    collect(window.contentItem(), items);
    const QRectF bounds(0, 0, window.width(), window.height());
    for (QQuickItem* item : items) {
        if (!isText(item)) continue;
        const QString content = item->property("text").toString();
        if (content.isEmpty()) continue;
        // Only what is really on screen counts: clipped-away parts of scroll areas are fine.
        const QRectF onWindow = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (!onWindow.intersects(bounds)) continue;
        // Text.ElideNone and Text.NoWrap are both 0.
        const bool fits = item->property("elide").toInt() != 0 || item->property("wrapMode").toInt() != 0 ||
                          item->implicitWidth() <= item->width() + 1.0;
        // A button's label is never shortened: "アカウ…" does not say what the button does.
        bool onButton = false;
        for (QQuickItem* p = item->parentItem(); p && !onButton; p = p->parentItem())
            onButton = p->inherits("QQuickAbstractButton");
        if (onButton && item->property("truncated").toBool())
            problems.append(QStringLiteral("button label cut short: \"%1\" needs %2 px, has %3")
                                .arg(content)
                                .arg(item->implicitWidth())
                                .arg(item->width()));
        // One pixel of slack absorbs fractional text widths: 120.4 px of text in a 120 px item
        // passes, 122 px is reported.
        if (!fits)
            problems.append(QStringLiteral("clipped: \"%1\" needs %2 px, has %3")
                                .arg(content)
                                .arg(item->implicitWidth())
                                .arg(item->width()));
        bool insideScroll = false;
        for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
            if (p->clip()) insideScroll = true;
        // In a 1080 px wide window a right edge at 1081 still passes and 1082 is reported.
        if (!insideScroll && (onWindow.right() > bounds.right() + 1 || onWindow.bottom() > bounds.bottom() + 1))
            problems.append(QStringLiteral("past the window edge: \"%1\" at %2,%3 %4x%5")
                                .arg(content)
                                .arg(onWindow.x())
                                .arg(onWindow.y())
                                .arg(onWindow.width())
                                .arg(onWindow.height()));
    }
    return problems;
}

// Unlike layoutProblems(), this does not test against the window bounds, so texts scrolled out of
// view are included.
QStringList visibleTexts(QQuickWindow& window) {
    QStringList texts;
    QList<QQuickItem*> items;
    collect(window.contentItem(), items);
    for (QQuickItem* item : items)
        if (isText(item) && !item->property("text").toString().isEmpty()) texts.append(item->property("text").toString());
    return texts;
}

void WindowTest::SetUp() { takeRecordedMessages(); }

void WindowTest::TearDown() {
    if (engine) {
        // The engine goes before env because its QML uses the app that env holds. It also owns the
        // root window, so the raw pointer is cleared with it. Messages are taken last, so warnings
        // raised during destruction count too.
        engine.reset();
        window = nullptr;
    }
    env.reset();
    const QStringList messages = takeRecordedMessages();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

void WindowTest::load(int width, int height, const QString& apiBase) {
    env = std::make_unique<AppEnv>(apiBase);
    host::registerManagePages(env->app(), filePicker);
    // The app's own sequence: compile ahead, warm the theme's fonts meanwhile, then load.
    engine = std::make_unique<QQmlApplicationEngine>();
    const auto compiling = app::startCompilingWindow(*engine);
    app::warmThemeFonts();
    app::waitForCompiledWindow(*engine);
    app::setupEngine(*engine, env->app());
    engine->load(QUrl(app::kMainQml));
    // A failed ASSERT leaves only load(), not the calling test, and window is then still null.
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    // The components compiled ahead learn of the finished work through the event loop.
    for (const auto& component : compiling)
        EXPECT_TRUE(QTest::qWaitFor([&] { return !component->isLoading(); }, 5000) && component->isReady())
            << component->url().toString().toStdString() << ": " << component->errorString().toStdString();
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_TRUE(window);
    runTask(env->app().start());
    resize(width, height);
}

void WindowTest::resize(int width, int height) {
    window->resize(width, height);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Keeps the event loop running briefly so that pending layout and bindings can settle before a
    // test measures items.
    QTest::qWait(30);
}

QImage WindowTest::screenshot(const QString& name) {
    QDir().mkpath(QStringLiteral(NORV_SCREENSHOT_DIR));
    const QImage image = window->grabWindow();
    image.save(QStringLiteral(NORV_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
    return image;
}

} // namespace norv::test
