// The share client against a loopback service: anonymous and signed-in publication, plan limits
// cache, results, local records, queueing on failure, progress and the claim pass.
#include "core/share_client.h"
#include "core/zip.h"
#include "tests/core/http_fixture.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv::core;
using norv::test::HttpFixture;
using norv::test::ReceivedRequest;
using norv::test::runTask;

namespace {

// A token whose payload names user 42.
const QString kToken = QStringLiteral("h.") +
                       QString::fromLatin1(QByteArray(R"({"user_id":42})").toBase64(QByteArray::Base64UrlEncoding |
                                                                                   QByteArray::OmitTrailingEquals)) +
                       QStringLiteral(".s");

// Sends one canned JSON answer, so a route in the handlers below needs a single call.
void json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

// Builds the service's answer to an upload. The comment is spliced in unescaped, so it must hold
// no quote or backslash; empty leaves the field out, which makes the client fall back to the file
// name. The claim token is added for anonymous uploads alone. One test below replaces fragments
// such as "slug":"doc1" by text search, so their spelling here must stay in step with its table.
std::string docAnswer(const std::string& comment, bool anonymous) {
    std::string doc = R"({"uid":"u","id":"d","slug":"doc1","filename":"a.png","r2_key":"k","content_type":"image/png",
      "size":3,"ctime":1700000000,"mtime":1700000000,"exp_days":7,"max_downloads":0,"download_count":0,
      "disable_download":false,"burn_after_reading":false,"view_count":0)";
    if (!comment.empty()) doc += R"(,"comment":")" + comment + "\"";
    doc += "}";
    return R"({"success":true,"result":{"doc":)" + doc + (anonymous ? R"(,"claim_token":"claim-1"}})" : "}}");
}

// The fake service, reached through the HttpFixture callback. httplib handles requests on its own
// threads while the test body runs on another, hence the atomics and the mutex. The plain string
// meBody has no such guard and must be set before the first request.
struct Service {
    std::atomic<int> meStatus{200};
    // Chosen so that both limits show: a link asked for 30 days is cut to 14, while the zero for
    // documents leaves the client's own 30-day limit in force.
    std::string meBody = R"({"plan":"pro","planLimits":{"docMaxExpDays":0,"linkMaxKeepDays":14}})";
    std::atomic<int> bindCalls{0};
    std::vector<int> bindSizes;
    std::mutex mutex;

