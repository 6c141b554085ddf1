// The Memory and Admin pages in the real window over the in-process stand-in with its memory listener:
// every language at both window sizes with seeded data and the panels open (nothing cut off, no QML
// warning), the sign-in prompt after a lost session, the Admin entry and page for a regular user and for
// an administrator, and the administrator's memory console without a backend key.
#include "tests/ui/page_checks.h"
#include "tests/ui/ui_fixture.h"

#include "app/settings.h"
#include "host/manage_pages.h"
#include "manage/admin_console.h"
#include "manage/mem_api.h"
#include "manage/mem_manager.h"
#include "manage/mem_state.h"
#include "manage/role_gate.h"
#include "tests/support/run_task.h"

#include <QDirIterator>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QNetworkReply>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

// Locale codes handed to setLocale(). Both layout loops run over this list at two window sizes, so
// one more code adds two passes to each of them.
const QStringList kLanguages = {"en", "zh", "ja", "fr", "de", "es", "ru"};

// Runs the real window against an in-process service. A test calls open() first: it starts the
// service, loads the window on its address, points the settings at the memory listener, records
// finished requests in sent and signs the account in. Then openMem() or a navigation shows a page,
// idle() waits for the memory manager's loads and settle() for the scene. api() is a second way
// in, which seeds data as the account in access without going through the window.
class MemPages : public WindowTest {
protected:
    // An empty email leaves the window signed out. With badToken set, the account is still created
    // but that string is stored as both tokens. An ASSERT that fails in here ends only this
    // helper, not the test that called it.
    void open(const std::string& email, bool admin, int width = 1080, int height = 760, bool withKey = true,
              const QString& badToken = QString()) {
        // The service has to exist before load(), which is given its address.
        service = std::make_unique<InProcessService>(InProcessService::WithMemory{withKey});
        load(width, height, service->apiBase());
        // Loaded, changed and saved whole, so the other settings keep their values. The memory
        // service listens on its own address, apart from apiBase().
        app::AppSettings settings = env->session().settings().load();
        settings.memApiBase = service->memApiBase();
        env->session().settings().save(settings);
        clients = env->app().findChild<host::ManageClients*>();
        ASSERT_TRUE(clients);
        // Only replies that this manager finishes from here on are recorded, so the hook goes in
        // before the sign-in. The manager is also the context object, so the connection ends with
        // it.
        QObject::connect(&clients->network(), &QNetworkAccessManager::finished, &clients->network(),
                         [this](QNetworkReply* reply) { sent.append(reply->url().toString()); });
        if (!email.empty()) {
            const auto tokens = service->account(email, "pro", admin);
            // A lost session: neither token is of use (with a good refresh token, any request of the
            // app, such as New share's plan, would renew the session before the console looks).
            access = badToken.isEmpty() ? tokens.access : badToken;
            runTask(env->session().setAccessToken(access, badToken.isEmpty() ? tokens.refresh : badToken, 3600));
            // Storing a token does not update the status: the driven test below sees loggedIn()
            // still false right after the same call. The refresh makes the sign-in known to the
            // window.
            runTask(env->app().status()->refreshStatus());
        }
        manage::RoleGate* gate = host::roleGateOf(env->app());
        ASSERT_TRUE(gate);
        // The gate must have settled on a role before a test looks at the Admin entry or page,
        // otherwise an absent entry could just mean that the answer is still on its way.
        ASSERT_TRUE(QTest::qWaitFor([gate] { return !gate->loading(); }, 20000));
        settle();
    }
    // Returns null if the page model is missing or of another type. ASSERT cannot be used in a
    // function that returns a value, so this only records the failure and callers have to check
    // the pointer.
    manage::MemManager* openMem() {
        env->app().shell()->navigate(QStringLiteral("/mem"));
        auto* m = qobject_cast<manage::MemManager*>(env->app().shell()->pageModel(QStringLiteral("mem")));
        EXPECT_TRUE(m);
        if (m) idle(m);
        settle();
        return m;
    }
    // Waits up to 20 seconds for these flags to be down at the same moment. It returns at once if
    // none is up, so call it after the action that starts the load. The document search flag is
    // not among them; the driven test waits for that one itself.
    void idle(manage::MemManager* m) {
        ASSERT_TRUE(QTest::qWaitFor(
            [m] {
                return !m->memoriesLoading() && !m->statsLoading() && !m->documentsLoading() && !m->versionsLoading() &&
                       !m->docDetailLoading() && !m->formBusy() && !m->uploadBusy();
            },
            20000));
    }
    // Runs the event loop for a fixed short time, carries out pending deleteLater() calls so that
    // removed items are really gone, then gives the scene a moment to react. It does not wait for
    // replies; that is what idle() is for.
    void settle() {
        QTest::qWait(60);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(10);
    }
    // Builds a client that acts as whoever access names at the time of the call. It has its own
    // token provider, so it works whether or not the window is signed in.
    std::shared_ptr<manage::MemApi> api() {
        manage::ManageClientOptions options;
        options.apiBase = service->memApiBase();
        options.adminBase = service->apiBase();
        // A copy, so a client made for one user keeps that user's token after access moves on to
        // the next.
        const QString t = access;
        options.tokenProvider = [t]() -> QCoro::Task<std::optional<QString>> {
            // An empty access still gives a present optional holding an empty string, not nullopt.
            const std::optional<QString> out = t;
            co_return out;
        };
        return std::make_shared<manage::MemApi>(options);
    }
    // Searches the whole window, while shown() in the class below keeps to visible items of the
    // current page. Callers that care about visibility test isVisible() themselves.
    QQuickItem* item(const QString& name) { return findItem(window->contentItem(), name); }
    // The entry is shown in the sidebar or, in a narrow window, in the bar across the top.
    bool navShows(const QString& route) {
        // For "admin" this tries "nav.admin", then "bar.admin". A first entry that exists but is
        // hidden does not end the search.
        for (const QString& prefix : {QStringLiteral("nav."), QStringLiteral("bar.")})
            if (QQuickItem* entry = item(prefix + route); entry && entry->isVisible()) return true;
        return false;
    }
    // Walks a list from top to bottom, checking that everything shown fits.
    void walk(const QString& listName) {
        // A list view creates delegates only near its viewport, so rows further down can be
        // checked only after scrolling to them.
        QQuickItem* view = item(listName);
        ASSERT_TRUE(view);
        // The limit ends the loop even if atYEnd never turns true. Thirty checks at steps of 0.8
        // reach 29 × 0.8 + 1, about 24 view heights.
        for (int step = 0; step < 30; ++step) {
            const QStringList problems = layoutProblems(*window);
            EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
            // Tested after the layout check, so a list that fits without scrolling is still
            // checked once and the last stretch is not skipped.
            if (view->property("atYEnd").toBool()) break;
            // Steps of 0.8 overlap by a fifth of the view: with a height of 500 the offsets are 0,
            // 400, 800, so a row cut by one view's lower edge shows further up in the next.
            view->setProperty("contentY", view->property("contentY").toReal() + view->height() * 0.8);
            settle();
        }
        // Back to the top, so the next language or size starts from the same position.
        QMetaObject::invokeMethod(view, "positionViewAtBeginning");
        settle();
    }
    // Picks from sent the addresses with an /admin/ segment. Tests for regular users expect this
    // to be empty.
    QStringList adminRequests() const {
        QStringList out;
        for (const QString& url : sent)
            if (url.contains(QLatin1String("/admin/"))) out << url;
        return out;
    }

