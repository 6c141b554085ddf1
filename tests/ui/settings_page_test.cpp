// The settings page in the real window over the in-process stand-in: every language at both sizes,
// signed out and signed in with the plan panel; nothing cut off, every control named; the language
// buttons switch every text without a reload (the same texts as a fresh start in that language), and
// a save from the form shows the stored values or the error.
#include "tests/ui/page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/i18n.h"
#include "app/qml/qml_setup.h"
#include "app/settings_view_model.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// Opens the settings page, signed out or signed in, and keeps borrowed pointers to its view-model
// and root item. showPage() fills both, and they are valid only while the engine and the app they
// came from live.
class SettingsPage : public WindowTest {
protected:
    // The sign-in is finished before the page is shown, so the page starts in its final account
    // state.
    void open(bool signedIn) {
        load(1080, 760, service.apiBase());
        if (signedIn) {
            const auto tokens = service.account("window@example.com");
            runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
            runTask(env->app().status()->refreshStatus());
        }
        showPage();
        if (signedIn) {
            // showPage() accepts any plan state but "loading". Signed in, the plan must have
            // arrived, so this asks for "idle" itself.
            ASSERT_TRUE(QTest::qWaitFor([this] { return model->planState() == QLatin1String("idle"); }, 15000));
        }
    }
    // Separate from open() because the restart test has to fetch the model and the page again from
    // a new engine.
    void showPage() {
        env->app().shell()->navigate(QStringLiteral("/settings"));
        model = qobject_cast<app::SettingsViewModel*>(env->app().shell()->pageModel(QStringLiteral("settings")));
        ASSERT_TRUE(model);
        // Waits for both reads behind the page, the token state and the plan, so that no text
        // changes after a test has collected them.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return model->tokenState() != app::SettingsViewModel::TokenState::Unread && model->planState() != QLatin1String("loading"); },
            15000));
        page = findItem(window->contentItem(), QStringLiteral("page.settings"));
        ASSERT_TRUE(page);
        QTest::qWait(20);
    }
    // The visible texts without this data folder's random device identity.
    QStringList comparableTexts() {
        QStringList texts = visibleTexts(*window);
        // A text that contains the id is dropped whole, label included. The id comes from the
        // model, so showPage() must have run before.
        texts.removeIf([this](const QString& text) { return text.contains(model->deviceId()); });
        return texts;
    }
    // The form's end (the save button) scrolled into view.
    void scrollToEnd() {
        QQuickItem* scroll = findItem(page, QStringLiteral("settings.scroll"));
        ASSERT_TRUE(scroll);
        // The furthest scroll position is the content height minus the visible height: 1400 in a
        // view of 500 gives 900. Content shorter than the view would give a negative number, hence
        // the floor of 0.
        scroll->setProperty("contentY", std::max<qreal>(0, scroll->property("contentHeight").toReal() - scroll->height()));
        QTest::qWait(20);
    }
    // Clears the field and then sends one key press per character, so the input takes the same
    // path as a user's typing. The conversion to Latin-1 limits the text to that character set.
    void typeInto(const QString& objectName, const QString& text) {
        QQuickItem* field = findItem(page, objectName);
        ASSERT_TRUE(field);
        field->forceActiveFocus();
        field->setProperty("text", QString());
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }

    InProcessService service;
    app::SettingsViewModel* model = nullptr;
    QQuickItem* page = nullptr;
};

} // namespace

TEST_F(SettingsPage, EveryLanguageFitsSignedOutAndSignedIn) {
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        open(signedIn);
        for (const QString& locale : app::UI_LOCALES) {
            env->app().shell()->setLocale(locale);
            for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
                resize(size.width(), size.height());
                QTest::qWait(20);
                const QString where = locale + QLatin1Char(' ') + QString::number(size.width());
                auto* scroll = qobject_cast<QQuickItem*>(findItem(page, QStringLiteral("settings.scroll")));
                ASSERT_TRUE(scroll);
                // The whole page, panel by panel as it scrolls into view.
                const qreal contentHeight = scroll->property("contentHeight").toReal();
                // Steps of half a view make neighbouring positions overlap, so a panel cut by one
                // edge is seen whole in another. With content 1000 and a view of 400, y runs 0,
                // 200, 400, 600, 800 and the last is held at 600. The view's height must be above
                // 0 for the loop to advance.
                for (qreal y = 0; y < contentHeight; y += scroll->height() / 2) {
                    scroll->setProperty("contentY", std::min(y, std::max<qreal>(0, contentHeight - scroll->height())));
                    QTest::qWait(5);
                    QStringList problems = layoutProblems(*window);
                    problems += textsPastTheRightEdge(*window, page);
                    EXPECT_TRUE(problems.isEmpty()) << where.toStdString() << " at " << y << "\n"
                                                    << problems.join(QLatin1Char('\n')).toStdString();
                }
                // The title is looked for among the visible texts, so the page has to be back at
                // its top.
                scroll->setProperty("contentY", 0);
                QTest::qWait(5);
                const QStringList texts = visibleTexts(*window);
                EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("settings.title")))) << where.toStdString();
                // A text that begins with a key prefix is a key shown without its translation.
                for (const QString& text : texts)
                    EXPECT_FALSE(text.startsWith(QStringLiteral("settings.")) || text.startsWith(QStringLiteral("common.")))
                        << "raw key " << text.toStdString();
                const QString status = findItem(page, QStringLiteral("settings.accountStatus"))->property("text").toString();
                // Only the beginning is compared, which leaves room for details after the sign-in
                // state.
                EXPECT_TRUE(status.startsWith(app::t(locale, signedIn ? QStringLiteral("common.signedIn") : QStringLiteral("common.signedOut"))));
                EXPECT_EQ(findItem(page, QStringLiteral("settings.logout"))->isEnabled(), signedIn);
                if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                    screenshot(QStringLiteral("settings-%1-%2-%3")
                                   .arg(signedIn ? QStringLiteral("signed-in") : QStringLiteral("signed-out"), locale)
                                   .arg(size.width()));
            }
        }
        // Runs once per pass, after the language loop, and so with the last language still set.
        const QStringList unnamed = controlsWithoutAccessibleName(page);
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char('\n')).toStdString();
        // The engine goes before env because its items use the app's objects. The window belongs
        // to the engine, so its pointer is cleared here; model and page are set again by the next
        // open().
        engine.reset();
        window = nullptr;
        env.reset();
    }
}

