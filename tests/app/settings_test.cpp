// The settings record: defaults, loading old and damaged records, address normalization, the address
// rule shared with the CLI, and what happens when the store cannot be read.
#include "app/settings.h"
#include "core/constants.h"
#include "core/error.h"
#include "core/local_kv_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv;
using namespace norv::app;

namespace {

// A store that can be told to fail, around a real one.
class FlakyStore : public core::KeyValueStore {
public:
    explicit FlakyStore(std::shared_ptr<core::KeyValueStore> inner) : m_inner(std::move(inner)) {}
    // The switches are read on each call, so a test can lock and unlock the same store halfway
    // through.
    bool failReads = false;
    bool failWrites = false;
    // Counts the writes handed on to the inner store; one refused by failWrites is not counted,
    // and neither is a removal.
    int writes = 0;
    std::optional<QString> get(const QString& key) override {
        // Thrown before the inner store is asked, so a failed read cannot be mistaken for a
        // missing key.
        if (failReads) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("database is locked"));
        return m_inner->get(key);
    }
    void set(const QString& key, const QString& value) override {
        if (failWrites) throw core::NorvShareError(QStringLiteral("internal"), QStringLiteral("disk full"));
        ++writes;
        m_inner->set(key, value);
    }
    // Removing, counting and listing keys pass straight through, whatever the switches say.
    void remove(const QString& key) override { m_inner->remove(key); }
    int count() override { return m_inner->count(); }
    std::optional<QString> keyAt(int index) override { return m_inner->keyAt(index); }

private:
    std::shared_ptr<core::KeyValueStore> m_inner;
};

// There are two ways to one database. settings goes through the flaky store, while stored and put
// use sqlite directly, so a test can prepare and inspect the record while the store is failing and
// without moving the write count. Each member needs the ones before it, so their order matters.
struct Env {
    QTemporaryDir dir;
    std::shared_ptr<core::LocalKeyValueStore> sqlite = std::make_shared<core::LocalKeyValueStore>(dir.path());
    std::shared_ptr<FlakyStore> store = std::make_shared<FlakyStore>(sqlite);
    // The system's language list. With nothing stored, de-DE at its head gives the locale "de".
    SettingsStore settings{store, QStringLiteral("de-DE,en")};
    // A missing or unreadable record becomes an empty object, so a lookup in it yields an empty
    // value and fails the comparison instead of crashing.
    QJsonObject stored() { return QJsonDocument::fromJson(sqlite->get(kSettingsKey).value_or(QString()).toUtf8()).object(); }
    void put(const QJsonObject& o) { sqlite->set(kSettingsKey, QString::fromUtf8(QJsonDocument(o).toJson())); }
};

} // namespace

// The device id is made up on the first load and has to be stored right then, or the next start
// would appear as a different device.
TEST(Settings, FirstStartStoresDefaultsAndKeepsTheDeviceId) {
    Env env;
    const AppSettings first = env.settings.load();
    EXPECT_TRUE(first.deviceId.contains(QRegularExpression(QStringLiteral("^dev_desktop_[0-9a-z]{8}$"))));
    EXPECT_EQ(first.locale, QStringLiteral("de"));
    EXPECT_EQ(first.defaultExpiresIn, 604800);
    EXPECT_EQ(first.apiBase, core::defaultApiBase());
    // Looks into the database and not at the returned object, to show that load itself stored the
    // record.
    EXPECT_EQ(env.stored().value(QStringLiteral("deviceId")).toString(), first.deviceId);

    // A second settings object over the same database plays the next start: it has no copy in
    // memory to answer from.
    SettingsStore again(env.store, QStringLiteral("fr"));
    EXPECT_EQ(again.load().deviceId, first.deviceId);
    EXPECT_EQ(again.load().locale, QStringLiteral("de")) << "the stored language wins over the system's";
}