    std::unique_ptr<InProcessService> service;
    // Found in the application's object tree by open() and not owned here; null until then.
    host::ManageClients* clients = nullptr;
    // The token api() copies. It does not follow the session by itself, so code that switches
    // users has to set both, as open() and signInAs() do.
    QString access;
    // Grows for the whole test and is not cleared between steps or users.
    QStringList sent;
};

} // namespace

TEST_F(MemPages, EveryLanguageFitsAtBothSizesWithPanelsOpen) {
    // Signed in first, because api() needs the token that open() puts in access. The data is then
    // seeded before the page opens, so its first load already finds it.
    open("mem-ui@example.com", false);
    auto mem = api();
    const QString longText = QStringLiteral("A long memory that wraps over several lines. ").repeated(12);
    runTask(mem->createMemory({longText, "episodic", 0.8, "permanent"}));
    const QString id = runTask(mem->createMemory({"Short memory", "semantic", 0.5, "working"})).value("id").toString();
    // Gives the second memory an earlier version, so the version panel opened below has history to
    // lay out.
    runTask(mem->updateMemory(id, {"Short memory, edited", std::nullopt, 0.6, "buffer"}));
    runTask(mem->uploadDocument(manage::encodeDocumentUpload("notes-with-a-rather-long-file-name.md",
                                                             QStringLiteral("Paragraph one.\n\nParagraph two."))
                                    .payload->toJson()));
    manage::MemManager* m = openMem();
    ASSERT_TRUE(m);
    // Two creations and one update make two records: an update adds a version, not another memory.
    ASSERT_EQ(m->memories()->count(), 2);
    // The form, the version history, an expanded card and the delete question are opened together,
    // and they stay open through the passes below. The deletion is only asked for, never
    // confirmed, so both memories remain.
    m->openNewMemory();
    // Run to its end here, so the versions are loaded before the first layout check.
    runTask(m->doToggleVersions(id));
    m->toggleExpanded(m->memories()->records().last().value("id").toString());
    m->askDeleteMemory(id);
    settle();
    for (const auto& [width, height] : {std::pair{1080, 760}, std::pair{760, 520}}) {
        resize(width, height);
        for (const QString& lang : kLanguages) {
            // Names the pass in a failure message, for example "de at 760".
            SCOPED_TRACE((lang + QStringLiteral(" at %1").arg(width)).toStdString());
            env->app().shell()->setLocale(lang);
            settle();
            // The pass before this one ended on the Documents tab.
            m->setTab(QStringLiteral("memories"));
            settle();
            // This label belongs to the version history, so finding it in the current language
            // shows both that the panel is still open and that the new locale reached it. It comes
            // before walk(), which scrolls.
            EXPECT_TRUE(visibleTexts(*window).contains(m->tr("mem.memory.versionCurrent", {}, lang)));
            walk(QStringLiteral("mem.memoryList"));
            if (lang == "en" || lang == "zh" || lang == "de")
                EXPECT_EQ(screenshot(QStringLiteral("mem-%1-%2").arg(lang).arg(width)).width(), width);
            m->setTab(QStringLiteral("documents"));
            // The records must be there before at(0) below, which needs a non-empty list.
            idle(m);
            // The upload panel and the document detail stay open from one pass to the next. The
            // detail call is a toggle, so without its check the second pass would close it again.
            if (!m->uploadOpen()) m->openUpload();
            if (m->docDetailId().isEmpty())
                runTask(m->doToggleDocDetail(m->documents()->records().at(0).value("id").toString()));
            settle();
            walk(QStringLiteral("mem.documentList"));
            if (lang == "en" || lang == "zh" || lang == "de")
                EXPECT_EQ(screenshot(QStringLiteral("mem-docs-%1-%2").arg(lang).arg(width)).width(), width);
        }
    }
    EXPECT_TRUE(adminRequests().isEmpty());
}

