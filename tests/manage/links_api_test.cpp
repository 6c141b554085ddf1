// LinksApi against the real stand-in service, in this process on a free loopback port: every user
// operation, every administrator operation, and the refusal of the administrator routes to a user.
#include "manage/links_api.h"
#include "server/share_server.h"
#include "tests/support/run_task.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace norv;
using namespace norv::manage;
using norv::test::failureOf;
using norv::test::runTask;

namespace {

// Runs one server per test over a temporary directory. Tests get a token for an account with
// token() and wrap it in a client with api(); each client keeps one identity, so owner, stranger
// and administrator can act on the same server side by side. Both helpers need the server that
// SetUp starts.
class LinksApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        server::ServerOptions options;
        options.service.dataDir = dir.path().toStdString();
        // Port 0 lets the system pick a free port, so the address must be asked of the server, as
        // api() and visit() do.
        options.port = 0;
        options.threads = 8;
        // Far longer than a test runs, so the interval does not elapse in the middle of one.
        options.sweepInterval = std::chrono::hours(1);
        server = std::make_unique<server::ShareServer>(options);
        server->start();
    }
    void TearDown() override { server->stop(); }

    // Creates the account directly in the service's store, with no sign-in, and records its uid
    // for the administrator calls. The administrator role is given to the tokens issued here, not
    // to the account.
    QString token(const std::string& email, bool admin = false, const std::string& plan = "pro") {
        server::ShareService& service = server->service();
        const server::Account account = service.store().ensureAccount(email, plan, false, service.nowSeconds());
        uids[email] = QString::fromStdString(account.uid);
        return QString::fromStdString(service.issueTokens(account, admin).accessToken);
    }
    std::unique_ptr<LinksApi> api(const QString& accessToken) {
        ManageClientOptions options;
        // The added slash makes the tests' calls go through a base URL that ends in one.
        options.apiBase = QString::fromStdString(server->apiBase()) + QStringLiteral("/");
        options.tokenProvider = [accessToken]() -> QCoro::Task<std::optional<QString>> {
            // The capture belongs to the lambda object, not to the coroutine, so it is copied into
            // a local before the return. An empty token still comes back as a present value, not
            // as nullopt.
            const std::optional<QString> t = accessToken;
            co_return t;
        };
        return std::make_unique<LinksApi>(options);
    }
    // Opens the short URL the way a browser does, with a known country, referrer and user agent.
    void visit(const QString& slug, const std::string& country, const std::string& referer, const std::string& agent) {
        // The client does not follow redirects by default, so the 302 itself is seen and the
        // target site is never contacted.
        httplib::Client client("127.0.0.1", server->port());
        httplib::Headers headers{{"X-Norv-Country", country}, {"User-Agent", agent}};
        // An empty referrer sends no header at all, like a visit typed into the address bar.
        if (!referer.empty()) headers.emplace("Referer", referer);
        const auto res = client.Get(("/" + slug.toStdString()).c_str(), headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 302);
    }

    // Declared before the server so that it is destroyed after it: the directory is removed only
    // once nothing uses it.
    QTemporaryDir dir;
    std::unique_ptr<server::ShareServer> server;
    std::map<std::string, QString> uids;
};

} // namespace

