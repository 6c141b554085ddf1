// The service client against a real loopback HTTP server: requests as received, error mapping,
// answer validation, token refresh, time limit, streaming and cancellation.
#include "core/api.h"
#include "tests/core/http_fixture.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace norv::core;
using norv::test::HttpFixture;
using norv::test::ReceivedRequest;
using norv::test::runTask;

namespace {

// AnswersThatBreakTheProtocol edits this text by searching for exact fragments such as "size":3,
// so spacing and spelling matter. extra_field is there to be dropped by the client.
const char* kDoc = R"({"uid":"u1","id":"d1","slug":"abc","filename":"a.png","r2_key":"k","content_type":"image/png",
 "size":3,"comment":"hi","ctime":1700000000,"mtime":1700000000,"exp_days":7,"max_downloads":0,"download_count":0,
 "disable_download":false,"burn_after_reading":false,"view_count":0,"extra_field":"dropped"})";
const char* kLink = R"({"uid":"u1","id":"l1","url":"https://example.com/","slug":"xyz","ctime":1700000000,
 "mtime":1700000000,"exp_days":7})";

// Both endings close the same two braces; the anonymous one first adds claim_token beside doc
// inside result.
std::string docAnswer(bool anonymous) {
    return std::string(R"({"success":true,"result":{"doc":)") + kDoc +
           (anonymous ? R"(,"claim_token":"ct-secret"}})" : "}}");
}

void json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// The base ends in two extra slashes, yet the handlers see paths such as /api/v1/links, so the
// client has to trim them before joining. Passing std::nullopt gives a provider that answers
// without a token.
NorvApiConfig config(const HttpFixture& server, std::optional<QString> token = QStringLiteral("tok-1")) {
    NorvApiConfig c;
    c.apiBase = server.base() + "//";
    c.tokenProvider = [token]() -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> current = token; // co_return moves from an lvalue
        co_return current;
    };
    return c;
}

DocFile smallFile(const QByteArray& bytes = "abc", const QString& name = "a.png") {
    return DocFile{name, "image/png", std::make_shared<BufferSource>(bytes, "image/png", name)};
}

// Runs f and returns the error it failed with. When there was none, the exception thrown here
// fails the test, so an empty optional is not read.
template <typename F> NorvShareError errorOf(F&& f) {
    auto e = norv::test::failureOf<NorvShareError>(std::forward<F>(f));
    if (!e) throw std::runtime_error("expected a NorvShareError");
    return *e;
}

// A source that hands out its bytes slowly, a chunk per delay.
class SlowSource final : public UploadSource {
public:
    SlowSource(std::int64_t size, int delayMs) : m_size(size), m_delayMs(delayMs) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return "application/pdf"; }
    QString name() const override { return "slow.pdf"; }
    // Waits on the event loop instead of blocking, so time limits, cancellation and sending can go
    // on between chunks. The range is half open: read(0, 3) gives three bytes.
    QCoro::Task<QByteArray> read(std::int64_t start, std::int64_t end) override {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(m_delayMs);
        co_await &timer;
        ++reads;
        co_return QByteArray(static_cast<int>(end - start), 'x');
    }
    int reads = 0;

private:
    std::int64_t m_size;
    int m_delayMs;
};

} // namespace

