// Public share pages: redirects, downloads, password prompts, expiry, reserved words and housekeeping.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QDir>

namespace norv::server::test {
namespace {

// Exercises public shares from creation to visit: a test makes a link or document through the API,
// slugOf takes the slug out of the reply, and a GET or form POST to "/" plus that slug shows what
// a visitor gets. Expiry and retry waits are reached by moving the service's time with advance(),
// in seconds, so the order of advance, sweep and request matters in the tests that use them.
class SharePagesTest : public ServerTest {
protected:
    std::string slugOf(const Reply& r) {
        // A failed creation is recorded but does not stop the test: the missing keys turn into an
        // empty slug, and later requests then go to "/". The first failure reported is the one to
        // read.
        EXPECT_EQ(r.status, 200) << r.body;
        const QJsonObject body = r.json();
        // Link creation answers with link.slug at the top level, uploads with result.doc.slug, so
        // the presence of "link" picks the path.
        return (body.contains("link") ? body["link"]["slug"] : body["result"]["doc"]["slug"])
            .toString()
            .toStdString();
    }
    // Repeatable bytes that include zeros: index 0 gives 0 and index 1 gives 187, the low byte of
    // 2654435761 >> 13. A body cut at a zero byte or altered as text would not compare equal.
    static std::string binary(size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 2654435761u) >> 13);
        return data;
    }
};

TEST_F(SharePagesTest, LinkPagesRedirectToTheTarget) {
    const Tokens user = account("links@example.com");
    const std::string slug = slugOf(
        postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/deep/path?x=1"}}, user.access));
    const Reply r = get("/" + slug);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "https://example.com/deep/path?x=1");
    EXPECT_EQ(get("/api/v1/link_stat/" + slug, user.access).json()["overview"]["total_visits"].toInt(), 1);
}

TEST_F(SharePagesTest, DocumentPagesDownloadTheFileWithItsTypeAndName) {
    const struct {
        std::string name;
        std::string mime;
        std::string data;
        // The expected header carries the name twice. In the second case the two Chinese
        // characters are six UTF-8 bytes, hence six underscores in the plain form, and each %22 of
        // the uploaded name counts as a quote: "_" in the plain form, %22 again in the extended
        // one.
        std::string disposition;
    } cases[] = {
        {"photo.png", "image/png", binary(300 * 1024 + 17),
         "attachment; filename=\"photo.png\"; filename*=UTF-8''photo.png"},
        {"报告 %22final%22.pdf", "application/pdf", "%PDF",
         "attachment; filename=\"______ _final_.pdf\"; "
         "filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22final%22.pdf"},
        {"page.html", "text/html", "<script>alert(1)</script>",
         "attachment; filename=\"page.html\"; filename*=UTF-8''page.html"},
    };
    for (const auto& c : cases) {
        const std::string slug =
            slugOf(upload("/api/v1/anon/docs", c.name, c.mime, c.data, {}, {}, "ua-" + c.name));
        const Reply r = get("/" + slug);
        ASSERT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.body, c.data) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.mime);
        EXPECT_EQ(rawHeader("/" + slug, "Content-Disposition"), c.disposition);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        // The uploaded HTML keeps its own type and bytes, so the headers must keep it inert: a
        // sandbox policy gives the page an opaque origin and blocks its scripts.
        EXPECT_NE(r.header("Content-Security-Policy").find("sandbox"), std::string::npos)
            << "never runs in our origin";
    }
}

TEST_F(SharePagesTest, PasswordProtectedSharesAskForThePasswordFirst) {
    const Tokens user = account("secret@example.com");
    const std::string link = slugOf(
        postJson("/api/v1/links",
                 QJsonObject{{"url", "https://example.com/hidden"}, {"password", "pa55 word"}}, user.access));
    const std::string doc = slugOf(upload("/api/v1/docs", "hidden.txt", "text/plain", "the secret",
                                          R"({"password":"pa55 word"})", user.access));

    for (const std::string& slug : {link, doc}) {
        const Reply prompt = get("/" + slug);
        EXPECT_EQ(prompt.status, 200);
        EXPECT_FALSE(prompt.headers.count("Location"));
        EXPECT_NE(prompt.body.find("type=\"password\""), std::string::npos);
        // Only the document holds this text; for the link, the missing Location header above is
        // what shows that the target stays hidden.
        EXPECT_EQ(prompt.body.find("the secret"), std::string::npos);

        const Reply wrong = postForm("/" + slug, {{"password", "guess"}});
        EXPECT_EQ(wrong.status, 403);
        EXPECT_NE(wrong.body.find("Wrong password"), std::string::npos);
        // A form without the field counts as a wrong password, not as a new prompt with 200. That
        // makes two failures for each share and four in all, below the five after which the
        // guessing test gets 429; more tries here could block the right password below.
        EXPECT_EQ(postForm("/" + slug, {}).status, 403);
    }
    const Reply opened = postForm("/" + link, {{"password", "pa55 word"}});
    // 303 makes the browser fetch the target with GET, so the password form is not posted on to
    // it. An open link answers 302 instead.
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(opened.header("Location"), "https://example.com/hidden");
    const Reply file = postForm("/" + doc, {{"password", "pa55 word"}});
    // A document has nowhere to redirect to: the file itself is the answer to the POST.
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "the secret");
}

