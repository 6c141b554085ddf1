// The short-link manager's view-model without a window: the create form's checks, and that answers land
// only where they still belong (details, statistics periods, list scopes), a page that goes away
// mid-request, the sign-in prompt for every unauthorized answer, the administrator's expiry change and the
// expiry form's prefill. A loopback service answers on a script so that answers can arrive out of order.
#include "manage/links_manager.h"
#include "manage/links_state.h"
#include "tests/core/http_fixture.h"
#include "tests/support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace norv;
using namespace norv::manage;
using norv::test::HttpFixture;
using norv::test::ReceivedRequest;
using norv::test::runTask;

namespace {

// Milliseconds, while `ctime` in the records is in seconds, hence the division by 1000 wherever a
// record is built. The manager gets this instant as its `now`, so expected lifetimes do not depend
// on the day the tests run.
const double kNow = 1'800'000'000'000.0;

std::string json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(); }

// The defaults describe a link created at kNow that lives 30 days. A `ctimeSeconds` of 0 stands
// for a record whose creation time is not known.
QJsonObject link(const QString& slug, double ctimeSeconds = kNow / 1000, double expDays = 30) {
    return QJsonObject{{"slug", slug}, {"url", "https://example.com/" + slug}, {"ctime", ctimeSeconds},
                       {"mtime", ctimeSeconds}, {"exp_days", expDays}, {"uid", "u-1"}};
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A scripted service: each route answers from the handler; `slow` answers wait before they go.
class ScriptedService {
public:
    explicit ScriptedService(std::function<void(const ReceivedRequest&, httplib::Response&)> handler)
        : server(std::move(handler)) {}
    // Builds a new client on each call. Tests keep the result in a local `api` and let the
    // manager's callback capture that, so repeated calls of the callback hand out the same client.
    std::shared_ptr<LinksApi> api() {
        ManageClientOptions options;
        options.apiBase = server.base();
        // The lambda captures nothing, so the coroutine it starts does not depend on the closure
        // still existing when it resumes.
        options.tokenProvider = []() -> QCoro::Task<std::optional<QString>> {
            co_return std::optional<QString>(QStringLiteral("tok"));
        };
        return std::make_shared<LinksApi>(options);
    }
    // Public so that a test can read the recorded requests. Declare the service before the manager
    // in a test: locals are destroyed in reverse order, so the server then outlives the manager
    // that talks to it.
    HttpFixture server;
};

// Takes a function instead of a client, because the manager asks for its client through it and a
// test can change what comes back. Pass `signedIn` as false when something has to be set up before
// the first load starts.
std::unique_ptr<LinksManager> makeManager(std::function<std::shared_ptr<LinksApi>()> api, bool signedIn = true) {
    LinksManagerDeps deps;
    deps.api = std::move(api);
    deps.now = [] { return kNow; };
    deps.shortOrigin = QStringLiteral("https://s.example");
    auto manager = std::make_unique<LinksManager>(std::move(deps));
    // Set before any load, since the tests compare error and notice texts with the English
    // catalog.
    manager->setLocale(QStringLiteral("en"));
    if (signedIn) {
        // Signing in boots the manager; let that first load finish.
        manager->setSignedIn(true);
        // Both flags have to drop, as the list and the account answer arrive separately. This is
        // an EXPECT because googletest's ASSERT macros need a function returning void, and this
        // one returns the manager.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !manager->loadingList() && !manager->meLoading(); }, 20000));
    }
    return manager;
}

QStringList slugs(LinksManager& manager) {
    QStringList out;
    for (const QJsonObject& r : manager.links()->records())
        out << r.value("slug").toString();
    return out;
}

} // namespace