TEST(ApiClient, RequestsAsTheServiceReceivesThem) {
    // The pairing path has to be compared before the "/api/v1/devices/" prefix, which would
    // otherwise match it and answer 204 without the code. The final branch turns a wrong path into
    // a 404, which makes the call fail.
    HttpFixture server([](const ReceivedRequest& r, httplib::Response& res) {
        if (r.path == "/api/v1/links") json(res, 200, std::string(R"({"success":true,"link":)") + kLink + "}");
        else if (r.path == "/api/v1/anon/links") json(res, 200, std::string(R"({"success":true,"link":)") + kLink + R"(,"claim_token":"c"})");
        else if (r.path == "/api/v1/anon/bind")
            json(res, 200, R"({"success":true,"result":{"bound":[{"kind":"doc","slug":"a","short_url":"http://s/a"}],"failed":[{"kind":"link","slug":"b","error":"CLAIM_EXPIRED"}]}})");
        else if (r.path == "/api/v1/devices/pair/start") json(res, 200, R"({"success":true,"result":{"code":"ABCD1234","expires_at":1700000300000}})");
        else if (r.path == "/api/v1/devices") json(res, 200, R"({"success":true,"result":{"devices":[{"id":"dev_1","name":"Lamp","platform":"esp32","created_at":1,"capabilities":["text"]}]}})");
        else if (r.path.rfind("/api/v1/devices/", 0) == 0) res.status = 204;
        else if (r.path == "/api/v1/health") json(res, 200, R"({"ok":true,"service":"norv","v":1})");
        else json(res, 404, R"({"error":"NOPE","message":"no route"})");
    });
    NorvApi api(config(server));

    const LinkCreated link = runTask(api.createLink({"https://example.com/", 3, QString("pw12")}));
    EXPECT_EQ(link.link.value("slug").toString(), "xyz");
    EXPECT_FALSE(link.claimToken);
    const LinkCreated anon = runTask(api.createAnonLink("https://example.com/"));
    EXPECT_EQ(anon.claimToken.value_or(""), "c");
    const BindResult bound = runTask(api.bindAnon({{"doc", "a", "t1"}, {"link", "b", "t2"}}));
    ASSERT_EQ(bound.bound.size(), 1);
    EXPECT_EQ(bound.failed.at(0).error, "CLAIM_EXPIRED");
    // The value is larger than 32 bits can hold, so this also shows that the time is not narrowed
    // on the way.
    EXPECT_EQ(runTask(api.pairStart(QString("Desk"), QString("linux"))).expiresAt, 1700000300000);
    const auto devices = runTask(api.listDevices());
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.at(0).capabilities, QStringList{"text"});
    // The slash and the space must be escaped to stay inside the id, and the 204 answer without a
    // body must count as success.
    runTask(api.revokeDevice("dev/1 x"));
    EXPECT_EQ(runTask(api.health()).service, "norv");

    const auto reqs = server.requests();
    // Requests are kept in the order of the calls above, index 0 being createLink and index 6
    // health. The test stops here if a call was repeated or not sent, since the indexes below
    // would then point at other requests.
    ASSERT_EQ(reqs.size(), 7u);
    const auto bodyOf = [](const ReceivedRequest& r) { return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object(); };
    // Signed-in link: method, path, headers, body.
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // QJsonObject comparison ignores key order but not extra keys, so a field sent needlessly
    // would fail here too.
    EXPECT_EQ(bodyOf(reqs[0]), (QJsonObject{{"url", "https://example.com/"}, {"keep_days", 3}, {"password", "pw12"}}));
    // Anonymous calls carry no token, and only the URL.
    EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
    EXPECT_EQ(bodyOf(reqs[1]), (QJsonObject{{"url", "https://example.com/"}}));
    EXPECT_EQ(bodyOf(reqs[2]).value("items").toArray().at(1).toObject(),
              (QJsonObject{{"kind", "link"}, {"slug", "b"}, {"claim_token", "t2"}}));
    EXPECT_EQ(bodyOf(reqs[3]), (QJsonObject{{"name", "Desk"}, {"platform", "linux"}}));
    EXPECT_EQ(reqs[4].method, "GET");
    EXPECT_EQ(reqs[5].method, "DELETE");
    EXPECT_EQ(reqs[5].target, "/api/v1/devices/dev%2F1%20x"); // one path segment
    EXPECT_FALSE(reqs[6].hasHeader("Authorization"));
}

TEST(ApiClient, DocumentFormAsBrowsersEncodeIt) {
    HttpFixture server([](const ReceivedRequest& r, httplib::Response& res) {
        json(res, 200, docAnswer(r.path == "/api/v1/anon/docs"));
    });
    NorvApi api(config(server));
    DocMetadata meta;
    meta.comment = "My title";
    meta.expDays = 7;
    meta.password = "s3cret";
    // The name holds a quote and a line break. Left as they are, the quote would end the filename
    // parameter and the break would start a new header line; they are sent as %22, %0D and %0A.
    const DocCreated made = runTask(api.createDoc(smallFile("abc", "we\"ird\r\nname.png"), meta));
    EXPECT_EQ(made.doc.value("slug").toString(), "abc");
    EXPECT_FALSE(made.doc.contains("extra_field")); // unknown fields are dropped
    const DocCreated anon = runTask(api.createAnonDoc(smallFile(), DocMetadata{}));
    EXPECT_EQ(anon.claimToken.value_or(""), "ct-secret");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
    ASSERT_EQ(reqs[0].files.count("file"), 1u);
    const auto& file = reqs[0].files.find("file")->second;
    EXPECT_EQ(file.filename, "we%22ird%0D%0Aname.png");
    EXPECT_EQ(file.content_type, "image/png");
    EXPECT_EQ(file.content, "abc");
    ASSERT_EQ(reqs[0].files.count("metadata"), 1u);
    // Compared as text, so key order and the compact form count too, and fields left unset must be
    // absent rather than null.
    EXPECT_EQ(reqs[0].files.find("metadata")->second.content, R"({"comment":"My title","exp_days":7,"password":"s3cret"})");
    EXPECT_EQ(reqs[0].files.find("metadata")->second.content_type, "");
    // Without metadata fields there is no metadata part, and anonymous uploads carry no token.
    EXPECT_EQ(reqs[1].files.count("metadata"), 0u);
    EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
}

