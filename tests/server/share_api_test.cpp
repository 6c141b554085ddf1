// Documents and links: the records the client validates, the allow-list, sizes, quotas and strict requests.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QDir>
#include <QRegularExpression>

namespace norv::server::test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Adds a view of the data directory on disk, so a test can show that a refused upload left neither
// a finished file in "files" nor an unfinished one in "tmp". The request helpers here vary what
// the base fixture fixes: the browser name and the content type.
class ShareApiTest : public ServerTest {
protected:
    // A directory that does not exist also lists as empty, so the isEmpty checks hold whether or
    // not the server has created it.
    QStringList storedFiles() const { return QDir(dir_.filePath("files")).entryList(QDir::Files); }
    QStringList partialFiles() const { return QDir(dir_.filePath("tmp")).entryList(QDir::Files); }
    // Sends no token and the same URL each time; only the User-Agent differs, which lets the quota
    // tests ask whether another browser counts as another client.
    Reply anonLink(const std::string& userAgent) {
        return postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com/a"}}, {},
                        {{"User-Agent", userAgent}});
    }
    // Posts with a content type of the test's choice, where postJson always sends
    // application/json. Response headers are not copied, so header() on this reply finds nothing.
    // As in toReply, status 0 means that no response came.
    Reply toReplyOf(const std::string& path, const std::string& body, const std::string& type,
                    const std::string& token) {
        httplib::Client cli("127.0.0.1", port());
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        const auto r = cli.Post(path, headers, body, type.c_str());
        Reply reply;
        if (r) {
            reply.status = r->status;
            reply.body = r->body;
        }
        return reply;
    }
    // Checks the status, the code and the shape of the whole error body. These are EXPECT checks,
    // so a mismatch is recorded and the test goes on, with the body printed to show what came
    // instead.
    void expectError(const Reply& r, int status, const QString& code) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.json().value("error").toString(), code) << r.body;
        EXPECT_TRUE(checkErrorBody(r.value()).empty()) << describe(checkErrorBody(r.value()));
    }
};

TEST_F(ShareApiTest, HealthAnswersItsRecord) {
    const Reply r = get("/api/v1/health");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(checkHealth(r.value()).empty()) << describe(checkHealth(r.value()));
}

// Passing true to checkCreateDoc selects the anonymous form of the record. The size of 8 is the
// seven visible characters and blanks of "# hello" plus the newline.
TEST_F(ShareApiTest, AnonymousDocumentIsAValidRecordThatLivesOneDay) {
    const Reply r =
        upload("/api/v1/anon/docs", "notes.md", "text/markdown", "# hello\n", R"({"comment":"from a test"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkCreateDoc(r.value(), true).empty()) << describe(checkCreateDoc(r.value(), true));
    const QJsonObject doc = r.json()["result"]["doc"].toObject();
    EXPECT_EQ(doc["filename"].toString(), "notes.md");
    EXPECT_EQ(doc["content_type"].toString(), "text/markdown");
    EXPECT_EQ(doc["size"].toInt(), 8);
    EXPECT_EQ(doc["comment"].toString(), "from a test");
    EXPECT_EQ(doc["exp_days"].toInt(), 1);
    EXPECT_FALSE(doc.contains("password"));
    // ctime is in seconds on the service's clock. The tolerance of 5 covers the time between the
    // upload and this comparison.
    EXPECT_NEAR(doc["ctime"].toDouble(), static_cast<double>(service().nowSeconds()), 5);
    EXPECT_EQ(storedFiles().size(), 1);
}

// Walks the three retention cases of the default plan: 14 days is kept as asked, no value gives 7,
// and 31 is refused because the plan allows 30. The password field must be present in the record
// but must not be the text that was sent.
TEST_F(ShareApiTest, SignedInDocumentFollowsRetentionAndKeepsOnlyAPasswordHash) {
    const Tokens user = account("doc@example.com");
    Reply r = upload("/api/v1/docs", "report.pdf", "application/pdf", "%PDF-1.4",
                     R"({"exp_days":14,"password":"s3cret!"})", user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkCreateDoc(r.value(), false).empty()) << describe(checkCreateDoc(r.value(), false));
    QJsonObject doc = r.json()["result"]["doc"].toObject();
    EXPECT_EQ(doc["uid"].toString().toStdString(), user.uid);
    EXPECT_EQ(doc["exp_days"].toInt(), 14);
    ASSERT_TRUE(doc.contains("password"));
    EXPECT_NE(doc["password"].toString(), "s3cret!");

    r = upload("/api/v1/docs", "plain.txt", "text/plain", "x", {}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["doc"]["exp_days"].toInt(), 7) << "default retention";

    // One day past the maximum is an error and is not shortened to 30; the answer carries the
    // limit in params so that a client can show it.
    r = upload("/api/v1/docs", "long.txt", "text/plain", "x", R"({"exp_days":31})", user.access);
    expectError(r, 400, "EXPIRY_EXCEEDS_PLAN_MAX");
    EXPECT_EQ(r.json()["params"]["maxDays"].toInt(), 30);
}

// The accepted rows show that parameters after the semicolon and letter case do not matter when a
// type is matched. The last row is an upload with an empty type, which is refused like an unlisted
// one.
TEST_F(ShareApiTest, OnlyAllowListedTypesBecomeDocuments) {
    const struct {
        const char* mime;
        int status;
    } cases[] = {
        {"text/plain; charset=utf-8", 200},
        {"IMAGE/PNG", 200},
        {"application/x-7z-compressed", 200},
        {"audio/ogg", 200},
        {"application/octet-stream", 400},
        {"image/heic", 400},
        {"video/quicktime", 400},
        {"application/msword", 400},
        {"", 400},
    };
    // The four accepted uploads stay below the five active shares an anonymous address may have.
    // Two more accepted rows would meet the quota and answer 429 instead of 200.
    for (const auto& c : cases) {
        const Reply r =
            upload("/api/v1/anon/docs", "f.bin", c.mime, "data", {}, {}, std::string("ua-") + c.mime);
        EXPECT_EQ(r.status, c.status) << c.mime << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.json()["error"].toString(), "UNSUPPORTED_FORMAT") << c.mime;
        }
    }
    // One file for each accepted row, so the five refused uploads stored nothing.
    EXPECT_EQ(storedFiles().size(), 4);
    EXPECT_TRUE(partialFiles().isEmpty());
}