// All rows run in order on one manager, so a row also shows that nothing is left over from the one
// before. A refused row must name its field and leave the request count unchanged; a sent row is
// judged by the body that reached the service.
TEST(LinksManager, TheCreateFormRefusesBadInputBeforeSendingAndSendsWhatIsValid) {
    std::vector<std::string> bodies;
    std::mutex mutex;
    ScriptedService service([&](const ReceivedRequest& r, httplib::Response& res) {
        if (r.path.ends_with("/me")) {
            // Limits of 20 days and 4 characters are stricter than the 30-day default, so the
            // values read back below can be traced to this answer.
            res.set_content(json({{"plan", "pro"}, {"planLimits", QJsonObject{{"linkMaxKeepDays", 20}, {"slugMinLength", 4}}}}), "application/json");
        } else if (r.method == "POST") {
            std::lock_guard<std::mutex> lock(mutex);
            bodies.push_back(r.body);
            // Every creation is answered with the same slug, whatever was sent. The final check on
            // the list relies on this.
            res.set_content(json({{"success", true}, {"link", link("made")}}), "application/json");
        } else {
            res.set_content(json({{"links", QJsonArray{}}}), "application/json");
        }
    });
    auto api = service.api();
    auto manager = makeManager([api] { return api; });
    EXPECT_EQ(manager->maxKeepDays(), 20);
    EXPECT_EQ(manager->slugMinLength(), 4);
    // The form starts from the smaller of the 30-day default and the plan's limit, here 20.
    EXPECT_EQ(manager->formFieldsCreateKeepDays(), "20");

    struct Case {
        QString url, slug, keep, password;
        QString field, error; // the field and the text shown at it; empty: sent
        std::string body;
    };
    // Shared by four rows: text that is no number, zero, one day above the limit, and a fraction.
    const auto daysWhole = tManager("en", "links.error.daysWhole", {{"max", 20}});
    // In the refused slug rows, "abc" fails on length (3 of 4), while "a_bcd" is long enough and
    // fails on the underscore. In the first sent row the URL is trimmed and normalized, the blank
    // lifetime becomes 20, and the blank slug and the four-space password are left out of the body
    // altogether. The second sent row shows slug and password trimmed.
    const std::vector<Case> cases = {
        {"", "", "", "", "url", "Please enter the destination URL", ""},
        {"ftp://x.example", "", "", "", "url", "Enter a valid http(s) URL", ""},
        {"https://x.example", "abc", "", "", "slug", tManager("en", "links.error.slugTooShort", {{"min", 4}}), ""},
        {"https://x.example", "a_bcd", "", "", "slug", tManager("en", "links.error.slugChars"), ""},
        {"https://x.example", "", "", "abc", "password", tManager("en", "links.error.passwordLength", {{"min", 4}, {"max", 128}}), ""},
        {"https://x.example", "", "abc", "", "keepDays", daysWhole, ""},
        {"https://x.example", "", "0", "", "keepDays", daysWhole, ""},
        {"https://x.example", "", "21", "", "keepDays", daysWhole, ""},
        // A fraction is refused, not cut to a shorter lifetime.
        {"https://x.example", "", "2.7", "", "keepDays", daysWhole, ""},
        {" HTTPS://X.example ", "", "", "    ", "", "", R"({"keep_days":20,"url":"https://x.example/"})"},
        {"https://x.example/a", " my-slug ", "2", " pass ", "", "", R"({"keep_days":2,"password":"pass","slug":"my-slug","url":"https://x.example/a"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.url + " | " + c.slug + " | " + c.keep + " | " + c.password).toStdString());
        // `bodies` grows over the whole table, so each row compares with the count it started
        // from.
        const std::size_t before = bodies.size();
        // Sets all four fields at once, so text typed for an earlier row cannot leak into this
        // one.
        manager->setCreateForm(c.url, c.slug, c.keep, c.password);
        runTask(manager->doCreate());
        // Holds for refused rows too: input mistakes are reported per field, and this general
        // error stays empty.
        EXPECT_EQ(manager->createError(), "");
        const QVariantMap fields = manager->createFieldErrors();
        if (c.error.isEmpty()) {
            EXPECT_TRUE(fields.isEmpty()) << QStringList(fields.keys()).join(',').toStdString();
            // An ASSERT, because `bodies.back()` below is undefined on an empty vector.
            ASSERT_EQ(bodies.size(), before + 1);
            // Both sides are parsed first, so key order and spacing do not matter, while a missing
            // or extra key still fails.
            EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(bodies.back())).object(),
                      QJsonDocument::fromJson(QByteArray::fromStdString(c.body)).object());
            EXPECT_EQ(manager->createdSlug(), "made");
            // After a success the lifetime field is back at its default. The last row shows it:
            // "2" was typed and "20" is expected.
            EXPECT_EQ(manager->formFieldsCreateKeepDays(), "20");
        } else {
            // Comparing the whole key list also rules out errors at other fields.
            EXPECT_EQ(fields.keys(), QStringList{c.field});
            EXPECT_EQ(fields.value(c.field).toString(), c.error);
            EXPECT_EQ(bodies.size(), before);
        }
    }
    // Two rows were sent and both answers carried the slug "made". Records merge by slug, so the
    // list that began empty holds one entry, not two.
    EXPECT_EQ(slugs(*manager), QStringList{"made"});
}

