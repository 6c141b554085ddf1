// Accounts and tokens: GET /me, access tokens, refresh rotation, browser sign-in, console pages, and how
// secrets are kept at rest.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

#include <sys/stat.h>

namespace norv::server::test {
namespace {

// Fixture for the account tests: a server with an administrator password, and helpers that take
// tokens apart and read redirects. signIn is enough where the status or a cookie matters; tests
// that need the tokens of a redirect pass rawLocation's result to fragment.
class AccountTest : public ServerTest {
protected:
    static constexpr const char* kAdminPassword = "operator's secret";
    void configure(ServerOptions& options) override { options.service.adminPassword = kAdminPassword; }
    // Decodes one part of a token, 0 for the header and 1 for the claims, without checking the
    // signature. A part that does not exist gives an empty object, so a malformed token fails in
    // the comparisons that follow.
    static QJsonObject jwtPart(const std::string& token, int index) {
        const QByteArray part = QByteArray::fromStdString(token).split('.').value(index);
        return QJsonDocument::fromJson(QByteArray::fromBase64(part, QByteArray::Base64UrlEncoding)).object();
    }
    // Parameters of the fragment of a deep link.
    static std::map<std::string, std::string> fragment(const std::string& location) {
        const auto hash = location.find('#');
        httplib::Params params;
        // Parsing also undoes the percent encoding, so values can be compared with the original
        // text. A location without a fragment leaves the map empty.
        if (hash != std::string::npos) httplib::detail::parse_query_text(location.substr(hash + 1), params);
        // Params may hold a name several times; the map keeps the first value of each.
        return {params.begin(), params.end()};
    }
    Reply signIn(const httplib::Params& form, const std::string& path = "/login") {
        return postForm(path, form);
    }
    // The Location header exactly as sent (the HTTP client library decodes it on receipt).
    std::string rawLocation(const httplib::Params& form) {
        // The same encoded text supplies the body and its Content-Length, which must agree because
        // the request is written by hand.
        const std::string body = httplib::detail::params_to_query_str(form);
        const std::string answer =
            rawExchange("POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: " + origin() +
                        "\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto start = answer.find("\r\nLocation: ");
        if (start == std::string::npos) return {};
        // The search starts two characters in, past the line break that begins the match;
        // otherwise it would find that one again. The 12 below is the length of that line break
        // plus "Location: ".
        const auto end = answer.find("\r\n", start + 2);
        return answer.substr(start + 12, end - start - 12);
    }
};

// The one link created before the table makes the hobby account's usage 1, while the other two
// stay at 0. That also shows that usage is counted per account.
TEST_F(AccountTest, MeDescribesPlanLimitsUsageAndRole) {
    const Tokens hobby = account("hobby@example.com");
    const Tokens pro = account("pro@example.com", "pro");
    const Tokens admin = account(kAdminEmail);
    ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", "https://example.com"}}, hobby.access).status,
              200);

