// The settings page's view-model against the real data folder and the in-process stand-in: what a
// save stores (normalized addresses, refused addresses, a store that fails), a change of service that
// signs out, the plan panel's texts, sign-in and sign-out, and the language switch across a restart.
#include "app_fixture.h"

#include "app/settings_view_model.h"
#include "app/status_store.h"
#include "app/i18n.h"
#include "core/local_kv_store.h"
#include "tests/support/run_task.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace norv;
using namespace norv::app;
using norv::test::runTask;

namespace {

// Makes the real store refuse writes of the settings record, as a full disk or a broken file would.
class FailingSettingsWrites {
public:
    explicit FailingSettingsWrites(const QString& dataDir) {
        const QByteArray path = (dataDir + QLatin1Char('/') + QLatin1String(core::LocalKeyValueStore::kFileName)).toUtf8();
        EXPECT_EQ(sqlite3_open(path.constData(), &m_db), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 5000);
        for (const char* when : {"INSERT", "UPDATE"}) {
            const QByteArray sql = QByteArray("CREATE TRIGGER refuse_settings_") + when + " BEFORE " + when +
                                   " ON kv WHEN NEW.key = 'norv-share:settings:v1' BEGIN SELECT RAISE(ABORT, "
                                   "'disk I/O error'); END";
            EXPECT_EQ(sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        }
    }
    ~FailingSettingsWrites() {
        sqlite3_exec(m_db, "DROP TRIGGER refuse_settings_INSERT; DROP TRIGGER refuse_settings_UPDATE", nullptr, nullptr,
                     nullptr);
        sqlite3_close(m_db);
    }

private:
    sqlite3* m_db = nullptr;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<test::AppEnv>(service.apiBase());
        runTask(env->app().start());
    }
    void TearDown() override {
        vm.reset();
        env.reset();
    }
    void signIn(std::optional<double> expiresIn = 3600) {
        const auto tokens = service.account("settings@example.com");
        runTask(env->session().setAccessToken(tokens.access, tokens.refresh, expiresIn));
        runTask(env->app().status()->refreshStatus());
        ASSERT_TRUE(env->app().status()->loggedIn());
    }
    // The page's view-model as the shell makes it on the first visit; waits for what showing it loads.
    SettingsViewModel& open() {
        env->app().shell()->navigate(QStringLiteral("/settings"));
        vm = std::make_unique<SettingsViewModel>(env->app());
        settle();
        return *vm;
    }
    void settle() {
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return vm->planState() != QLatin1String("loading") && vm->tokenState() != SettingsViewModel::TokenState::Unread; },
            15000));
    }
    AppSettings stored() { return env->session().settings().load(); }
    QString toast() const { return env->app().status()->toastText(); }

    test::InProcessService service;
    std::unique_ptr<test::AppEnv> env;
    std::unique_ptr<SettingsViewModel> vm;
};

} // namespace

