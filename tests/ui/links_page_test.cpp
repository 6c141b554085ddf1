// The short-link page in the real window over the in-process stand-in: every language at both window
// sizes with seeded links and the panels open (nothing cut off, no QML warning), a language switch that
// re-renders at once, the sign-in prompt, and one run driven like a user from creation to deletion, with
// the QR code read back from the rendered window by a decoder and the visit figures checked.
#include "tests/ui/page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/settings.h"
#include "host/manage_pages.h"
#include "manage/links_api.h"
#include "manage/links_manager.h"
#include "manage/links_state.h"
#include "manage/manage_format.h"
#include "server/store.h"
#include "tests/core/http_fixture.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QClipboard>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace norv;
using namespace norv::test;

namespace {

// Russian has to stay last: the tests read the title and name a screenshot after the loop on the
// assumption that this is the language left on screen.
const QStringList kLanguages = {"en", "zh", "ja", "fr", "de", "es", "ru"};

// Drives the page and looks at the service from three sides. Clicks and typing go through the
// window, api() and visit() act on the service past the page, and stored() reads what the service
// kept. open() must come first, since it fills model, clients and access. Anything done past the
// page shows up there only after a reload.
class LinksPage : public WindowTest {
protected:
    // A given token replaces only the access token, while the refresh token stays that of the real
    // account. This lets a test start with a session the service turns down.
    void open(bool signedIn, int width = 1080, int height = 760, const QString& token = QString()) {
        load(width, height, service.apiBase());
        if (signedIn) {
            const auto tokens = service.account("links@example.com", "pro");
            uid = tokens.uid;
            access = token.isEmpty() ? tokens.access : token;
            runTask(env->session().setAccessToken(access, tokens.refresh, 3600));
            runTask(env->app().status()->refreshStatus());
        }
        clients = env->app().findChild<host::ManageClients*>();
        ASSERT_TRUE(clients);
        // Connected before the navigation, so the page's first requests are recorded too. Paths
        // are noted when a reply finishes, and the connection ends with the network manager that
        // serves as its context.
        QObject::connect(&clients->network(), &QNetworkAccessManager::finished, &clients->network(),
                         [this](QNetworkReply* reply) { sent.append(reply->url().path()); });
        env->app().shell()->navigate(QStringLiteral("/links"));
        model = qobject_cast<manage::LinksManager*>(env->app().shell()->pageModel(QStringLiteral("links")));
        ASSERT_TRUE(model);
        // The list and the account details load separately, and both must be done before a test
        // may rely on the page.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !model->loadingList() && !model->meLoading(); }, 20000));
        settle();
    }
    void settle() {
        // Two frames' worth of events: bindings, layouts and polish have run, and delegates that left
        // the view are gone (until then they linger without their bindings).
        QTest::qWait(60);
        // Deferred deletions are not sure to run during a nested wait, so they are delivered by
        // name here. The short wait after it lets the scene react to the items that went.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(10);
    }
    std::unique_ptr<manage::LinksApi> api() {
        manage::ManageClientOptions options;
        options.apiBase = service.apiBase();
        // The provider holds a copy of the token, so a client keeps the one that was current when
        // it was made.
        const QString t = access;
        options.tokenProvider = [t]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> out = t;
            co_return out;
        };
        return std::make_unique<manage::LinksApi>(options);
    }
    // Reads the row afresh on each call, so a test can compare before and after. The result is
    // empty when the service has no such link.
    std::optional<server::ShareRow> stored(const QString& slug) {
        return service.service().store().shareBySlug(slug.toStdString());
    }
    void visit(const QString& slug, const std::string& country, const std::string& referer, const std::string& agent) {
        // This client does not follow redirects by default, so the 302 itself is seen and no
        // request goes out to the destination.
        httplib::Client client("127.0.0.1", service.port());
        httplib::Headers headers{{"X-Norv-Country", country}, {"User-Agent", agent}};
        // An empty referer leaves the header out altogether, which the service counts as a direct
        // visit.
        if (!referer.empty()) headers.emplace("Referer", referer);
        const auto res = client.Get(("/" + slug.toStdString()).c_str(), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
    }
    // Links of every kind on screen: password, a long destination, a plain one.
    void seed() {
        // One input is reused for three links, so what is set for one carries over to the next:
        // the password set for the second has to be reset before the third, or "plain-one" would
        // be locked as well. The two visits give its statistics something to show.
        auto links = api();
        manage::CreateLinkInput input;
        // The run of 160 letters is far wider than a card, which puts the shortening of long
        // destinations to the test.
        input.url = QStringLiteral("https://example.com/") + QString(160, QLatin1Char('p')) + QStringLiteral("?q=1");
        input.slug = QStringLiteral("long-target");
        runTask(links->createLink(input));
        input.url = QStringLiteral("https://example.org/locked");
        input.slug = QStringLiteral("locked-one");
        input.password = QStringLiteral("secret1");
        runTask(links->createLink(input));
        input.url = QStringLiteral("https://example.net/");
        input.slug = QStringLiteral("plain-one");
        input.password.reset();
        runTask(links->createLink(input));
        visit("plain-one", "DE", "https://news.example/a", "Mozilla/5.0 (X11; Linux x86_64)");
        visit("plain-one", "FR", "", "Mozilla/5.0 (iPhone; Mobile)");
        runTask(model->loadList(true));
        runTask(model->loadMe());
        ASSERT_EQ(model->links()->count(), 3);
    }
    QQuickItem* page() { return findItem(window->contentItem(), QStringLiteral("page.links")); }
    QQuickItem* card(const QString& slug) { return findItem(window->contentItem(), QStringLiteral("links.card.") + slug); }
    // Buttons and fields carry the same names in each card, so the search starts inside the card
    // of the slug. A missing card gives null, which click() and reveal() report as a failure.
    QQuickItem* inCard(const QString& slug, const QString& name) {
        QQuickItem* c = card(slug);
        return c ? findItem(c, name) : nullptr;
    }
    // Scrolls the list so that the item is in view.
    void reveal(QQuickItem* item) {
        ASSERT_TRUE(item);
        QQuickItem* view = listView();
        // The rectangle is relative to the visible part of the list, so 0 is its top edge and the
        // view's height its bottom edge. An item that lies fully between them is left where it is.
        const QRectF onView = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
        if (onView.top() >= 0 && onView.bottom() <= view->height()) return;
        // Moves the item to 40 px below the top edge. With contentY at 200 and the item at 500 the
        // new value is 660. The value is not limited to the list's range, so near the end the view
        // may stand past its bounds.
        const qreal y = view->property("contentY").toReal() + onView.top() - 40;
        view->setProperty("contentY", y);
        settle();
    }
    void click(QQuickItem* item) {
        ASSERT_TRUE(item);
        // Items outside the list, where there are any, are clicked where they stand; scrolling
        // could not bring them closer.
        if (QQuickItem* view = listView(); view && view->isAncestorOf(item)) reveal(item);
        clickItem(*window, item);
        settle();
    }
    // Types into a labelled field of the page as a user does (focus, select all, type).
    void type(QQuickItem* field, const QString& text) {
        ASSERT_TRUE(field);
        // The named item is a labelled wrapper; the part that takes focus and keys is behind its
        // input property.
        auto* input = field->property("input").value<QQuickItem*>();
        ASSERT_TRUE(input);
        reveal(input);
        replaceText(*window, input, text);
        settle();
    }
    QQuickItem* listView() { return findItem(window->contentItem(), QStringLiteral("links.view")); }
    // Controls on screen without an accessible name. Off-screen delegates may still be being created
    // (their bindings not yet applied), so only what a user can reach counts.
    QStringList onScreenControlsWithoutName() {
        QStringList out;
        const QRectF bounds(0, 0, window->width(), window->height());
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            // Stops at a hidden item and so skips everything below it.
            if (!item->isVisible()) return;
            const QRectF onWindow = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            // Touching the window is enough, so a control that is half scrolled out still counts.
            if ((item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextField")) && onWindow.intersects(bounds)) {
                const QString name = QQmlProperty::read(item, QStringLiteral("Accessible.name"), qmlContext(item)).toString();
                // A name made of blanks counts as missing, since a screen reader would have
                // nothing to say.
                if (name.trimmed().isEmpty()) out << item->objectName();
            }
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(page());
        return out;
    }
    void toTop() {
        // A list's content does not have to start at 0, so the view is asked to go to its
        // beginning instead of setting contentY.
        QMetaObject::invokeMethod(listView(), "positionViewAtBeginning");
        settle();
    }
    QStringList adminRequests() const {
        QStringList out;
        for (const QString& path : sent)
            if (path.contains(QLatin1String("/admin/"))) out << path;
        return out;
    }

    InProcessService service;
    QString uid;
    QString access;
    host::ManageClients* clients = nullptr;
    manage::LinksManager* model = nullptr;
    QStringList sent;
};

} // namespace

TEST_F(LinksPage, EveryLanguageFitsAtBothSizesWithPanelsOpen) {
    open(true);
    seed();
    // Opens a different panel on each card so that one walk down the list meets them all: the
    // create form, the QR code and details on "plain-one", the edit form on "locked-one" and the
    // delete question on "long-target".
    model->toggleCreate();
    model->toggleQr(QStringLiteral("plain-one"));
    runTask(model->doOpenDetail(QStringLiteral("plain-one")));
    // The chart is part of what has to fit, so its figures must be there before measuring starts.
    ASSERT_TRUE(model->statsLoaded());
    model->openEdit(QStringLiteral("locked-one"));
    model->askDelete(QStringLiteral("long-target"));
    settle();
    for (const auto& [width, height] : {std::pair{1080, 760}, std::pair{760, 520}}) {
        resize(width, height);
        for (const QString& lang : kLanguages) {
            SCOPED_TRACE((lang + QStringLiteral(" at %1").arg(width)).toStdString());
            env->app().shell()->setLocale(lang);
            settle();
            // The page's model must follow the shell's language by itself, because the page is not
            // opened again.
            EXPECT_EQ(model->locale(), lang);
            // Walk the whole list: every part of the page must fit where it is shown.
            QQuickItem* view = listView();
            ASSERT_TRUE(view);
            // The limit keeps a view that fails to report its end from looping forever.
            for (int step = 0; step < 40; ++step) {
                const QStringList problems = layoutProblems(*window);
                EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
                const QStringList unnamed = onScreenControlsWithoutName();
                EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join('\n').toStdString();
                // Leaves after the checks, so the last screenful has been measured too.
                if (view->property("atYEnd").toBool()) break;
                // Steps of four fifths overlap: in a view 500 px high each step moves 400 px, and
                // 100 px are seen twice, so nothing slips through at the seam.
                view->setProperty("contentY", view->property("contentY").toReal() + view->height() * 0.8);
                settle();
            }
            QMetaObject::invokeMethod(view, "positionViewAtBeginning");
            settle();
            if (lang == "en" || lang == "zh" || lang == "de") {
                const QImage shot = screenshot(QStringLiteral("links-%1-%2").arg(lang).arg(width));
                // Confirms that the picture really has the width its file name claims.
                EXPECT_EQ(shot.width(), width);
                // The open card with its QR code, details and chart, for people to look at.
                reveal(inCard(QStringLiteral("plain-one"), QStringLiteral("links.stats.chart")));
                screenshot(QStringLiteral("links-%1-%2-details").arg(lang).arg(width));
                QMetaObject::invokeMethod(view, "positionViewAtBeginning");
                settle();
            }
        }
    }
    // Back at the top, the title reads in the last language: the page's own name, as the sidebar says it.
    QQuickItem* title = findItem(window->contentItem(), QStringLiteral("links.title"));
    ASSERT_TRUE(title);
    // The expected text comes from the sidebar's own key, which ties the two names together.
    EXPECT_EQ(title->property("text").toString(), env->app().shell()->tr("nav.links", {}, QStringLiteral("ru")));
}

TEST_F(LinksPage, SignedOutEveryLanguageShowsThePromptAndSignInGoesThroughTheApp) {
    open(false, 760, 520);
    for (const QString& lang : kLanguages) {
        SCOPED_TRACE(lang.toStdString());
        env->app().shell()->setLocale(lang);
        settle();
        const QStringList texts = visibleTexts(*window);
        // The expected text is looked up for the loop's language explicitly, so a page stuck in
        // the previous language fails.
        EXPECT_TRUE(texts.contains(model->tr("links.loginRequired", {}, lang)));
        EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join('\n').toStdString();
    }
    screenshot(QStringLiteral("links-signed-out-ru-760"));
    click(findItem(window->contentItem(), QStringLiteral("links.signInButton")));
    // Signing in hands an address to the host instead of opening a form in the page, so the
    // recorded address is the proof.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !env->host().openedAuthUrls.isEmpty(); }, 10000));
    EXPECT_TRUE(sent.isEmpty()); // signed out, nothing is asked of the service
}

TEST_F(LinksPage, AnyUnauthorizedAnswerAsksForASignInAndALanguageSwitchShowsAtOnce) {
    // The session holds a token, so it does not look signed out from the start; it takes the
    // service's refusal to bring up the prompt.
    open(true, 1080, 760, QStringLiteral("not-a-valid-token"));
    EXPECT_TRUE(model->authRequired());
    QQuickItem* prompt = findItem(window->contentItem(), QStringLiteral("links.signIn"));
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    // Nothing is reloaded between the switch and the check, so the prompt has to change through
    // its bindings.
    env->app().shell()->setLocale(QStringLiteral("ja"));
    settle();
    EXPECT_TRUE(visibleTexts(*window).contains(model->tr("links.loginRequired", {}, QStringLiteral("ja"))));
    env->app().shell()->setLocale(QStringLiteral("en"));
    settle();
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Sign in to manage links.")));
}

TEST_F(LinksPage, DrivenLikeAUserFromCreationToDeletion) {
    // Atomic because the handler may run on the server's thread while the test reads the count.
    std::atomic<int> pixelRequests{0};
    HttpFixture pixel([&pixelRequests](const ReceivedRequest&, httplib::Response& res) {
        ++pixelRequests;
        res.set_content("x", "image/png");
    });
    open(true);
    settle();

    // Create e2e-demo with a password and seven days, through the form.
    click(findItem(window->contentItem(), QStringLiteral("links.new")));
    type(findItem(window->contentItem(), QStringLiteral("links.form.url")), QStringLiteral("https://example.com/e2e"));
    type(findItem(window->contentItem(), QStringLiteral("links.form.slug")), QStringLiteral("e2e-demo"));
    type(findItem(window->contentItem(), QStringLiteral("links.form.keepDays")), QStringLiteral("7"));
    type(findItem(window->contentItem(), QStringLiteral("links.form.password")), QStringLiteral("pass1234"));
    click(findItem(window->contentItem(), QStringLiteral("links.form.submit")));
    // Waits for the new slug as well as the end of the request. After a refused creation the slug
    // stays unset, the wait runs out and the page's own error is printed.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->creating() && model->createdSlug() == "e2e-demo"; }, 20000))
        << model->createError().toStdString();
    settle();
    // The service's row shows what was really saved, independent of what the page displays.
    const auto created = stored(QStringLiteral("e2e-demo"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->expDays, 7);
    // The stored value is a hash, so just its presence is checked and not the typed password.
    EXPECT_TRUE(created->passwordHash);
    QQuickItem* demo = card(QStringLiteral("e2e-demo"));
    ASSERT_TRUE(demo);
    EXPECT_TRUE(findText(demo, QStringLiteral("Active")));
    EXPECT_TRUE(findText(demo, QStringLiteral("Password")));

    // The QR code, grabbed from the rendered window, reads back as exactly the short URL.
    const QString shortUrl = model->shortUrl(QStringLiteral("e2e-demo"));
    // The expected address is built from the service's origin, not from the model, so the two are
    // compared independently.
    EXPECT_EQ(shortUrl, QString::fromStdString(service.origin()) + QStringLiteral("/e2e-demo"));
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.qr")));
    QQuickItem* qr = inCard(QStringLiteral("e2e-demo"), QStringLiteral("qrItem"));
    ASSERT_TRUE(qr);
    // The code has to be inside the window, because the picture below holds only what is rendered
    // on screen.
    reveal(qr);
    const QImage shot = window->grabWindow();
    // Rounds outward to whole pixels, so no edge of the code is lost. The same numbers index the
    // picture, which holds as long as one unit is one pixel.
    const QRect area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height())).toAlignedRect();
    // 40 more in each direction leaves a white margin of 20 px on every side; decoders need such a
    // quiet zone to find the code.
    QImage framed(area.width() + 40, area.height() + 40, QImage::Format_RGB32);
    framed.fill(Qt::white); // the printed page around a code
    {
        // The painter is confined to this block so that it has finished with the image before the
        // image is saved.
        QPainter painter(&framed);
        painter.drawImage(20, 20, shot.copy(area));
    }
    QTemporaryDir tmp;
    const QString png = tmp.filePath(QStringLiteral("qr.png"));
    ASSERT_TRUE(framed.save(png));
    QProcess zbar;
    // Needs the zbarimg program on the search path. The raw option prints the content without a
    // type in front, and trimming removes the line end.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    ASSERT_TRUE(zbar.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), shortUrl);