// The limit is inclusive: 10485760 bytes pass and one more is refused. The second upload would
// also take the address past its shared 20 MiB, yet the expected answer is the size error 413 and
// not the quota's 429.
TEST_F(ShareApiTest, AnonymousDocumentsMayBeExactlyTenMiB) {
    Reply r = upload("/api/v1/anon/docs", "big.txt", "text/plain", std::string(10 * kMiB, 'a'));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["result"]["doc"]["size"].toDouble(), 10.0 * kMiB);

    r = upload("/api/v1/anon/docs", "bigger.txt", "text/plain", std::string(10 * kMiB + 1, 'a'), {}, {},
               "other");
    expectError(r, 413, "FILE_SIZE_EXCEEDED");
    EXPECT_EQ(storedFiles().size(), 1);
    EXPECT_TRUE(partialFiles().isEmpty());
}

TEST_F(ShareApiTest, OversizedUploadWithoutLengthIsCutOffWhileReceiving) {
    // Chunked, so the size is only known as the bytes arrive.
    std::string request =
        "POST /api/v1/anon/docs HTTP/1.1\r\nHost: x\r\nUser-Agent: chunky\r\n"
        "Content-Type: multipart/form-data; boundary=XX\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Frames data as one HTTP chunk: the length in hexadecimal, a line break, the data, a line
    // break. "abc" becomes 3, then abc; a 64 KiB block is announced as 10000.
    const auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    request += chunk("--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n");
    const std::string block(64 * 1024, 'a');
    // 12 * 16 blocks of 64 KiB make 12 MiB, which is 2 MiB over the limit. Neither a closing
    // boundary nor a final zero chunk follows, so the refusal has to come before the body is
    // complete.
    for (int i = 0; i < 12 * 16; ++i)
        request += chunk(block);
    const std::string answer = rawExchange(request);
    // rfind with position 0 can match only at the start, so this tests that the answer begins with
    // the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("FILE_SIZE_EXCEEDED"), std::string::npos);
    // One answer, then the connection ends: the rest of the body is never read as requests.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_TRUE(storedFiles().isEmpty());
}