// Each half starts a slow request, then a fast one, and waits for both before checking. The 600 ms
// delays in the handler make the older answer arrive last.
TEST(LinksManager, AnswersLandOnlyWhereTheyStillBelong) {
    ScriptedService service([](const ReceivedRequest& r, httplib::Response& res) {
        const std::string& p = r.path;
        if (p.ends_with("/me")) return res.set_content("{}", "application/json");
        if (p.ends_with("/links")) return res.set_content(json({{"links", QJsonArray{link("a"), link("b")}}}), "application/json");
        if (p.ends_with("/links/a")) {
            sleepMs(600); // the first one opened answers last
            return res.set_content(json(link("a")), "application/json");
        }
        if (p.ends_with("/links/b")) return res.set_content(json(link("b")), "application/json");
        if (p.find("/link_stat/") != std::string::npos) {
            // The query is only in `target`. Adding 7 skips the length of "period=", and the rest
            // of the string is taken as the value, so this works as long as the period is the last
            // parameter.
            const std::string period = r.target.substr(r.target.find("period=") + 7);
            if (period == "30d") sleepMs(600);
            // The visit count repeats the period's number, so the total shown tells which answer
            // was stored.
            const int visits = period == "30d" ? 30 : 7;
            return res.set_content(json({{"overview", QJsonObject{{"total_visits", visits}}}}), "application/json");
        }
        res.status = 404;
    });
    auto api = service.api();
    auto manager = makeManager([api] { return api; });
    ASSERT_EQ(slugs(*manager), (QStringList{"a", "b"}));

    // Details of a never land in b's panel.
    auto openA = manager->doOpenDetail("a");
    // QCoro tasks start running when they are called, not when they are awaited, so b is opened
    // while a's request is still unanswered.
    auto openB = manager->doOpenDetail("b");
    runTask(std::move(openB));
    // Waiting for a as well is what gives the test its point: the checks run only after the late
    // answer has been handled.
    runTask(std::move(openA));
    EXPECT_EQ(manager->detailSlug(), "b");
    ASSERT_TRUE(manager->detailLink());
    EXPECT_EQ(manager->detailLink()->value("slug").toString(), "b");
    // Opening a detail also loads its statistics. Letting that load finish keeps it from mixing
    // with the two period loads started next.
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->statsLoaded() && !manager->statsLoading(); }, 20000));

    // A quick period switch never shows the old period's numbers.
    auto slow = manager->loadStats("30d");
    auto fast = manager->loadStats("7d");
    runTask(std::move(fast));
    runTask(std::move(slow));
    EXPECT_EQ(manager->statsPeriod(), "7d");
    ASSERT_TRUE(manager->stats());
    EXPECT_EQ(statsOverview(*manager->stats()).totalVisits, 7);
    // The outdated load ends after the current one and must not leave the busy flag set.
    EXPECT_FALSE(manager->statsLoading());
}

