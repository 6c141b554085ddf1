// The records page in the real window: every language at both sizes, signed out and signed in, with a
// full store of records; no clipped text, every control named, and the states of the page.
#include "tests/ui/list_page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/i18n.h"
#include "app/qml/qml_setup.h"
#include "app/records_view_model.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "core/error.h"
#include "tests/support/run_task.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// 200 records of every kind and state, with long, wide and hostile titles.
void seedRecords(AppEnv& env) {
    // Records are written through the session's own client, so the page under test later reads
    // them from the same store.
    auto client = runTask(env.session().getClient());
    const std::int64_t now = env.now();
    // The empty first entry means "no title": the loop leaves r.title unset for it. With five
    // entries the titles repeat by i % 5, so record 3 gets the markup and record 5 is untitled
    // again.
    const QStringList titles = {
        QString(),
        QStringLiteral("Quarterly report – final version for the board meeting, with appendices and the full data tables"),
        QStringLiteral("季度报告最终版本（含附录与完整数据表），供董事会会议使用，请勿外传"),
        QStringLiteral("<b>not bold</b> <img src=http://127.0.0.1:1/x.png>"),
        QStringLiteral("Überweisungsbestätigungsformularausfüllanleitungsdokumentation"),
    };
    for (int i = 0; i < 200; ++i) {
        core::LocalShareRecord r;
        // The index in the slug keeps the 200 slugs distinct, which the later check on a count of
        // 200 relies on.
        r.slug = QStringLiteral("slug%1abcdefghijklmnopqrstuvwxyz").arg(i);
        r.kind = i % 3 == 0 ? QStringLiteral("link") : QStringLiteral("doc");
        if (!titles[i % titles.size()].isEmpty()) r.title = titles[i % titles.size()];
        r.shortUrl = QStringLiteral("http://127.0.0.1:8787/s/") + r.slug + QStringLiteral("/with/a/rather/long/path/that/must/break");
        // Record 0 is one minute old and record 199 is 200 minutes old, so a higher index means an
        // older record. The tests that look up rows 0 and 3 count on row i showing record i.
        r.createdAt = now - 60'000LL * (i + 1);
        // Every seventh record ran out a second ago; the others end i + 1 hours from now. Record 7
        // is expired, record 1 has two hours left.
        r.expiresAt = i % 7 == 0 ? now - 1000 : now + 3'600'000LL * (i + 1);
        r.anonymous = i % 2 == 0;
        // The test for 5 comes before the one for 11, so record 55 is Bound, record 11 is Failed
        // and record 12 is Unbound.
        r.claimState = i % 5 == 0 ? core::claim_state::Bound : i % 11 == 0 ? core::claim_state::Failed : core::claim_state::Unbound;
        if (r.claimState == core::claim_state::Bound) r.boundAt = now - 1000;
        // A claim token goes to records that are both anonymous and unbound: record 2 has one,
        // while record 22 is anonymous but Failed and has none.
        if (r.anonymous && r.claimState == core::claim_state::Unbound) r.claimToken = QStringLiteral("claim-token-%1-abcdefghijkl").arg(i);
        // Kind plus "s" ends the path, so record 3, a link, gets ".../console/links" and record 1,
        // a doc, ".../console/docs". Records 0, 4, 8 and so on have an empty address.
        r.consoleUrl = i % 4 == 0 ? QString() : QStringLiteral("http://127.0.0.1:8787/console/") + r.kind + QLatin1Char('s');
        // The scope is the anonymous one even for records with anonymous set to false, so the
        // signed-out page lists the whole set.
        r.scope = core::ANON_SCOPE;
        // Each upsert runs to its end before the next begins, so the store is complete when this
        // function returns.
        runTask(client->records().upsert(r));
    }
}

// Helpers shared by the records tests. A test calls load() first, seeds if it needs records, and
// then calls open(), so that the page's first read finds them.
class RecordsPage : public WindowTest {
protected:
    // Waits until the first read is over, so a test that follows sees the final list and not the
    // loading state. It returns void because the ASSERT macros need that.
    void open() {
        env->app().shell()->navigate(QStringLiteral("/records"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model() && model()->loaded() && !model()->loading(); }, 10000));
        QTest::qWait(20);
    }
    // Looked up anew on each call and null when the shell has no page model of this type, which is
    // why the wait in open() tests the pointer first.
    app::RecordsViewModel* model() {
        return qobject_cast<app::RecordsViewModel*>(env->app().shell()->pageModel(QStringLiteral("records")));
    }
    QQuickItem* item(const QString& name) { return findItem(window->contentItem(), name); }
    // The tokens must be in the session before the status refresh, since that refresh is what
    // brings the new sign-in to the window.
    void signIn(InProcessService& service) {
        const auto account = service.account("records-ui@example.com");
        runTask(env->session().setAccessToken(account.access, account.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
    }
};

} // namespace

