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

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::test;

namespace {

const QStringList kLanguages = {"en", "zh", "ja", "fr", "de", "es", "ru"};

class MemPages : public WindowTest {
protected:
    void open(const std::string& email, bool admin, int width = 1080, int height = 760, bool withKey = true,
              const QString& badToken = QString()) {
        service = std::make_unique<InProcessService>(InProcessService::WithMemory{withKey});
        load(width, height, service->apiBase());
        app::AppSettings settings = env->session().settings().load();
        settings.memApiBase = service->memApiBase();
        env->session().settings().save(settings);
        clients = env->app().findChild<host::ManageClients*>();
        ASSERT_TRUE(clients);
        QObject::connect(&clients->network(), &QNetworkAccessManager::finished, &clients->network(),
                         [this](QNetworkReply* reply) { sent.append(reply->url().toString()); });
        if (!email.empty()) {
            const auto tokens = service->account(email, "pro", admin);
            access = badToken.isEmpty() ? tokens.access : badToken;
            runTask(env->session().setAccessToken(access, tokens.refresh, 3600));
            runTask(env->app().status()->refreshStatus());
        }
        manage::RoleGate* gate = host::roleGateOf(env->app());
        ASSERT_TRUE(gate);
        ASSERT_TRUE(QTest::qWaitFor([gate] { return !gate->loading(); }, 20000));
        settle();
    }
    manage::MemManager* openMem() {
        env->app().shell()->navigate(QStringLiteral("/mem"));
        auto* m = qobject_cast<manage::MemManager*>(env->app().shell()->pageModel(QStringLiteral("mem")));
        EXPECT_TRUE(m);
        if (m) idle(m);
        settle();
        return m;
    }
    void idle(manage::MemManager* m) {
        ASSERT_TRUE(QTest::qWaitFor(
            [m] {
                return !m->memoriesLoading() && !m->statsLoading() && !m->documentsLoading() && !m->versionsLoading() &&
                       !m->docDetailLoading() && !m->formBusy() && !m->uploadBusy();
            },
            20000));
    }
    void settle() {
        QTest::qWait(60);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::qWait(10);
    }
    std::shared_ptr<manage::MemApi> api() {
        manage::ManageClientOptions options;
        options.apiBase = service->memApiBase();
        options.adminBase = service->apiBase();
        const QString t = access;
        options.tokenProvider = [t]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> out = t;
            co_return out;
        };
        return std::make_shared<manage::MemApi>(options);
    }
    QQuickItem* item(const QString& name) { return findItem(window->contentItem(), name); }
    bool navShows(const QString& route) {
        QQuickItem* entry = item(QStringLiteral("nav.") + route);
        return entry && entry->isVisible();
    }
    // Walks a list from top to bottom, checking that everything shown fits.
    void walk(const QString& listName) {
        QQuickItem* view = item(listName);
        ASSERT_TRUE(view);
        for (int step = 0; step < 30; ++step) {
            const QStringList problems = layoutProblems(*window);
            EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
            if (view->property("atYEnd").toBool()) break;
            view->setProperty("contentY", view->property("contentY").toReal() + view->height() * 0.8);
            settle();
        }
        QMetaObject::invokeMethod(view, "positionViewAtBeginning");
        settle();
    }
    QStringList adminRequests() const {
        QStringList out;
        for (const QString& url : sent)
            if (url.contains(QLatin1String("/admin/"))) out << url;
        return out;
    }

    std::unique_ptr<InProcessService> service;
    host::ManageClients* clients = nullptr;
    QString access;
    QStringList sent;
};

} // namespace