// Sends uploads that fail at different stages and checks the disk once at the end, so a file left
// by an earlier case is caught there as well.
TEST_F(ShareApiTest, BrokenUploadsLeaveNothingBehind) {
    const std::string part = "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nabc";
    // The declared length is separate from the body, so a case can announce more bytes than it
    // sends.
    const auto request = [](const std::string& body, size_t declared) {
        return "POST /api/v1/anon/docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Content-Type: multipart/form-data; boundary=XX\r\n"
               "Content-Length: " +
               std::to_string(declared) + "\r\n\r\n" + body;
    };
    // Cut off: fewer bytes than announced, then the client goes away.
    rawExchange(request(part, part.size() + 5000), true);
    // No closing boundary.
    std::string answer = rawExchange(request(part + "\r\n", part.size() + 2));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;

    const std::string meta = "--XX\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n";
    const std::string other = "--XX\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
    const std::string file = part + "\r\n";
    const std::string end = "--XX--\r\n";
    // Three well-formed bodies with the wrong parts: metadata without a file, two files, and a
    // file next to a part with an unknown name. Their lengths are correct, so only the choice of
    // parts can be the reason for the 400.
    for (const std::string& body : {meta + end, file + file + end, file + other + end}) {
        answer = rawExchange(request(body, body.size()));
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        EXPECT_NE(answer.find("invalid_request"), std::string::npos) << answer;
    }
    const Reply notMultipart = postJson("/api/v1/anon/docs", QJsonObject{{"file", "x"}});
    expectError(notMultipart, 400, "invalid_request");

    EXPECT_TRUE(partialFiles().isEmpty());
    EXPECT_TRUE(storedFiles().isEmpty());
    // The server must still serve requests after the broken ones.
    EXPECT_EQ(get("/api/v1/health").status, 200);
}

// The name sent is kept only for display, and the name on disk is generated. That is why ".." may
// stay as it is in the record: it never becomes part of a path.
TEST_F(ShareApiTest, HostileFileNamesAreOnlyDisplayNames) {
    // Only the last path component is kept, with either kind of slash. The form's escapes for
    // quotes and line breaks are decoded, and each control character then becomes one underscore,
    // so %0D%0A gives two; %41 is not such an escape and stays. Some literals are split because a
    // following "b" or "3" would be read as part of the hex escape.
    const struct {
        const char* sent; // as the form encodes it
        const char* kept;
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"..\\..\\windows\\win.ini", "win.ini"},
        {"say %22hi%22%0D%0A.txt", "say \"hi\"__.txt"},
        {"%41 stays.txt", "%41 stays.txt"},
        {"..", ".."},
        {"", "file"},
        {"invoice\xE2\x80\xAEtxt.exe", "invoice_txt.exe"},
        {"a\xE2\x81\xA6"
         "b\xE2\x81\xA9.txt",
         "a_b_.txt"},
        {"lrm\xE2\x80\x8F\xD8\x9C.txt", "lrm__.txt"},
        {"c1\xC2\x9B"
         "31m.txt",
         "c1_31m.txt"},
    };
    // Ten uploads exceed the five shares of an anonymous address but fit the twenty documents of
    // the default plan.
    const Tokens user = account("names@example.com");
    for (const auto& c : cases) {
        const Reply r = upload("/api/v1/docs", c.sent, "text/plain", "x", {}, user.access);
        ASSERT_EQ(r.status, 200) << c.sent << ": " << r.body;
        EXPECT_EQ(r.json()["result"]["doc"]["filename"].toString().toStdString(), c.kept) << c.sent;
    }
    const QRegularExpression generated("^f_[1-9A-HJ-NP-Za-km-z]{24}$");
    for (const QString& name : storedFiles())
        EXPECT_TRUE(generated.match(name).hasMatch()) << name.toStdString();
    EXPECT_EQ(storedFiles().size(), static_cast<qsizetype>(std::size(cases)));
    // No other directory has appeared in the data folder, so the names with path parts created
    // none there.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), (QStringList{"files", "tmp"}));
}