    void handle(const ReceivedRequest& r, httplib::Response& res) {
        // A status other than 200 swaps the plan for an error body, which lets a test break this
        // one route while uploads still succeed.
        if (r.path == "/api/v1/me") json(res, meStatus, meStatus == 200 ? meBody : R"({"message":"down"})");
        else if (r.path == "/api/v1/docs") json(res, 200, docAnswer("", false));
        else if (r.path == "/api/v1/anon/docs") json(res, 200, docAnswer("My title", true));
        else if (r.path == "/api/v1/links")
            json(res, 200, R"({"success":true,"link":{"uid":"u","url":"https://e.com/","slug":"l1","ctime":1700000000,"mtime":1,"exp_days":3,"title":"Page title","comment":"c"},"claim_token":"should-not-be-kept"})");
        else if (r.path == "/api/v1/anon/links")
            json(res, 200, R"({"success":true,"link":{"uid":"","url":"https://e.com/","slug":"l2","ctime":1700000000,"mtime":1,"exp_days":1,"comment":"From comment"},"claim_token":"claim-2"})");
        else if (r.path == "/api/v1/anon/bind") {
            ++bindCalls;
            const QJsonArray items = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("items").toArray();
            {
                // Batch sizes are kept in order of arrival, so a test can check how the claim pass
                // divided its records.
                std::lock_guard<std::mutex> lock(mutex);
                bindSizes.push_back(static_cast<int>(items.size()));
            }
            // Everything is bound but the first item of each batch, which the service forgets.
            QJsonArray bound;
            // Starting at 1 leaves out the first item: batches of 20, 20 and 5 give 19 + 19 + 4 =
            // 42 bound. An empty batch binds nothing.
            for (qsizetype i = 1; i < items.size(); ++i) {
                QJsonObject o = items.at(i).toObject();
                bound.append(QJsonObject{{"kind", o.value("kind")}, {"slug", o.value("slug")}, {"short_url", "http://s/x"}});
            }
            // The failed list stays empty, so the skipped item is neither bound nor refused and
            // the client has to cope with a missing verdict.
            json(res, 200, QJsonDocument(QJsonObject{{"success", true}, {"result", QJsonObject{{"bound", bound}, {"failed", QJsonArray()}}}})
                               .toJson(QJsonDocument::Compact)
                               .toStdString());
        } else json(res, 404, R"({"error":"NOPE","message":"no"})");
    }
};

// A client wired to the fake service, with clock, sign-in, records and log under the test's
// control. Member order matters: service comes before the server whose handler uses it, and client
// comes last, so destruction stops the client first, then the server, then the service. The
// lambdas capture this, so a harness must stay at its address.
struct Harness {
    Service service;
    HttpFixture server{[this](const ReceivedRequest& r, httplib::Response& res) { service.handle(r, res); }};
    // Read afresh at each call of the token provider, so assigning it in the middle of a test
    // signs the client in.
    std::optional<QString> token;
    // Milliseconds, equal to the ctime of 1700000000 seconds in the service's answers. It moves
    // only when a test advances it.
    std::int64_t clock = 1700000000000;
    std::shared_ptr<MemoryQueueStorage> records = std::make_shared<MemoryQueueStorage>();
    std::vector<QString> logged;
    std::unique_ptr<NorvShareClient> client;

    explicit Harness(std::optional<QString> t = std::nullopt) : token(std::move(t)) {
        NorvShareConfig config;
        config.apiBase = server.base();
        config.platform = "linux";
        // A coroutine lambda reaches its captures through the closure object, so the closure must
        // outlive the task it returns. Copying into a local keeps the member filled for the next
        // call.
        config.tokenProvider = [this]() -> QCoro::Task<std::optional<QString>> {
            std::optional<QString> current = token; // co_return moves from an lvalue
            co_return current;
        };
        // The client takes the time from here, so tests can age its plan cache without waiting.
        config.now = [this] { return clock; };
        config.sharePageBase = "https://s.example/";
        config.consoleBase = "https://c.example";
        // Just the event name is kept, and the same function serves all three levels, so a test
        // can look for an event without knowing its severity.
        config.logger.debug = [this](const QString& e, const QVariantMap&) { logged.push_back(e); };
        config.logger.warn = config.logger.debug;
        config.logger.error = config.logger.debug;
        NorvShareOptions options;
        options.recordStorage = records;
        client = std::make_unique<NorvShareClient>(config, options);
    }
    // Counts the requests whose path matches exactly; the bool comparison adds 0 or 1.
    int count(const std::string& path) {
        int n = 0;
        for (const auto& r : server.requests()) n += r.path == path;
        return n;
    }
};

// A three-byte file, so progress should end at 3 of 3. The 60 days asked for exceed the default
// 30-day limit, which makes clamping visible in the metadata.
ShareInput pngShare() {
    ShareInput in;
    FileInput png;
    png.name = "a.png";
    png.data = Content(QByteArray("png"));
    in.files.push_back(png);
    in.expiresIn = 60 * 86400;
    return in;
}

} // namespace

// With neither a token nor permission to publish anonymously, send must throw, yet the input is
// kept in the queue for later.
TEST(ShareClient, SignedOutWithoutAnonymousIsRefusedAndQueued) {
    Harness h;
    ShareInput in;
    in.url = "https://e.com";
    try {
        runTask(h.client->send(in));
        FAIL() << "sent without sign-in";
    } catch (const NorvShareError& e) {
        EXPECT_EQ(e.code(), "AUTH_REQUIRED");
        EXPECT_EQ(e.reason(), reason::signInToShare);
        // The client supplies this status itself, as the check below that no request arrived
        // shows.
        EXPECT_EQ(e.status(), 401);
        EXPECT_FALSE(e.retryable());
        // Details hold strings, so the flag is compared as text.
        EXPECT_EQ(e.details()->value("queued"), "true");
    }
    EXPECT_EQ(runTask(h.client->listQueue()).size(), 1);
    EXPECT_TRUE(h.server.requests().empty());
    // Empty input is refused before normalization and never queued.
    EXPECT_THROW(runTask(h.client->send(ShareInput{})), NorvShareError);
    // Still the one item from the first attempt, so the empty input added nothing.
    EXPECT_EQ(runTask(h.client->listQueue()).size(), 1);
}

// Publishes a link and then a file without a token, and follows both through the result, the
// request sent and the local record.
TEST(ShareClient, AnonymousPublication) {
    Harness h;
    SendOptions options;
    options.allowAnonymous = true;
    ShareInput link;
    link.url = "https://e.com";
    const PublishResult l = runTask(h.client->send(link, options));
    EXPECT_EQ(l.kind, "link");
    // The share page base followed by the slug from the answer, l2.
    EXPECT_EQ(l.shortUrl, "https://s.example/l2");
    // This answer has a comment and no title, so the comment becomes the title.
    EXPECT_EQ(l.title, "From comment");
    EXPECT_TRUE(l.anonymous);
    EXPECT_EQ(l.claimToken.value_or(""), "claim-2");

    std::vector<PublishProgress> progress;
    // Installed after the link was sent, so the list holds the events of the file upload alone.
    options.onProgress = [&progress](const PublishProgress& p) { progress.push_back(p); };
    ShareInput png = pngShare();
    // Set only to be absent later: the metadata check below would show it if an anonymous upload
    // carried it.
    png.password = "secret-pw";
    png.title = "My title";
    const PublishResult d = runTask(h.client->send(png, options));
    EXPECT_EQ(d.kind, "doc");
    EXPECT_EQ(d.title, "My title");
    // Taken from the answer and not from the 60 days asked for: 1700000000 + 7 * 86400 =
    // 1700604800 seconds, then times 1000.
    EXPECT_EQ(d.expiresAt, 1700604800000);
    // Stops the test here if events are missing, since the checks below index into the list.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().phase, "preparing");
    EXPECT_EQ(progress.front().loaded, 0);
    EXPECT_EQ(progress[1].phase, "uploading");
    EXPECT_EQ(progress[1].loaded, 0);
    EXPECT_EQ(progress.back().phase, "done");
    // Progress counts the content, the three bytes of "png", and not the larger multipart body
    // around it.
    EXPECT_EQ(progress.back().loaded, 3);
    EXPECT_EQ(progress.back().total, 3);

    const auto reqs = h.server.requests();
    // Requests are in order of arrival: the link at 0, the upload at 1. An extra request would
    // shift the indexes used below.
    ASSERT_EQ(reqs.size(), 2u);
    // Normalization has added the slash to the URL, and comparing the whole object proves that no
    // retention field went along.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(reqs[0].body)).object(), (QJsonObject{{"url", "https://e.com/"}}));
    // Anonymous uploads carry only the comment: no password, no days.
    EXPECT_EQ(reqs[1].files.find("metadata")->second.content, R"({"comment":"My title"})");
    // Without an account there is no plan to ask about.
    EXPECT_EQ(h.count("/api/v1/me"), 0);
    // Streamed uploads and JSON requests look like one client to the service (its anonymous
    // quota is kept per address and user agent).
    EXPECT_FALSE(reqs[0].header("User-Agent").empty());
    EXPECT_EQ(reqs[1].header("User-Agent"), reqs[0].header("User-Agent"));

    // Both records are anonymous and keep their claim tokens.
    const auto records = runTask(h.client->listLocalRecords());
    ASSERT_EQ(records.size(), 2);
    for (const auto& r : records) {
        EXPECT_EQ(r.scope, "anon");
        EXPECT_EQ(r.claimState, "unbound");
        EXPECT_TRUE(r.claimToken);
    }
    EXPECT_EQ(records[0].consoleUrl.isEmpty(), false);
}

// Sends a link and a file with a token. The plan is fetched once, before the first publication, so
// the requests are the plan at 0, the link at 1 and the document at 2.
TEST(ShareClient, SignedInPublicationUsesCachedPlanLimits) {
    Harness h(kToken);
    ShareInput link;
    link.url = "https://e.com";
    link.expiresIn = 30 * 86400;
    link.password = "pw-1234";
    const PublishResult l = runTask(h.client->send(link));
    // The answer holds both a title and the comment "c"; the title wins.
    EXPECT_EQ(l.title, "Page title");
    EXPECT_FALSE(l.anonymous);
    const PublishResult d = runTask(h.client->send(pngShare()));
    EXPECT_EQ(d.title, "a.png"); // no comment in the answer: the file name
    // Two publications, one plan request: the second send used the cached limits.
    EXPECT_EQ(h.count("/api/v1/me"), 1);

    const auto reqs = h.server.requests();
    const QJsonObject linkBody = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[1].body)).object();
    // 30 days were asked for and the plan allows 14. Unlike an anonymous upload, a signed-in link
    // does carry its password.
    EXPECT_EQ(linkBody, (QJsonObject{{"url", "https://e.com/"}, {"keep_days", 14}, {"password", "pw-1234"}}));
    // docMaxExpDays 0 counts as absent: the 60-day retention is clamped to 30 days.
    EXPECT_EQ(reqs[2].files.find("metadata")->second.content, R"({"comment":"a.png","exp_days":30})");

    // The record of a signed-in share is the account's from the start and keeps no claim token.
    const auto records = runTask(h.client->listLocalRecords());
    ASSERT_EQ(records.size(), 2);
    for (const auto& r : records) {
        EXPECT_EQ(r.scope, "42");
        EXPECT_EQ(r.claimState, "bound");
        // No claim pass took place; the record counts as bound from the moment it was made.
        EXPECT_EQ(r.boundAt, r.createdAt);
        // The link answer contained a claim token all the same, and the client dropped it.
        EXPECT_FALSE(r.claimToken);
    }
    // The subject is the user_id in the token's payload.
    EXPECT_EQ(runTask(h.client->listLocalRecordsForCurrentAccount()).subject, "42");
}

