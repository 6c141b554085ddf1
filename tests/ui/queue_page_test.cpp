// The offline queue page in the real window: every language at both sizes, signed out and signed in,
// with a full queue; no clipped text, every control named, the replay buttons and the sign-in offer,
// the one-line titles, and a replay's report.
#include "tests/ui/list_page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/i18n.h"
#include "app/queue_view_model.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "tests/support/run_task.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// 50 drafts (the queue's limit): long and multi-line texts, links, files with long paths, none at all.
void seedQueue(AppEnv& env, const QString& fileDir) {
    // Each text strains the title differently: the first holds both \n and \r\n, the second has no
    // spaces to wrap at, and the third mixes markup with emoji that take two UTF-16 units each.
    const QStringList texts = {
        QStringLiteral("First line of a long note\nsecond line\r\nthird line with more words than fit on one line of the page"),
        QStringLiteral("离线时写下的笔记：包含很多很多中文字符，用来检查标题是否只占一行并在末尾省略显示，而不是换行"),
        QStringLiteral("<i>markup stays text</i> \U0001F600\U0001F600\U0001F600 emoji across the cut"),
    };
    // The different moduli mix the cases. Draft 0 has text, a file and an error; draft 4 has only
    // a file; draft 8 has a link and a file; draft 9 has no content at all.
    for (int i = 0; i < 50; ++i) {
        app::ShareDraft draft;
        draft.clientShareId = QStringLiteral("draft-%1").arg(i);
        // Drafts are an hour apart and go in oldest first: draft 0 is 50 hours old, draft 49 one
        // hour.
        draft.createdAt = env.now() - 3'600'000LL * (50 - i);
        switch (i % 5) {
        case 0:
        case 1:
        case 2:
            // Picked by i % 3 inside an i % 5 case, so the texts shift between groups: draft 0
            // gets texts[0], but draft 5 gets texts[2].
            draft.text = texts[i % 3];
            break;
        case 3:
            draft.url = QStringLiteral("https://example.com/a/very/long/link/that/goes/on/and/on/%1").arg(i);
            break;
        default:
            break; // only files, or nothing
        }
        // Only the path, name, size and type are recorded; no file is written to disk here.
        if (i % 4 == 0)
            draft.files.append({fileDir + QStringLiteral("/a/deeply/nested/folder/with/a/long/name/report-%1.pdf").arg(i),
                                QStringLiteral("report-%1.pdf").arg(i), 1'234'567, QStringLiteral("application/pdf")});
        env.app().queue().enqueueQueued(draft, i % 6 == 0 ? std::optional<QString>(QStringLiteral("网络错误：连接被拒绝 (connection refused)"))
                                                        : std::nullopt);
    }
}