TEST_F(MemPages, ALostSessionShowsTheSignInPrompt) {
    // The size and key arguments are spelled out only to reach the last one, which replaces both
    // tokens.
    open("expired@example.com", false, 760, 520, true, QStringLiteral("expired-or-forged-token"));
    manage::MemManager* m = openMem();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->showSignIn());
    QQuickItem* prompt = item(QStringLiteral("mem.signIn"));
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    // The test sets no locale, so either the English sentence or the text for the current language
    // will do.
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Sign in to manage memories and documents.")) ||
                visibleTexts(*window).contains(m->tr("mem.loginRequired")));
    // The same as the links console's Sign in: the browser sign-in starts, the page stays.
    clickItem(*window, item(QStringLiteral("mem.signInButton")));
    // The sign-in address is opened asynchronously; the test host records it, and the test reads
    // it from there.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !env->host().openedAuthUrls.isEmpty(); }, 10000));
    // route() gives the name without the slash that navigate() takes.
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("mem"));
}

TEST_F(MemPages, ARegularUserHasNoAdminEntryAndNeverAsksAnAdministratorRoute) {
    open("regular@example.com", false, 760, 520);
    EXPECT_FALSE(env->app().shell()->adminEntry());
    // Shows that navShows() does find entries in this narrow window, which gives the negative
    // check on the next line its meaning.
    EXPECT_TRUE(navShows(QStringLiteral("settings")));
    EXPECT_FALSE(navShows(QStringLiteral("admin")));
    env->app().shell()->setLocale(QStringLiteral("en"));
    // Goes to the page by its address although no entry leads there: the page itself must refuse,
    // not just the navigation.
    env->app().shell()->navigate(QStringLiteral("/admin"));
    auto* console = qobject_cast<manage::AdminConsole*>(env->app().shell()->pageModel(QStringLiteral("admin")));
    ASSERT_TRUE(console);
    // The refusal is also a "ready" state, so this waits for the role to be decided and not for
    // the consoles to appear.
    ASSERT_TRUE(QTest::qWaitFor([console] { return console->state() == QLatin1String("ready"); }, 20000));
    settle();
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Administrator permission required")));
    EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join('\n').toStdString();
    screenshot(QStringLiteral("admin-regular-en-760"));
    // The page has to refuse from the role it already knows, without trying an administrator route
    // to find out.
    EXPECT_TRUE(adminRequests().isEmpty()) << adminRequests().join('\n').toStdString();
}