TEST_F(SharePagesTest, UnknownAndExpiredSharesAreNotFound) {
    const std::string slug =
        slugOf(postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com"}}));
    // Shows that the slug works before its time is up, so the 404 at the end comes from expiry.
    EXPECT_EQ(get("/" + slug).status, 302);
    // An unknown slug, a reserved word, a path of two segments and an encoded slash must all end
    // in an HTML page, not a JSON error.
    for (const std::string& path :
         {std::string("/NoSuchSlug"), std::string("/api"), std::string("/a/b"), std::string("/x%2Fy")}) {
        const Reply r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_NE(r.header("Content-Type").find("text/html"), std::string::npos) << path;
    }
    // Exactly 24 * 3600 seconds, with no sweep called: the page must refuse an expired share even
    // while housekeeping has yet to run.
    advance(86400);
    EXPECT_EQ(get("/" + slug).status, 404) << "anonymous shares live 24 hours";
}

TEST_F(SharePagesTest, ReservedWordsAreNeverSlugs) {
    const Tokens user = account("words@example.com", "pro");
    // "Login" checks that the comparison ignores case. Share pages sit directly under "/", so such
    // a slug would compete with a real page or route.
    for (const char* word : {"api", "login", "signup", "console", "admin", "Login", "health"}) {
        const Reply r = postJson("/api/v1/links", QJsonObject{{"url", "https://example.com"}, {"slug", word}},
                                 user.access);
        EXPECT_EQ(r.status, 400) << word;
        EXPECT_EQ(r.json()["error"].toString(), "SLUG_RESERVED") << word;
    }
    EXPECT_EQ(get("/login").status, 200) << "the sign-in page stays the sign-in page";
}

TEST_F(SharePagesTest, HousekeepingRemovesExpiredFilesThenTheirRecords) {
    const Reply made = upload("/api/v1/anon/docs", "old.txt", "text/plain", "old");
    const std::string slug = slugOf(made);
    const std::string claimToken = made.json()["result"]["claim_token"].toString().toStdString();
    // Exactly one stored file now, or finding the directory empty after the sweep would prove
    // nothing.
    ASSERT_EQ(QDir(dir_.filePath("files")).entryList(QDir::Files).size(), 1);

    advance(86400);
    // The first sweep deletes the file but keeps the record, which is why the claim below fails
    // with CLAIM_EXPIRED and not DOC_NOT_FOUND.
    service().sweep();
    EXPECT_TRUE(QDir(dir_.filePath("files")).entryList(QDir::Files).isEmpty());
    const Tokens user = account("late@example.com");
    const QJsonObject item{{"kind", "doc"},
                           {"slug", QString::fromStdString(slug)},
                           {"claim_token", QString::fromStdString(claimToken)}};
    Reply r = postJson("/api/v1/anon/bind", QJsonObject{{"items", QJsonArray{item}}}, user.access);
    EXPECT_EQ(r.json()["result"]["failed"][0]["error"].toString(), "CLAIM_EXPIRED");

    advance(30 * 86400);
    // Thirty days after the first sweep the record goes too, and the same slug and token are now
    // unknown.
    service().sweep();
    // Signs in again under the same address, as the first tokens are 30 days old by now.
    const Tokens later = account("late@example.com");
    r = postJson("/api/v1/anon/bind", QJsonObject{{"items", QJsonArray{item}}}, later.access);
    EXPECT_EQ(r.json()["result"]["failed"][0]["error"].toString(), "DOC_NOT_FOUND");
}

TEST_F(SharePagesTest, PasswordGuessingIsSlowedPerAddressAndPerShare) {
    const Tokens user = account("guarded@example.com");
    // Each call makes a new link, so its count of wrong guesses starts at zero.
    const auto protectedLink = [&] {
        return slugOf(postJson("/api/v1/links",
                               QJsonObject{{"url", "https://example.com/guarded"}, {"password", "pa55word"}},
                               user.access));
    };
    const std::string slug = protectedLink();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(postForm("/" + slug, {{"password", "guess" + std::to_string(i)}}).status, 403);
    // The sixth try within the same second: five wrong ones have used up the allowance, and the
    // password is not even considered until the wait is over.
    const Reply blocked = postForm("/" + slug, {{"password", "pa55word"}});
    EXPECT_EQ(blocked.status, 429) << "even the right password waits";
    EXPECT_EQ(blocked.header("Retry-After"), "1");
    advance(1);
    EXPECT_EQ(postForm("/" + slug, {{"password", "pa55word"}}).status, 303);

    // Guesses spread over many addresses still slow down at the share.
    const std::string other = protectedLink();
    // Posts from a chosen loopback source address. The password goes into the body unencoded, so
    // it must hold no character that is special in a form.
    const auto guessFrom = [&](const std::string& from, const std::string& password) {
        const std::string body = "password=" + password;
        const std::string answer = rawExchange("POST /" + other +
                                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                   "Content-Type: application/x-www-form-urlencoded\r\n"
                                                   "Content-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                                               false, from.c_str());
        // Twelve characters cover "HTTP/1.1 " and the three status digits.
        return answer.substr(0, 12);
    };
    // One guess per address stays far below the limit of five, so the 429 that follows can only
    // come from the share's own count of ten.
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(guessFrom("127.0.7." + std::to_string(i), "wrong"), "HTTP/1.1 403") << i;
    EXPECT_EQ(guessFrom("127.0.7.11", "pa55word"), "HTTP/1.1 429");
    EXPECT_EQ(postForm("/" + protectedLink(), {{"password", "pa55word"}}).status, 303) << "other shares open";
    advance(1);
    // Another unused address, so the result depends only on the share's wait having ended.
    EXPECT_EQ(guessFrom("127.0.7.12", "pa55word"), "HTTP/1.1 303");
}

} // namespace
} // namespace norv::server::test