// Calls buildDocForm directly with a fixed boundary, which makes the whole body predictable down
// to the byte.
TEST(ApiClient, FormBytes) {
    DocMetadata meta;
    meta.expDays = 2;
    // Here the line break is in the content type, where it is removed and not encoded, so the
    // header stays the single line "text/plainX-Evil: 1". The type comes from the DocFile, since
    // the source has an empty one.
    const MultipartBody form = buildDocForm(DocFile{"a\"b.txt", "text/plain\r\nX-Evil: 1", std::make_shared<BufferSource>("hi", "", "")},
                                            meta, "BOUNDARY");
    EXPECT_EQ(form.contentType, "multipart/form-data; boundary=BOUNDARY");
    // One read over the whole size has to join pieces of different origin: part headers, the bytes
    // of the file source and the closing boundary.
    EXPECT_EQ(runTask(form.body->read(0, form.body->size())),
              QByteArray("--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n"
                         "Content-Type: text/plainX-Evil: 1\r\n\r\nhi\r\n"
                         "--BOUNDARY\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"exp_days\":2}\r\n"
                         "--BOUNDARY--\r\n"));
    // An empty file still gets its part. The blank line ends the headers, no bytes follow, and the
    // next line break belongs to the closing boundary.
    const MultipartBody bare = buildDocForm(DocFile{"x.txt", "text/plain", std::make_shared<BufferSource>("", "", "")}, {}, "B");
    EXPECT_EQ(runTask(bare.body->read(0, bare.body->size())),
              QByteArray("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n"
                         "Content-Type: text/plain\r\n\r\n\r\n--B--\r\n"));
}