TEST_F(MemPages, AnAdministratorGetsTheEntryAndTheConsolesAndAMissingKeyReadsAsSuch) {
    // The false at the end starts the memory service without its backend key, while the account
    // itself is a full administrator.
    open("root@example.com", true, 1080, 760, false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->app().shell()->adminEntry(); }, 20000));
    settle();
    EXPECT_TRUE(navShows(QStringLiteral("admin")));
    // The messages compared below are English literals.
    env->app().shell()->setLocale(QStringLiteral("en"));
    // Ctrl+8 has to open the Admin page, which the route check below confirms.
    QTest::keyClick(window, Qt::Key_8, Qt::ControlModifier);
    settle();
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("admin"));
    auto* console = qobject_cast<manage::AdminConsole*>(env->app().shell()->pageModel(QStringLiteral("admin")));
    ASSERT_TRUE(console);
    ASSERT_TRUE(QTest::qWaitFor([console] { return console->consolesShown(); }, 20000));
    auto* m = qobject_cast<manage::MemManager*>(console->memManager());
    ASSERT_TRUE(m);
    idle(m);
    console->setTab(QStringLiteral("mem"));
    settle();
    // Checked in the manager first and then on screen, so a failure tells a wrong message from one
    // that is not displayed.
    EXPECT_EQ(m->memoryError(), QStringLiteral("Backend not configured (MEM_ADMIN_API_KEY missing)"));
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Backend not configured (MEM_ADMIN_API_KEY missing)")));
    QQuickItem* retry = item(QStringLiteral("mem.retry"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isVisible());
    // The links console loads on its own and must come up without an error even though the memory
    // console has none of its data.
    auto* links = qobject_cast<manage::LinksManager*>(console->linksManager());
    ASSERT_TRUE(links);
    ASSERT_TRUE(QTest::qWaitFor([links] { return !links->loadingList(); }, 20000));
    EXPECT_EQ(links->listError(), QString());
    for (const auto& [width, height] : {std::pair{1080, 760}, std::pair{760, 520}}) {
        resize(width, height);
        for (const QString& lang : kLanguages) {
            SCOPED_TRACE((lang + QStringLiteral(" at %1").arg(width)).toStdString());
            env->app().shell()->setLocale(lang);
            settle();
            EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join('\n').toStdString();
        }
        // The loop above ends in its last language, and the picture's name says English.
        env->app().shell()->setLocale(QStringLiteral("en"));
        settle();
        screenshot(QStringLiteral("admin-mem-en-%1").arg(width));
    }
    // Signing out hides the entry at once.
    runTask(env->session().signOut());
    // The status refresh carries the sign-out to the shell. Only settle() follows, with no long
    // wait, so the entry has to disappear promptly.
    runTask(env->app().status()->refreshStatus());
    settle();
    EXPECT_FALSE(env->app().shell()->adminEntry());
}