TEST_F(SettingsTest, SaveStoresNormalizedValuesAndShowsThem) {
    struct Case {
        QString apiBase, memApiBase, refreshUrl, appName;
        QString storedApi, storedMem, storedRefresh, storedName;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("share.example"), QStringLiteral("mem.example"), QStringLiteral("auth.example/api/v1/refresh/"),
         QStringLiteral("  My App  "), QStringLiteral("https://share.example/api/v1"), QStringLiteral("https://mem.example/api/v1"),
         QStringLiteral("https://auth.example/api/v1/refresh"), QStringLiteral("My App")},
        {QStringLiteral(" http://127.0.0.1:9000/ "), QStringLiteral("http://127.0.0.1:8788/api/v2/"), QString(), QStringLiteral("   "),
         QStringLiteral("http://127.0.0.1:9000/api/v1"), QStringLiteral("http://127.0.0.1:8788/api/v2"), DEFAULT_REFRESH_URL(),
         APP_CANONICAL_NAME},
        {QString(), QString(), QString(), QString(), DEFAULT_API_BASE(), DEFAULT_MEM_API_BASE(), DEFAULT_REFRESH_URL(),
         APP_CANONICAL_NAME},
        {QStringLiteral("https://self.example/v2/"), QStringLiteral("https://mem.example/v1"), QStringLiteral("https://a.example/r"),
         QStringLiteral("Norv"), QStringLiteral("https://self.example/v2"), QStringLiteral("https://mem.example/v1"),
         QStringLiteral("https://a.example/r"), QStringLiteral("Norv")},
    };
    SettingsViewModel& model = open();
    const QString deviceId = stored().deviceId;
    EXPECT_EQ(model.deviceId(), deviceId);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apiBase.toStdString());
        model.setApiBase(c.apiBase);
        model.setMemApiBase(c.memApiBase);
        model.setRefreshUrl(c.refreshUrl);
        model.setAppName(c.appName);
        model.setExpiresIndex(2);
        runTask(model.doSave());
        EXPECT_EQ(model.saveError(), QString());
        EXPECT_EQ(toast(), QStringLiteral("Settings saved"));
        const AppSettings s = stored();
        EXPECT_EQ(s.apiBase, c.storedApi);
        EXPECT_EQ(s.memApiBase, c.storedMem);
        EXPECT_EQ(s.refreshUrl, c.storedRefresh);
        EXPECT_EQ(s.appName, c.storedName);
        EXPECT_EQ(s.defaultExpiresIn, 2'592'000);
        EXPECT_EQ(s.deviceId, deviceId);
        // The form shows what was stored; the default refresh endpoint follows the service address, so
        // its field is empty and the placeholder names the endpoint in use.
        AppSettings shown = s;
        if (s.refreshUrl == DEFAULT_REFRESH_URL()) shown.refreshUrl.clear();
        EXPECT_EQ(model.form(), shown);
        EXPECT_EQ(model.refreshPlaceholder(), core::endpointsFor(s.apiBase).refreshUrl);
        EXPECT_FALSE(model.saving());
    }
    auto client = runTask(env->session().getClient());
    EXPECT_EQ(client->config().apiBase, QStringLiteral("https://self.example/v2")) << "the next client uses the new address";
    // Back to the default refresh endpoint on another service: the placeholder names that service's.
    model.setApiBase(QStringLiteral("http://127.0.0.1:9000"));
    model.setRefreshUrl(QString());
    runTask(model.doSave());
    EXPECT_EQ(stored().refreshUrl, DEFAULT_REFRESH_URL());
    EXPECT_EQ(model.refreshUrl(), QString());
    EXPECT_TRUE(model.refreshPlaceholder().startsWith(QStringLiteral("http://127.0.0.1:9000/"))) << model.refreshPlaceholder().toStdString();
}

TEST_F(SettingsTest, TheReplayAndNotificationSwitchesAreSavedWithTheForm) {
    SettingsViewModel* model = &open();
    EXPECT_TRUE(model->autoReplay()) << "on until turned off";
    EXPECT_TRUE(model->desktopNotifications());
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        QSignalSpy saved(env->app().status(), &StatusStore::settingsSaved);
        model->setAutoReplay(on);
        model->setDesktopNotifications(!on);
        EXPECT_EQ(stored().autoReplay, !on) << "nothing is stored before Save";
        runTask(model->doSave());
        EXPECT_EQ(saved.count(), 1) << "the replayer hears of it";
        EXPECT_EQ(stored().autoReplay, on);
        EXPECT_EQ(stored().desktopNotifications, !on);
        // What the replayer and the notifications read, also after a restart.
        vm.reset();
        env->restartApp();
        runTask(env->app().start());
        model = &open();
        EXPECT_EQ(model->autoReplay(), on);
        EXPECT_EQ(model->desktopNotifications(), !on);
    }
}

TEST_F(SettingsTest, RefusedAddressesKeepTheFormAndTheStore) {
    SettingsViewModel& model = open();
    const AppSettings before = stored();
    const std::vector<std::pair<const char*, QString>> cases = {
        {"apiBase", QStringLiteral("ftp://files.example")},
        {"apiBase", QStringLiteral("https://user:secret@share.example")},
        {"apiBase", QStringLiteral("https://share.example/api/v1?x=1")},
        {"memApiBase", QStringLiteral("javascript:alert(1)")},
        {"refreshUrl", QStringLiteral("http://")},
        {"refreshUrl", QStringLiteral("https://auth.example/a b")},
    };
    for (const auto& [field, value] : cases) {
        SCOPED_TRACE(value.toStdString());
        model.setApiBase(before.apiBase);
        model.setMemApiBase(before.memApiBase);
        model.setRefreshUrl(before.refreshUrl);
        model.setProperty(field, value);
        runTask(model.doSave());
        EXPECT_TRUE(model.saveError().startsWith(QStringLiteral("Invalid service address"))) << model.saveError().toStdString();
        EXPECT_EQ(env->app().status()->toastKind(), QStringLiteral("error"));
        EXPECT_EQ(model.property(field).toString(), value) << "what was typed stays to be corrected";
        EXPECT_EQ(stored(), before);
        EXPECT_FALSE(model.saving());
    }
}