TEST(ApiClient, ErrorResponsesMapToCodes) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::string retryAfter;
        QString code;
        QString message;
        bool retryable;
        std::optional<QString> serverCode;
        Details details;
    };
    // 413 characters, of which the message keeps the first 300: the opening tag and 294 of the
    // letters.
    const std::string html = "<html>" + std::string(400, 'x') + "</html>";
    // The code is the body's "error" when that is a string of 1 to 64 characters, otherwise a name
    // taken from the status, so 503 gives "unavailable". The message is the body's own, then the
    // raw body if that is missing or empty, then "HTTP 500" if there is no body. retryable follows
    // the status: true for 429 and the 5xx cases, even where the server sends its own code.
    // Numbers in params become text, null ones are dropped, and Retry-After joins the details.
    const std::vector<Case> cases{
        {429, R"({"error":"ANON_QUOTA_EXCEEDED","message":"Too many","params":{"limit":5}})", "application/json", "",
         "ANON_QUOTA_EXCEEDED", "Too many", true, QString("ANON_QUOTA_EXCEEDED"), {{"limit", "5"}}},
        {503, html, "text/html", "", "unavailable", QString::fromStdString(html.substr(0, 300)), true, std::nullopt, {}},
        {500, "", "text/plain", "", "internal", "HTTP 500", true, std::nullopt, {}},
        {429, "", "text/plain", "120", "rate_limited", "HTTP 429", true, std::nullopt, {{"retryAfter", "120"}}},
        {401, "Unauthorized", "text/plain", "", "AUTH_REQUIRED", "Unauthorized", false, std::nullopt, {}},
        {403, R"({"message":"no"})", "application/json", "", "forbidden", "no", false, std::nullopt, {}},
        {404, R"({"error":"NOT_FOUND","message":""})", "application/json", "", "NOT_FOUND",
         R"({"error":"NOT_FOUND","message":""})", false, QString("NOT_FOUND"), {}},
        {413, "too big", "text/plain", "", "payload_too_large", "too big", false, std::nullopt, {}},
        {409, R"({"error":"conflict","message":"dup","params":{"n":null}})", "application/json", "5", "conflict",
         "dup", false, QString("conflict"), {{"retryAfter", "5"}}},
        {422, R"({"error":42})", "application/json", "", "invalid_request", R"({"error":42})", false, std::nullopt, {}},
        {502, R"({"error":"UPSTREAM","message":"bad gateway"})", "application/json", "", "UPSTREAM", "bad gateway",
         true, QString("UPSTREAM"), {}},
        // An "error" that is no code (empty, or longer than a code may be) leaves the status to name it.
        {400, R"({"error":"","message":"bad"})", "application/json", "", "invalid_request", "bad", false,
         std::nullopt, {}},
        {503, R"({"error":")" + std::string(65, 'E') + R"(","message":"down"})", "application/json", "",
         "unavailable", "down", true, std::nullopt, {}},
        {409, R"({"error":")" + std::string(64, 'E') + R"(","message":"dup"})", "application/json", "",
         QString(64, QLatin1Char('E')), "dup", false, QString(64, QLatin1Char('E')), {}},
    };
    for (const Case& c : cases) {
        HttpFixture server([&c](const ReceivedRequest&, httplib::Response& res) {
            res.status = c.status;
            if (!c.retryAfter.empty()) res.set_header("Retry-After", c.retryAfter);
            res.set_content(c.body, c.contentType.c_str());
        });
        // There is neither a token nor a refresh provider, so the 401 case reaches the caller
        // without a second attempt.
        NorvApi api(config(server, std::nullopt));
        const NorvShareError e = errorOf([&] { runTask(api.health()); });
        SCOPED_TRACE(c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.retryable(), c.retryable);
        EXPECT_EQ(e.serverCode(), c.serverCode);
        EXPECT_EQ(e.details().value_or(Details{}), c.details);
    }
}

TEST(ApiClient, AnswersThatBreakTheProtocol) {
    struct Case {
        std::string body;
        QString path;
        QString issues;
    };
    const std::string doc(kDoc);
    // Swaps one fragment of the valid document. A fragment that is not found makes
    // std::string::replace throw, so a change to kDoc cannot quietly turn a case into a valid
    // answer.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string d = doc;
        d.replace(d.find(from), from.size(), to);
        return std::string(R"({"success":true,"result":{"doc":)") + d + "}}";
    };
    // path names one problem and issues counts them. A watermark with just "enabled" gives seven
    // issues; the other cases break one thing, such as a size that is text, negative or
    // fractional, or a slug that is empty or absent. An answer that is not an object at all has an
    // empty path.
    const std::vector<Case> cases{
        {"null", "", "1"},
        {R"({"success":false,"result":{"doc":)" + doc + "}}", "success", "1"},
        {replace(R"("size":3)", R"("size":"3")"), "result.doc.size", "1"},
        {replace(R"("size":3)", R"("size":-1)"), "result.doc.size", "1"},
        {replace(R"("size":3)", R"("size":1.5)"), "result.doc.size", "1"},
        {replace(R"("comment":"hi")", R"("comment":null)"), "result.doc.comment", "1"},
        {replace(R"("slug":"abc")", R"("slug":"")"), "result.doc.slug", "1"},
        {replace(R"("slug":"abc",)", "") , "result.doc.slug", "1"},
        {replace(R"("view_count":0)", R"("view_count":0,"watermark":{"enabled":true})"), "result.doc.watermark.text", "7"},
    };
    for (const Case& c : cases) {
        HttpFixture server([&c](const ReceivedRequest&, httplib::Response& res) { json(res, 200, c.body); });
        NorvApi api(config(server));
        // The status is 200, so the failure comes from checking the answer alone. The label names
        // the call by method and path, without the base address.
        const NorvShareError e = errorOf([&] { runTask(api.createDoc(smallFile(), {})); });
        SCOPED_TRACE(c.body);
        EXPECT_EQ(e.code(), "internal");
        EXPECT_EQ(e.reason(), reason::answerMismatch);
        EXPECT_EQ(e.details()->value("label"), "POST /docs");
        EXPECT_FALSE(e.retryable());
        EXPECT_EQ(e.details()->value("path"), c.path);
        EXPECT_EQ(e.details()->value("issues"), c.issues);
    }
    {
        // An empty body with status 200 is a failure for a call that must return a document.
        HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { json(res, 200, ""); });
        NorvApi api(config(server));
        EXPECT_EQ(errorOf([&] { runTask(api.createDoc(smallFile(), {})); }).details()->value("label"),
                  "POST /docs");
        runTask(api.revokeDevice("x")); // an empty answer is what a revocation may give
    }
    {
        // Text that is not JSON is told apart from JSON of the wrong shape: the reason is
        // answerInvalid here and answerMismatch above.
        HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { json(res, 200, "{not json"); });
        NorvApi api(config(server));
        const NorvShareError e = errorOf([&] { runTask(api.getMe()); });
        EXPECT_EQ(e.code(), "internal");
        EXPECT_EQ(e.reason(), reason::answerInvalid);
        EXPECT_FALSE(e.retryable());
    }
    {
        // A revocation may come back empty, but a body that is present is still checked. The label
        // carries ":id" in place of the device id.
        HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { json(res, 200, R"({"success":false})"); });
        NorvApi api(config(server));
        EXPECT_EQ(errorOf([&] { runTask(api.revokeDevice("x")); }).details()->value("label"),
                  "DELETE /devices/:id");
    }
}