// Three windows of the plan cache: a failure is remembered, forgotten after 300000 ms, and a
// success is then reused until a refresh is forced.
TEST(ShareClient, FailedPlanLimitsAreNotRetriedForFiveMinutes) {
    Harness h(kToken);
    h.service.meStatus = 503;
    // The send itself must succeed although the plan request gets a 503; an exception here would
    // fail the test.
    runTask(h.client->send(pngShare()));
    runTask(h.client->send(pngShare()));
    EXPECT_EQ(h.count("/api/v1/me"), 1);
    EXPECT_NE(std::find(h.logged.begin(), h.logged.end(), "planLimits.unavailable"), h.logged.end());
    // Exactly the length of the pause, so the boundary itself already permits a new request.
    h.clock += 300000;
    h.service.meStatus = 200;
    runTask(h.client->send(pngShare()));
    EXPECT_EQ(h.count("/api/v1/me"), 2);
    // Answered from the limits the last send fetched, so the count below stays at 2.
    EXPECT_TRUE(runTask(h.client->getPlanLimits()).has_value());
    EXPECT_EQ(h.count("/api/v1/me"), 2);
    // Passing true bypasses the cache even though the entry is fresh.
    runTask(h.client->getPlanLimits(true));
    EXPECT_EQ(h.count("/api/v1/me"), 3);
}