// Drives the queue page through the shell as the app does. A test calls load(), fills the queue,
// then open(); signIn() may follow while the page is showing.
class QueuePage : public WindowTest {
protected:
    // Looked up afresh on each call; the cast gives null until the shell has a queue model, which
    // is why open() tests the pointer before active().
    app::QueueViewModel* model() {
        return qobject_cast<app::QueueViewModel*>(env->app().shell()->pageModel(QStringLiteral("queue")));
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return. The short wait
    // afterwards runs the event loop so the page can settle before items are looked up.
    void open() {
        env->app().shell()->navigate(QStringLiteral("/queue"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model() && model()->active(); }, 10000));
        QTest::qWait(30);
    }
    QQuickItem* item(const QString& name) { return findItem(window->contentItem(), name); }
    // The token is set before the status refresh, so the refresh runs with the account already in
    // the session. This skips the browser step of a real sign-in.
    void signIn(InProcessService& service) {
        const auto account = service.account("queue-ui@example.com");
        runTask(env->session().setAccessToken(account.access, account.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
    }
};

} // namespace

// One window and one queue serve all combinations, so language, size and session change under an
// open page instead of a freshly loaded one.
TEST_F(QueuePage, EveryLanguageFitsAtBothSizesSignedOutAndIn) {
    InProcessService service;
    QTemporaryDir files;
    load(1080, 760, service.apiBase());
    seedQueue(*env, files.path());
    open();
    ASSERT_EQ(model()->count(), 50);
    // Signed out has to come first: nothing in the loop signs out again.
    for (const bool signedIn : {false, true}) {
        if (signedIn) signIn(service);
        for (const QString& locale : app::UI_LOCALES) {
            env->app().shell()->setLocale(locale);
            for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
                resize(size.width(), size.height());
                // Lets the new language and size reach bindings and layout before anything is
                // measured.
                QTest::qWait(20);
                const std::string where = locale.toStdString() + " " + std::to_string(size.width()) +
                                          (signedIn ? " signed in" : " signed out");
                const QStringList problems = layoutProblems(*window);
                EXPECT_TRUE(problems.isEmpty()) << where << "\n" << problems.join(QLatin1Char('\n')).toStdString();
                // A delegate made just now may still be completing its bindings on a loaded machine.
                (void)QTest::qWaitFor([&] { return unnamedControls(window->contentItem()).isEmpty(); }, 5000);
                EXPECT_TRUE(unnamedControls(window->contentItem()).isEmpty()) << where;
                const QStringList texts = visibleTexts(*window);
                EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("queue.title")))) << where;
                // Shown from its top: the heading is on screen, below the narrow window's top bar.
                QQuickItem* heading = item(QStringLiteral("queue.heading"));
                ASSERT_TRUE(heading) << where;
                // If the list were scrolled down, the heading would sit above the list's top edge
                // and have the smaller y.
                EXPECT_GE(heading->mapToScene(QPointF(0, 0)).y(),
                          item(QStringLiteral("queue.list"))->mapToScene(QPointF(0, 0)).y()) << where;
                // Compared with !signedIn, so a hint that lingers after sign-in fails just as a
                // missing one does.
                EXPECT_EQ(texts.contains(app::t(locale, QStringLiteral("queue.signedOutHint"))), !signedIn) << where;
                EXPECT_FALSE(texts.contains(app::t(locale, QStringLiteral("queue.empty")))) << where;
                EXPECT_FALSE(item(QStringLiteral("queue.extUnavailable"))) << where;
                for (const char* button : {"queue.retryAll", "queue.retryDue"}) {
                    QQuickItem* b = item(QString::fromLatin1(button));
                    ASSERT_TRUE(b) << where << " " << button;
                    EXPECT_EQ(b->isEnabled(), signedIn) << where << " " << button;
                }
                ASSERT_TRUE(item(QStringLiteral("queue.clear")));
                // Unlike the replay buttons, clearing must be possible in both session states.
                EXPECT_TRUE(item(QStringLiteral("queue.clear"))->isEnabled());
                // Three languages are enough for pictures; the name carries locale, width and
                // session, as in queue-de-760-in.
                if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                    screenshot(QStringLiteral("queue-%1-%2-%3").arg(locale).arg(size.width()).arg(signedIn ? "in" : "out"));
            }
        }
    }
}

TEST_F(QueuePage, TitlesAreOneLineWithTheFullTextInTheTooltip) {
    InProcessService service;
    QTemporaryDir files;
    load(760, 520, service.apiBase());
    seedQueue(*env, files.path());
    open();
    QQuickItem* first = item(QStringLiteral("queue.item.0"));
    ASSERT_TRUE(first);
    QQuickItem* title = findItem(first, QStringLiteral("queue.itemTitle"));
    ASSERT_TRUE(title);
    EXPECT_FALSE(title->property("text").toString().contains(QLatin1Char('\n')));
    EXPECT_EQ(title->property("lineCount").toInt(), 1);
    // With plain text, a draft containing <i> shows the tag itself instead of italics.
    EXPECT_EQ(title->property("textFormat").toInt(), int(Qt::PlainText));
    // The shown title must be a literal prefix of the full one, so an ellipsis may come from the
    // item's eliding but not be added to its text.
    EXPECT_TRUE(model()->data(model()->index(0), app::QueueViewModel::FullTitleRole).toString().startsWith(
        title->property("text").toString()));
    // A title cut across an emoji keeps whole pairs only.
    for (int row = 0; row < model()->count(); ++row) {
        const QString t = model()->data(model()->index(row), app::QueueViewModel::TitleRole).toString();
        // Also guards back() below, which needs a non-empty string. Drafts without text, link or
        // files, such as draft 9, must still get a title.
        ASSERT_FALSE(t.isEmpty());
        // U+1F600 is stored as D83D DE00; a cut between the two would leave the high surrogate
        // D83D at the end.
        EXPECT_FALSE(t.back().isHighSurrogate()) << row;
    }
}