// A row says what load returns and whether it writes. An old product name, an unknown language, a
// missing memory base and a migrated address are stored again; a retention that is no preset and a
// switch that is no boolean are corrected only in the returned copy.
TEST(Settings, LoadingCorrectsOldRecordsAndStoresOnlyWhenNeeded) {
    struct Case {
        const char* name;
        QJsonObject stored;
        // One function per case, because the cases look at different fields.
        std::function<void(const AppSettings&)> check;
        bool rewritten;
    };
    // The built-in address needs no migration, so the rows that use it are not rewritten on its
    // account.
    const QString base = core::defaultApiBase();
    // Apart from the field under test a row is filled with good values, so a rewrite can be put
    // down to that field. For the retention, 12345 is no preset and gives the default 604800,
    // while 86400 is one and stays.
    const std::vector<Case> cases = {
        {"old product name", {{"appName", "norv share desktop"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"locale", "en"}},
         [](const AppSettings& s) { EXPECT_EQ(s.appName, QStringLiteral("Norv Share")); }, true},
        {"unknown language", {{"locale", "pt"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}},
         [](const AppSettings& s) { EXPECT_EQ(s.locale, QStringLiteral("de")); }, true},
        {"no memory base", {{"locale", "ja"}, {"apiBase", base}, {"appName", "Norv Share"}},
         [](const AppSettings& s) { EXPECT_EQ(s.memApiBase, DEFAULT_MEM_API_BASE()); }, true},
        {"retention not a preset", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}, {"defaultExpiresIn", 12345}},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultExpiresIn, 604800); }, false},
        {"retention preset kept", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}, {"defaultExpiresIn", 86400}},
         [](const AppSettings& s) { EXPECT_EQ(s.defaultExpiresIn, 86400); }, false},
        {"empty refresh kept", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}, {"refreshUrl", ""}},
         [](const AppSettings& s) { EXPECT_EQ(s.refreshUrl, QString()); }, false},
        {"short loopback base migrated", {{"locale", "ja"}, {"apiBase", "http://localhost:8787/v1"}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}},
         [](const AppSettings& s) { EXPECT_EQ(s.apiBase, QStringLiteral("http://localhost:8787/api/v1")); }, true},
        {"switches of a record older than them are on", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}},
         [](const AppSettings& s) {
             EXPECT_TRUE(s.autoReplay);
             EXPECT_TRUE(s.desktopNotifications);
         }, false},
        {"switches turned off stay off", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}, {"autoReplay", false}, {"desktopNotifications", false}},
         [](const AppSettings& s) {
             EXPECT_FALSE(s.autoReplay);
             EXPECT_FALSE(s.desktopNotifications);
         }, false},
        {"switches that are not booleans are on", {{"locale", "ja"}, {"apiBase", base}, {"memApiBase", "http://m/api/v1"}, {"appName", "Norv Share"}, {"autoReplay", "no"}, {"desktopNotifications", 0}},
         [](const AppSettings& s) {
             // Only a real JSON boolean can turn a switch off; the text "no" and the number 0
             // leave it on.
             EXPECT_TRUE(s.autoReplay);
             EXPECT_TRUE(s.desktopNotifications);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database and settings object for each case, so neither a rewritten record nor a
        // copy in memory carries over from the one before.
        Env env;
        QJsonObject stored = c.stored;
        // Each case gets an id, because load would otherwise have to make one up, and storing that
        // would blur the check for a rewrite.
        stored.insert(QStringLiteral("deviceId"), QStringLiteral("dev_desktop_abcdefgh"));
        env.put(stored);
        const int before = env.store->writes;
        const AppSettings s = env.settings.load();
        c.check(s);
        EXPECT_EQ(s.deviceId, QStringLiteral("dev_desktop_abcdefgh"));
        // Compares whether load wrote at all, not how many times.
        EXPECT_EQ(env.store->writes > before, c.rewritten);
    }
}

// If a failed read were taken for an empty store, load would write defaults over the user's own
// addresses. Both moments are covered: before a first good read load throws, after one it serves
// its last copy.
TEST(Settings, ReadFailuresNeverTurnIntoStoredDefaults) {
    Env env;
    // The record is complete and valid, so even the good load has nothing to correct and the write
    // count stays at 0 throughout.
    env.put(QJsonObject{{"apiBase", "https://self.example/api/v1"}, {"locale", "fr"}, {"appName", "Norv Share"},
                        {"memApiBase", "https://mem.self.example/api/v1"}, {"deviceId", "dev_desktop_12345678"}});
    // Nothing read yet and the store is locked: the load fails with the store's error.
    env.store->failReads = true;
    try {
        env.settings.load();
        ADD_FAILURE() << "a failed first read must not produce defaults";
    } catch (const core::NorvShareError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("database is locked"));
    }
    EXPECT_EQ(env.store->writes, 0);

    env.store->failReads = false;
    const AppSettings good = env.settings.load();
    EXPECT_EQ(good.apiBase, QStringLiteral("https://self.example/api/v1"));
    env.store->failReads = true;
    EXPECT_EQ(env.settings.load(), good) << "the last good copy serves while the store is locked";
    EXPECT_EQ(env.store->writes, 0);
    env.store->failReads = false;
    EXPECT_EQ(env.stored().value(QStringLiteral("apiBase")).toString(), QStringLiteral("https://self.example/api/v1"));
}