    // Open and copy go through the host's opener and the clipboard.
    QQuickItem* label = inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.label"));
    ASSERT_TRUE(label);
    // Aims at the middle of the text and not of the item, which can be wider than the words it
    // shows; a click on the empty part might miss the link.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      label->mapToScene(QPointF(label->property("contentWidth").toReal() / 2, label->height() / 2)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !env->host().openedPages.isEmpty(); }, 10000));
    EXPECT_EQ(env->host().openedPages.last(), shortUrl);
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.copy")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shortUrl);
    EXPECT_EQ(model->copiedKey(), "e2e-demo");

    // A password-free link visited five times with known origins shows exactly those figures.
    auto links = api();
    manage::CreateLinkInput plain;
    plain.url = QStringLiteral("https://example.net/visited");
    plain.slug = QStringLiteral("visited");
    runTask(links->createLink(plain));
    // Germany gets visits 1, 2 and 5, so 3 of 5 or 60 %. The two news.example pages differ in path
    // but count as one host with 2. Visits 3 and 5 have no referer, giving Direct 2. The agents
    // split into two desktops, one phone, one tablet and one bot, which is curl.
    visit("visited", "DE", "https://news.example/a", "Mozilla/5.0 (X11; Linux x86_64)");
    visit("visited", "DE", "https://news.example/b", "Mozilla/5.0 (Windows NT 10.0)");
    visit("visited", "FR", "", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) Mobile");
    visit("visited", "JP", "https://blog.example/", "Mozilla/5.0 (iPad; CPU OS 17_0) Tablet");
    visit("visited", "DE", "", "curl/8.0");
    toTop();
    // The link was created past the page, so its card appears only after this refresh.
    click(findItem(window->contentItem(), QStringLiteral("links.refresh")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->loadingList() && card(QStringLiteral("visited")); }, 20000));
    reveal(card(QStringLiteral("visited")));
    click(inCard(QStringLiteral("visited"), QStringLiteral("links.card.stats")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->statsLoaded() && !model->statsLoading(); }, 20000));
    click(inCard(QStringLiteral("visited"), QStringLiteral("links.stats.period.7d")));
    // Both conditions matter: the period must have changed to the new one and its figures must
    // have arrived.
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->statsPeriod() == "7d" && model->statsLoaded(); }, 20000));
    settle();
    QQuickItem* visited = card(QStringLiteral("visited"));
    ASSERT_TRUE(visited);
    QStringList figures;
    for (const QVariant& f : model->statsFigures())
        figures << f.toMap().value("value").toString();
    // Direct has a row of its own below but is not counted as a referrer, hence 2 and not 3.
    EXPECT_EQ(figures, (QStringList{"5", "3", "2"})); // visits; DE, FR, JP; news.example, blog.example
    // Countries by name and the service's device and referrer words in the interface language.
    const QList<manage::StatRow> expectedRows = {{"Germany", 3, 60}, {"France", 1, 20}, {"Japan", 1, 20}, {"news.example", 2, 40},
                                                 {"Direct", 2, 40}, {"blog.example", 1, 20}, {"Desktop", 2, 40},
                                                 {"Mobile", 1, 20}, {"Tablet", 1, 20}, {"Bot", 1, 20}};
    for (const manage::StatRow& row : expectedRows) {
        const QString text = manage::formatStatRow(QStringLiteral("en"), row);
        EXPECT_TRUE(findText(visited, text)) << text.toStdString();
    }
    // The bars are named by UTC day, so the local date would pick the wrong bar for part of the
    // day in other time zones.
    const QString today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
    QQuickItem* todayBar = findItem(visited, QStringLiteral("links.stats.bar.") + today);
    ASSERT_TRUE(todayBar);
    QQuickItem* chart = findItem(visited, QStringLiteral("links.stats.chart"));
    ASSERT_TRUE(chart);
    // Bars are scaled to the highest day, so the single day with visits fills the chart; one pixel
    // is allowed for rounding.
    EXPECT_NEAR(todayBar->height(), chart->height(), 1.0); // the day with every visit is the tallest
    const QVariantList bars = model->statsBarList();
    ASSERT_FALSE(bars.isEmpty());
    // The days run from oldest to newest, so today is the last entry and carries all five visits.
    EXPECT_EQ(bars.last().toMap().value("date").toString(), today);
    EXPECT_EQ(bars.last().toMap().value("value").toDouble(), 5);
    EXPECT_EQ(bars.last().toMap().value("tooltip").toString(),
              model->tr("links.stats.barTitle", {{"date", manage::formatStatDay(today, QStringLiteral("en"))}, {"count", 5}}));

    // Edit the destination, renew, change the expiry, delete: each visible on the service.
    reveal(card(QStringLiteral("e2e-demo")));
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.edit")));
    type(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.edit.url")), QStringLiteral("https://example.com/edited"));
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.edit.save")));
    // The edit form closes when saving has succeeded. After a failure it stays open, and the wait
    // runs out with the error as message.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->editBusy() && model->editingSlug().isEmpty(); }, 20000))
        << model->editError().toStdString();
    EXPECT_EQ(stored(QStringLiteral("e2e-demo"))->url, std::optional<std::string>("https://example.com/edited"));

    const std::int64_t ctimeBefore = stored(QStringLiteral("e2e-demo"))->ctime;
    // Moves the service's clock forward first. Without it the renewal could fall into the same
    // second as the creation, and the comparison below needs a strictly later time.
    service.advance(2);
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.renew")));
    // The notice is awaited whatever its tone, so that a failed renewal shows up in the next check
    // with its text instead of as a timeout.
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->renewingSlug().isEmpty() && !model->noticeText().isEmpty(); }, 20000));
    EXPECT_EQ(model->noticeTone(), "ok") << model->noticeText().toStdString();
    EXPECT_GT(stored(QStringLiteral("e2e-demo"))->ctime, ctimeBefore);

    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.expiration")));
    type(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.expiry.days")), QStringLiteral("12"));
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.expiry.submit")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->expiryBusy() && model->expirySlug().isEmpty(); }, 20000))
        << model->expiryError().toStdString();
    // Was 7 at creation, so 12 can only come from this form.
    EXPECT_EQ(stored(QStringLiteral("e2e-demo"))->expDays, 12);

    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.delete")));
    // The question names the short address of the service in use (a port chosen at run time here).
    EXPECT_TRUE(findText(card(QStringLiteral("e2e-demo")),
                         model->tr("links.action.deleteConfirmLink", {{"link", model->shortLabel(QStringLiteral("e2e-demo"))}})));
    click(inCard(QStringLiteral("e2e-demo"), QStringLiteral("links.card.deleteYes")));
    // The card has to be gone from the window as well, not just the request finished.
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->deletingSlug().isEmpty() && !card(QStringLiteral("e2e-demo")); }, 20000));
    EXPECT_FALSE(stored(QStringLiteral("e2e-demo")));
    EXPECT_TRUE(model->createdSlug().isEmpty()); // the created card went with it

    // Markup in a stored destination stays text, and nothing is fetched from it.
    const QString markup = QStringLiteral("https://example.com/<img src=\"http://127.0.0.1:%1/pixel.png\">").arg(pixel.port());
    const auto row = stored(QStringLiteral("visited"));
    ASSERT_TRUE(row);
    // Written straight into the store, so the test depends only on how the page displays the text
    // and not on what the creation form would accept.
    service.service().store().updateLink(row->seq, markup.toStdString(), false, std::nullopt, service.service().nowSeconds());
    toTop();
    click(findItem(window->contentItem(), QStringLiteral("links.refresh")));
    ASSERT_TRUE(QTest::qWaitFor([this, &markup] {
        QQuickItem* target = inCard(QStringLiteral("visited"), QStringLiteral("links.card.target"));
        return target && target->property("text").toString() == markup;
    }, 20000));
    QQuickItem* target = inCard(QStringLiteral("visited"), QStringLiteral("links.card.target"));
    EXPECT_EQ(target->property("textFormat").toInt(), Qt::PlainText);
    // Gives an image request time to arrive; an immediate check would pass even if one were on its
    // way.
    QTest::qWait(300);
    EXPECT_EQ(pixelRequests.load(), 0);

    // A user's page never reaches for the administrator routes.
    EXPECT_FALSE(sent.isEmpty());
    // Means something because requests were recorded at all, which the line before makes sure of.
    EXPECT_TRUE(adminRequests().isEmpty()) << adminRequests().join(' ').toStdString();
}