TEST(ApiClient, MeDropsNullsBeforeValidation) {
    HttpFixture server([](const ReceivedRequest&, httplib::Response& res) {
        // Three optional fields arrive as null, one at the top level and two in nested objects,
        // and must read as absent. The neighbouring 90 and 50 show that real values survive the
        // removal.
        json(res, 200, R"({"plan":"pro","planName":null,"role":"admin","planLimits":{"docMaxExpDays":90,"linkMaxKeepDays":null},
                   "usage":{"docs":{"used":3,"limit":null},"links":{"used":1,"limit":50}},"list":[null,1]})");
    });
    NorvApi api(config(server));
    const MeResponse me = runTask(api.getMe());
    EXPECT_EQ(me.plan, "pro");
    EXPECT_FALSE(me.planName);
    EXPECT_EQ(me.planLimits.docMaxExpDays, 90);
    EXPECT_FALSE(me.planLimits.linkMaxKeepDays);
    EXPECT_FALSE(me.usage.value("docs").limit);
    EXPECT_EQ(me.usage.value("links").limit, 50);
    EXPECT_EQ(me.raw.value("role").toString(), "admin");
}

TEST(ApiClient, RefreshesOnceAfter401AndKeepsTheNewTokenWhileTheSignInStands) {
    HttpFixture server([](const ReceivedRequest& r, httplib::Response& res) {
        if (r.header("Authorization") == "Bearer fresh" || r.header("Authorization") == "Bearer other")
            json(res, 200, R"({"ok":true,"service":"norv","v":1})");
        else json(res, 401, R"({"error":"AUTH_REQUIRED","message":"expired"})");
    });
    NorvApiConfig c = config(server, QStringLiteral("stale"));
    // The stored sign-in: "stale" until the user signs out, then signs in as another account.
    auto stored = std::make_shared<std::optional<QString>>(QStringLiteral("stale"));
    c.tokenProvider = [stored]() -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> current = *stored;
        co_return current;
    };
    int refreshes = 0;
    // Renews the stored sign-in; signed out there is nothing to renew.
    c.refreshTokenProvider = [&refreshes, stored]() -> QCoro::Task<std::optional<AuthTokens>> {
        if (!*stored) co_return std::nullopt;
        ++refreshes;
        co_return AuthTokens{"fresh", std::nullopt, std::nullopt};
    };
    NorvApi api(c);
    // "user" requests: the first is sent twice, later ones use the held token at once.
    EXPECT_NO_THROW(runTask(api.request("GET", "/me")));
    EXPECT_NO_THROW(runTask(api.request("GET", "/me")));
    EXPECT_EQ(refreshes, 1);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stale");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer fresh");
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer fresh");
    // A "none" request is never refreshed.
    EXPECT_EQ(errorOf([&] { runTask(api.request("GET", "/health", NorvApi::Auth::None)); }).code(), "AUTH_REQUIRED");
    EXPECT_EQ(refreshes, 1);

    // Signed out, then in as another account: the renewed token of the first one is not sent again.
    *stored = std::nullopt;
    EXPECT_EQ(errorOf([&] { runTask(api.request("GET", "/me")); }).code(), "AUTH_REQUIRED");
    EXPECT_EQ(server.requests().back().header("Authorization"), "") << "signed out, no token is sent";
    *stored = QStringLiteral("other");
    // The handler accepts "fresh" as well as "other", so success alone proves nothing here; the
    // header check below does.
    EXPECT_NO_THROW(runTask(api.request("GET", "/me")));
    reqs = server.requests();
    EXPECT_EQ(reqs.back().header("Authorization"), "Bearer other");
    EXPECT_EQ(refreshes, 1);
}

