// Short-link management: pages with a cursor, get, update, renew, expiry, delete, statistics, and the
// administrator routes.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QDateTime>
#include <QSet>

namespace norv::server::test {
namespace {

// Exercises short links over HTTP as their owner, a stranger, a visitor and an administrator see
// them. Tests create links through the API, act on them by slug, then read the record, the
// statistics or the public redirect to confirm the effect. Lifetimes are tested by moving the
// service clock, and after jumps of a day or more the tests sign in again and go on with the new
// tokens. Links made earlier in a test stay in its later listings and quota counts, so the order
// of steps matters.
class LinksManageTest : public ServerTest {
protected:
    std::string createLink(const std::string& token, const QString& url = "https://example.com/target") {
        const Reply r = postJson("/api/v1/links", QJsonObject{{"url", url}}, token);
        EXPECT_EQ(r.status, 200) << r.body;
        // The create reply holds the link at its top level, while the update and renew replies
        // nest it under "result".
        return r.json()["link"]["slug"].toString().toStdString();
    }
    // Every slug of a listing, following the cursor; `pageSizes` collects the size of each page.
    std::vector<std::string> listAll(const std::string& path, const std::string& token,
                                     std::vector<int>* pageSizes = nullptr) {
        std::vector<std::string> slugs;
        std::string cursor;
        // The bound ends the walk after 100 pages, so a cursor that never runs out fails a
        // comparison instead of hanging the test.
        for (int guard = 0; guard < 100; ++guard) {
            // The path may already have a query, such as "?limit=5", which is sent again with each
            // page; the cursor then has to be joined with "&".
            const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
            const Reply r = get(cursor.empty() ? path : path + sep + "cursor=" + cursor, token);
            EXPECT_EQ(r.status, 200) << r.body;
            const QJsonArray links = r.json()["links"].toArray();
            for (const QJsonValue& l : links) {
                EXPECT_TRUE(checkLinkRecord(l).empty()) << describe(checkLinkRecord(l));
                slugs.push_back(l["slug"].toString().toStdString());
            }
            if (pageSizes) pageSizes->push_back(static_cast<int>(links.size()));
            cursor = r.json()["cursor"].toString().toStdString();
            // The two end markers must agree: the list is complete exactly when no cursor is
            // given. A missing cursor reads as an empty string and ends the walk too.
            EXPECT_EQ(r.json()["list_complete"].toBool(), cursor.empty());
            if (cursor.empty()) break;
        }
        return slugs;
    }
    // Sends no token, since following a short link needs no account. Callers see the 302 itself
    // because the redirect is not followed.
    Reply visit(const std::string& slug, httplib::Headers headers) {
        return get("/" + slug, {}, std::move(headers));
    }
};

TEST_F(LinksManageTest, ListingComesInPagesOfTenNewestFirst) {
    const Tokens user = account("many@example.com", "pro");
    const Tokens other = account("other@example.com");
    std::vector<std::string> created;
    // The clock is not moved between creations, so links can share a creation second and the
    // listing still has to return them in exact reverse order.
    for (int i = 0; i < 25; ++i)
        created.push_back(createLink(user.access));
    // If this link leaked into the user's listing, the last page would hold 6 entries instead of
    // 5.
    createLink(other.access);

    std::vector<int> sizes;
    const std::vector<std::string> listed = listAll("/api/v1/links", user.access, &sizes);
    EXPECT_EQ(sizes, (std::vector<int>{10, 10, 5}));
    EXPECT_EQ(listed, std::vector<std::string>(created.rbegin(), created.rend()));
    // A malformed cursor is refused; it does not fall back to the first page.
    EXPECT_EQ(get("/api/v1/links?cursor=abc", user.access).status, 400);
    EXPECT_EQ(get("/api/v1/links").status, 401);
}

TEST_F(LinksManageTest, OwnersGetUpdateAndDeleteTheirLinks) {
    const Tokens user = account("owner@example.com");
    const Tokens other = account("other@example.com");
    const std::string slug = createLink(user.access);

    Reply r = get("/api/v1/links/" + slug, user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(checkLinkRecord(r.value()).empty()) << describe(checkLinkRecord(r.value()));
    EXPECT_EQ(get("/api/v1/links/" + slug, other.access).json()["error"].toString(), "LINK_NOT_FOUND");

    // Without this step the update could fall in the same second as the creation, and the strict
    // mtime comparison below would fail.
    advance(5);
    r = putJson("/api/v1/links/" + slug,
                QJsonObject{{"url", "https://example.org/new"}, {"password", "open sesame"}}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    QJsonObject link = r.json()["result"]["link"].toObject();
    EXPECT_TRUE(checkLinkRecord(link).empty());
    EXPECT_EQ(link["url"].toString(), "https://example.org/new");
    EXPECT_TRUE(link.contains("password"));
    EXPECT_GT(link["mtime"].toInteger(), link["ctime"].toInteger());

    // Fields left out of an update keep their values, so the URL set above must survive this one.
    // The empty string is a special case, as the two-character password below is refused.
    r = putJson("/api/v1/links/" + slug, QJsonObject{{"password", ""}}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json()["result"]["link"].toObject().contains("password"))
        << "an empty password removes it";
    EXPECT_EQ(r.json()["result"]["link"]["url"].toString(), "https://example.org/new");

    for (const QJsonObject& bad : {QJsonObject{{"slug", "other"}}, QJsonObject{{"url", "mailto:a@b.c"}},
                                   QJsonObject{{"password", "ab"}}})
        EXPECT_EQ(putJson("/api/v1/links/" + slug, bad, user.access).status, 400);
    EXPECT_EQ(putJson("/api/v1/links/" + slug, QJsonObject{{"url", "https://x.org"}}, other.access).status,
              404);

    // The stranger tries first, so the owner's successful delete also proves that the refused one
    // left the link in place.
    EXPECT_EQ(del("/api/v1/links/" + slug, other.access).status, 404);
    r = del("/api/v1/links/" + slug, user.access);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["success"], QJsonValue(true));
    EXPECT_EQ(get("/api/v1/links/" + slug, user.access).status, 404);
    // Deleting ends the public redirect as well as the owner's access to the record.
    EXPECT_EQ(visit(slug, {}).status, 404);
}

TEST_F(LinksManageTest, RenewalAndExpiryRestartTheLifetimeWithinThePlan) {
    const Tokens hobby = account("hobby@example.com");
    const std::string slug = createLink(hobby.access);
    advance(40 * 86400);
    // The first token is 40 days old by now. Signing in with the same address reaches the same
    // account, so the new token still owns the link.
    const Tokens late = account("hobby@example.com");
    const Tokens pro = account("pro@example.com", "pro");
    EXPECT_EQ(visit(slug, {}).status, 404) << "expired after 30 days";

    // The expired link no longer redirects, but its record is still there for the owner to renew.
    Reply r = postJson("/api/v1/links/" + slug + "/renew", std::string(), late.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["renewed_days"].toInt(), 30);
    EXPECT_EQ(r.json()["result"]["plan"].toString(), "hobby");
    // Renewal restarts the lifetime by setting ctime to the present, so ctime is not a fixed
    // creation date. The 2 allows for seconds passing during the request.
    EXPECT_NEAR(r.json()["result"]["link"]["ctime"].toDouble(), static_cast<double>(service().nowSeconds()),
                2);
    EXPECT_EQ(visit(slug, {}).status, 302) << "alive again";

    // The plan's maximum of 90 days is higher than the 30 that a renewal gives, and this call sits
    // exactly on it.
    r = postJson("/api/v1/links/" + slug + "/expiration", QJsonObject{{"exp_days", 90}}, late.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["exp_days"].toInt(), 90);
    EXPECT_EQ(r.json()["result"]["link"]["exp_days"].toInt(), 90);
    EXPECT_TRUE(checkLinkRecord(r.json()["result"]["link"]).empty());

    // One day over the maximum is refused, not cut down, and the error carries the limit as a
    // parameter.
    r = postJson("/api/v1/links/" + slug + "/expiration", QJsonObject{{"exp_days", 91}}, late.access);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"].toString(), "EXPIRY_EXCEEDS_PLAN_MAX");
    EXPECT_EQ(r.json()["params"]["maxDays"].toInt(), 90);
    // Zero, a fraction, a missing value and an unknown field are each refused.
    for (const char* body :
         {R"({"exp_days":0})", R"({"exp_days":1.5})", R"({})", R"({"exp_days":5,"uid":"x"})"})
        EXPECT_EQ(postJson("/api/v1/links/" + slug + "/expiration", std::string(body), late.access).status,
                  400)
            << body;

    const std::string proSlug = createLink(pro.access);
    r = postJson("/api/v1/links/" + proSlug + "/renew", std::string(), pro.access);
    EXPECT_EQ(r.json()["result"]["renewed_days"].toInt(), 365);
    EXPECT_EQ(postJson("/api/v1/links/" + proSlug + "/expiration", QJsonObject{{"exp_days", 365}}, pro.access)
                  .status,
              200);
    // A larger plan gives no rights over another account's link.
    EXPECT_EQ(postJson("/api/v1/links/" + slug + "/renew", std::string(), pro.access).status, 404)
        << "not the owner";
}

TEST_F(LinksManageTest, StatisticsCountVisitsByDayCountryReferrerAndDevice) {
    const Tokens user = account("stats@example.com");
    const std::string slug = createLink(user.access);
    const std::string desktop = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
    const std::string phone = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148";
    // This visit has no country header, so its country, DE, comes from the region in
    // Accept-Language.
    ASSERT_EQ(visit(slug, {{"Accept-Language", "de-DE,de;q=0.9"},
                           {"User-Agent", desktop},
                           {"Referer", "https://news.example.com/a"}})
                  .status,
              302);
    // Ten days put the first visit outside the 7-day period but inside the 30-day one.
    advance(10 * 86400);
    // The country header wins over the US region in Accept-Language, and its lower-case value is
    // counted together with the JP of the next visit.
    ASSERT_EQ(
        visit(slug, {{"X-Norv-Country", "jp"}, {"Accept-Language", "en-US"}, {"User-Agent", phone}}).status,
        302);
    ASSERT_EQ(
        visit(slug,
              {{"X-Norv-Country", "JP"}, {"User-Agent", phone}, {"Referer", "https://news.example.com/b"}})
            .status,
        302);
    // A language without a region gives no country, so this visit is counted as Unknown, and its
    // user agent as a bot.
    ASSERT_EQ(visit(slug, {{"Accept-Language", "fr"}, {"User-Agent", "curl/8.0"}}).status, 302);
    const Tokens now = account("stats@example.com");

    Reply r = get("/api/v1/link_stat/" + slug + "?period=7d", now.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkStats(r.value()).empty()) << describe(checkStats(r.value()));
    const QJsonObject stats = r.json();
    EXPECT_EQ(stats["overview"]["total_visits"].toInt(), 3);
    // JP is the single country counted: Unknown appears in the ranking below but not in this
    // number. Direct is likewise left out of the unique referrers.
    EXPECT_EQ(stats["overview"]["unique_countries"].toInt(), 1);
    EXPECT_EQ(stats["overview"]["unique_referers"].toInt(), 1);
    const QJsonArray series = stats["time_series"].toArray();
    // Days without visits still get an entry, so the series has one per day and ends with today in
    // UTC.
    ASSERT_EQ(series.size(), 7);
    const QString today =
        QDateTime::fromSecsSinceEpoch(service().nowSeconds(), Qt::UTC).date().toString(Qt::ISODate);
    EXPECT_EQ(series.last()["date"].toString(), today);
    EXPECT_EQ(series.last()["visits"].toInt(), 3);
    EXPECT_EQ(stats["top_countries"][0]["label"].toString(), "JP");
    EXPECT_EQ(stats["top_countries"][0]["count"].toInt(), 2);
    // Two of three visits are 66.67 percent, rounded to one decimal.
    EXPECT_DOUBLE_EQ(stats["top_countries"][0]["percentage"].toDouble(), 66.7);
    EXPECT_EQ(stats["top_countries"][1]["label"].toString(), "Unknown");
    // Two of the three visits had no referrer, so Direct ranks first. The third is reduced to its
    // host, without the path.
    EXPECT_EQ(stats["top_referers"][0]["label"].toString(), "Direct");
    EXPECT_EQ(stats["top_referers"][1]["label"].toString(), "news.example.com");
    // A set leaves the order of the devices open. The desktop visit is ten days old and must not
    // appear.
    QSet<QString> devices;
    for (const QJsonValue& d : stats["devices"].toArray())
        devices.insert(d["label"].toString());
    EXPECT_EQ(devices, (QSet<QString>{"mobile", "bot"}));

    r = get("/api/v1/link_stat/" + slug + "?period=30d", now.access);
    EXPECT_EQ(r.json()["overview"]["total_visits"].toInt(), 4);
    EXPECT_EQ(r.json()["time_series"].toArray().size(), 30);
    EXPECT_EQ(r.json()["top_countries"].toArray().size(), 3) << "DE, JP and Unknown";
    r = get("/api/v1/link_stat/" + slug + "?period=all", now.access);
    EXPECT_TRUE(checkStats(r.value()).empty());
    // The link was created and first visited ten days ago, and counting both that day and today
    // gives 11 entries.
    EXPECT_EQ(r.json()["time_series"].toArray().size(), 11);

    EXPECT_EQ(get("/api/v1/link_stat/" + slug + "?period=1y", now.access).status, 400);
    EXPECT_EQ(get("/api/v1/link_stat/" + slug, account("other@example.com").access).status, 404);
}

TEST_F(LinksManageTest, AdministratorsManageEveryonesLinks) {
    const Tokens admin = account(kAdminEmail);
    const Tokens alice = account("alice@example.com");
    const Tokens bob = account("bob@example.com");
    for (int i = 0; i < 6; ++i)
        createLink(alice.access);
    const std::string bobs = createLink(bob.access);
    // The anonymous link is made without a token and has to show up in the administrator's full
    // listing.
    ASSERT_EQ(postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com/anon"}}).status, 200);

    // Bob is refused even for his own link with his own uid, because these routes depend on the
    // role and not on ownership.
    for (const std::string& path :
         {std::string("/api/v1/admin/links"), "/api/v1/admin/links/" + bobs + "?uid=" + bob.uid})
        EXPECT_EQ(get(path, bob.access).json()["error"].toString(), "FORBIDDEN") << path;
    EXPECT_EQ(get("/api/v1/admin/links", bob.access).status, 403);
    EXPECT_EQ(del("/api/v1/admin/links/" + bobs, bob.access).status, 403);
    EXPECT_EQ(get("/api/v1/admin/links").status, 401);

    std::vector<int> sizes;
    // Six links of Alice, one of Bob and the anonymous one make 8, which a limit of 5 splits into
    // 5 and 3.
    EXPECT_EQ(listAll("/api/v1/admin/links?limit=5", admin.access, &sizes).size(), 8u)
        << "every owner, anonymous too";
    EXPECT_EQ(sizes, (std::vector<int>{5, 3}));
    EXPECT_EQ(listAll("/api/v1/admin/links?uid=" + alice.uid, admin.access).size(), 6u);
    // A limit of 5 worked above, so 4 is just below the range. Values outside it are refused, not
    // clamped.
    for (const char* limit : {"4", "101", "x"})
        EXPECT_EQ(get(std::string("/api/v1/admin/links?limit=") + limit, admin.access).status, 400);

    const std::string one = "/api/v1/admin/links/" + bobs;
    Reply r = get(one + "?uid=" + bob.uid, admin.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(checkLinkRecord(r.value()).empty());
    // The uid has to match the link's owner: Alice's uid with Bob's slug finds nothing.
    EXPECT_EQ(get(one + "?uid=" + alice.uid, admin.access).status, 404);
    EXPECT_EQ(get(one, admin.access).status, 400) << "uid is required";
    r = get(one + "/stats?uid=" + bob.uid + "&period=90d", admin.access);
    EXPECT_TRUE(checkStats(r.value()).empty()) << r.body;

    // A hundred days take Bob's link past its lifetime, so the renewal below also brings an
    // expired link back.
    advance(100 * 86400);
    const Tokens admin2 = account(kAdminEmail);
    r = postJson(one + "/renew?uid=" + bob.uid, std::string(), admin2.access);
    ASSERT_EQ(r.status, 200) << r.body;
    // The administrator's renewal gives 365 days, although the owner's plan would give 30.
    EXPECT_EQ(r.json()["result"]["renewed_days"].toInt(), 365);
    EXPECT_EQ(r.json()["result"]["link"]["exp_days"].toInt(), 365);

    // Here the uid travels in the body, not in the query as on the other administrator routes used
    // above.
    r = postJson(one + "/expiration",
                 QJsonObject{{"uid", QString::fromStdString(bob.uid)}, {"exp_days", 200}}, admin2.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["exp_days"].toInt(), 200);
    EXPECT_FALSE(r.json()["result"].toObject().contains("link"));
    // The reply holds no link, so the new lifetime is checked by reading the record again.
    const QJsonObject after = get(one + "?uid=" + bob.uid, admin2.access).json();
    EXPECT_EQ(after["exp_days"].toInt(), 200);
    EXPECT_NEAR(after["ctime"].toDouble(), static_cast<double>(service().nowSeconds()), 2)
        << "the lifetime restarts";
    // The administrator's limit is 365 days, and one more is refused.
    EXPECT_EQ(postJson(one + "/expiration",
                       QJsonObject{{"uid", QString::fromStdString(bob.uid)}, {"exp_days", 366}},
                       admin2.access)
                  .status,
              400);

    // Deleting needs no uid, unlike reading the same link.
    EXPECT_EQ(del(one, admin2.access).status, 200);
    EXPECT_EQ(get(one + "?uid=" + bob.uid, admin2.access).status, 404);
}

TEST_F(LinksManageTest, BringingBackAnExpiredLinkStaysWithinThePlan) {
    const Tokens user = account("renewer@example.com");
    const Reply shortLived = postJson(
        "/api/v1/links", QJsonObject{{"url", "https://example.com/short"}, {"keep_days", 1}}, user.access);
    ASSERT_EQ(shortLived.status, 200);
    const std::string expired = shortLived.json()["link"]["slug"].toString().toStdString();
    // With the one-day link these make 50, the plan's limit of active links.
    for (int i = 0; i < 49; ++i)
        createLink(user.access);
    // One second past a day expires just the short-lived link. The other 49 stay active, which
    // frees one place for a new link.
    advance(86400 + 1);
    const Tokens again = account("renewer@example.com");
    const std::string last = createLink(again.access); // 50 active again

    // Both requests are sent while this list is built, before the first check runs. Either would
    // make a 51st active link, so both must be refused.
    for (const Reply& r :
         {postJson("/api/v1/links/" + expired + "/renew", std::string(), again.access),
          postJson("/api/v1/links/" + expired + "/expiration", QJsonObject{{"exp_days", 5}}, again.access)}) {
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(r.json()["error"].toString(), "quota_exceeded");
        EXPECT_EQ(r.json()["params"]["activeLimit"].toInt(), 50);
    }
    // The refused attempts must not have revived the link.
    EXPECT_EQ(visit(expired, {}).status, 404);
    // This link is already among the 50, so renewing it adds nothing to the count.
    EXPECT_EQ(postJson("/api/v1/links/" + last + "/renew", std::string(), again.access).status, 200)
        << "an active link renews within the limit";
    // Deleting one leaves 49 active, so the expired link can now come back as the 50th.
    ASSERT_EQ(del("/api/v1/links/" + last, again.access).status, 200);
    EXPECT_EQ(postJson("/api/v1/links/" + expired + "/renew", std::string(), again.access).status, 200);
}

} // namespace
} // namespace norv::server::test