// Two scopes are applied back to back with no event loop in between, so the second is set before
// the first can be answered. The slow answer then comes in for a scope that is no longer selected.
TEST(LinksManager, AListLoadForAnOldScopeNeverLandsUnderTheNewOne) {
    ScriptedService service([](const ReceivedRequest& r, httplib::Response& res) {
        if (r.path.ends_with("/me")) return res.set_content("{}", "application/json");
        // The scope travels in the query, so the routes match on `target`; `path` would look the
        // same for both users.
        if (r.target.find("uid=old") != std::string::npos) {
            sleepMs(600);
            return res.set_content(json({{"links", QJsonArray{link("old-1")}}}), "application/json");
        }
        if (r.target.find("uid=new") != std::string::npos)
            return res.set_content(json({{"links", QJsonArray{link("new-1")}}}), "application/json");
        // The listing without a user says that more pages follow, so the scope changes start from
        // a list that still has a cursor.
        res.set_content(json({{"links", QJsonArray{link("any-1"), link("any-2")}}, {"cursor", "c2"}, {"list_complete", false}}), "application/json");
    });
    auto api = service.api();
    // Not signed in yet, so that administrator mode is already on when signing in starts the first
    // load.
    auto manager = makeManager([api] { return api; }, false);
    manager->setAdminMode(true);
    manager->setSignedIn(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->loadingList(); }, 20000));
    EXPECT_EQ(slugs(*manager), (QStringList{"any-1", "any-2"}));
    EXPECT_TRUE(manager->needsAdminUid());

    // The spaces have to be trimmed, or the request would not contain "uid=old" and the delayed
    // route would not be used.
    manager->setAdminUidInput(" old ");
    manager->applyAdminUid();
    manager->setAdminUidInput("new");
    manager->applyAdminUid();
    // Waits until both scoped requests have been recorded. Without this the final checks could
    // also pass if the old scope had never been asked for.
    const auto requestsDone = [&] {
        int withUid = 0;
        for (const auto& r : service.server.requests())
            if (r.target.find("uid=") != std::string::npos) ++withUid;
        return withUid == 2;
    };
    ASSERT_TRUE(QTest::qWaitFor(requestsDone, 20000));
    QTest::qWait(900); // the old scope's answer has arrived by now
    EXPECT_EQ(manager->adminUid(), "new");
    EXPECT_EQ(slugs(*manager), QStringList{"new-1"});
    EXPECT_FALSE(manager->loadingList());
}

// Covers two lifetimes. First the cache drops its client while the sign-in load runs, and the list
// must still arrive, so the running load has to hold its own reference. Then the manager itself is
// destroyed while a refresh is under way.
TEST(LinksManager, APageThatGoesAwayMidRequestIsLeftAloneAndItsClientOutlivesAReset) {
    // Atomic, because the handler counts on the server's threads while the test polls the value.
    std::atomic<int> served{0};
    ScriptedService service([&served](const ReceivedRequest& r, httplib::Response& res) {
        if (!r.path.ends_with("/me")) sleepMs(400);
        ++served;
        res.set_content(json({{"links", QJsonArray{link("kept")}}}), "application/json");
    });
    // The application's cache of clients: dropped (a settings change) while a request runs.
    auto cached = std::make_shared<std::shared_ptr<LinksApi>>(service.api());
    // The callback captures a pointer to the cached pointer, so resetting or refilling the cache
    // changes what the next call returns. After the reset it returns null.
    auto manager = makeManager([cached] { return *cached ? *cached : nullptr; }, false);
    manager->setSignedIn(true);
    cached->reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->loadingList(); }, 20000));
    EXPECT_EQ(slugs(*manager), QStringList{"kept"});
    EXPECT_TRUE(manager->listError().isEmpty());

    *cached = service.api();
    // The cache was refilled just above because the refresh needs a client again.
    manager->refresh();
    manager.reset(); // the page closes while its answers are still on their way
    // The count runs over the whole test, so 4 includes the answers of the first load as well as
    // those of the refresh.
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.load() >= 4; }, 20000));
    QTest::qWait(100); // the coroutines resumed without touching the dead page
    // There is no state left to compare once the manager is gone. The test fails through a crash
    // or a memory checker's report, not through an expectation.
    SUCCEED();
}