TEST_F(RecordsPage, EveryLanguageFitsAtBothSizesSignedOutAndIn) {
    InProcessService service;
    load(1080, 760, service.apiBase());
    seedRecords(*env);
    open();
    ASSERT_EQ(model()->count(), 200);
    // Signed out comes first because the sign-in happens inside the same window and is not undone;
    // the second pass keeps the records and the open page.
    for (const bool signedIn : {false, true}) {
        if (signedIn) {
            signIn(service);
            // Signing in can start another read, so the wait asks for the new state and for an
            // idle list together.
            ASSERT_TRUE(QTest::qWaitFor([&] { return model()->loggedIn() && !model()->loading(); }, 10000));
        }
        for (const QString& locale : app::UI_LOCALES) {
            env->app().shell()->setLocale(locale);
            for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
                resize(size.width(), size.height());
                QTest::qWait(20);
                const std::string where = locale.toStdString() + " " + std::to_string(size.width()) +
                                          (signedIn ? " signed in" : " signed out");
                const QStringList problems = layoutProblems(*window);
                EXPECT_TRUE(problems.isEmpty()) << where << "\n" << problems.join(QLatin1Char('\n')).toStdString();
                // A delegate made just now may still be completing its bindings on a loaded machine.
                EXPECT_TRUE(QTest::qWaitFor([&] { return unnamedControls(window->contentItem()).isEmpty(); }, 5000))
                    << where << ": " << unnamedControls(window->contentItem()).join(QStringLiteral(", ")).toStdString();
                const QStringList texts = visibleTexts(*window);
                EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("records.title")))) << where;
                // Shown from its top: the heading is on screen, below the narrow window's top bar.
                QQuickItem* heading = item(QStringLiteral("records.heading"));
                ASSERT_TRUE(heading) << where;
                // Scene coordinates make the two positions comparable, as the heading moves with
                // the list's content. With the list at y 50, a heading at 60 passes, and one
                // scrolled up to 20 fails.
                EXPECT_GE(heading->mapToScene(QPointF(0, 0)).y(),
                          item(QStringLiteral("records.list"))->mapToScene(QPointF(0, 0)).y()) << where;
                // Comparing with the flag checks both directions: the hint must be there when
                // signed out and gone when signed in, and the claim text on the next line is the
                // reverse.
                EXPECT_EQ(texts.contains(app::t(locale, QStringLiteral("records.anonHint"))), !signedIn) << where;
                EXPECT_EQ(texts.contains(app::t(locale, QStringLiteral("records.claim"))), signedIn) << where;
                EXPECT_FALSE(texts.contains(app::t(locale, QStringLiteral("records.empty")))) << where;
                if (locale == QLatin1String("en") || locale == QLatin1String("zh") || locale == QLatin1String("de"))
                    screenshot(QStringLiteral("records-%1-%2-%3").arg(locale).arg(size.width()).arg(signedIn ? "in" : "out"));
            }
        }
    }
}

TEST_F(RecordsPage, DataIsPlainTextAndConsoleOnlyForWebAddresses) {
    InProcessService service;
    load(1080, 760, service.apiBase());
    seedRecords(*env);
    open();
    // Row 3 has the markup title and a console address; row 0 (i % 4 == 0) has none.
    QQuickItem* list = item(QStringLiteral("records.list"));
    ASSERT_TRUE(list);
    QQuickItem* row0 = item(QStringLiteral("records.item.0"));
    QQuickItem* row3 = item(QStringLiteral("records.item.3"));
    ASSERT_TRUE(row0 && row3);
    // findItem gives null when nothing matches, so this proves that the button is absent from the
    // row and not merely disabled.
    EXPECT_FALSE(findItem(row0, QStringLiteral("records.console"))) << "no console button without a web address";
    EXPECT_TRUE(findItem(row3, QStringLiteral("records.console")));
    QQuickItem* title3 = findItem(row3, QStringLiteral("records.itemTitle"));
    ASSERT_TRUE(title3);
    EXPECT_EQ(title3->property("text").toString(), QStringLiteral("<b>not bold</b> <img src=http://127.0.0.1:1/x.png>"));
    // The text property returns the raw string under any format, so the check above alone would
    // not show that the markup stays uninterpreted. The format settles that.
    EXPECT_EQ(title3->property("textFormat").toInt(), int(Qt::PlainText));

    // Copy writes the clipboard and reads it back.
    QQuickItem* copy = findItem(row3, QStringLiteral("records.copy"));
    ASSERT_TRUE(copy);
    // Emitting the signal directly runs the handler without a mouse position, so the button does
    // not have to be scrolled into view.
    QMetaObject::invokeMethod(copy, "clicked");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), model()->records()[3].shortUrl);
    EXPECT_EQ(env->app().status()->toastText(), QStringLiteral("Link copied"));
}

