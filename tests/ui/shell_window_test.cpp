// The window's frame in every language and at both sizes: it loads without warnings, no text is cut
// off, the footer follows the sign-in, the badge counts the queue, and a language switch gives the
// same texts as a fresh start in that language.
#include "tests/ui/ui_fixture.h"

#include "app/i18n.h"
#include "app/shell.h"
#include "app/qml/qml_setup.h"
#include "tests/support/run_task.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QStyleHints>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

// Adds nothing to the window fixture; it gives these tests their own suite name.
class ShellWindow : public WindowTest {};

TEST_F(ShellWindow, EveryLanguageFitsAtBothSizes) {
    load();
    // With the administrator's entry the narrow bar holds all eight; every one stays in reach.
    env->app().shell()->setAdminEntry(true);
    for (const QString& locale : app::UI_LOCALES) {
        env->app().shell()->setLocale(locale);
        for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
            resize(size.width(), size.height());
            // Each page is laid out again for each language and size, since a text that fits on
            // one page or width may be cut on another.
            for (const QString& route : {QStringLiteral("/compose"), QStringLiteral("/settings"), QStringLiteral("/queue")}) {
                env->app().shell()->navigate(route);
                QTest::qWait(10);
                const QStringList problems = layoutProblems(*window);
                EXPECT_TRUE(problems.isEmpty()) << locale.toStdString() << " " << size.width() << " " << route.toStdString()
                                                << "\n" << problems.join(QLatin1Char('\n')).toStdString();
            }
            // Back to one fixed page, so the bar check and the screenshots do not depend on the
            // last route of the loop.
            env->app().shell()->navigate(QStringLiteral("/compose"));
            QTest::qWait(10);
            // The entries named "bar." are looked for at the narrow size only.
            if (size.width() <= 760) {
                for (const QString& route : app::shellRoutes()) {
                    QQuickItem* entry = findItem(window->contentItem(), QStringLiteral("bar.") + route);
                    ASSERT_TRUE(entry) << route.toStdString();
                    // The entry's own rectangle is moved into window coordinates, so that it can
                    // be compared with the window's edges.
                    const QRectF onWindow = entry->mapRectToScene(QRectF(0, 0, entry->width(), entry->height()));
                    // An entry must lie wholly between the left and right edges and end in the
                    // upper third: at a height of 520 its bottom may be at most 173. A bar that
                    // wraps into too many rows fails here.
                    EXPECT_TRUE(entry->isVisible() && onWindow.left() >= 0 && onWindow.right() <= window->width() &&
                                onWindow.bottom() <= window->height() / 3)
                        << locale.toStdString() << " " << route.toStdString() << " at " << onWindow.x() << ","
                        << onWindow.y();
                }
            }
            if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                screenshot(QStringLiteral("shell-%1-%2").arg(locale).arg(size.width()));
        }
    }
}

TEST_F(ShellWindow, LanguageSwitchMatchesAFreshStart) {
    load();
    env->app().shell()->setLocale(QStringLiteral("ru"));
    QTest::qWait(20);
    const QStringList switched = visibleTexts(*window);
    // The window title reads the same in Russian as in English, so the title alone would not show
    // the switch.
    EXPECT_EQ(window->title(), QStringLiteral("Norv Share"));
    // The engine's items use the app's objects, so it is destroyed before env is replaced further
    // down.
    engine.reset();
    window = nullptr;

    // A fresh start whose stored language is Russian.
    auto again = std::make_unique<AppEnv>();
    // The session is opened first, because the settings are read and written through it.
    runTask(again->session().open());
    // Load, change one field and save: the other settings keep the values the new environment
    // started with.
    app::AppSettings settings = again->session().settings().load();
    settings.locale = QStringLiteral("ru");
    again->session().settings().save(settings);
    // The move destroys the old environment, which nothing in the window uses any more.
    env = std::move(again);
    engine = std::make_unique<QQmlApplicationEngine>();
    // The engine has to be set up with the app before the main QML is loaded, since the QML is
    // built on what the setup provides.
    app::setupEngine(*engine, env->app());
    engine->load(QUrl(app::kMainQml));
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    runTask(env->app().start());
    resize(1080, 760);
    EXPECT_EQ(visibleTexts(*window), switched);
    // Two lists in the wrong language could also be equal, so one Russian text is looked for by
    // itself.
    EXPECT_TRUE(visibleTexts(*window).contains(app::t(QStringLiteral("ru"), QStringLiteral("nav.settings"))));
}