// Copy, Open and the QR code use the short-link origin of the service in use now, also after the service
// changed in Settings while the page lived.
TEST_F(LinksPage, ShortUrlsFollowAChangeOfService) {
    open(true);
    // The address is built from the slug alone, so no link with that name has to exist.
    const QString before = model->shortUrl(QStringLiteral("abc"));
    EXPECT_TRUE(before.startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(service.port()))) << before.toStdString();
    app::AppSettings settings = env->session().settings().load();
    settings.apiBase = QStringLiteral("https://share.other.example/api/v1");
    // Saved through the running session without opening the page again, so an origin remembered
    // from the start would show up here.
    runTask(env->session().saveSettings(settings));
    EXPECT_EQ(model->shortUrl(QStringLiteral("abc")), QStringLiteral("https://share.other.example/abc"));
}

TEST_F(LinksPage, AnAddressWithASlugOpensThatLinksDetails) {
    open(true);
    seed();
    EXPECT_EQ(model->detailSlug(), QString());
    // Leaves the page first, so that the address with the slug brings a real change of page.
    env->app().shell()->navigate(QStringLiteral("/compose"));
    env->app().shell()->navigate(QStringLiteral("/links?slug=locked-one"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return model->detailSlug() == QLatin1String("locked-one"); }, 20000));
    settle();
    // The route is the bare page name; the slug is passed on and does not become part of it.
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("links"));
    // The same address again keeps the details open; a visit without a slug leaves them as they are.
    env->app().shell()->navigate(QStringLiteral("/links?slug=locked-one"));
    env->app().shell()->navigate(QStringLiteral("/links"));
    settle();
    EXPECT_EQ(model->detailSlug(), QStringLiteral("locked-one"));
}