namespace {

// Builds a text that gives three chunks, one per paragraph. The words "quantum harmonica" occur
// only in the last paragraph, so a search for them can be tied to one chunk.
QString threeParagraphs() {
    const auto paragraph = [](const QString& sentence) {
        QString out;
        // Whole sentences are added until 600 characters are reached. The first sentence with its
        // space is 49 long, so 13 copies give 637, and 636 after trimming.
        while (out.size() < 600)
            out += sentence + QLatin1Char(' ');
        return out.trimmed();
    };
    return paragraph(QStringLiteral("Tomatoes in the garden need water every morning.")) + QStringLiteral("\n\n") +
           paragraph(QStringLiteral("Bicycle chains want oil after rainy rides.")) + QStringLiteral("\n\n") +
           paragraph(QStringLiteral("The quantum harmonica hums in perfect tune."));
}

// Drives the pages as a person does: clicks, typing and the keyboard, on what is shown.
class MemPagesDriven : public MemPages {
protected:
    // The visible item of that name on the page of the current route.
    QQuickItem* shown(const QString& name, QQuickItem* within = nullptr) {
        // Without within the search starts at the current page, for example "page.mem" for the
        // route "mem". A null within means the same, so a card that was not found widens the
        // search to the whole page.
        QQuickItem* root = within ? within : item(QStringLiteral("page.") + env->app().shell()->route());
        return root ? findVisible(root, name) : nullptr;
    }
    // Depth first, in child order, and the first match wins. A hidden item rules out its whole
    // subtree. An item scrolled out of view still counts as visible here, which is why click() and
    // type() call reveal().
    static QQuickItem* findVisible(QQuickItem* root, const QString& name) {
        if (!root->isVisible()) return nullptr;
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = findVisible(child, name)) return found;
        return nullptr;
    }
    // Scrolls the page's list until the item is in view, then clicks it.
    void click(const QString& name, QQuickItem* within = nullptr) {
        QQuickItem* target = shown(name, within);
        ASSERT_TRUE(target) << name.toStdString();
        reveal(target);
        clickItem(*window, target);
        settle();
    }
    // Scrolls the nearest flickable ancestor, list views included. An item without one, or already
    // wholly in view, is left where it is.
    void reveal(QQuickItem* target) {
        QQuickItem* view = target->parentItem();
        while (view && !view->inherits("QQuickFlickable"))
            view = view->parentItem();
        if (!view) return;
        const QRectF onView = target->mapRectToItem(view, QRectF(0, 0, target->width(), target->height()));
        if (onView.top() >= 0 && onView.bottom() <= view->height()) return;
        // Puts the item's top 40 below the view's top. With contentY at 100 and the item at 620,
        // contentY becomes 680 and the item ends up at 40.
        view->setProperty("contentY", view->property("contentY").toReal() + onView.top() - 40);
        settle();
    }
    // Focuses a text field or area by clicking it, replaces what it holds and types the text.
    void type(const QString& name, const QString& text) {
        QQuickItem* field = shown(name);
        ASSERT_TRUE(field) << name.toStdString();
        // A named field may wrap the real editor in an "input" or "area" property. A missing
        // property converts to null, so the search falls through to the item itself.
        QQuickItem* input = field->property("input").value<QQuickItem*>();
        if (!input) input = field->property("area").value<QQuickItem*>();
        if (!input) input = field;
        reveal(input);
        replaceText(*window, input, text);
        settle();
    }
    // Picks an option of a drop-down with the arrow keys, as from the keyboard.
    void choose(const QString& name, const QString& optionText) {
        QQuickItem* choice = shown(name);
        ASSERT_TRUE(choice) << name.toStdString();
        QQuickItem* box = nullptr;
        // The name belongs to a wrapper: the combo box is its direct child, and the options are
        // read from the wrapper's own property.
        for (QQuickItem* child : choice->childItems())
            if (child->inherits("QQuickComboBox")) box = child;
        ASSERT_TRUE(box);
        box->forceActiveFocus(Qt::TabFocusReason);
        const QVariantList options = choice->property("options").toList();
        // Stays -1 if no option has that text, and the assert below then stops before a key is
        // pressed. Options are matched by their displayed text, so the caller's words must be in
        // the current language.
        int target = -1;
        for (int i = 0; i < options.size(); ++i)
            if (options[i].toMap().value("text").toString() == optionText) target = i;
        ASSERT_GE(target, 0) << optionText.toStdString();
        // Presses towards the target one option at a time: from 0 to 2 takes two Downs. The guard
        // stops after ten presses if the index does not move as expected.
        for (int guard = 0; guard < 10 && box->property("currentIndex").toInt() != target; ++guard)
            QTest::keyClick(window, box->property("currentIndex").toInt() < target ? Qt::Key_Down : Qt::Key_Up);
        settle();
        EXPECT_EQ(box->property("currentText").toString(), optionText);
    }
    bool shows(const QString& text, QQuickItem* within = nullptr) {
        QQuickItem* root = within ? within : item(QStringLiteral("page.") + env->app().shell()->route());
        return findText(root, text) != nullptr;
    }
    // Gathers the text items under root in tree order, skipping hidden subtrees. A null root gives
    // an empty list.
    QStringList shownTexts(QQuickItem* root) {
        QStringList out;
        // A std::function because the lambda calls itself by name.
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
            if (!at->isVisible()) return;
            if (at->inherits("QQuickText")) out << at->property("text").toString();
            for (QQuickItem* child : at->childItems())
                walk(child);
        };
        if (root) walk(root);
        return out;
    }
    // Signs the present user out and refreshes the status before the new tokens go in, so the
    // pages see a signed-out state between the two users. Setting access keeps api() on the same
    // user as the window.
    void signInAs(const InProcessService::Tokens& tokens) {
        runTask(env->session().signOut());
        runTask(env->app().status()->refreshStatus());
        settle();
        access = tokens.access;
        runTask(env->session().setAccessToken(tokens.access, tokens.refresh, 3600));
        runTask(env->app().status()->refreshStatus());
        settle();
    }
};

} // namespace