// First a text share that succeeds, then the same share to a port where nothing answers, which
// must end up in the queue and survive a failed replay.
TEST(ShareClient, FailuresPassThroughAndQueueWhenAsked) {
    Harness h(kToken);
    ShareInput in;
    in.text = "hello";
    SendOptions noQueue;
    noQueue.queueOnFailure = false;
    try {
        runTask(h.client->send(in, noQueue)); // the message upload goes to /docs: answered
    } catch (...) {
        FAIL() << "text share failed";
    }
    // A service that is gone: the failure is retryable and, by default, queued.
    int port = 0;
    {
        // The fixture lives just long enough to obtain a port; once the block ends its server is
        // gone and connections to that port fail.
        HttpFixture gone([](const ReceivedRequest&, httplib::Response&) {});
        port = gone.port();
    }
    // No token provider is set, so this client is signed out and the send below needs
    // allowAnonymous to get as far as the network.
    NorvShareConfig config;
    config.apiBase = QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port);
    NorvShareClient offline(config);
    SendOptions anon;
    anon.allowAnonymous = true;
    try {
        runTask(offline.send(in, anon));
        FAIL() << "publication without a service succeeded";
    } catch (const NorvShareError& e) {
        EXPECT_EQ(e.code(), "unavailable");
        // Unlike the missing sign-in above, which was queued but marked as not retryable.
        EXPECT_TRUE(e.retryable());
        EXPECT_EQ(e.details()->value("queued"), "true");
    }
    const auto queued = runTask(offline.listQueue());
    ASSERT_EQ(queued.size(), 1);
    // The queue stores the input itself, so a replay has the text to send.
    EXPECT_EQ(queued.front().text.value_or(""), "hello");
    // A replay while the service is still gone keeps the item and counts the failure.
    const FlushResult flushed = runTask(offline.flushQueue(true));
    EXPECT_EQ(flushed.attempted, 1);
    EXPECT_EQ(flushed.failed, 1); // still offline
    EXPECT_EQ(flushed.remaining, 1);
}