TEST(ApiClient, SecondRejectionStandsAndMissingRefreshGivesAuthRequired) {
    HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { json(res, 401, R"({"message":"no"})"); });
    NorvApiConfig c = config(server, QStringLiteral("stale"));
    int refreshes = 0;
    // The server refuses "fresh" too. One refresh and two requests are the limit: a client that
    // refreshed after each 401 would go round for ever here.
    c.refreshTokenProvider = [&refreshes]() -> QCoro::Task<std::optional<AuthTokens>> {
        ++refreshes;
        co_return AuthTokens{"fresh", std::nullopt, std::nullopt};
    };
    NorvApi api(c);
    const NorvShareError e = errorOf([&] { runTask(api.getMe()); });
    EXPECT_EQ(e.code(), "AUTH_REQUIRED");
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(server.requests().size(), 2u);

    // Without a refresh provider the first 401 is final.
    NorvApi plain(config(server, QStringLiteral("stale")));
    EXPECT_EQ(errorOf([&] { runTask(plain.getMe()); }).code(), "AUTH_REQUIRED");
}

TEST(ApiClient, FullUrlsBypassTheBase) {
    // Echoes the path back: a full address is used as given, so "/elsewhere" arrives without the
    // /api/v1 prefix.
    HttpFixture server([](const ReceivedRequest& r, httplib::Response& res) { json(res, 200, R"({"path":")" + r.path + "\"}"); });
    NorvApi api(config(server));
    const QJsonValue v = runTask(api.request("GET", QStringLiteral("http://127.0.0.1:%1/elsewhere").arg(server.port())));
    EXPECT_EQ(v.toObject().value("path").toString(), "/elsewhere");
}

TEST(ApiClient, TransportFailuresAreRetryable) {
    int port = 0;
    {
        // The fixture is destroyed at the end of this block. What remains is a port number that no
        // longer has a listener, so the connection fails before any HTTP answer.
        HttpFixture gone([](const ReceivedRequest&, httplib::Response&) {});
        port = gone.port();
    }
    NorvApiConfig c;
    c.apiBase = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port);
    NorvApi api(c);
    const NorvShareError e = errorOf([&] { runTask(api.health()); });
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_EQ(e.reason(), reason::network);
    EXPECT_TRUE(e.retryable());
    EXPECT_TRUE(e.cause());
}

TEST(ApiClient, StalledServerHitsTheTimeLimit) {
    HttpFixture server([](const ReceivedRequest&, httplib::Response& res) {
        // The handler sleeps five times as long as the 300 ms limit, so the client gives up well
        // before the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        json(res, 200, R"({"ok":true,"service":"norv","v":1})");
    });
    NorvApiConfig c = config(server);
    c.requestTimeoutMs = 300;
    NorvApi api(c);
    const NorvShareError e = errorOf([&] { runTask(api.health()); });
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_EQ(e.reason(), reason::cancelledOrTimedOut);
    EXPECT_TRUE(e.retryable());
    // A time limit and a cancellation share one reason, so aborted() is what tells them apart:
    // false here, true when a token was cancelled.
    EXPECT_FALSE(e.aborted());
}