// Values are not converted: 1.5 and "7" are refused as day counts, and null does not count as an
// absent member. An anonymous upload may carry a comment, but exp_days is refused even with 1, the
// value it would get anyway.
TEST_F(ShareApiTest, DocumentMetadataIsCheckedStrictly) {
    const Tokens user = account("meta@example.com");
    const struct {
        const char* metadata;
        bool anonymous;
        const char* code;
    } cases[] = {
        {R"({"password":"abcd"})", true, "PASSWORD_NOT_ALLOWED"},
        {R"({"exp_days":1})", true, "invalid_request"},
        {R"({"exp_days":7,"comment":"x"})", true, "invalid_request"},
        {R"({"title":"x"})", false, "invalid_request"},
        {R"({"exp_days":1.5})", false, "invalid_request"},
        {R"({"exp_days":"7"})", false, "invalid_request"},
        {R"({"comment":null})", false, "invalid_request"},
        {R"({"password":"abc"})", false, "invalid_request"},
        {R"(not json)", false, "invalid_request"},
        {R"([1,2])", false, "invalid_request"},
    };
    for (const auto& c : cases) {
        // The flag picks the route, since the same metadata can be valid for an account and
        // refused for an anonymous sender.
        const Reply r = c.anonymous
                            ? upload("/api/v1/anon/docs", "a.txt", "text/plain", "x", c.metadata)
                            : upload("/api/v1/docs", "a.txt", "text/plain", "x", c.metadata, user.access);
        EXPECT_EQ(r.status, 400) << c.metadata << ": " << r.body;
        EXPECT_EQ(r.json()["error"].toString().toStdString(), c.code) << c.metadata;
    }
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_TRUE(partialFiles().isEmpty());
}

// Three links and two documents reach the limit together, so both kinds count towards one total.
// The refusal for "browser-B" shows that the address is counted and not the User-Agent.
TEST_F(ShareApiTest, AnonymousQuotaIsFiveActiveSharesPerAddress) {
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(anonLink("browser-A").status, 200);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(upload("/api/v1/anon/docs", "a.txt", "text/plain", "x", {}, {}, "browser-A").status, 200);

    // All three requests are sent while the list is built, before the first check. The count is
    // still 5 in the last reply, so refused requests do not add to it.
    for (const Reply& sixth :
         {anonLink("browser-A"), upload("/api/v1/anon/docs", "a.txt", "text/plain", "x", {}, {}, "browser-A"),
          anonLink("browser-B")}) {
        expectError(sixth, 429, "quota_exceeded");
        const QJsonObject params = sixth.json()["params"].toObject();
        EXPECT_EQ(params["activeCount"].toInt(), 5);
        EXPECT_EQ(params["activeLimit"].toInt(), 5);
        EXPECT_EQ(params["loginRequired"], QJsonValue(true));
    }
    const std::string body = R"({"url":"https://example.com/elsewhere"})";
    const std::string elsewhere = rawExchange("POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nConnection: "
                                              "close\r\nContent-Type: application/json\r\n"
                                              "Content-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                                              false, "127.0.8.1");
    EXPECT_EQ(elsewhere.rfind("HTTP/1.1 200", 0), 0u) << "another address has its own quota";

    // Moves the service's clock by exactly 24 hours; the real time that has passed since comes on
    // top.
    advance(86400);
    EXPECT_EQ(anonLink("browser-A").status, 200) << "shares older than 24 hours no longer count";
}

// Two uploads of 10 MiB use up the 20 MiB exactly, so a single further byte is refused. Only two
// shares are active at that point, well below five, so the refusal comes from the bytes and not
// from the number of shares.
TEST_F(ShareApiTest, AnonymousDocumentsOfOneAddressShareTwentyMiB) {
    for (const char* agent : {"a", "b"})
        ASSERT_EQ(
            upload("/api/v1/anon/docs", "big.txt", "text/plain", std::string(10 * kMiB, 'a'), {}, {}, agent)
                .status,
            200);
    const Reply third = upload("/api/v1/anon/docs", "small.txt", "text/plain", "x", {}, {}, "c");
    expectError(third, 429, "quota_exceeded");
    EXPECT_EQ(third.json()["params"]["bytesLimit"].toDouble(), 20.0 * kMiB);
    EXPECT_EQ(third.json()["params"]["activeBytes"].toDouble(), 20.0 * kMiB);
    EXPECT_EQ(anonLink("d").status, 200) << "links have no bytes";
    EXPECT_EQ(storedFiles().size(), 2);
    EXPECT_TRUE(partialFiles().isEmpty());
}

// The content type is checked on its own, since the body is valid JSON in each case.
// "application/jsonp" is there because a plain prefix comparison with "application/json" would let
// it through.
TEST_F(ShareApiTest, JsonRoutesTakeOnlyJson) {
    const Tokens user = account("typed@example.com");
    const std::string body = R"({"url":"https://example.com/typed"})";
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "application/jsonp"}) {
        for (const char* path : {"/api/v1/links", "/api/v1/anon/links"}) {
            const Reply r = toReplyOf(path, body, type, user.access);
            EXPECT_EQ(r.status, 415) << path << " " << type << ": " << r.body;
            EXPECT_EQ(r.json()["error"].toString(), "invalid_request");
        }
    }
    // Letter case and a charset parameter do not matter, as with document types.
    EXPECT_EQ(toReplyOf("/api/v1/links", body, "Application/JSON; charset=utf-8", user.access).status, 200);
    // 415 and not 401: the type is refused before the unusable refresh token matters.
    EXPECT_EQ(toReplyOf("/api/v1/refresh", R"({"refreshToken":"nrt_x"})", "text/plain", {}).status, 415);
    // Just the one accepted link is counted, so the refused requests created nothing for the
    // account.
    EXPECT_EQ(get("/api/v1/me", user.access).json()["usage"]["links"]["used"].toInt(), 1);
}