// The steps build on each other: the same link is created, changed, renewed, re-dated, visited and
// deleted, so an early failure can bring later ones with it.
TEST_F(LinksApiTest, AUserManagesOwnLinksFromCreationToDeletion) {
    auto links = api(token("user@example.com"));

    const QJsonObject me = runTask(links->me());
    EXPECT_EQ(me.value("role").toString(), "user");
    EXPECT_EQ(me.value("plan").toString(), "pro");
    EXPECT_TRUE(me.value("planLimits").toObject().contains("linkMaxKeepDays"));

    CreateLinkInput input;
    input.url = "https://example.com/target?a=1";
    input.slug = "api-demo";
    input.keepDays = 7;
    input.password = "pass1";
    const QJsonObject created = runTask(links->createLink(input));
    EXPECT_EQ(created.value("slug").toString(), "api-demo");
    EXPECT_EQ(created.value("exp_days").toInt(), 7);
    EXPECT_FALSE(created.value("password").toString().isEmpty());
    EXPECT_NE(created.value("password").toString(), "pass1"); // the service keeps a hash only

    CreateLinkInput plain;
    plain.url = "https://example.org/";
    const QJsonObject generated = runTask(links->createLink(plain));
    EXPECT_FALSE(generated.value("slug").toString().isEmpty());
    // A link without a password has no such key at all, which is why absence is checked here and
    // again after the removal below.
    EXPECT_FALSE(generated.contains("password"));

    const LinkListPage page = runTask(links->listLinks());
    EXPECT_TRUE(page.listComplete);
    ASSERT_EQ(page.links.size(), 2);
    EXPECT_EQ(page.links[0].value("slug"), generated.value("slug")); // newest first

    EXPECT_EQ(runTask(links->getLink("api-demo")).value("url").toString(), "https://example.com/target?a=1");

    UpdateLinkInput change;
    change.url = "https://example.com/changed";
    EXPECT_EQ(runTask(links->updateLink("api-demo", change)).value("url").toString(), "https://example.com/changed");
    UpdateLinkInput removePassword;
    removePassword.password = QString(QLatin1String(""));
    EXPECT_FALSE(runTask(links->updateLink("api-demo", removePassword)).contains("password"));

    const LinkRenewal renewal = runTask(links->renewLink("api-demo"));
    EXPECT_EQ(renewal.link.value("slug").toString(), "api-demo");
    // Only a positive length is required here; the administrator test pins the exact number of
    // days for this plan.
    EXPECT_GT(renewal.renewedDays, 0);
    EXPECT_EQ(renewal.plan, "pro");

    const LinkExpiration expiration = runTask(links->setLinkExpiration("api-demo", 12));
    // The user's route returns the updated record, while the administrator's does not, so the
    // field is optional and must be checked before it is dereferenced.
    ASSERT_TRUE(expiration.link);
    // The new lifetime replaces the renewed one instead of adding to it: 12 days, whatever the
    // renewal granted.
    EXPECT_EQ(expiration.link->value("exp_days").toInt(), 12);
    EXPECT_EQ(expiration.expDays, 12);

    // Two visits from one country, one on a desktop with a referrer and one on a phone without, so
    // the total is 2 and DE has to lead the countries.
    visit("api-demo", "DE", "https://news.example/item", "Mozilla/5.0 (X11; Linux x86_64)");
    visit("api-demo", "DE", "", "Mozilla/5.0 (iPhone; Mobile)");
    const QJsonObject stats = runTask(links->getLinkStats("api-demo", "7d"));
    EXPECT_EQ(stats.value("overview").toObject().value("total_visits").toInt(), 2);
    EXPECT_EQ(stats.value("top_countries").toArray().at(0).toObject().value("label").toString(), "DE");
    // One entry per day of the range, days without visits included: the link is moments old and
    // still gets seven.
    EXPECT_EQ(stats.value("time_series").toArray().size(), 7);

    runTask(links->deleteLink("api-demo"));
    const auto gone = failureOf<core::NorvShareError>([&] { runTask(links->getLink("api-demo")); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status(), 404);
    EXPECT_EQ(gone->code(), "LINK_NOT_FOUND");
}

TEST_F(LinksApiTest, SlugsStayOneSegmentAndDotSegmentsAreNeverSent) {
    auto links = api(token("user@example.com"));
    CreateLinkInput input;
    input.url = "https://example.com/";
    input.slug = "keep-me";
    runTask(links->createLink(input));

    // "keep-me/renew" encoded is one (unknown) slug, not the renewal route of keep-me.
    const auto encoded = failureOf<core::NorvShareError>([&] { runTask(links->getLink("keep-me/renew")); });
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->status(), 404);
    // A path segment of "." or ".." can be resolved away even when encoded, and an empty one would
    // address the whole collection, so none of them may reach a delete request.
    for (const QString& slug : {QStringLiteral("."), QStringLiteral(".."), QString()}) {
        const auto refused = failureOf<core::NorvShareError>([&] { runTask(links->deleteLink(slug)); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code(), "invalid_request");
        // Status 0 means that there was no HTTP response: the client refused by itself, unlike the
        // 404 above, which the service gave.
        EXPECT_EQ(refused->status(), 0);
    }
    // The one link survived every call, so no odd slug was taken for it.
    EXPECT_EQ(runTask(links->listLinks()).links.size(), 1);
}

TEST_F(LinksApiTest, AnAdministratorManagesEveryonesLinks) {
    auto owner = api(token("owner@example.com"));
    auto other = api(token("other@example.com"));
    CreateLinkInput input;
    input.url = "https://example.com/o";
    input.slug = "owned-1";
    runTask(owner->createLink(input));
    // The input is reused with only the slug changed, so the two links differ in slug and owner
    // but share a target.
    input.slug = "other-1";
    runTask(other->createLink(input));
    auto admin = api(token("admin@example.com", true));
    // Filled by token(), so it can be read only after the owner's client was made; a missing key
    // would silently give an empty uid.
    const QString uid = uids["owner@example.com"];

    EXPECT_EQ(runTask(admin->me()).value("role").toString(), "admin");
    // Without a uid the list spans all accounts, here both links; the next call narrows it to the
    // owner's one.
    EXPECT_EQ(runTask(admin->adminListLinks(std::nullopt)).links.size(), 2);
    const LinkListPage narrowed = runTask(admin->adminListLinks(uid, std::nullopt, 5));
    ASSERT_EQ(narrowed.links.size(), 1);
    EXPECT_EQ(narrowed.links[0].value("slug").toString(), "owned-1");
    EXPECT_EQ(narrowed.links[0].value("uid").toString(), uid);

    EXPECT_EQ(runTask(admin->adminGetLink("owned-1", uid)).value("url").toString(), "https://example.com/o");
    const QJsonObject stats = runTask(admin->adminGetLinkStats("owned-1", uid, "30d"));
    EXPECT_EQ(stats.value("time_series").toArray().size(), 30);

    const LinkRenewal renewal = runTask(admin->adminRenewLink("owned-1", uid));
    // The length for the "pro" plan, which token() gives to every account unless told otherwise.
    EXPECT_EQ(renewal.renewedDays, 365);
    EXPECT_EQ(renewal.link.value("slug").toString(), "owned-1");

    const LinkExpiration expiration = runTask(admin->adminSetLinkExpiration("owned-1", uid, 10));
    // This route answers without the record, so the change is confirmed below by reading the link
    // as its owner: 10 days in place of the renewal's 365.
    EXPECT_FALSE(expiration.link);
    EXPECT_EQ(expiration.expDays, 10);
    EXPECT_EQ(runTask(owner->getLink("owned-1")).value("exp_days").toInt(), 10);

    runTask(admin->adminDeleteLink("owned-1"));
    EXPECT_TRUE(runTask(owner->listLinks()).links.isEmpty());
    // The other user's link is still there, so the deletion reached only the named slug.
    EXPECT_EQ(runTask(other->listLinks()).links.size(), 1);
}

TEST_F(LinksApiTest, AUserIsRefusedTheAdministratorRoutesAndAStrangerIsAskedToSignIn) {
    auto user = api(token("plain@example.com"));
    const auto forbidden = failureOf<core::NorvShareError>([&] { runTask(user->adminListLinks(std::nullopt)); });
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(forbidden->status(), 403);
    EXPECT_EQ(forbidden->code(), "FORBIDDEN");
    // No such link or account was created, yet the answer is 403 and not 404: the role is checked
    // before the lookup, so a user learns nothing about what exists.
    const auto renew = failureOf<core::NorvShareError>([&] { runTask(user->adminRenewLink("x-1", "u")); });
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->status(), 403);

    // An empty token stands for someone not signed in. That gives 401, a request to sign in, where
    // a known user without the role gets 403.
    auto stranger = api(QString());
    const auto unauthorized = failureOf<core::NorvShareError>([&] { runTask(stranger->listLinks()); });
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->status(), 401);
    EXPECT_EQ(unauthorized->code(), "AUTH_REQUIRED");
}