TEST(ApiClient, SlowButSteadyUploadRunsToItsEnd) {
    // Atomic because the handler runs on a server thread while the test reads the value on its
    // own.
    std::atomic<std::size_t> received{0};
    HttpFixture server([&received](const ReceivedRequest& r, httplib::Response& res) {
        received = r.files.count("file") ? r.files.find("file")->second.content.size() : 0;
        json(res, 200, docAnswer(false));
    });
    NorvApiConfig c = config(server);
    // This bounds the time without progress, not the whole upload, which is why the transfer below
    // may outlast it.
    c.requestTimeoutMs = 2000;
    NorvApi api(c);
    // Reads of up to 4 MiB, 500 ms apart: 3 s or more in all (longer than the limit), but never two
    // seconds without progress (a margin of four for a loaded machine).
    auto source = std::make_shared<SlowSource>(24 * (1 << 20), 500);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const DocCreated made = runTask(api.createDoc(DocFile{"slow.pdf", "application/pdf", source}, {}, {},
                                                  [&progress](std::int64_t s, std::int64_t t) { progress.push_back({s, t}); }));
    EXPECT_EQ(made.doc.value("slug").toString(), "abc");
    EXPECT_EQ(received.load(), 24u * (1 << 20));
    // 24 MiB in reads of at most 4 MiB needs six or more.
    EXPECT_GE(source->reads, 6);
    ASSERT_GE(progress.size(), 2u);
    // The last report has the sent amount equal to the total, and the reports rise strictly, so a
    // progress display reaches its end without stepping back or repeating a value.
    EXPECT_EQ(progress.back().first, progress.back().second);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
}

TEST(ApiClient, CancellationAbortsMidUpload) {
    HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { json(res, 200, docAnswer(false)); });
    NorvApi api(config(server));
    // With reads of 4 MiB, 20 MiB at 100 ms a read takes about 500 ms, so the cancellation at 350
    // ms falls inside the upload.
    auto source = std::make_shared<SlowSource>(20 * (1 << 20), 100);
    CancelToken cancel = makeCancelToken();
    QTimer::singleShot(350, cancel.get(), [cancel] { cancel->cancel(); });
    const NorvShareError e = errorOf([&] { runTask(api.createDoc(DocFile{"slow.pdf", "application/pdf", source}, {}, cancel)); });
    EXPECT_EQ(e.reason(), reason::cancelledOrTimedOut);
    EXPECT_TRUE(e.aborted());
    EXPECT_LT(source->reads, 10);
    // The fixture has recorded no request because the body was cut off before its end.
    EXPECT_TRUE(server.requests().empty());
    // A token cancelled before the call sends nothing.
    EXPECT_TRUE(errorOf([&] { runTask(api.health(cancel)); }).aborted());
    norv::test::drainEvents(300); // the read that was in flight finishes into nothing
}

TEST(ApiClient, StreamsFilesFromDiskIntact) {
    QTemporaryDir dir;
    const QString path = dir.filePath("big.pdf");
    // 5,255,225 bytes are more than one read of 4 MiB and no multiple of it, so both a join and a
    // shorter last chunk are covered. The array can start uninitialized because the loop below
    // writes each byte.
    QByteArray data(5 * (1 << 20) + 12345, Qt::Uninitialized);
    // The last index times 7919 is about 41.6 billion, beyond 32 bits. Unsigned arithmetic wraps
    // there, where a signed product would be undefined behaviour.
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
    {
        // Leaving this block closes the file, so the data is flushed before the source opens the
        // path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    std::string got;
    HttpFixture server([&got](const ReceivedRequest& r, httplib::Response& res) {
        if (r.files.count("file")) got = r.files.find("file")->second.content;
        json(res, 200, docAnswer(false));
    });
    NorvApi api(config(server));
    runTask(api.createDoc(DocFile{"big.pdf", "application/pdf", FileSource::open(path, "application/pdf")}, {}));
    EXPECT_EQ(QCryptographicHash::hash(QByteArray::fromStdString(got), QCryptographicHash::Sha256),
              QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    // A file that shrinks while it is sent fails clearly instead of sending a short body.
    auto source = FileSource::open(path, "application/pdf");
    {
        QFile f(path);
        // The source was opened at 5,255,225 bytes and now finds 1000. The length it started with
        // can no longer be met, so the upload has to end in an error whose cause is "changed".
        ASSERT_TRUE(f.resize(1000));
    }
    const NorvShareError e = errorOf([&] { runTask(api.createDoc(DocFile{"big.pdf", "application/pdf", source}, {})); });
    EXPECT_EQ(e.reason(), reason::fileReadFailed) << e.message().toStdString();
    EXPECT_EQ(e.details()->value("cause"), cause::changed);
    // Lets work left over from the failed upload finish while the source and the server still
    // exist.
    norv::test::drainEvents(300);
}