TEST_F(SettingsTest, AFailedWriteShowsTheErrorAndStoresNothing) {
    signIn();
    SettingsViewModel& model = open();
    const AppSettings before = stored();
    model.setApiBase(QStringLiteral("http://127.0.0.1:9/"));
    model.setAppName(QStringLiteral("Changed"));
    {
        FailingSettingsWrites failing(env->dataDir());
        runTask(model.doSave());
        EXPECT_TRUE(model.saveError().contains(QStringLiteral("disk I/O error"))) << model.saveError().toStdString();
        EXPECT_EQ(env->app().status()->toastKind(), QStringLiteral("error"));
        EXPECT_EQ(model.apiBase(), QStringLiteral("http://127.0.0.1:9/")) << "not the normalized value: it was never stored";
        EXPECT_EQ(stored(), before);
        EXPECT_TRUE(runTask(env->session().isLoggedIn())) << "a save that failed does not sign out";
        EXPECT_TRUE(env->app().status()->loggedIn());
    }
    runTask(model.doSave());
    EXPECT_EQ(model.saveError(), QString());
    EXPECT_EQ(model.apiBase(), QStringLiteral("http://127.0.0.1:9/api/v1"));
    EXPECT_EQ(stored().appName, QStringLiteral("Changed"));
}

TEST_F(SettingsTest, AnotherServiceOriginSignsOut) {
    test::InProcessService other;
    signIn();
    SettingsViewModel& model = open();
    EXPECT_EQ(model.planState(), QStringLiteral("idle"));

    // The same origin: still signed in.
    model.setAppName(QStringLiteral("Same service"));
    runTask(model.doSave());
    EXPECT_TRUE(env->app().status()->loggedIn());

    // Another origin ends the sign-in: the user is asked first, and a No keeps everything as it was.
    model.setApiBase(other.apiBase());
    env->host().confirmAnswer = false;
    runTask(model.doSave());
    ASSERT_EQ(env->host().confirmations.size(), 1);
    EXPECT_EQ(env->host().confirmations.last().text, t(QStringLiteral("en"), QStringLiteral("settings.serviceChangeSignsOut")));
    EXPECT_TRUE(env->app().status()->loggedIn());
    EXPECT_NE(stored().apiBase, other.apiBase());
    EXPECT_FALSE(model.saving());

    env->host().confirmAnswer = true;
    runTask(model.doSave());
    settle();
    EXPECT_EQ(env->host().confirmations.size(), 2);
    EXPECT_EQ(toast(), QStringLiteral("Settings saved"));
    EXPECT_FALSE(runTask(env->session().isLoggedIn()));
    EXPECT_FALSE(env->app().status()->loggedIn());
    EXPECT_EQ(model.planState(), QStringLiteral("loggedOut"));
    EXPECT_EQ(model.accountStatus(), QStringLiteral("Signed out"));
    auto client = runTask(env->session().getClient());
    EXPECT_EQ(client->config().apiBase, other.apiBase());
}