// Seeds 45 unclaimed records and claims them after signing in. With batches of 20, 20 and 5, the
// service confirms 42 and stays silent on 3.
TEST(ShareClient, ClaimPassSendsBatchesOfTwenty) {
    Harness h;
    SendOptions options;
    options.allowAnonymous = true;
    // 45 anonymous records, each with its own slug.
    for (int i = 0; i < 45; ++i) {
        // Records are written straight into the store, which avoids 45 uploads and gives each its
        // own slug and token.
        LocalShareRecord r;
        r.slug = QStringLiteral("s%1").arg(i);
        r.kind = "doc";
        r.shortUrl = "https://s.example/" + r.slug;
        // Creation times run from 1000 ms to 956 ms before the clock, each one distinct, while
        // expiry lies a day ahead so no record has lapsed.
        r.createdAt = h.clock - 1000 + i;
        r.expiresAt = h.clock + 86400000;
        r.anonymous = true;
        r.claimState = "unbound";
        r.scope = "anon";
        r.claimToken = QStringLiteral("t%1").arg(i);
        runTask(h.client->records().upsert(r));
    }
    // Being signed out is reported as a reason in the result here, not thrown as send does.
    EXPECT_EQ(runTask(h.client->bindAnonymous()).reason.value_or(""), "not_logged_in");
    h.token = kToken;
    const BindLocalReport report = runTask(h.client->bindAnonymous());
    EXPECT_EQ(report.attempted, 45);
    EXPECT_EQ(report.bound, 42);
    // One item per batch without a verdict counts as failed, so bound and failed add up to
    // attempted.
    EXPECT_EQ(report.failed, 3);
    // Compared in order: full batches go first and the remainder last.
    EXPECT_EQ(h.service.bindSizes, (std::vector<int>{20, 20, 5}));
    const AccountRecords mine = runTask(h.client->listLocalRecordsForCurrentAccount());
    int account = 0, kept = 0;
    // The list holds the account's records together with those still unclaimed, so the two groups
    // are counted separately.
    for (const auto& r : mine.records) {
        account += r.scope == "42";
        kept += r.claimToken.has_value();
    }
    EXPECT_EQ(account, 42);
    EXPECT_EQ(kept, 3); // no verdict: the token stays for a later pass
}

// Options for tests that inspect the error of a single attempt: anonymous sending is allowed and a
// failure leaves nothing in the queue.
SendOptions sendOnce() {
    SendOptions options;
    options.allowAnonymous = true;
    options.queueOnFailure = false;
    return options;
}

TEST(ShareClient, ThePlansRetentionLimitReachesNormalization) {
    // A plan that keeps documents a year: 200 days are sent as asked, not cut to the default 30.
    Harness h(kToken);
    // Must be set before the first call, because the plan is cached once fetched.
    h.service.meBody = R"({"plan":"pro","planLimits":{"docMaxExpDays":365,"linkMaxKeepDays":365}})";
    ShareInput in = pngShare();
    in.expiresIn = 200 * 86400;
    // Applies the account's plan without publishing, so the limit can be checked before send
    // repeats the work.
    const PreparedShare prepared = runTask(h.client->prepareForAccount(in));
    EXPECT_EQ(prepared.expiresIn, 200 * 86400);
    EXPECT_TRUE(prepared.warnings.isEmpty());
    runTask(h.client->send(in, SendOptions{}));
    std::string metadata;
    // The plan request is in this list too, hence the search by path.
    for (const auto& r : h.server.requests())
        if (r.path == "/api/v1/docs" && r.files.count("metadata")) metadata = r.files.find("metadata")->second.content;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(metadata)).object().value("exp_days").toInt(), 200);
    // Beyond the plan's year: adjusted to it, with a warning. Signed out: the default limit.
    in.expiresIn = 400 * 86400;
    const PreparedShare capped = runTask(h.client->prepareForAccount(in));
    EXPECT_EQ(capped.expiresIn, 365 * 86400);
    EXPECT_EQ(capped.warnings.size(), 1);
    // A second harness without a token: the same 400 days are cut to MAX_EXPIRES_IN and not to the
    // plan's 365.
    Harness anonymous;
    EXPECT_EQ(runTask(anonymous.client->prepareForAccount(in)).expiresIn, MAX_EXPIRES_IN);
}