TEST(LinksManager, EveryUnauthorizedAnswerAsksForASignIn) {
    struct Case {
        int status;
        std::string body;
    };
    // The status alone does not decide. A 401 counts even with a plain-text body that is not JSON,
    // and a 403 counts when its code is API_KEY_NOT_FOUND, whereas the 403 with FORBIDDEN further
    // down does not.
    const std::vector<Case> cases = {{401, "Unauthorized"}, {401, R"({"error":"UNAUTHORIZED"})"},
                                     {403, R"({"error":"API_KEY_NOT_FOUND"})"}, {401, R"({"error":"TOKEN_EXPIRED"})"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedService service([&c](const ReceivedRequest&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        auto api = service.api();
        // The wait inside makeManager covers failed loads too: the loading flags have to drop
        // after an error answer, or its expectation fails.
        auto manager = makeManager([api] { return api; });
        EXPECT_TRUE(manager->authRequired());
        EXPECT_TRUE(manager->showSignIn());
    }
    ScriptedService refusing([](const ReceivedRequest&, httplib::Response& res) {
        res.status = 403;
        res.set_content(R"({"error":"FORBIDDEN"})", "application/json");
    });
    auto api = refusing.api();
    auto manager = makeManager([api] { return api; });
    EXPECT_FALSE(manager->authRequired()); // forbidden is not a sign-in matter
    // A refusal is reported as an error of the list, with no prompt to sign in.
    EXPECT_EQ(manager->listError(), tManager("en", "error.forbidden"));
}

TEST(LinksManager, TheExpiryFormPrefillsWithinRangeAndTheAdministratorsChangeShowsTheReturnedDays) {
    // Read by the handler on the server's threads and changed by the test between submissions.
    // Zero makes the handler leave out `exp_days`.
    std::atomic<int> answerDays{10};
    ScriptedService service([&answerDays](const ReceivedRequest& r, httplib::Response& res) {
        if (r.path.ends_with("/me"))
            return res.set_content(json({{"planLimits", QJsonObject{{"linkMaxExpirationDays", 90}}}}), "application/json");
        if (r.path.ends_with("/expiration")) {
            QJsonObject result;
            if (answerDays > 0) result.insert("exp_days", answerDays.load());
            return res.set_content(json({{"success", true}, {"result", result}}), "application/json");
        }
        // "long" has 300 days left, more than the plan's 90. "gone" was created 40 days ago for 30
        // days, so it ran out 10 days before kNow. "fresh" has a creation time of 0, so its expiry
        // is unknown and only its 45-day lifetime can be used.
        res.set_content(json({{"links", QJsonArray{link("long", kNow / 1000, 300), link("gone", kNow / 1000 - 40 * 86400, 30),
                                                   link("fresh", 0, 45)}}}),
                        "application/json");
    });
    auto api = service.api();
    auto manager = makeManager([api] { return api; });
    EXPECT_EQ(manager->maxExpirationDays(), 90);
    struct Prefill {
        const char* slug;
        const char* days;
    };
    for (const Prefill& p : {Prefill{"long", "90"}, Prefill{"gone", "30"}, Prefill{"fresh", "45"}}) {
        manager->openExpiry(p.slug);
        // Read by name through Qt's property system. A wrong name still compiles and yields an
        // empty string, which fails here.
        EXPECT_EQ(manager->property("expiryDays").toString(), p.days) << p.slug;
    }

    // Administrator mode: no record comes back, the lifetime restarts now for the days reported.
    manager->setAdminMode(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->loadingList() && manager->links()->count() == 3; }, 20000));
    // The plan's 90 days no longer apply in administrator mode; the limit becomes 365.
    EXPECT_EQ(manager->maxExpirationDays(), 365);
    // Without a user chosen, opening the form only produces a notice asking for one.
    manager->openExpiry("long");
    EXPECT_EQ(manager->noticeText(), "Set a user UID above first");
    manager->setAdminUidInput("u-1");
    manager->applyAdminUid();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager->loadingList() && manager->links()->count() == 3; }, 20000));
    // Returns the whole record, not just the days. An unknown slug gives an empty object, whose
    // `exp_days` reads as 0 and matches neither expected value.
    const auto expDaysOf = [&](const QString& slug) {
        for (const QJsonObject& r : manager->links()->records())
            if (r.value("slug").toString() == slug) return r;
        return QJsonObject();
    };
    // The form sends 12 both times. When the service reports 10, the card shows 10; when it
    // reports nothing, the card falls back to the 12 that was submitted.
    for (const int reported : {10, 0}) {
        answerDays = reported;
        manager->openExpiry("long");
        manager->setExpiryField("12");
        runTask(manager->doSubmitExpiry());
        EXPECT_TRUE(manager->expiryError().isEmpty()) << manager->expiryError().toStdString();
        const QJsonObject card = expDaysOf("long");
        EXPECT_EQ(card.value("exp_days").toDouble(), reported > 0 ? reported : 12);
        EXPECT_EQ(card.value("ctime").toDouble(), std::floor(kNow / 1000));
    }
}