TEST_F(SettingsPage, LanguageButtonMatchesAFreshStart) {
    open(false);
    QQuickItem* japanese = findItem(page, QStringLiteral("settings.lang.ja"));
    ASSERT_TRUE(japanese);
    clickItem(*window, japanese);
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->app().shell()->uiLocale() == QLatin1String("ja"); }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(window->title(), QStringLiteral("Norv シェア"));
    const QStringList switched = comparableTexts();
    // Besides the language, this shows that the collected list is not empty, so the comparison at
    // the end has something to compare.
    EXPECT_TRUE(switched.contains(app::t(QStringLiteral("ja"), QStringLiteral("settings.languageTitle"))));
    // The restart reads the language from the stored settings, so the save must have arrived there
    // before the app is closed.
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->session().settings().load().locale == QLatin1String("ja"); }, 5000));

    // The same data folder started afresh: Japanese from the first frame, the same texts.
    engine.reset();
    window = nullptr;
    env->restartApp();
    engine = std::make_unique<QQmlApplicationEngine>();
    app::setupEngine(*engine, env->app());
    engine->load(QUrl(app::kMainQml));
    // A QML load that fails leaves no root objects, and first() needs at least one.
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    runTask(env->app().start());
    // Which texts are visible depends on the window's size, so it must be the one used for the
    // first list.
    resize(1080, 760);
    showPage();
    EXPECT_EQ(env->app().shell()->uiLocale(), QStringLiteral("ja"));
    // List equality covers the order as well as the texts.
    EXPECT_EQ(comparableTexts(), switched);
}

TEST_F(SettingsPage, SaveShowsStoredValuesOrTheError) {
    open(false);
    resize(760, 520);
    window->requestActivate();
    // Key presses and active focus need an active window, so the typing below waits for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    typeInto(QStringLiteral("settings.apiBase"), QStringLiteral("ftp://nowhere.example"));
    // The button must be on screen for the click to land on it.
    scrollToEnd();
    clickItem(*window, findItem(page, QStringLiteral("settings.save")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->saveError().isEmpty(); }, 5000))
        << findItem(page, QStringLiteral("settings.apiBase"))->property("text").toString().toStdString() << " / "
        << model->apiBase().toStdString();
    QQuickItem* error = findItem(page, QStringLiteral("settings.saveError"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->property("text").toString().startsWith(QStringLiteral("Invalid service address")));
    // A refused address stays in the field, so the user can correct it.
    EXPECT_EQ(findItem(page, QStringLiteral("settings.apiBase"))->property("text").toString(), QStringLiteral("ftp://nowhere.example"));
    EXPECT_TRUE(layoutProblems(*window).isEmpty());
    screenshot(QStringLiteral("settings-save-error-en-760"));

    typeInto(QStringLiteral("settings.apiBase"), QStringLiteral("127.0.0.1:") + QString::number(service.port()) + QStringLiteral("/"));
    scrollToEnd();
    clickItem(*window, findItem(page, QStringLiteral("settings.save")));
    // The error of the first save is still set at this point, so the wait cannot succeed before
    // the second save has cleared it.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->saving() && model->saveError().isEmpty(); }, 15000));
    EXPECT_EQ(findItem(page, QStringLiteral("settings.apiBase"))->property("text").toString(),
              QStringLiteral("https://127.0.0.1:") + QString::number(service.port()) + QStringLiteral("/api/v1"));
    EXPECT_FALSE(findItem(page, QStringLiteral("settings.saveError")));
    EXPECT_EQ(env->app().status()->toastText(), QStringLiteral("Settings saved"));
}
