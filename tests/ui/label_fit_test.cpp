// Catalog texts where they stand in the real window, in every language: sidebar entries next to the
// queue's badge and the two-line status footer at 1080×760, and the pages' rows of buttons at both
// sizes, where no label may be cut short or wrapped and no row may need more lines than the English one.
#include "tests/ui/ui_fixture.h"

#include "app/compose_view_model.h"
#include "app/i18n.h"
#include "app/queue_view_model.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "tests/support/run_task.h"

#include <QQuickItem>
#include <QSet>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

// Collects root and its descendants, parents first. A hidden or fully transparent item ends the
// walk for its whole subtree: opacity is not passed down to the children's own property, so
// testing each child alone would count texts nobody can see. A null root gives an empty list.
QList<QQuickItem*> visibleItems(QQuickItem* root) {
    QList<QQuickItem*> out;
    if (!root || !root->isVisible() || root->opacity() == 0) return out;
    out.append(root);
    for (QQuickItem* child : root->childItems())
        out += visibleItems(child);
    return out;
}

// Visible texts under root that the item shows shortened ("…") or wrapped onto more than `maxLines`.
QStringList cutOrWrapped(QQuickItem* root, int maxLines) {
    QStringList out;
    for (QQuickItem* item : visibleItems(root)) {
        // The item type is matched by class name, and empty texts are skipped because they have
        // nothing to cut.
        if (!item->inherits("QQuickText") || item->property("text").toString().isEmpty()) continue;
        const QString text = item->property("text").toString();
        // Shortening is tested before the line count, so a text with both problems is reported
        // once, with the width it needs against the width it has.
        if (item->property("truncated").toBool())
            out << QStringLiteral("cut short: \"%1\" needs %2 px, has %3")
                       .arg(text)
                       .arg(item->implicitWidth())
                       .arg(item->width());
        else if (item->property("lineCount").toInt() > maxLines)
            out << QStringLiteral("%1 lines: \"%2\"").arg(item->property("lineCount").toInt()).arg(text);
    }
    return out;
}

// How many lines the visible buttons directly inside a row container take.
int buttonLines(QQuickItem* row) {
    // Buttons on one line share a top edge, so the number of distinct tops is the number of lines:
    // tops at 0, 0 and 40 give 2. Rounding keeps fractions of a pixel from counting as a new line.
    // Buttons nested deeper than the direct children are not seen.
    QSet<int> tops;
    for (QQuickItem* child : row->childItems())
        if (child->isVisible() && child->inherits("QQuickAbstractButton")) tops.insert(qRound(child->y()));
    return int(tops.size());
}

} // namespace