TEST(SettingsPlan, PanelTextsInEveryPluralForm) {
    PlanEntitlements plan;
    plan.plan = QStringLiteral("hobby");
    plan.planName = QStringLiteral("Starter");
    plan.docsUsed = 3;
    plan.linksUsed = 12;
    plan.linksLimit = 50;
    plan.docFileSizeMB = 20;
    plan.docMaxExpDays = 1;
    plan.linkMaxExpirationDays = 30;

    struct Case {
        QString locale;
        QStringList values;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("en"),
         {QStringLiteral("Hobby (free) · Starter"), QStringLiteral("3 / Unlimited"), QStringLiteral("12 / 50"),
          QStringLiteral("20 MB"), QStringLiteral("1 day"), QStringLiteral("30 days")}},
        {QStringLiteral("fr"),
         {t(QStringLiteral("fr"), QStringLiteral("settings.plan.hobby")) + QStringLiteral(" · Starter"),
          QStringLiteral("3 / ") + t(QStringLiteral("fr"), QStringLiteral("common.unlimited")), QStringLiteral("12 / 50"),
          QStringLiteral("20 MB"), QStringLiteral("1 jour"), QStringLiteral("30 jours")}},
        {QStringLiteral("ru"),
         {t(QStringLiteral("ru"), QStringLiteral("settings.plan.hobby")) + QStringLiteral(" · Starter"),
          QStringLiteral("3 / ") + t(QStringLiteral("ru"), QStringLiteral("common.unlimited")), QStringLiteral("12 / 50"),
          QStringLiteral("20 MB"), QStringLiteral("1 день"), QStringLiteral("30 дней")}},
    };
    for (const Case& c : cases) {
        const QList<PlanRow> rows = planRows(c.locale, plan);
        ASSERT_EQ(rows.size(), c.values.size());
        for (int i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows.at(i).value, c.values.at(i)) << c.locale.toStdString() << " row " << i;
        EXPECT_EQ(rows.at(0).label, t(c.locale, QStringLiteral("settings.planField")));
    }

    // A display name that repeats the plan is not shown beside it.
    for (const QString& name : {QStringLiteral("Hobby"), QStringLiteral("hobby"), QStringLiteral("free")}) {
        PlanEntitlements same = plan;
        same.planName = name;
        EXPECT_EQ(planRows(QStringLiteral("en"), same).at(0).value, QStringLiteral("Hobby (free)")) << name.toStdString();
    }

    // The other plural forms, through the same panel.
    const std::vector<std::tuple<QString, std::int64_t, QString>> days = {
        {QStringLiteral("fr"), 0, QStringLiteral("0 jour")},   {QStringLiteral("fr"), 2, QStringLiteral("2 jours")},
        {QStringLiteral("ru"), 2, QStringLiteral("2 дня")},    {QStringLiteral("ru"), 5, QStringLiteral("5 дней")},
        {QStringLiteral("ru"), 21, QStringLiteral("21 день")}, {QStringLiteral("ru"), 11, QStringLiteral("11 дней")},
        {QStringLiteral("en"), 7, QStringLiteral("7 days")},
    };
    for (const auto& [locale, count, text] : days) {
        plan.docMaxExpDays = count;
        EXPECT_EQ(planRows(locale, plan).at(4).value, text) << locale.toStdString() << " " << count;
    }

    // A plan id without a catalog text is shown with a capital first letter; no name, no separator.
    plan.plan = QStringLiteral("pro");
    plan.planName.reset();
    plan.docFileSizeMB.reset();
    plan.linkMaxExpirationDays.reset();
    const QList<PlanRow> rows = planRows(QStringLiteral("en"), plan);
    EXPECT_EQ(rows.at(0).value, QStringLiteral("Pro"));
    EXPECT_EQ(rows.at(3).value, QStringLiteral("Unlimited"));
    EXPECT_EQ(rows.at(5).value, QStringLiteral("Unlimited"));
}

// The account's address from GET /me is shown only as an address could read: no control or direction
// characters (which could make it read as another one), not absurdly long.
TEST(SettingsAccount, TheServicesAddressIsShownOnlyWhenItIsPlain) {
    const std::vector<std::pair<QJsonValue, std::optional<QString>>> cases = {
        {QStringLiteral("writer@example.com"), QStringLiteral("writer@example.com")},
        {QStringLiteral("  spaced@example.com "), QStringLiteral("spaced@example.com")},
        {QStringLiteral("evil\u202Emoc.elpmaxe@x"), std::nullopt},
        {QStringLiteral("line\nbreak@example.com"), std::nullopt},
        {QString(300, QLatin1Char('a')) + QStringLiteral("@example.com"), std::nullopt},
        {QJsonValue(42), std::nullopt},
        {QJsonValue(QJsonValue::Null), std::nullopt},
        {QJsonValue(QJsonValue::Undefined), std::nullopt},
    };
    for (const auto& [given, shown] : cases) {
        core::MeResponse me;
        me.plan = QStringLiteral("hobby");
        if (!given.isUndefined()) me.raw.insert(QStringLiteral("email"), given);
        EXPECT_EQ(entitlementsFromMe(me).email, shown) << given.toString().toStdString();
    }
}