TEST_F(MemPagesDriven, AUserAndAnAdministratorThroughThePages) {
    // The setup is written out because open() refreshes the status right after storing a token,
    // and the first check on Alice depends on that not having happened.
    service = std::make_unique<InProcessService>(InProcessService::WithMemory{true});
    load(1080, 760, service->apiBase());
    app::AppSettings settings = env->session().settings().load();
    settings.memApiBase = service->memApiBase();
    env->session().settings().save(settings);
    env->app().shell()->setLocale(QStringLiteral("en"));
    clients = env->app().findChild<host::ManageClients*>();
    ASSERT_TRUE(clients);
    QObject::connect(&clients->network(), &QNetworkAccessManager::finished, &clients->network(),
                     [this](QNetworkReply* reply) { sent.append(reply->url().toString()); });
    // Bob's memory and document exist before Alice starts.
    const auto bob = service->account("bob@example.com", "pro");
    // Only api() acts as Bob; the window's session is not touched.
    access = bob.access;
    runTask(api()->createMemory({QStringLiteral("Bob repairs old radios"), QStringLiteral("semantic"), 0.5, QStringLiteral("working")}));
    runTask(api()->uploadDocument(
        manage::encodeDocumentUpload(QStringLiteral("bob.txt"), QStringLiteral("Valves glow warm.")).payload->toJson()));

    // Alice's token is stored behind the window's back: opening the page refreshes the status, so the
    // page knows she is signed in without any other refresh.
    const auto alice = service->account("alice@example.com", "pro");
    access = alice.access;
    runTask(env->session().setAccessToken(alice.access, alice.refresh, 3600));
    EXPECT_FALSE(env->app().status()->loggedIn());
    clickItem(*window, item(QStringLiteral("nav.mem")));
    // This pointer is used to the end of the test, across page changes and later sign-ins, so the
    // test relies on the shell keeping the same model for the page.
    auto* m = qobject_cast<manage::MemManager*>(env->app().shell()->pageModel(QStringLiteral("mem")));
    ASSERT_TRUE(m);
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->app().status()->loggedIn(); }, 20000));
    idle(m);
    settle();
    EXPECT_FALSE(m->showSignIn());
    EXPECT_TRUE(shows(QStringLiteral("No memories yet")));

    // An episodic memory at importance 0.8, kept for good.
    click(QStringLiteral("mem.new"));
    // Typed with spaces at both ends; the card is later searched for the text without them.
    type(QStringLiteral("mem.form.content"), QStringLiteral("  Met Alice at the Lisbon conference about sourdough baking  "));
    choose(QStringLiteral("mem.form.type"), QStringLiteral("Episodic"));
    choose(QStringLiteral("mem.form.ttl"), QStringLiteral("Permanent"));
    type(QStringLiteral("mem.form.importance"), QStringLiteral("0.8"));
    click(QStringLiteral("mem.form.submit"));
    idle(m);
    settle();
    ASSERT_EQ(m->memories()->count(), 1) << m->formError().toStdString();
    EXPECT_TRUE(shows(QStringLiteral("Memory saved")));
    const QString id = m->memories()->records().at(0).value("id").toString();
    QQuickItem* card = shown(QStringLiteral("mem.card.") + id);
    ASSERT_TRUE(card);
    EXPECT_TRUE(shows(QStringLiteral("Met Alice at the Lisbon conference about sourdough baking"), card));
    EXPECT_TRUE(shows(QStringLiteral("Episodic"), card));
    EXPECT_TRUE(shows(QStringLiteral("Permanent"), card));
    // Looks the card up anew on each call, since a reload of the list may replace its delegates.
    // The card must be on screen, as the result is used without a null check.
    const auto metaText = [&] { return shown(QStringLiteral("mem.card.meta"), shown(QStringLiteral("mem.card.") + id))->property("text").toString(); };
    // An importance of 0.8 reads as 80%. The creation time varies, so only the text before and
    // after it is compared.
    EXPECT_TRUE(metaText().startsWith(QStringLiteral("Importance 80% · 0 accesses · Created "))) << metaText().toStdString();
    EXPECT_TRUE(metaText().endsWith(QStringLiteral(" · Never expires"))) << metaText().toStdString();

    // Search finds it with the threshold shown; its access count rises.
    type(QStringLiteral("mem.search"), QStringLiteral("sourdough Lisbon"));
    click(QStringLiteral("mem.searchSubmit"));
    idle(m);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("1 result for “sourdough Lisbon” · Similarity threshold 0.5")))
        << shownTexts(shown(QStringLiteral("mem.memoryList"))).join(" | ").toStdString();
    EXPECT_TRUE(shown(QStringLiteral("mem.card.") + id));
    click(QStringLiteral("mem.searchClear"));
    idle(m);
    settle();
    // The single search hit counted as one access, and the reloaded list shows it in the singular.
    EXPECT_TRUE(metaText().contains(QStringLiteral(" · 1 access · "))) << metaText().toStdString();

    // An edit makes a second version; the newest is the current one.
    click(QStringLiteral("mem.card.edit"), shown(QStringLiteral("mem.card.") + id));
    type(QStringLiteral("mem.form.content"), QStringLiteral("Met Alice at the Lisbon conference about sourdough and rye"));
    click(QStringLiteral("mem.form.submit"));
    idle(m);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Memory updated")));
    click(QStringLiteral("mem.card.versions"), shown(QStringLiteral("mem.card.") + id));
    idle(m);
    settle();
    QQuickItem* history = shown(QStringLiteral("mem.card.history"), shown(QStringLiteral("mem.card.") + id));
    ASSERT_TRUE(history);
    // One creation and one edit make two versions; the search in between added none.
    EXPECT_TRUE(shows(QStringLiteral("Version history (2)"), history));
    EXPECT_EQ(shownTexts(history).count(QStringLiteral("Current")), 1);

    // The address picks the Documents tab; a PDF is refused, notes.md becomes three chunks.
    env->app().shell()->navigate(QStringLiteral("/mem?tab=documents"));
    idle(m);
    settle();
    EXPECT_EQ(m->tab(), QStringLiteral("documents"));
    EXPECT_TRUE(shown(QStringLiteral("mem.documentList")));
    QTemporaryDir dir;
    QFile pdf(dir.filePath(QStringLiteral("report.pdf")));
    ASSERT_TRUE(pdf.open(QIODevice::WriteOnly) && pdf.write("%PDF-1.4") > 0);
    pdf.close();
    QFile notes(dir.filePath(QStringLiteral("notes.md")));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly) && notes.write(threeParagraphs().toUtf8()) > 0);
    notes.close();
    // The answers are given in this order, one for each time the picker is asked: the PDF first,
    // then the notes.
    filePicker->answers = {dir.filePath(QStringLiteral("report.pdf")), dir.filePath(QStringLiteral("notes.md"))};
    click(QStringLiteral("mem.doc.upload"));
    click(QStringLiteral("mem.doc.chooseFile"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return filePicker->asked == 1; }, 10000));
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Only text documents are supported (.txt / .md / .json / .csv)")));
    click(QStringLiteral("mem.doc.chooseFile"));
    // Waits for the name itself, which shows that the accepted file has taken the place of the
    // refused one.
    ASSERT_TRUE(QTest::qWaitFor([m] { return m->uploadFilename() == QLatin1String("notes.md"); }, 10000));
    settle();
    EXPECT_FALSE(shows(QStringLiteral("Only text documents are supported (.txt / .md / .json / .csv)")));
    click(QStringLiteral("mem.doc.uploadSubmit"));
    idle(m);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Document uploaded")));
    ASSERT_EQ(m->documents()->count(), 1);
    const QString notesId = m->documents()->records().at(0).value("id").toString();
    QQuickItem* notesCard = shown(QStringLiteral("mem.docCard.") + notesId);
    ASSERT_TRUE(notesCard);
    // Finds the details line by its chunk count. value(0) gives an empty string if there is none,
    // so the next check fails instead of crashing.
    const QString notesMeta = shownTexts(notesCard).filter(QStringLiteral(" chunks · ")).value(0);
    // The paragraphs are 636, 601 and 615 characters long, and with two blank lines between them
    // the file has 1856 bytes; divided by 1024 that is 1.8 KB.
    EXPECT_TRUE(notesMeta.startsWith(QStringLiteral("text/markdown · 1.8 KB · 3 chunks · Created "))) << notesMeta.toStdString();
    type(QStringLiteral("mem.doc.search"), QStringLiteral("quantum harmonica"));
    click(QStringLiteral("mem.doc.searchSubmit"));
    // The loading flag may still be down just after the click, so the wait asks for hits as well.
    ASSERT_TRUE(QTest::qWaitFor([m] { return !m->docSearchLoading() && !m->docHits().isEmpty(); }, 20000));
    settle();
    QQuickItem* hit = shown(QStringLiteral("mem.doc.hit"));
    ASSERT_TRUE(hit);
    EXPECT_TRUE(shows(QStringLiteral("notes.md"), hit));
    // Chunks are numbered from 0, so the third paragraph is chunk 2.
    EXPECT_TRUE(shows(QStringLiteral("Chunk 2"), hit));
    // Without parameters the page stays as it is; another tab value opens Memories.
    env->app().shell()->navigate(QStringLiteral("/compose"));
    env->app().shell()->navigate(QStringLiteral("/mem"));
    EXPECT_EQ(m->tab(), QStringLiteral("documents"));
    env->app().shell()->navigate(QStringLiteral("/mem?tab=anything"));
    EXPECT_EQ(m->tab(), QStringLiteral("memories"));

    // The administrator sees both users, filters by Bob's id and deletes Alice's document.
    signInAs(service->account("root@example.com", "pro", true));
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->app().shell()->adminEntry(); }, 20000));
    settle();
    clickItem(*window, item(QStringLiteral("nav.admin")));
    settle();
    auto* console = qobject_cast<manage::AdminConsole*>(env->app().shell()->pageModel(QStringLiteral("admin")));
    ASSERT_TRUE(console);
    ASSERT_TRUE(QTest::qWaitFor([console] { return console->consolesShown(); }, 20000));
    // The console's own manager. The waits on the Admin page have to watch this one, not m, which
    // belongs to the Memory page.
    auto* am = qobject_cast<manage::MemManager*>(console->memManager());
    ASSERT_TRUE(am);
    click(QStringLiteral("admin.tab.mem"));
    idle(am);
    settle();
    QQuickItem* adminList = shown(QStringLiteral("mem.memoryList"));
    ASSERT_TRUE(adminList);
    EXPECT_TRUE(shows(QStringLiteral("Bob repairs old radios"), adminList));
    EXPECT_TRUE(shows(QStringLiteral("Met Alice at the Lisbon conference about sourdough and rye"), adminList));
    click(QStringLiteral("mem.tab.documents"));
    idle(am);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("bob.txt")));
    EXPECT_TRUE(shows(QStringLiteral("notes.md")));
    click(QStringLiteral("mem.tab.memories"));
    type(QStringLiteral("mem.adminUid"), bob.uid);
    click(QStringLiteral("mem.adminApply"));
    idle(am);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("Bob repairs old radios")));
    EXPECT_FALSE(shows(QStringLiteral("Met Alice at the Lisbon conference about sourdough and rye")));
    click(QStringLiteral("mem.tab.documents")); // the other tab reloads for Bob alone
    idle(am);
    settle();
    EXPECT_TRUE(shows(QStringLiteral("bob.txt")));
    EXPECT_FALSE(shows(QStringLiteral("notes.md")));
    // Clearing the filter brings Alice's document back, which the next steps need on screen.
    click(QStringLiteral("mem.adminClear"));
    idle(am);
    settle();
    ASSERT_TRUE(shown(QStringLiteral("mem.docCard.") + notesId));
    click(QStringLiteral("mem.docCard.delete"), shown(QStringLiteral("mem.docCard.") + notesId));
    // The first click only opens the question. The settle() inside click() gives this button time
    // to appear.
    click(QStringLiteral("mem.docCard.deleteYes"), shown(QStringLiteral("mem.docCard.") + notesId));
    idle(am);
    // The card is looked up again at each poll, because the old pointer would not be valid once
    // the delegate is gone.
    ASSERT_TRUE(QTest::qWaitFor([this, &notesId] { return !shown(QStringLiteral("mem.docCard.") + notesId); }, 20000));
    EXPECT_TRUE(shows(QStringLiteral("Document deleted")));

    // Gone from Alice's own page.
    signInAs(alice);
    env->app().shell()->navigate(QStringLiteral("/mem?tab=documents"));
    // idle() could return before the page has noticed the new sign-in, so that is waited for
    // first.
    ASSERT_TRUE(QTest::qWaitFor([m] { return m->signedIn(); }, 20000));
    idle(m);
    settle();
    EXPECT_EQ(m->documents()->count(), 0);
    EXPECT_TRUE(shows(QStringLiteral("The knowledge base is empty")));

    // The memory listener served every memory and document request the window sent; the share
    // listener never saw one (the administrator's went to its /admin/mem routes).
    const QStringList log = service->accessLog();
    // The leading space ties the match to the start of the path in a log line. Paths under
    // /api/v1/admin/mem/ do not match, so the administrator's requests stay out of this count.
    const QRegularExpression userPath(QStringLiteral(" /api/v1/(memories|documents)"));
    QStringList memLines, shareLines;
    // The first word of a log line tells which listener took the request.
    for (const QString& line : log)
        (line.startsWith(QLatin1String("mem ")) ? memLines : shareLines) << line;
    EXPECT_TRUE(shareLines.filter(userPath).isEmpty()) << shareLines.filter(userPath).join('\n').toStdString();
    EXPECT_FALSE(shareLines.filter(QStringLiteral("/api/v1/admin/mem/")).isEmpty());
    int userRequests = 0;
    for (const QString& url : sent)
        if (QUrl(url).path().contains(QRegularExpression(QStringLiteral("^/api/v1/(memories|documents)")))) ++userRequests;
    // With no requests from the window, the comparison below would hold without proving a thing.
    EXPECT_GT(userRequests, 5);
    // At least as many, not equal: the log also holds the requests that api() made to seed Bob's
    // data.
    EXPECT_GE(memLines.filter(userPath).size(), userRequests);
    // The desktop never holds the memory service's administrator key.
    QDirIterator files(env->dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Counts the files read, so an empty data directory cannot pass as one without the key.
    int checked = 0;
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        EXPECT_FALSE(file.readAll().contains("in-process-mem-admin-key")) << file.fileName().toStdString();
        ++checked;
    }
    EXPECT_GT(checked, 0);
}