// A damaged record is not treated like a missing one: defaults are returned but not stored, and
// the text in the database stays as it was.
TEST(Settings, DamagedRecordGivesDefaultsWithoutOverwriting) {
    Env env;
    env.sqlite->set(kSettingsKey, QStringLiteral("{not json"));
    const AppSettings s = env.settings.load();
    EXPECT_EQ(s.apiBase, core::defaultApiBase());
    // The made-up id is not in the database, so the second load has to take it from memory; a
    // newly made one would differ.
    EXPECT_EQ(env.settings.load().deviceId, s.deviceId) << "one device identity for the session";
    EXPECT_EQ(env.sqlite->get(kSettingsKey), QStringLiteral("{not json"));
}

// The copy in memory may change only after the write has succeeded. Otherwise the load below would
// return "ru" although the database still holds "de".
TEST(Settings, FailedSaveKeepsTheLastGoodCopy) {
    Env env;
    const AppSettings before = env.settings.load();
    AppSettings changed = before;
    changed.locale = QStringLiteral("ru");
    env.store->failWrites = true;
    EXPECT_THROW(env.settings.save(changed), core::NorvShareError);
    // With reads locked, load can answer only from memory, which is the copy under test.
    env.store->failReads = true;
    EXPECT_EQ(env.settings.load(), before);
}