TEST_F(ShellWindow, FooterAndBadgeFollowTheState) {
    InProcessService service;
    load(1080, 760, service.apiBase());
    // Found once and read again after the sign-in: the same item has to change its text, without a
    // reload.
    auto* footer = findItem(window->contentItem(), QStringLiteral("footer.status"));
    ASSERT_TRUE(footer);
    EXPECT_EQ(footer->property("text").toString(), QStringLiteral("Signed out (anonymous: any content · 24h · max 5 active)"));
    const auto account = service.account("ui@example.com");
    runTask(env->session().setAccessToken(account.access, account.refresh, 3600));
    app::ShareDraft draft;
    draft.clientShareId = QStringLiteral("q1");
    draft.text = QStringLiteral("queued");
    // Queued before the refresh, so when the texts are read the window should show both the
    // sign-in and one waiting share.
    env->app().queue().enqueueQueued(draft);
    runTask(env->app().status()->refreshStatus());
    QTest::qWait(10);
    EXPECT_EQ(footer->property("text").toString(), QStringLiteral("Signed in"));
    auto* queueEntry = findItem(window->contentItem(), QStringLiteral("nav.queue"));
    ASSERT_TRUE(queueEntry);
    EXPECT_EQ(queueEntry->property("badge").toInt(), 1);
    screenshot(QStringLiteral("shell-signed-in-en-1080"));
}

TEST_F(ShellWindow, ADragOfLocalFilesHighlightsTheWindowUntilItEnds) {
    load();
    // Not shown (so not found among the visible items) until a drag comes.
    EXPECT_FALSE(findItem(window->contentItem(), QStringLiteral("dropOverlay")));
    // A page other than the first one, so the check at the end can tell that the drag did not
    // change the route.
    env->app().shell()->navigate(QStringLiteral("/devices"));
    // The host's signal is emitted directly, so no real drag from the desktop is needed.
    Q_EMIT env->host().fileDragChanged(true);
    QTest::qWait(10);
    // The two pointers stay in use through the loop, which switches language and size while the
    // drag is still on.
    auto* overlay = findItem(window->contentItem(), QStringLiteral("dropOverlay"));
    auto* text = findItem(window->contentItem(), QStringLiteral("dropOverlay.text"));
    ASSERT_TRUE(overlay && text);
    for (const QString& locale : app::UI_LOCALES) {
        env->app().shell()->setLocale(locale);
        for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
            resize(size.width(), size.height());
            QTest::qWait(10);
            EXPECT_EQ(text->property("text").toString(), app::t(locale, QStringLiteral("app.dropToAttach")));
            const QStringList problems = layoutProblems(*window);
            EXPECT_TRUE(problems.isEmpty()) << locale.toStdString() << " " << size.width() << "\n"
                                            << problems.join(QLatin1Char('\n')).toStdString();
            if (locale == QLatin1String("en") && size.width() == 1080) screenshot(QStringLiteral("shell-drag-en-1080"));
        }
    }
    // The drag leaves: the highlight goes and the page stays as it was.
    Q_EMIT env->host().fileDragChanged(false);
    QTest::qWait(10);
    // The pointer from before is asked here, as findItem would not return a hidden item.
    EXPECT_FALSE(overlay->isVisible());
    // The route is reported without the leading slash that navigate() was given.
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("devices"));
}

TEST_F(ShellWindow, TheCaretStopsBlinkingWhenNothingHappensAndBlinksAgainOnInput) {
    load();
    QStyleHints* hints = QGuiApplication::styleHints();
    // The flash time belongs to the whole application, so it is remembered here and compared after
    // each change.
    const int flashTime = hints->cursorFlashTime();
    // With a flash time of 0 from the start, the waits for 0 below would pass at once and prove
    // nothing.
    ASSERT_GT(flashTime, 0);
    QObject* watcher = app::restCaretWhenIdle(*qGuiApp, 300);
    ASSERT_TRUE(watcher);
    QQuickItem* body = findItem(window->contentItem(), QStringLiteral("compose.body"));
    ASSERT_TRUE(body);
    // The field must hold the focus before the idle checks, because it is the one whose caret and
    // typed text are examined.
    ASSERT_TRUE(QTest::qWaitFor([body] { return body->hasActiveFocus(); }, 5000));
    // At rest the cursor stays lit and nothing blinks.
    ASSERT_TRUE(QTest::qWaitFor([hints] { return hints->cursorFlashTime() == 0; }, 5000));
    // A flash time of 0 turns blinking off but says nothing about the phase it stopped in; this
    // makes sure that the caret is lit.
    EXPECT_TRUE(body->property("cursorVisible").toBool());
    // Typing wakes it; the text arrives as usual.
    QTest::keyClick(window, Qt::Key_A);
    // Checked with no wait in between: the key press itself must bring the old value back.
    EXPECT_EQ(hints->cursorFlashTime(), flashTime);
    EXPECT_EQ(body->property("text").toString(), QStringLiteral("a"));
    ASSERT_TRUE(QTest::qWaitFor([hints] { return hints->cursorFlashTime() == 0; }, 5000));
    // Deleted while the caret is at rest, the case in which the watcher still has something to
    // restore. Without that, later tests in the process would run with a flash time of 0.
    delete watcher;
    EXPECT_EQ(hints->cursorFlashTime(), flashTime);
}