TEST(ShareClient, HostileAnswersAreRefusedAndLeaveNoRecord) {
    const struct {
        const char* name;
        std::string find;
        std::string replace;
    } cases[] = {
        {"slug with a path and query", R"("slug":"doc1")", R"("slug":"../../x?#")"},
        {"slug with a line break and escape", R"("slug":"doc1")", R"("slug":"a\n\u001b[2J")"},
        {"ctime of 1e300", R"("ctime":1700000000)", R"("ctime":1e300)"},
        {"exp_days of 1e300", R"("exp_days":7)", R"("exp_days":1e300)"},
        {"negative ctime", R"("ctime":1700000000)", R"("ctime":-5)"},
    };
    for (const auto& c : cases) {
        std::string answer = docAnswer("", false);
        // A fragment that docAnswer no longer contains makes find return npos, and replace then
        // throws instead of letting the case pass on an unchanged answer.
        answer.replace(answer.find(c.find), c.find.size(), c.replace);
        // The plan request gets a valid answer, so only the altered document can cause the
        // failure. The answer is captured by reference and declared earlier, so it outlives the
        // server.
        HttpFixture server([&answer](const ReceivedRequest& r, httplib::Response& res) {
            if (r.path == "/api/v1/me") json(res, 200, R"({"plan":"free","planLimits":{}})");
            else json(res, 200, answer);
        });
        auto records = std::make_shared<MemoryQueueStorage>();
        NorvShareConfig config;
        config.apiBase = server.base();
        config.tokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(kToken); };
        NorvShareOptions options;
        options.recordStorage = records;
        NorvShareClient client(config, options);
        const auto error = norv::test::failureOf<NorvShareError>([&] { runTask(client.send(pngShare(), sendOnce())); });
        ASSERT_TRUE(error.has_value()) << c.name;
        // The upload was answered with status 200, so the error comes from the client's check of
        // the fields and is not offered for retry.
        EXPECT_EQ(error->code(), "internal") << c.name;
        EXPECT_FALSE(error->retryable()) << c.name;
        // Checked in a fresh store for each case, so nothing is left over from the one before.
        EXPECT_TRUE(runTask(client.listLocalRecords()).isEmpty()) << c.name;
    }
}

TEST(ShareClient, AnUnreadableSignInFailsInsteadOfPublishingAnonymously) {
    Harness h;
    // Only the harness's server is needed; the client under test gets its own provider below.
    h.client.reset();
    NorvShareConfig config;
    config.apiBase = h.server.base();
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is therefore stored in the task and surfaces when that is awaited, not at the
    // call.
    config.tokenProvider = []() -> QCoro::Task<std::optional<QString>> {
        throw NorvShareError(QStringLiteral("sign_in_unreadable"), QStringLiteral("key lost"), 0, false);
        co_return std::nullopt;
    };
    NorvShareClient client(config);
    // Four entry points that need the sign-in run through the same checks.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { runTask(client.send(pngShare(), sendOnce())); },
             [&] { runTask(client.listLocalRecordsForCurrentAccount()); },
             [&] { runTask(client.bindAnonymous()); },
             [&] { runTask(client.getAccount()); }}) {
        const auto error = norv::test::failureOf<NorvShareError>(attempt);
        ASSERT_TRUE(error.has_value());
        // The provider's own code arrives unchanged and is not turned into a signed-out state.
        EXPECT_EQ(error->code(), QStringLiteral("sign_in_unreadable"));
    }
    EXPECT_TRUE(h.server.requests().empty());
}