    const struct {
        const Tokens& who;
        const char* plan;
        const char* role;
        int linkMaxKeepDays;
        // Held as a JSON value so that null can be expected. A missing limit would read as
        // undefined, which is not equal to null, so the field must really be sent.
        QJsonValue linksLimit;
        int linksUsed;
    } cases[] = {
        {hobby, "hobby", "user", 30, 50, 1},
        {pro, "pro", "user", 365, QJsonValue::Null, 0},
        {admin, "hobby", "admin", 30, 50, 0},
    };
    for (const auto& c : cases) {
        const Reply r = get("/api/v1/me", c.who.access);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(checkMe(r.value()).empty()) << describe(checkMe(r.value()));
        const QJsonObject me = r.json();
        EXPECT_EQ(me["plan"].toString(), c.plan);
        EXPECT_EQ(me["role"].toString(), c.role);
        EXPECT_EQ(me["planLimits"]["linkMaxKeepDays"].toInt(), c.linkMaxKeepDays);
        // Unlimited is written as null, which the client drops.
        EXPECT_EQ(me["usage"]["links"]["limit"], c.linksLimit) << c.plan;
        EXPECT_EQ(me["usage"]["links"]["used"].toInt(), c.linksUsed);
    }
}

TEST_F(AccountTest, AccessTokensNameTheAccountAndExpireAfterAnHour) {
    const Tokens user = account("jwt@example.com");
    EXPECT_EQ(jwtPart(user.access, 0)["alg"].toString(), "HS256");
    // The account id is repeated under three claim names, and all of them have to agree.
    const QJsonObject claims = jwtPart(user.access, 1);
    for (const char* name : {"sub", "uid", "user_id"})
        EXPECT_EQ(claims[name].toString().toStdString(), user.uid) << name;
    EXPECT_EQ(claims["exp"].toInteger() - claims["iat"].toInteger(), 3600);

    // A token signed with another service's key is refused.
    QTemporaryDir otherDir;
    // A second service on its own data directory has its own signing key. The account uses the
    // same email, so a matching address does not help a token signed elsewhere.
    ShareService other(ServiceOptions{otherDir.path().toStdString(), {}, {}, {}});
    const Account stranger =
        other.store().ensureAccount("jwt@example.com", std::nullopt, false, other.nowSeconds());
    EXPECT_EQ(get("/api/v1/me", other.issueTokens(stranger).accessToken).status, 401);

    // The token is shown to work first, so the refusal after the clock moves can only come from
    // its age. At exactly 3600 seconds it has already expired.
    EXPECT_EQ(get("/api/v1/me", user.access).status, 200);
    advance(3600);
    EXPECT_EQ(get("/api/v1/me", user.access).status, 401);
}

TEST_F(AccountTest, RefreshRotatesTheTokenPair) {
    const Tokens user = account("refresh@example.com");
    const Reply first =
        postJson("/api/v1/refresh", QJsonObject{{"refreshToken", QString::fromStdString(user.refresh)}});
    ASSERT_EQ(first.status, 200) << first.body;
    const QJsonObject data = first.json()["data"].toObject();
    EXPECT_EQ(data["expires_in"].toInt(), 3600);
    const std::string access = data["token"].toString().toStdString();
    const std::string refresh = data["refreshToken"].toString().toStdString();
    ASSERT_FALSE(access.empty());
    ASSERT_FALSE(refresh.empty());
    EXPECT_NE(refresh, user.refresh);
    // The new access token has to be tried before the old refresh token is sent again, because
    // that reuse ends the whole chain, this token included.
    EXPECT_EQ(get("/api/v1/me", access).json()["uid"].toString().toStdString(), user.uid);

    const Reply reused =
        postJson("/api/v1/refresh", QJsonObject{{"refreshToken", QString::fromStdString(user.refresh)}});
    EXPECT_EQ(reused.status, 401) << "a refresh token works once";
    EXPECT_EQ(reused.json()["error"].toString(), "INVALID_REFRESH_TOKEN");

    // A body of the wrong shape is answered with 400 and not 401: field missing, wrong type,
    // unknown extra field, no JSON at all. A client can thus tell a faulty request from a token
    // that has ended.
    for (const char* body :
         {R"({})", R"({"refreshToken":7})", R"({"refreshToken":"x","extra":1})", R"(nope)"})
        EXPECT_EQ(postJson("/api/v1/refresh", std::string(body)).status, 400) << body;

    advance(30 * 86400);
    EXPECT_EQ(
        postJson("/api/v1/refresh", QJsonObject{{"refreshToken", QString::fromStdString(refresh)}}).status,
        401)
        << "refresh tokens live 30 days";
}

TEST_F(AccountTest, SignInSendsTheTokensToTheApplicationCallback) {
    // The complete set of accepted spellings: with and without the callback path, each with and
    // without a final slash.
    for (const char* callback : {"norvshare://auth", "norvshare://auth/", "norvshare://auth/callback",
                                 "norvshare://auth/callback/"}) {
        // The state holds characters with a meaning in queries, fragments and HTML. It travels
        // through the page's hidden value and the redirect, and must come back unchanged.
        const std::string state = "st&te = \"1\"";
        const Reply page = get("/login?redirect_uri=" + httplib::detail::encode_query_param(callback) +
                               "&state=" + httplib::detail::encode_query_param(state) + "&client=desktop");
        ASSERT_EQ(page.status, 200) << callback;
        EXPECT_NE(page.body.find("<form method=\"post\" action=\"/login\">"), std::string::npos);
        EXPECT_NE(page.body.find("value=\"st&amp;te = &quot;1&quot;\""), std::string::npos)
            << "state kept, escaped";

        const std::string location = rawLocation({{"email", "Reader@Example.com"},
                                                  {"redirect_uri", callback},
                                                  {"state", state},
                                                  {"client", "desktop"}});
        // The location must begin with the callback followed directly by "#". Browsers do not send
        // a fragment to a server, so the tokens stay out of request lines.
        EXPECT_EQ(location.rfind(std::string(callback) + "#", 0), 0u) << location;
        auto params = fragment(location);
        EXPECT_EQ(params["token_type"], "Bearer");
        EXPECT_EQ(params["expires_in"], "3600");
        EXPECT_EQ(params["state"], state);
        // Both tokens are used, not just looked at. The address was typed with capitals and comes
        // back in lower case, so spellings that differ only in case share one account.
        EXPECT_EQ(get("/api/v1/me", params["access_token"]).json()["email"].toString(), "reader@example.com");
        const QString refresh = QString::fromStdString(params["refresh_token"]);
        EXPECT_EQ(postJson("/api/v1/refresh", QJsonObject{{"refreshToken", refresh}}).status, 200);
    }
}

TEST_F(AccountTest, SignInIsNoOpenRedirect) {
    // The target is compared as a whole: a longer host, another path, capitals or an added query
    // are refused even though they resemble the callback. An empty target is refused as well,
    // which is not the same as leaving the field out; a form without it signs in with a cookie.
    const char* foreign[] = {"https://evil.example/",
                             "norvshare://evil",
                             "norvshare://auth/other",
                             "norvshare://auth.evil.example",
                             "//evil.example",
                             "javascript:alert(1)",
                             "NORVSHARE://AUTH",
                             "norvshare://auth?next=https://evil.example",
                             ""};
    for (const char* target : foreign) {
        const Reply page =
            get("/login?redirect_uri=" + httplib::detail::encode_query_param(target) + "&state=s");
        EXPECT_EQ(page.status, 400) << target;
        EXPECT_EQ(page.body.find("<form"), std::string::npos) << target;

        // The form is posted directly too, since a client can send it without ever loading the
        // page. A refusal must set neither a location nor a cookie.
        const Reply r = signIn({{"email", "victim@example.com"}, {"redirect_uri", target}, {"state", "s"}});
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_FALSE(r.headers.count("Location")) << target;
        EXPECT_FALSE(r.headers.count("Set-Cookie")) << target;
    }
    // The parameter for returning to a console page must not lead to another site either.
    EXPECT_EQ(get("/login?next=https://evil.example").status, 400);
    // With a valid callback but a bad email the answer is an error page; the failure is not passed
    // on to the callback.
    const Reply badEmail = signIn({{"email", "not an email"}, {"redirect_uri", "norvshare://auth"}});
    EXPECT_EQ(badEmail.status, 400);
    EXPECT_FALSE(badEmail.headers.count("Location"));
    // Showing the page never signs anybody in.
    const Reply shown = get("/login?redirect_uri=norvshare%3A%2F%2Fauth&email=victim%40example.com");
    EXPECT_EQ(shown.status, 200);
    EXPECT_FALSE(shown.headers.count("Set-Cookie"));
}

TEST_F(AccountTest, ConsolePagesListOnlyTheSignedInUsersRecords) {
    // Without a session the console redirects to the sign-in page and names the wanted page, so
    // that the user lands there afterwards.
    EXPECT_EQ(get("/console/docs").status, 302);
    EXPECT_EQ(httplib::detail::decode_url(get("/console/docs").header("Location"), true),
              "/login?next=/console/docs");

    const Reply login = signIn({{"email", "owner@example.com"}, {"next", "/console/links"}}, "/signup");
    ASSERT_EQ(login.status, 303) << login.body;
    EXPECT_EQ(login.header("Location"), "/console/links");
    // Only the name and value before the first semicolon are sent back; the rest are attributes
    // for the browser.
    const std::string cookie = login.header("Set-Cookie").substr(0, login.header("Set-Cookie").find(';'));

    // The email is the one that just signed up, so these tokens belong to the same account as the
    // cookie, and records made with them must appear in its console.
    const Tokens owner = account("owner@example.com");
    const Tokens other = account("other@example.com");
    // The file name contains markup, which the page has to escape when it lists the document.
    ASSERT_EQ(upload("/api/v1/docs", "<script>mine.txt", "text/plain", "x", {}, owner.access).status, 200);
    ASSERT_EQ(upload("/api/v1/docs", "theirs.txt", "text/plain", "x", {}, other.access).status, 200);
    ASSERT_EQ(
        postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/mine"}}, owner.access).status,
        200);

    const Reply docs = get("/console/docs", {}, {{"Cookie", cookie}});
    ASSERT_EQ(docs.status, 200);
    EXPECT_NE(docs.body.find("&lt;script&gt;mine.txt"), std::string::npos);
    EXPECT_EQ(docs.body.find("<script>"), std::string::npos);
    EXPECT_EQ(docs.body.find("theirs.txt"), std::string::npos);
    // The console takes an access token as well as the session cookie.
    const Reply links = get("/console/links", owner.access);
    ASSERT_EQ(links.status, 200);
    EXPECT_NE(links.body.find("https://example.com/mine"), std::string::npos);
    // An unknown session is treated like none at all: a redirect to sign in, not an error.
    EXPECT_EQ(get("/console/links", {}, {{"Cookie", "norv_session=forged"}}).status, 302);
}

TEST_F(AccountTest, SigningKeyIsPrivateAndSecretsAreKeptOnlyAsHashes) {
    struct stat st {};
    // The signing key must be readable and writable by its owner alone, because whoever reads it
    // can make tokens for any account.
    ASSERT_EQ(::stat(dir_.filePath("jwt.key").toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Tokens user = account("secret@example.com");
    const Reply anon = postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com"}});
    const std::string claim = anon.json()["claim_token"].toString().toStdString();
    // A signed-in user starts the pairing and gets a code; the device then claims it without an
    // access token and receives a token of its own.
    const std::string code = postJson("/api/v1/devices/pair/start", QJsonObject{}, user.access)
                                 .json()["result"]["code"]
                                 .toString()
                                 .toStdString();
    const Reply device =
        postJson("/api/v1/devices/pair/claim",
                 QJsonObject{{"code", QString::fromStdString(code)}, {"name", "tv"}, {"platform", "linux"}});
    const std::string deviceToken = device.json()["result"]["device_token"].toString().toStdString();
    // Without a callback the sign-in sets a session cookie. Its value is the text between the
    // first "=" and the first ";".
    const Reply login = signIn({{"email", "secret@example.com"}});
    const std::string cookie = login.header("Set-Cookie");
    const std::string session = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
    const std::string refresh = fragment(rawLocation(
        {{"email", "secret@example.com"}, {"redirect_uri", "norvshare://auth"}}))["refresh_token"];
    // An empty secret is found in any data, so a failed setup step would look like a leak. The
    // test ends here instead.
    ASSERT_FALSE(claim.empty());
    ASSERT_FALSE(deviceToken.empty());
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(refresh.empty());

    stopServer(); // everything on disk
    // All files below the data directory are joined and searched as raw bytes, so a secret is
    // found whichever file holds it.
    QByteArray stored;
    QDirIterator files(dir_.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        stored += f.readAll();
    }
    for (const std::string& secret : {user.refresh, refresh, claim, deviceToken, session})
        EXPECT_FALSE(stored.contains(QByteArray::fromStdString(secret)))
            << secret.substr(0, 6) << "… is stored in the clear";
}

TEST_F(AccountTest, AnEmailAloneNeverSignsInAnAdministrator) {
    // Gives the role and the status of an administrator request as one text, such as "user/403",
    // or "refused" when the redirect carries no token. Role and rights are checked together
    // because they must not drift apart.
    const auto roleAfterSignIn = [&](const httplib::Params& form) {
        const auto params = fragment(rawLocation(form));
        const auto it = params.find("access_token");
        if (it == params.end()) return std::string("refused");
        const Reply me = get("/api/v1/me", it->second);
        const int admin = get("/api/v1/admin/links", it->second).status;
        return me.json()["role"].toString().toStdString() + "/" + std::to_string(admin);
    };
    const std::string callback = "norvshare://auth";
    // An administrator's email without the password still signs in, but as an ordinary user. A
    // wrong password refuses the sign-in altogether and does not fall back to the lesser role.
    EXPECT_EQ(roleAfterSignIn({{"email", kAdminEmail}, {"redirect_uri", callback}}), "user/403");
    EXPECT_EQ(
        roleAfterSignIn({{"email", kAdminEmail}, {"redirect_uri", callback}, {"admin_password", "guess"}}),
        "refused");
    EXPECT_EQ(roleAfterSignIn({{"email", "someone@example.com"},
                               {"redirect_uri", callback},
                               {"admin_password", kAdminPassword}}),
              "refused")
        << "the password makes only the operator's administrators administrators";
    EXPECT_EQ(roleAfterSignIn(
                  {{"email", kAdminEmail}, {"redirect_uri", callback}, {"admin_password", kAdminPassword}}),
              "admin/200");

    // Tokens made for an administrator by the operator keep their rights when renewed.
    const Tokens admin = account(kAdminEmail);
    const Reply renewed =
        postJson("/api/v1/refresh", QJsonObject{{"refreshToken", QString::fromStdString(admin.refresh)}});
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(
        get("/api/v1/me", renewed.json()["data"]["token"].toString().toStdString()).json()["role"].toString(),
        "admin");
}

TEST_F(AccountTest, AdministratorPasswordGuessesAreSlowedDown) {
    // Five wrong guesses are each evaluated and answered with 403; the wait begins after them.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(signIn({{"email", kAdminEmail}, {"admin_password", "guess" + std::to_string(i)}}).status,
                  403);
    // Even the right password is turned away during the wait, before it can have any effect. If it
    // were let through, a guesser could simply ignore the waiting time.
    const Reply blocked = signIn({{"email", kAdminEmail}, {"admin_password", kAdminPassword}});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_FALSE(blocked.headers.count("Set-Cookie"));
    // After five failures the wait is short, so a person who mistyped is soon able to sign in
    // again.
    advance(2);
    EXPECT_EQ(signIn({{"email", kAdminEmail}, {"admin_password", kAdminPassword}}).status, 303);
}

// A guesser with many addresses (any local user has all of 127.0.0.0/8) stays within each address's free
// tries; the account's own count stops it after a few guesses, whatever address the next one comes from.
TEST_F(AccountTest, AdministratorPasswordGuessesFromManyAddressesAreSlowedDownByAccount) {
    // The request is written by hand so that each attempt can come from a chosen loopback address.
    const auto attempt = [&](const std::string& password, const std::string& from) {
        const std::string body = httplib::detail::params_to_query_str(
            {{"email", kAdminEmail}, {"redirect_uri", "norvshare://auth"}, {"admin_password", password}});
        const std::string answer = rawExchange(
            "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: " + origin() +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            false, from.c_str());
        // The status code is the three characters after "HTTP/1.1 ", which is 9 long. A missing or
        // cut answer counts as 0 and then shows up in the sum of answers below.
        const int status = answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
        // Each refusal for waiting must also tell the client when to try again.
        if (status == 429) EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos);
        return status;
    };
    std::map<int, int> answers;
    for (int guess = 0; guess < 1000; ++guess) {
        const std::string from = "127.0." + std::to_string(1 + guess % 200 / 100) + "." + std::to_string(1 + guess % 100);
        ++answers[attempt("guess " + std::to_string(guess), from)];
    }
    EXPECT_EQ(answers[403] + answers[429], 1000) << "every guess answered, wrong or waiting";
    // The lower bound keeps the account from being shut after a slip or two, and the upper one
    // shows that new addresses do not bring new tries.
    EXPECT_GE(answers[403], 10);
    EXPECT_LE(answers[403], 25) << "guesses evaluated while the account was waiting";

    // The right password from an address never seen before waits too; once the wait is over it works.
    EXPECT_EQ(attempt(kAdminPassword, "127.0.9.9"), 429);
    // Sixteen minutes outlast the wait that all these guesses have built up. The account is
    // delayed, not locked for good.
    advance(16 * 60);
    EXPECT_EQ(attempt(kAdminPassword, "127.0.9.10"), 303);
}

TEST_F(AccountTest, SignInAndSignOutFormsAreTakenFromTheServicesOwnPagesOnly) {
    // Another site, the "null" that browsers send for an opaque origin, and the same host on a
    // different port. The port is part of an origin, so the last one is foreign too.
    for (const char* foreign : {"https://evil.example", "null", "http://127.0.0.1:1"}) {
        const Reply refused = postForm("/login", {{"email", "attacker@example.com"}}, {{"Origin", foreign}});
        EXPECT_EQ(refused.status, 403) << foreign;
        EXPECT_FALSE(refused.headers.count("Set-Cookie")) << foreign;
        EXPECT_EQ(postForm("/signup", {{"email", "attacker@example.com"}}, {{"Origin", foreign}}).status,
                  403);
    }
    // The same form with the service's own origin succeeds, so the refusals above are due to the
    // header alone.
    const Reply own = postForm("/login", {{"email", "owner@example.com"}}, {{"Origin", origin()}});
    ASSERT_EQ(own.status, 303);
    const std::string cookie = own.header("Set-Cookie").substr(0, own.header("Set-Cookie").find(';'));
    const Reply console = get("/console/docs", {}, {{"Cookie", cookie}});
    ASSERT_EQ(console.status, 200);
    EXPECT_NE(console.body.find("action=\"/logout\""), std::string::npos);

    // The cookie is valid here; it must not be enough, because a browser may attach it to a form
    // that another site submits.
    EXPECT_EQ(postForm("/logout", {}, {{"Cookie", cookie}, {"Origin", "https://evil.example"}}).status, 403);
    EXPECT_EQ(get("/console/docs", {}, {{"Cookie", cookie}}).status, 200)
        << "a foreign page signs nobody out";
    const Reply out = postForm("/logout", {}, {{"Cookie", cookie}, {"Origin", origin()}});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/login");
    // A maximum age of 0 tells the browser to drop the cookie.
    EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // The old cookie is sent once more on purpose: signing out has to end the session on the
    // server, not merely make the browser forget it.
    EXPECT_EQ(get("/console/docs", {}, {{"Cookie", cookie}}).status, 302) << "the session has ended";
}

TEST_F(AccountTest, AReusedRefreshTokenEndsItsWholeChain) {
    const Tokens user = account("stolen@example.com");
    const auto refresh = [&](const std::string& token) {
        return postJson("/api/v1/refresh", QJsonObject{{"refreshToken", QString::fromStdString(token)}});
    };
    // The first refresh is legitimate and extends the chain: the original pair is followed by a
    // newer one, whose access token is shown to work before the reuse.
    const Reply first = refresh(user.refresh);
    ASSERT_EQ(first.status, 200);
    const std::string access = first.json()["data"]["token"].toString().toStdString();
    const std::string newer = first.json()["data"]["refreshToken"].toString().toStdString();
    ASSERT_EQ(get("/api/v1/me", access).status, 200);
    // A second account, untouched by the reuse, shows how far the ending reaches.
    const Tokens other = account("bystander@example.com");

    // The old token comes back (a copy of it was taken): the newer tokens of its chain stop working.
    EXPECT_EQ(refresh(user.refresh).status, 401);
    // This token was never used before, so it is refused only because its chain has ended. The
    // service cannot tell which holder of the old token is the rightful one, and therefore both
    // have to sign in again.
    EXPECT_EQ(refresh(newer).status, 401);
    // Access tokens of the chain stop at once, well before their hour is over. A valid signature
    // and expiry are thus not sufficient; the state of the chain counts on each of these requests.
    EXPECT_EQ(get("/api/v1/me", access).status, 401);
    EXPECT_EQ(get("/api/v1/me", user.access).status, 401);
    EXPECT_EQ(get("/api/v1/me", other.access).status, 200) << "other chains are not affected";
    EXPECT_EQ(refresh(other.refresh).status, 200);
}

} // namespace
} // namespace norv::server::test