TEST_F(SettingsTest, PlanAndAccountFollowTheSignIn) {
    SettingsViewModel& model = open();
    EXPECT_EQ(model.planState(), QStringLiteral("loggedOut"));
    EXPECT_EQ(model.accountStatus(), QStringLiteral("Signed out"));
    EXPECT_TRUE(model.planRowsList().isEmpty());

    // A sign-in while the page is shown reloads it.
    signIn();
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.planState() == QLatin1String("idle"); }, 15000));
    const QVariantList rows = model.planRowsList();
    ASSERT_EQ(rows.size(), 6);
    EXPECT_TRUE(rows.at(0).toMap().value("value").toString().startsWith(QStringLiteral("Hobby (free)")));
    EXPECT_EQ(rows.at(1).toMap().value("label").toString(), QStringLiteral("Documents used"));
    // The account by its address; what expires is the access token, renewed by itself.
    EXPECT_TRUE(model.accountStatus().startsWith(QStringLiteral("Signed in · settings@example.com · access token valid until ")))
        << model.accountStatus().toStdString();
    EXPECT_TRUE(model.accountStatus().endsWith(QStringLiteral(", renewed automatically"))) << model.accountStatus().toStdString();

    // The texts follow the language without a reload.
    QSignalSpy texts(&model, &SettingsViewModel::textsChanged);
    env->app().shell()->setLocale(QStringLiteral("de"));
    EXPECT_GE(texts.count(), 1);
    EXPECT_EQ(model.planRowsList().at(1).toMap().value("label").toString(),
              t(QStringLiteral("de"), QStringLiteral("settings.docsUsed")));
    EXPECT_TRUE(model.runtimeLabel().startsWith(t(QStringLiteral("de"), QStringLiteral("runtime.host"))));
    env->app().shell()->setLocale(QStringLiteral("en"));
    EXPECT_EQ(model.runtimeLabel(), QStringLiteral("Desktop app · Linux host"));

    // A service that fails: the message in the plan panel, the rest unchanged.
    service.stop();
    runTask(model.loadEntitlements());
    EXPECT_EQ(model.planState(), QStringLiteral("error"));
    EXPECT_FALSE(model.planError().isEmpty());
    service.restart();

    runTask(model.doSignOut());
    EXPECT_EQ(toast(), QStringLiteral("Signed out"));
    EXPECT_FALSE(env->app().status()->loggedIn());
    EXPECT_EQ(model.planState(), QStringLiteral("loggedOut"));
    EXPECT_EQ(model.accountStatus(), QStringLiteral("Signed out"));
}

TEST_F(SettingsTest, LongLivedTokenAndBrowserSignIn) {
    signIn(std::nullopt);
    SettingsViewModel& model = open();
    EXPECT_EQ(model.accountStatus(), QStringLiteral("Signed in · settings@example.com · Long-lived (decided by the server)"));

    runTask(model.doSignIn());
    EXPECT_EQ(env->host().openedAuthUrls.size(), 1);
    EXPECT_EQ(toast(), QStringLiteral("System browser opened — finish signing in and the app will come back automatically"));
    EXPECT_FALSE(model.loginBusy());

    env->host().openFailure = QStringLiteral("打开登录页失败: no browser");
    runTask(model.doSignIn());
    EXPECT_EQ(env->app().status()->toastKind(), QStringLiteral("error"));
    EXPECT_EQ(toast(), QStringLiteral("打开登录页失败: no browser"));
    EXPECT_EQ(model.accountStatus(), QStringLiteral("Signed in · settings@example.com · Long-lived (decided by the server)"));
}

TEST_F(SettingsTest, LanguageSwitchIsStoredAndSurvivesARestart) {
    SettingsViewModel& model = open();
    QSignalSpy texts(&model, &SettingsViewModel::textsChanged);
    model.setLanguage(QStringLiteral("ja"));
    EXPECT_EQ(env->app().shell()->uiLocale(), QStringLiteral("ja"));
    EXPECT_GE(texts.count(), 1);
    EXPECT_FALSE(model.languageBusy());
    EXPECT_EQ(env->host().locales.last(), QStringLiteral("ja")) << "tray and window title follow";
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored().locale == QLatin1String("ja"); }, 15000));

    // A save after a switch keeps the new language, whatever the form's copy says.
    model.setLanguage(QStringLiteral("fr"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stored().locale == QLatin1String("fr"); }, 15000));
    model.setLanguage(QStringLiteral("ja"));
    model.setAppName(QStringLiteral("After switch"));
    runTask(model.doSave());
    EXPECT_EQ(stored().locale, QStringLiteral("ja"));

    vm.reset();
    env->restartApp();
    runTask(env->app().start());
    EXPECT_EQ(env->app().shell()->uiLocale(), QStringLiteral("ja"));
    EXPECT_EQ(env->app().shell()->appTitle(), QStringLiteral("Norv シェア"));
}