// Shared steps for measuring labels. load() has to come first in a test, because the helpers reach
// into the window and the app environment it sets up.
class LabelFit : public WindowTest {
protected:
    // Records a failure for a missing item and still returns null, so the caller must check the
    // pointer before using it.
    QQuickItem* item(const QString& name) {
        QQuickItem* found = findItem(window->contentItem(), name);
        EXPECT_TRUE(found) << s(name);
        return found;
    }
    // The app must have been loaded with this service's address, since the tokens come from an
    // account there. The status is refreshed before loggedIn() is asked, so the answer reflects
    // the new tokens.
    void signIn(InProcessService& service) {
        const auto account = service.account("label-fit@example.com");
        runTask(env->session().setAccessToken(account.access, account.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
        ASSERT_TRUE(env->app().status()->loggedIn());
    }
    // Puts the draft straight into the queue without the compose page. The status refresh
    // afterwards is what the sidebar's badge gets its count from.
    void queueOneDraft() {
        app::ShareDraft draft;
        draft.clientShareId = QStringLiteral("fit-1");
        draft.text = QStringLiteral("queued");
        env->app().queue().enqueueQueued(draft);
        runTask(env->app().status()->refreshStatus());
    }
};

TEST_F(LabelFit, SidebarEntriesBesideTheBadgeAndTheFooterInTwoLines) {
    load(1080, 760);
    queueOneDraft();
    for (const QString& locale : app::UI_LOCALES) {
        env->app().shell()->setLocale(locale);
        QTest::qWait(20);
        QQuickItem* queue = item(QStringLiteral("nav.queue"));
        ASSERT_TRUE(queue);
        // The badge takes width away from the label beside it. Without it the test would measure
        // the easier case and prove little.
        ASSERT_EQ(queue->property("badge").toInt(), 1);
        for (const QString& route :
             {QStringLiteral("compose"), QStringLiteral("records"), QStringLiteral("links"),
              QStringLiteral("mem"), QStringLiteral("devices"), QStringLiteral("queue"),
              QStringLiteral("settings")}) {
            QQuickItem* entry = item(QStringLiteral("nav.") + route);
            // item() has already recorded the failure, so the loop goes on and the remaining
            // entries are still measured.
            if (!entry) continue;
            const QStringList cut = cutOrWrapped(entry, 1);
            EXPECT_TRUE(cut.isEmpty()) << s(locale) << " nav." << s(route) << "\n" << s(cut.join(u'\n'));
        }
        QQuickItem* footer = item(QStringLiteral("footer.status"));
        ASSERT_TRUE(footer);
        // Comparing with the catalog shows that the footer has changed language before its lines
        // are counted.
        EXPECT_EQ(footer->property("text").toString(), app::t(locale, QStringLiteral("app.signedOutAnon")));
        EXPECT_LE(footer->property("lineCount").toInt(), 2)
            << s(locale) << " footer: \"" << s(footer->property("text").toString()) << "\"";
        screenshot(QStringLiteral("fit-sidebar-%1-1080").arg(locale));
    }
}

TEST_F(LabelFit, ButtonRowsNeedNoMoreLinesThanEnglish) {
    InProcessService service;
    load(760, 520, service.apiBase());
    signIn(service);
    queueOneDraft();

    // The compose page with a result on show.
    auto* compose =
        qobject_cast<app::ComposeViewModel*>(env->app().shell()->pageModel(QStringLiteral("compose")));
    // The export button belongs to a published result, so the compose page needs a successful
    // publish before its row can be measured.
    ASSERT_TRUE(compose);
    compose->setUrl(QStringLiteral("https://example.com/fit"));
    runTask(compose->doPublish());
    ASSERT_TRUE(compose->hasResult()) << s(compose->lastError());

    struct Row {
        const char* route;
        const char* button; // a button of the row; its parent holds the row
    };
    // The order matters. The last row needs a failed publish, which stops the service and removes
    // the result that the first row depends on.
    const Row rows[] = {
        {"/compose", "compose.exportJson"}, {"/queue", "queue.retryDue"},
        {"/devices", "devices.generate"},   {"/settings", "settings.login"},
        {"/compose", "compose.queueOnly"},
    };
    // Line counts of the English rows, keyed by button and width, for example
    // "compose.exportJson760", because each size has its own limit.
    QMap<QString, int> englishLines;
    QStringList locales = app::UI_LOCALES; // English first: the others are measured against it
    ASSERT_EQ(locales.first(), QStringLiteral("en"));
    for (const Row& row : rows) {
        for (const QSize size : {QSize(1080, 760), QSize(760, 520)}) {
            resize(size.width(), size.height());
            // The error check makes this happen once: at the first size the error is still empty
            // and the publish is made to fail, and at the second size the error is already there.
            if (QLatin1String(row.button) == QLatin1String("compose.queueOnly") &&
                compose->lastError().isEmpty()) {
                // Last, a failed attempt: the retry offer joins the row (and the result goes away).
                service.stop();
                compose->setUrl(QStringLiteral("https://example.com/fit-again"));
                runTask(compose->doPublish());
                ASSERT_FALSE(compose->lastError().isEmpty());
            }
            for (const QString& locale : locales) {
                env->app().shell()->setLocale(locale);
                env->app().shell()->navigate(QString::fromLatin1(row.route));
                QTest::qWait(30);
                QQuickItem* button = item(QString::fromLatin1(row.button));
                ASSERT_TRUE(button) << s(locale) << " " << row.button;
                // The named button serves as a handle for its row; its siblings under the same
                // parent are what gets counted.
                QQuickItem* container = button->parentItem();
                const int lines = buttonLines(container);
                const QString rowName = QString::fromLatin1(row.button) + QString::number(size.width());
                // English sets the limit and then meets it by definition. Since it comes first,
                // each later language finds an entry; a missing one would read as 0 and fail.
                if (locale == QLatin1String("en")) englishLines.insert(rowName, lines);
                QStringList widths; // what each button of the row needs, for the failure message
                for (QQuickItem* child : container->childItems())
                    if (child->isVisible() && child->inherits("QQuickAbstractButton"))
                        widths << QStringLiteral("\"%1\" %2 px")
                                      .arg(child->property("text").toString())
                                      .arg(child->implicitWidth());
                EXPECT_LE(lines, englishLines.value(rowName))
                    << s(locale) << " " << size.width() << " " << row.button << " row, " << container->width()
                    << " px wide: " << s(widths.join(QStringLiteral(", ")));
                // Applies to English as well, so a label that is already cut there does not pass
                // just because the other languages match it.
                const QStringList cut = cutOrWrapped(container, 1);
                EXPECT_TRUE(cut.isEmpty())
                    << s(locale) << " " << size.width() << " " << row.button << " row\n"
                    << s(cut.join(u'\n'));
            }
        }
    }
}