TEST_F(RecordsPage, EmptySignedOutShowsTheHintAndTheEmptyText) {
    InProcessService service;
    load(760, 520, service.apiBase());
    // Nothing is seeded here, so the first read ends with an empty list.
    open();
    for (const QString& locale : app::UI_LOCALES) {
        env->app().shell()->setLocale(locale);
        QTest::qWait(10);
        const QStringList texts = visibleTexts(*window);
        EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("records.anonHint")))) << locale.toStdString();
        EXPECT_TRUE(texts.contains(app::t(locale, QStringLiteral("records.empty")))) << locale.toStdString();
        EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(RecordsPage, AReadFailureShowsTheErrorAndRetryNotTheEmptyText) {
    InProcessService service;
    load(760, 520, service.apiBase());
    // The page over a view-model whose first read fails, placed over the window's page area.
    int calls = 0;
    app::Binding* binding = env->app().binding();
    // A coroutine lambda keeps its captures in the closure and not in the coroutine's frame. Both
    // are used before the co_await here; a use after it would need the closure to be still alive.
    app::RecordsViewModel vm(env->app(), [&calls, binding]() -> QCoro::Task<QList<core::LocalShareRecord>> {
        // The counter goes up before the throw, so the failed read counts as 1 and the retry as 2.
        // The exception is kept in the task and reaches whoever awaits it.
        if (++calls == 1) throw core::NorvShareError(QStringLiteral("storage_error"), QStringLiteral("database disk image is malformed"));
        auto listing = binding->listLocalRecords();
        QList<core::LocalShareRecord> records = co_await listing;
        co_return records;
    });
    QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/org/norv/share/app/RecordsPage.qml")));
    // The three properties are set as part of creation, so the page's bindings find them from the
    // start. The caller owns the created object; it is declared after vm, so it is destroyed first
    // even when an ASSERT returns early.
    std::unique_ptr<QObject> created(component.createWithInitialProperties(
        {{QStringLiteral("shell"), QVariant::fromValue<QObject*>(env->app().shell())},
         {QStringLiteral("status"), QVariant::fromValue<QObject*>(env->app().status())},
         {QStringLiteral("model"), QVariant::fromValue<QObject*>(&vm)}}));
    auto* page = qobject_cast<QQuickItem*>(created.get());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    // This sets the visual parent only; ownership stays with the unique_ptr.
    page->setParentItem(window->contentItem());
    page->setSize(window->contentItem()->size());
    page->setZ(50);
    // A failed read counts as loaded too, otherwise this wait would time out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.loaded() && !vm.loading(); }, 10000));
    QTest::qWait(20);

    QQuickItem* error = findItem(page, QStringLiteral("records.errorText"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->property("text").toString(), QStringLiteral("database disk image is malformed"));
    const QStringList texts = visibleTexts(*window);
    EXPECT_TRUE(texts.contains(QStringLiteral("Could not read the records on this device")));
    EXPECT_FALSE(texts.contains(QStringLiteral("No shares on this device yet")));
    QQuickItem* retry = findItem(page, QStringLiteral("records.retry"));
    ASSERT_TRUE(retry);
    QMetaObject::invokeMethod(retry, "clicked");
    // The exact count also catches a retry that reads twice: calls would reach 3 and the wait
    // would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 2 && !vm.loading(); }, 10000));
    QTest::qWait(20);
    EXPECT_FALSE(findItem(page, QStringLiteral("records.errorText")));
    // The store holds no records, so the second read succeeds with an empty list and the empty
    // text takes the error's place.
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("No shares on this device yet")));

    // F5 and Ctrl+R refresh the shown list.
    QTest::keyClick(window, Qt::Key_F5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 3 && !vm.loading(); }, 10000));
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls == 4 && !vm.loading(); }, 10000));
    // The page goes while the view-model and the engine it uses still exist.
    created.reset();
}