// Follows one queue from signed out, through the sign-in offer, to a finished replay.
TEST_F(QueuePage, ReplayShowsTheReportAndEmptiesTheQueue) {
    InProcessService service;
    load(1080, 760, service.apiBase());
    for (int i = 0; i < 3; ++i) {
        app::ShareDraft draft;
        draft.clientShareId = QStringLiteral("r%1").arg(i);
        draft.createdAt = env->now() - 1000 * (3 - i);
        draft.text = QStringLiteral("replayed %1").arg(i);
        env->app().queue().enqueueQueued(draft);
    }
    open();
    EXPECT_TRUE(item(QStringLiteral("queue.signedOut")));
    EXPECT_FALSE(item(QStringLiteral("queue.retryAll"))->isEnabled());
    // Emits the signal directly, with no mouse event, so the button's position doesn't matter.
    // Emitting also ignores the enabled state, hence the separate isEnabled() checks.
    QMetaObject::invokeMethod(item(QStringLiteral("queue.signIn")), "clicked");
    // Only the request to open a sign-in address is checked; the session itself comes from
    // signIn() below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !env->host().openedAuthUrls.isEmpty(); }, 5000));

    signIn(service);
    QTest::qWait(20);
    EXPECT_FALSE(item(QStringLiteral("queue.signedOut")));
    QQuickItem* retryAll = item(QStringLiteral("queue.retryAll"));
    ASSERT_TRUE(retryAll && retryAll->isEnabled());
    QMetaObject::invokeMethod(retryAll, "clicked");
    // Checked with no wait after the click, so the click handler itself must switch the page to
    // its running state. Running the event loop here could let three small drafts finish and
    // remove the progress and stop items.
    EXPECT_FALSE(retryAll->isEnabled()) << "disabled while the replay runs";
    EXPECT_TRUE(item(QStringLiteral("queue.progress")));
    EXPECT_TRUE(item(QStringLiteral("queue.stop")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model()->flushing(); }, 20000));
    QTest::qWait(20);
    EXPECT_FALSE(item(QStringLiteral("queue.progress")));
    ASSERT_TRUE(item(QStringLiteral("queue.report")));
    // The figures must add up: 3 attempted is 3 succeeded plus 0 failed, with 0 left.
    EXPECT_EQ(item(QStringLiteral("queue.report.reportAttempted"))->property("text").toString(), QStringLiteral("3"));
    EXPECT_EQ(item(QStringLiteral("queue.report.reportSucceeded"))->property("text").toString(), QStringLiteral("3"));
    EXPECT_EQ(item(QStringLiteral("queue.report.reportFailed"))->property("text").toString(), QStringLiteral("0"));
    EXPECT_EQ(item(QStringLiteral("queue.report.reportRemaining"))->property("text").toString(), QStringLiteral("0"));
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("The queue is empty")));
    // The status store keeps its own count apart from the page's model, so it is checked too.
    EXPECT_EQ(env->app().status()->queueSize(), 0);
    EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join(QLatin1Char('\n')).toStdString();
    screenshot(QStringLiteral("queue-report-en-1080"));
}