TEST_F(ShellWindow, TheSidebarWorksFromTheKeyboard) {
    load();
    // Ctrl+1 … Ctrl+7 open the visible entries in their order.
    const QStringList order{QStringLiteral("compose"), QStringLiteral("records"), QStringLiteral("links"), QStringLiteral("mem"),
                            QStringLiteral("devices"), QStringLiteral("queue"), QStringLiteral("settings")};
    // Going down from Ctrl+7 to Ctrl+1 makes each press a real change of route, even the last one,
    // which returns to the compose page the window started on. With i = 6 the key is Key_7 and the
    // route "settings".
    for (int i = order.size() - 1; i >= 0; --i) {
        QTest::keyClick(window, Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
        QTest::qWait(10);
        EXPECT_EQ(env->app().shell()->route(), order[i]) << "Ctrl+" << i + 1;
    }
    // Ctrl+8 has no visible entry (the administrator's comes with the role): nothing changes.
    QTest::keyClick(window, Qt::Key_8, Qt::ControlModifier);
    // The loop ended on compose, so an unchanged route is still compose.
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("compose"));

    // Tab reaches every entry; Space and Enter open the focused one, with a visible focus ring.
    const auto tabTo = [&](const QString& name) {
        // Tab goes round in a circle, so the number of presses is limited; an entry that cannot be
        // reached gives null instead of an endless loop.
        for (int i = 0; i < 80; ++i) {
            // There may be no focused item yet, so the pointer is tested before its name is read,
            // and Tab is pressed in that case too.
            QQuickItem* focused = window->activeFocusItem();
            if (focused && focused->objectName() == name) return focused;
            QTest::keyClick(window, Qt::Key_Tab);
        }
        // The cast gives this return the same type as the one in the loop, which the lambda's
        // deduced return type requires.
        return static_cast<QQuickItem*>(nullptr);
    };
    QQuickItem* devices = tabTo(QStringLiteral("nav.devices"));
    ASSERT_TRUE(devices) << "Tab never reached the Devices entry";
    // visualFocus is true when the focus came from the keyboard, so this also shows that Tab, not
    // a click or code, put it there.
    EXPECT_TRUE(devices->property("visualFocus").toBool());
    QTest::keyClick(window, Qt::Key_Space);
    QTest::qWait(10);
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("devices"));
    ASSERT_TRUE(tabTo(QStringLiteral("nav.settings"))) << "Tab never reached the Settings entry";
    QTest::keyClick(window, Qt::Key_Return);
    QTest::qWait(10);
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("settings"));

    // Escape dismisses the toast.
    env->app().status()->notify(QStringLiteral("info"), QStringLiteral("hello"));
    QTest::qWait(10);
    // Asserted first, because the check after Escape would pass without any toast at all.
    ASSERT_TRUE(env->app().status()->hasToast());
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_FALSE(env->app().status()->hasToast());
}

// The fonts prepared while the window compiles are the ones its text uses: Theme.qml's sizes, regular,
// and its title and body size in semi-bold, on the application's font stack.
TEST(ThemeFonts, ThePreparedFontsAreTheThemes) {
    QQmlEngine engine;
    // The import path must be known before the component is compiled, or its import of the app
    // module fails.
    app::addModuleImportPath(engine);
    QQmlComponent component(&engine);
    // A small object lists the theme's sizes so that C++ can read them. Their order here is the
    // order of the indices 0 to 3 below.
    component.setData("import QtQml\nimport org.norv.share.app\n"
                      "QtObject { readonly property var sizes: [Theme.fontSize, Theme.toastFont, Theme.smallFont, Theme.titleFont] }\n",
                      QUrl(QStringLiteral("qrc:/theme_fonts_test.qml")));
    // create() hands the object to the caller, so it is held in a unique_ptr.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    const QVariantList sizes = object->property("sizes").toList();
    ASSERT_EQ(sizes.size(), 4);
    const int body = sizes[0].toInt(), toast = sizes[1].toInt(), small = sizes[2].toInt(), title = sizes[3].toInt();

    const QFont base = QGuiApplication::font();
    // Sets ignore repeats and order: if two theme sizes are equal, they become one entry on both
    // sides of the comparison.
    QSet<int> regular, semiBold;
    for (const QFont& font : app::themeFonts(base)) {
        EXPECT_EQ(font.families(), base.families());
        (font.weight() == QFont::DemiBold ? semiBold : regular).insert(font.pixelSize());
    }
    // Equality works both ways, so a missing size fails and so does a font prepared for a size the
    // theme does not have.
    EXPECT_EQ(regular, (QSet<int>{body, toast, small}));
    // The body size is expected in both weights, so it appears in this set and in the regular one.
    EXPECT_EQ(semiBold, (QSet<int>{body, title}));
}