namespace {

// The entries of a stored ZIP as its local headers give them: each one's data checked against the
// checksum its header carries. False when an entry's bytes disagree with it.
bool entriesMatchTheirChecksums(const QByteArray& zip, int* entries) {
    // Little-endian reads. The cast to an unsigned byte matters: a char of 0x80 or more could be
    // negative and would fill the upper bits with ones.
    const auto u16 = [&zip](qsizetype at) { return std::uint32_t(std::uint8_t(zip[at])) | std::uint32_t(std::uint8_t(zip[at + 1])) << 8; };
    const auto u32 = [&u16](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
    *entries = 0;
    qsizetype at = 0;
    // The size test comes first, so a header is read only when all 30 fixed bytes are there. The
    // walk ends at the first signature that differs, such as that of the central directory.
    while (at + 30 <= zip.size() && u32(at) == 0x04034B50) {
        // Name and extra field follow the fixed part and vary in length: a nine-byte name with no
        // extra field puts the data at 39 bytes past the header.
        const qsizetype data = at + 30 + u16(at + 26) + u16(at + 28);
        const qsizetype size = u32(at + 18);
        // The bounds are checked before the checksum, which would otherwise read past the end of
        // the buffer.
        if (data + size > zip.size() || zipCrc32(0, zip.constData() + data, size) != u32(at + 14)) return false;
        ++*entries;
        at = data + size;
    }
    // An archive without entries does not count as a match.
    return *entries > 0;
}

} // namespace

TEST(ShareClient, AFileRewrittenWhileItsArchiveIsSentFailsThePublication) {
    // Several files go out as one ZIP whose checksums are computed before the upload starts. A file
    // rewritten in place after that (same size, one 64 KiB stretch of other bytes) must fail the
    // publication before the service has the whole body; unchanged, the same share arrives whole.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    // 9441505 bytes, large enough that the stretch rewritten at about 6 MiB lies well behind the
    // start of the upload.
    const std::int64_t bigSize = (9 << 20) + 4321;
    for (const bool rewrite : {true, false}) {
        {
            // The inner block closes the file and flushes it before the share opens it. It is
            // written anew in each round, since the first one alters it.
            QFile file(big);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QByteArray bytes(bigSize, Qt::Uninitialized);
            // Varied bytes that are the same in both rounds. The largest product, about 2.5e16,
            // fits a 64-bit qsizetype.
            for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
            ASSERT_EQ(file.write(bytes), bigSize);
        }
        Harness h;
        ShareInput in;
        FileInput first;
        first.name = QStringLiteral("big.bin");
        // Backed by the path and not by a copy in memory, so a change on disk can reach the
        // upload.
        first.data = Content(UploadSourcePtr(FileSource::open(big)));
        FileInput second;
        second.name = QStringLiteral("notes.txt");
        second.data = Content(QByteArray("notes"));
        in.files = {first, second};
        SendOptions options = sendOnce();
        bool rewritten = false;
        // Acts on the first uploading event only, by which time the checksums exist. The callback
        // returns void, which the ASSERT macros inside it require.
        options.onProgress = [&](const PublishProgress& p) {
            if (!rewrite || rewritten || p.phase != QLatin1String("uploading")) return;
            rewritten = true;
            QFile file(big);
            // ReadWrite keeps the existing contents, whereas WriteOnly alone would truncate the
            // file and change its size.
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            // Bytes 6292456 up to 6357992 are replaced, all inside the file, so its length does
            // not give the change away.
            ASSERT_TRUE(file.seek((6 << 20) + 1000));
            ASSERT_EQ(file.write(QByteArray(64 << 10, 'X')), 64 << 10);
        };
        const auto error = norv::test::failureOf<NorvShareError>([&] { runTask(h.client->send(in, options)); });
        if (rewrite) {
            // Guards against a pass in which the callback never touched the file.
            EXPECT_TRUE(rewritten);
            ASSERT_TRUE(error.has_value()) << "a rewritten file was published";
            EXPECT_EQ(error->reason(), reason::fileReadFailed);
            EXPECT_EQ(error->details()->value(QStringLiteral("cause")), cause::changed);
            // Two files were shared, so the message has to say which one changed.
            EXPECT_TRUE(error->message().contains(QStringLiteral("big.bin"))) << error->message().toStdString();
            EXPECT_EQ(h.count("/api/v1/anon/docs"), 0) << "the service received the whole body";
            EXPECT_TRUE(runTask(h.client->listLocalRecords()).isEmpty());
        } else {
            ASSERT_FALSE(error.has_value()) << error->message().toStdString();
            const auto requests = h.server.requests();
            ASSERT_EQ(h.count("/api/v1/anon/docs"), 1);
            // The part may be missing, so the iterator is checked before its content is used.
            const auto file = requests.back().files.find("file");
            ASSERT_NE(file, requests.back().files.end());
            int entries = 0;
            EXPECT_TRUE(entriesMatchTheirChecksums(QByteArray::fromStdString(file->second.content), &entries));
            EXPECT_EQ(entries, 3); // the two files and the share's message.md
        }
    }
}