TEST_F(MemPages, EveryLanguageFitsAtBothSizesWithPanelsOpen) {
    open("mem-ui@example.com", false);
    auto mem = api();
    const QString longText = QStringLiteral("A long memory that wraps over several lines. ").repeated(12);
    runTask(mem->createMemory({longText, "episodic", 0.8, "permanent"}));
    const QString id = runTask(mem->createMemory({"Short memory", "semantic", 0.5, "working"})).value("id").toString();
    runTask(mem->updateMemory(id, {"Short memory, edited", std::nullopt, 0.6, "buffer"}));
    runTask(mem->uploadDocument(manage::encodeDocumentUpload("notes-with-a-rather-long-file-name.md",
                                                             QStringLiteral("Paragraph one.\n\nParagraph two."))
                                    .payload->toJson()));
    manage::MemManager* m = openMem();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->memories()->count(), 2);
    m->openNewMemory();
    runTask(m->doToggleVersions(id));
    m->toggleExpanded(m->memories()->records().last().value("id").toString());
    m->askDeleteMemory(id);
    settle();
    for (const auto& [width, height] : {std::pair{1080, 760}, std::pair{760, 520}}) {
        resize(width, height);
        for (const QString& lang : kLanguages) {
            SCOPED_TRACE((lang + QStringLiteral(" at %1").arg(width)).toStdString());
            env->app().shell()->setLocale(lang);
            settle();
            m->setTab(QStringLiteral("memories"));
            settle();
            EXPECT_TRUE(visibleTexts(*window).contains(m->tr("mem.memory.versionCurrent", {}, lang)));
            walk(QStringLiteral("mem.memoryList"));
            if (lang == "en" || lang == "zh" || lang == "de")
                EXPECT_EQ(screenshot(QStringLiteral("mem-%1-%2").arg(lang).arg(width)).width(), width);
            m->setTab(QStringLiteral("documents"));
            idle(m);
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
    open("expired@example.com", false, 760, 520, true, QStringLiteral("expired-or-forged-token"));
    manage::MemManager* m = openMem();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->showSignIn());
    QQuickItem* prompt = item(QStringLiteral("mem.signIn"));
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Sign in to manage memories and documents.")) ||
                visibleTexts(*window).contains(m->tr("mem.loginRequired")));
    clickItem(*window, item(QStringLiteral("mem.signInButton")));
    settle();
    EXPECT_EQ(env->app().shell()->route(), QStringLiteral("settings"));
}

TEST_F(MemPages, ARegularUserHasNoAdminEntryAndNeverAsksAnAdministratorRoute) {
    open("regular@example.com", false, 760, 520);
    EXPECT_FALSE(env->app().shell()->adminEntry());
    EXPECT_FALSE(navShows(QStringLiteral("admin")));
    env->app().shell()->setLocale(QStringLiteral("en"));
    env->app().shell()->navigate(QStringLiteral("/admin"));
    auto* console = qobject_cast<manage::AdminConsole*>(env->app().shell()->pageModel(QStringLiteral("admin")));
    ASSERT_TRUE(console);
    ASSERT_TRUE(QTest::qWaitFor([console] { return console->state() == QLatin1String("ready"); }, 20000));
    settle();
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Administrator permission required")));
    EXPECT_TRUE(layoutProblems(*window).isEmpty()) << layoutProblems(*window).join('\n').toStdString();
    screenshot(QStringLiteral("admin-regular-en-760"));
    EXPECT_TRUE(adminRequests().isEmpty()) << adminRequests().join('\n').toStdString();
}

TEST_F(MemPages, AnAdministratorGetsTheEntryAndTheConsolesAndAMissingKeyReadsAsSuch) {
    open("root@example.com", true, 1080, 760, false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return env->app().shell()->adminEntry(); }, 20000));
    settle();
    EXPECT_TRUE(navShows(QStringLiteral("admin")));
    env->app().shell()->setLocale(QStringLiteral("en"));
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
    EXPECT_EQ(m->memoryError(), QStringLiteral("Backend not configured (MEM_ADMIN_API_KEY missing)"));
    EXPECT_TRUE(visibleTexts(*window).contains(QStringLiteral("Backend not configured (MEM_ADMIN_API_KEY missing)")));
    QQuickItem* retry = item(QStringLiteral("mem.retry"));
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->isVisible());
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
        env->app().shell()->setLocale(QStringLiteral("en"));
        settle();
        screenshot(QStringLiteral("admin-mem-en-%1").arg(width));
    }
    // Signing out hides the entry at once.
    runTask(env->session().signOut());
    runTask(env->app().status()->refreshStatus());
    settle();
    EXPECT_FALSE(env->app().shell()->adminEntry());
}