// The page is called what the sidebar calls it; a message appears at its field without moving the
// buttons, so a second click on the same spot hits the same button; typing clears the message.
TEST_F(LinksPage, MessagesSitAtTheirFieldAndTheButtonsStayUnderThePointer) {
    open(true, 760, 520);
    QQuickItem* title = findItem(window->contentItem(), QStringLiteral("links.title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("Short links"));
    // The description from the catalog must not appear on the page.
    EXPECT_FALSE(visibleTexts(*window).contains(env->app().shell()->tr("links.desc", {}, QStringLiteral("en"))));

    click(findItem(window->contentItem(), QStringLiteral("links.new")));
    QQuickItem* submit = findItem(window->contentItem(), QStringLiteral("links.form.submit"));
    ASSERT_TRUE(submit);
    // Scrolled into view and back within the list's bounds, where a user's scrolling leaves it.
    reveal(submit);
    // reveal() may leave the list past its end, and the list would then slide back during the
    // clicks and take the button with it.
    QMetaObject::invokeMethod(listView(), "returnToBounds");
    settle();
    // Measured once and used for both clicks, so a button that moved after the first message would
    // be missed by the second.
    const QPointF spot = submit->mapToScene(QPointF(submit->width() / 2, submit->height() / 2));
    // The signal is named as a string because the pointer is a plain item whose type does not
    // declare clicked().
    QSignalSpy clicks(submit, SIGNAL(clicked()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Clicks the raw position instead of using click(), which could scroll the button back
        // into place and hide a shift.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, spot.toPoint());
        settle();
    }
    EXPECT_EQ(clicks.count(), 2);
    QQuickItem* message = findItem(window->contentItem(), QStringLiteral("links.form.url.message"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->property("text").toString(), QStringLiteral("Please enter the destination URL"));
    // Both clicks have landed and the message is showing, and the button still has to be exactly
    // where it was.
    EXPECT_EQ(submit->mapToScene(QPointF(submit->width() / 2, submit->height() / 2)), spot);
    type(findItem(window->contentItem(), QStringLiteral("links.form.url")), QStringLiteral("https://example.com/x"));
    EXPECT_EQ(message->property("text").toString(), QString());
    EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join('\n').toStdString();
    screenshot(QStringLiteral("links-en-760-form"));
}

// Texts from the service stay text: the chart's tooltip is plain (no markup, no fetched image), a
// direction override in a target shows escaped, and a slug the core would not take never reaches the
// clipboard. Removing a password asks in the card first.
TEST_F(LinksPage, ServiceTextsStayPlainAndRemovingAPasswordAsksFirst) {
    open(true);
    seed();
    runTask(model->doOpenDetail(QStringLiteral("plain-one")));
    settle();
    reveal(inCard(QStringLiteral("plain-one"), QStringLiteral("links.stats.chart")));
    const QString today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
    // The visits made by seed() fall on today, so this bar has something to tell.
    QQuickItem* bar = inCard(QStringLiteral("plain-one"), QStringLiteral("links.stats.bar.") + today);
    ASSERT_TRUE(bar);
    // The tooltip is not a visual child of the bar, so it is looked up among the bar's objects
    // instead of with findItem.
    QObject* tip = bar->findChild<QObject*>(QStringLiteral("links.stats.barTip"));
    ASSERT_TRUE(tip);
    auto* tipText = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(tipText);
    EXPECT_EQ(tipText->property("textFormat").toInt(), Qt::PlainText);
    // The displayed text equals the one handed to the tooltip, so nothing was interpreted or
    // dropped on the way.
    EXPECT_EQ(tipText->property("text").toString(), tip->property("text").toString());

    const auto row = stored(QStringLiteral("plain-one"));
    ASSERT_TRUE(row);
    // The character after the slash makes what follows read from right to left, so unescaped the
    // end would look like "evil.example" on screen.
    const QString spoofed = QStringLiteral("https://good.example/\u202Eelpmaxe.live");
    service.service().store().updateLink(row->seq, spoofed.toStdString(), false, std::nullopt, service.service().nowSeconds());
    toTop();
    click(findItem(window->contentItem(), QStringLiteral("links.refresh")));
    ASSERT_TRUE(QTest::qWaitFor([this] {
        QQuickItem* target = inCard(QStringLiteral("plain-one"), QStringLiteral("links.card.target"));
        // Waits for letters that are present both escaped and unescaped, so the wait succeeds
        // either way and the checks below decide.
        return target && target->property("text").toString().contains(QStringLiteral("elpmaxe"));
    }, 20000));
    const QString shown = inCard(QStringLiteral("plain-one"), QStringLiteral("links.card.target"))->property("text").toString();
    EXPECT_FALSE(shown.contains(QChar(0x202E))) << shown.toStdString();
    // The character is shown as its code and not silently removed, so a user can see that it is
    // there.
    EXPECT_TRUE(shown.contains(QStringLiteral("\\u202e"), Qt::CaseInsensitive)) << shown.toStdString();

    // A known content beforehand makes it visible that the refused copy left the clipboard
    // untouched instead of clearing it.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The line break and the escape character in this value are what the copy has to turn down.
    model->copy(QStringLiteral("evil"), QStringLiteral("evil\n\x1b[31m"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    reveal(card(QStringLiteral("locked-one")));
    click(inCard(QStringLiteral("locked-one"), QStringLiteral("links.card.edit")));
    click(inCard(QStringLiteral("locked-one"), QStringLiteral("links.edit.removePassword")));
    QQuickItem* ask = inCard(QStringLiteral("locked-one"), QStringLiteral("links.edit.removeConfirm"));
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->isVisible());
    // The first click just asks; the password must still be stored until the question is answered.
    EXPECT_TRUE(stored(QStringLiteral("locked-one"))->passwordHash);
    click(inCard(QStringLiteral("locked-one"), QStringLiteral("links.edit.removeYes")));
    // Checks the service as well as the page, since the form could finish without the password
    // being gone.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->editBusy() && !stored(QStringLiteral("locked-one"))->passwordHash; }, 20000));
    EXPECT_EQ(model->noticeText(), QStringLiteral("Password removed — the link is now open to anyone"));
}