// An account's link has an id and its owner's uid, and lives 30 days unless keep_days says
// otherwise. An anonymous link has no id and lives one day.
TEST_F(ShareApiTest, LinkRecordsForAccountsAndAnonymousCreators) {
    const Tokens user = account("links@example.com");
    Reply r = postJson("/api/v1/links",
                       QJsonObject{{"url", "https://example.com/path?q=1"}, {"keep_days", 10}}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkCreateLink(r.value(), false).empty()) << describe(checkCreateLink(r.value(), false));
    QJsonObject link = r.json()["link"].toObject();
    EXPECT_EQ(link["exp_days"].toInt(), 10);
    EXPECT_EQ(link["url"].toString(), "https://example.com/path?q=1");
    EXPECT_EQ(link["uid"].toString().toStdString(), user.uid);
    EXPECT_TRUE(link.contains("id"));

    r = postJson("/api/v1/links", QJsonObject{{"url", "http://example.org"}}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["link"]["exp_days"].toInt(), 30) << "default keep days";

    r = postJson("/api/v1/anon/links", QJsonObject{{"url", "https://example.com/anon"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(checkCreateLink(r.value(), true).empty()) << describe(checkCreateLink(r.value(), true));
    link = r.json()["link"].toObject();
    EXPECT_FALSE(link.contains("id"));
    EXPECT_EQ(link["exp_days"].toInt(), 1);
}

// Each row is refused with 400, and the code tells the reasons apart. A missing or blank url is
// URL_REQUIRED, while one of the wrong type or scheme is invalid_request. "login" has the minimum
// five characters, so it passes the length check and meets the reserved list; "CONSOLE" shows that
// the list ignores letter case.
TEST_F(ShareApiTest, LinkRequestsAreCheckedStrictly) {
    const Tokens user = account("strict@example.com");
    const struct {
        const char* path;
        const char* body;
        const char* code;
    } cases[] = {
        {"/api/v1/links", R"({"url":"https://example.com","extra":1})", "invalid_request"},
        {"/api/v1/links", R"({})", "URL_REQUIRED"},
        {"/api/v1/links", R"({"url":"   "})", "URL_REQUIRED"},
        {"/api/v1/links", R"({"url":42})", "invalid_request"},
        {"/api/v1/links", R"({"url":"ftp://example.com/x"})", "invalid_request"},
        {"/api/v1/links", R"({"url":"not a url"})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","keep_days":0})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","keep_days":1.5})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","keep_days":"7"})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","keep_days":31})", "EXPIRY_EXCEEDS_PLAN_MAX"},
        {"/api/v1/links", R"({"url":"https://example.com","password":"abc"})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","password":null})", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com","slug":"abcd"})", "SLUG_TOO_SHORT"},
        {"/api/v1/links", R"({"url":"https://example.com","slug":"login"})", "SLUG_RESERVED"},
        {"/api/v1/links", R"({"url":"https://example.com","slug":"CONSOLE"})", "SLUG_RESERVED"},
        {"/api/v1/links", R"({"url":"https://example.com","slug":"a_b/c"})", "invalid_request"},
        {"/api/v1/links", R"([{"url":"https://example.com"}])", "invalid_request"},
        {"/api/v1/links", R"(null)", "invalid_request"},
        {"/api/v1/links", R"({"url":"https://example.com")", "invalid_request"},
        {"/api/v1/anon/links", R"({"url":"https://example.com","keep_days":3})", "invalid_request"},
    };
    for (const auto& c : cases) {
        // The string overload sends the text as written, which the row with the missing closing
        // brace depends on.
        const Reply r = postJson(c.path, std::string(c.body), user.access);
        EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
        EXPECT_EQ(r.json()["error"].toString().toStdString(), c.code) << c.body;
        EXPECT_TRUE(checkErrorBody(r.value()).empty()) << c.body;
    }
    const Reply tooShort =
        postJson("/api/v1/links", QJsonObject{{"url", "https://x.org"}, {"slug", "abc"}}, user.access);
    // The minimum length is part of the answer, so a client need not have it built in.
    EXPECT_EQ(tooShort.json()["params"]["min"].toInt(), 5);
    // A refused request must not use up quota, so the account still has no links.
    EXPECT_EQ(get("/api/v1/me", user.access).json()["usage"]["links"]["used"].toInt(), 0);
}

// The slug belongs to the first account that takes it. The second one uses another URL and still
// gets 409, so slugs are not kept apart by account.
TEST_F(ShareApiTest, CustomSlugsAreUniqueAcrossTheService) {
    const Tokens a = account("a@example.com");
    const Tokens b = account("b@example.com");
    ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", "https://a.org"}, {"slug", "my-slug"}}, a.access)
                  .status,
              200);
    const Reply r =
        postJson("/api/v1/links", QJsonObject{{"url", "https://b.org"}, {"slug", "my-slug"}}, b.access);
    expectError(r, 409, "SLUG_TAKEN");
}

// The limits on the default plan are 50 links and 20 documents, counted separately: the uploads
// succeed although the links are already used up. loginRequired is false here because signing in
// would not help, unlike in the anonymous case.
TEST_F(ShareApiTest, AccountQuotasFollowThePlan) {
    const Tokens user = account("busy@example.com");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/" + QString::number(i)}},
                           user.access)
                      .status,
                  200);
    const Reply link = postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/51"}}, user.access);
    expectError(link, 429, "quota_exceeded");
    EXPECT_EQ(link.json()["params"]["activeCount"].toInt(), 50);
    EXPECT_EQ(link.json()["params"]["activeLimit"].toInt(), 50);
    EXPECT_EQ(link.json()["params"]["loginRequired"], QJsonValue(false));

    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(upload("/api/v1/docs", "a.txt", "text/plain", "x", {}, user.access).status, 200);
    expectError(upload("/api/v1/docs", "a.txt", "text/plain", "x", {}, user.access), 429, "quota_exceeded");

    // Sixty links only show that this plan goes beyond 50; its own limit is not reached. The URL
    // is the same each time, so repeated targets are accepted as separate links.
    const Tokens pro = account("pro@example.com", "pro");
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(postJson("/api/v1/links", QJsonObject{{"url", "https://example.com/p"}}, pro.access).status,
                  200);
}

// A missing, malformed, altered or expired token gets the same 401 and code, so a client cannot
// tell from the answer which it was.
TEST_F(ShareApiTest, AccountRoutesNeedAValidAccessToken) {
    const Tokens user = account("who@example.com");
    std::string tampered = user.access;
    // Picks B when the last character is already A, so the copy differs from the issued token in
    // every case.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    for (const std::string& token : {std::string(), std::string("garbage"), tampered}) {
        expectError(postJson("/api/v1/links", QJsonObject{{"url", "https://x.org"}}, token), 401,
                    "AUTH_REQUIRED");
        expectError(get("/api/v1/me", token), 401, "AUTH_REQUIRED");
        expectError(upload("/api/v1/docs", "a.txt", "text/plain", "x", {}, token), 401, "AUTH_REQUIRED");
    }
    // One second more than an hour. The token is refused by the service's clock, with no real
    // waiting.
    advance(3601);
    expectError(get("/api/v1/me", user.access), 401, "AUTH_REQUIRED");
}

// A known path with an unsupported method answers 404 like an unknown path, in the same error
// format.
TEST_F(ShareApiTest, UnknownRoutesAndOversizedBodiesGetErrorBodies) {
    expectError(get("/api/v1/nothing-here"), 404, "not_found");
    expectError(del("/api/v1/health"), 404, "not_found");

    // Announces 2000000 bytes but sends only 1048576, so the refusal has to come without the rest
    // of the body.
    const std::string answer =
        rawExchange("POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                    std::string(1 << 20, '{'));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    // The search starts at 1 to skip the first status line. A second one would mean that leftover
    // body bytes had been read as another request.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "nothing after the refusal";
    EXPECT_EQ(get("/api/v1/health").status, 200);
}

} // namespace
} // namespace norv::server::test