TEST(Settings, AddressNormalization) {
    struct Case {
        QString input;
        QString api; // empty: refused
        // Kept apart from api because the two functions have their own defaults for empty input
        // and treat the loopback row differently.
        QString mem;
    };
    // A path that is given stays, less its closing slash: /v2/ becomes /v2. Upper case is kept as
    // typed. Refused are user names, queries, fragments, the ftp scheme, a blank inside the host
    // and a missing host.
    const std::vector<Case> cases = {
        {QStringLiteral("example.com"), QStringLiteral("https://example.com/api/v1"), QStringLiteral("https://example.com/api/v1")},
        {QStringLiteral("  https://example.com/v2/  "), QStringLiteral("https://example.com/v2"), QStringLiteral("https://example.com/v2")},
        {QStringLiteral("HTTP://h.example/API/V3"), QStringLiteral("HTTP://h.example/API/V3"), QStringLiteral("HTTP://h.example/API/V3")},
        {QStringLiteral("http://127.0.0.1:8787/v1"), QStringLiteral("http://127.0.0.1:8787/api/v1"), QStringLiteral("http://127.0.0.1:8787/v1")},
        {QStringLiteral(""), DEFAULT_API_BASE(), DEFAULT_MEM_API_BASE()},
        {QStringLiteral("https://user:pw@example.com"), {}, {}},
        {QStringLiteral("https://example.com/api/v1?x=1"), {}, {}},
        {QStringLiteral("https://example.com/#frag"), {}, {}},
        {QStringLiteral("ftp://example.com"), {}, {}},
        {QStringLiteral("https://exa mple.com"), {}, {}},
        {QStringLiteral("https://"), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // An empty expectation means refusal. The row with empty input does not fall under this,
        // as it expects the default address.
        if (c.api.isEmpty())
            EXPECT_THROW(normalizeApiBase(c.input), core::NorvShareError);
        else
            EXPECT_EQ(normalizeApiBase(c.input), c.api);
        if (c.mem.isEmpty())
            EXPECT_THROW(normalizeMemApiBase(c.input), core::NorvShareError);
        else
            EXPECT_EQ(normalizeMemApiBase(c.input), c.mem);
    }
}

// The host must match as a whole, whatever its case: SHARE.old.example moves, while
// share.old.example.evil only begins with the old name and stays. With the move /v1 becomes
// /api/v1, and an address without a path gets none.
TEST(Settings, MigrationMovesTheFormerShareHost) {
    // Old and new host are passed in, so the test does not depend on the built-in names.
    const MigrationHosts hosts{QStringLiteral("share.old.example"), QStringLiteral("api.new.example")};
    EXPECT_EQ(migrateApiBase(QStringLiteral("https://SHARE.old.example/v1"), hosts), QStringLiteral("https://api.new.example/api/v1"));
    EXPECT_EQ(migrateApiBase(QStringLiteral("https://share.old.example"), hosts), QStringLiteral("https://api.new.example"));
    EXPECT_EQ(migrateApiBase(QStringLiteral("https://share.old.example.evil/v1"), hosts), QStringLiteral("https://share.old.example.evil/v1"));
    EXPECT_EQ(migrateApiBase(QStringLiteral("https://self.example/v1"), hosts), QStringLiteral("https://self.example/v1"));
    // On the new host a path that goes on after /v1 is left alone.
    EXPECT_EQ(migrateApiBase(QStringLiteral("http://api.new.example/v1/x"), hosts), QStringLiteral("http://api.new.example/v1/x"));
}

// The built-in API address goes with the built-in console and refresh addresses. With a
// self-hosted one they move to its origin, unless the settings name a refresh address of their
// own.
TEST(Settings, ServiceAddressesFollowTheApiOrigin) {
    AppSettings s = defaultSettings(QStringLiteral("en"));
    const core::Endpoints builtIn = endpointsFor(s);
    EXPECT_EQ(builtIn.consoleBase, core::consoleBase());
    EXPECT_EQ(builtIn.refreshUrl, core::defaultRefreshUrl());

    s.apiBase = QStringLiteral("https://self.example:8443/api/v1");
    const core::Endpoints self = endpointsFor(s);
    EXPECT_EQ(self.consoleBase, QStringLiteral("https://self.example:8443"));
    EXPECT_EQ(self.sharePageBase, QStringLiteral("https://self.example:8443"));
    // Only the origin is checked here, not the path behind it. The closing slash rules out a
    // longer port that merely begins with 8443.
    EXPECT_TRUE(self.refreshUrl.startsWith(QLatin1String("https://self.example:8443/"))) << self.refreshUrl.toStdString();

    // This host differs from the API's, which shows that an address set by hand is used unchanged.
    s.refreshUrl = QStringLiteral("https://auth.self.example/refresh");
    EXPECT_EQ(endpointsFor(s).refreshUrl, QStringLiteral("https://auth.self.example/refresh"));
}

// readStoredSettings works on a bare store. It returns nothing when there is no usable record and
// throws when the store fails, so a caller can tell the two apart.
TEST(Settings, ReadingForAnotherProgramWritesNothing) {
    QTemporaryDir dir;
    auto inner = std::make_shared<core::LocalKeyValueStore>(dir.path());
    FlakyStore store(inner);
    EXPECT_FALSE(readStoredSettings(store)) << "nothing stored: the program uses its own defaults";
    inner->set(kSettingsKey, QStringLiteral("{not json"));
    EXPECT_FALSE(readStoredSettings(store));

    // An older record: read as the desktop app reads it (base migrated, bad fields defaulted), but the
    // record stays the desktop app's to rewrite.
    const QString old = QStringLiteral(
        R"({"apiBase":"http://127.0.0.1:8787/v1","refreshUrl":"https://auth.example.org/refresh","locale":"pt","deviceId":"dev_desktop_abc"})");
    // Written through inner, past the counter, so a write counted later could only come from
    // readStoredSettings.
    inner->set(kSettingsKey, old);
    // The language list serves as the fallback: "pt" is not a known language, so de-DE gives "de".
    const std::optional<AppSettings> read = readStoredSettings(store, QStringLiteral("de-DE"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->apiBase, QStringLiteral("http://127.0.0.1:8787/api/v1"));
    EXPECT_EQ(read->refreshUrl, QStringLiteral("https://auth.example.org/refresh"));
    EXPECT_EQ(read->locale, QStringLiteral("de"));
    // The id is taken over as stored, although it has only 3 characters after the prefix where a
    // made-up one has 8.
    EXPECT_EQ(read->deviceId, QStringLiteral("dev_desktop_abc"));
    EXPECT_EQ(store.writes, 0);
    // Compares the whole text, so a record that was merely formatted anew would count as changed
    // too.
    EXPECT_EQ(inner->get(kSettingsKey), old);

    // A good record is still in the store, so the error can only come from the failing read.
    store.failReads = true;
    EXPECT_THROW(readStoredSettings(store), core::NorvShareError) << "a failing store is not \"no settings\"";
}
