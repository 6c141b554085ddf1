// The service client and the token manager against a hostile loopback service: answers that stall
// after the head or drip a byte at a time, answers far larger than any the service gives, redirects
// of the token renewal, and renewal answers with numbers out of range. Limits are set short here;
// the defaults are the production ones.
#include "core/api.h"
#include "core/auth.h"
#include "core/queue_storage.h"
#include "tests/support/hostile_server.h"
#include "tests/support/run_task.h"

#include <QNetworkAccessManager>
#include <gtest/gtest.h>

using namespace norv::core;
using norv::test::HostileServer;
using norv::test::runTask;

namespace {

// Drives the API client and the token renewal against a scripted local server and checks how each
// bad answer ends. A test gives HostileServer a script, points a NorvApi or NorvAuth with small
// limits at its address, and runs the coroutine to completion with runTask. A failed API call
// surfaces as a NorvShareError whose reason, code and details tell a timeout from an oversized
// answer. A failed renewal gives an empty result instead, and the tokens stored before it must
// still be there unchanged.
const std::string kHealth = R"({"ok":true,"service":"norv","v":1})";
const std::string kDocAnswer =
    R"({"success":true,"result":{"doc":{"uid":"u1","id":"d1","slug":"abc","filename":"a.pdf","r2_key":"k",)"
    R"("content_type":"application/pdf","size":3,"ctime":1700000000,"mtime":1700000000,"exp_days":7,)"
    R"("max_downloads":0,"download_count":0,"disable_download":false,"burn_after_reading":false,"view_count":0}}})";

// Turns a call that wrongly succeeds into an exception, so the test fails there instead of reading
// an empty optional.
template <typename F> NorvShareError errorOf(F&& f) {
    auto e = norv::test::failureOf<NorvShareError>(std::forward<F>(f));
    if (!e) throw std::runtime_error("expected a NorvShareError");
    return *e;
}

// The limits are spaced so that each script runs into a known one: 400 ms without a byte, 1500 ms
// for the whole answer, or 65536 bytes of body.
NorvApiConfig shortLimits(const HostileServer& server) {
    NorvApiConfig c;
    c.apiBase = server.base();
    c.requestTimeoutMs = 20'000; // never the limit that ends these tests
    c.bodyIdleTimeoutMs = 400;
    c.answerTimeoutMs = 1500;
    c.maxAnswerBytes = 64 * 1024;
    return c;
}

// A document upload big enough to go through the streamed path, and the plain request path.
enum class Path { Request, StreamedUpload };

// Results are dropped because only the failure matters, and it arrives as an exception from
// co_await. The api is held by reference, so it must outlive the task.
QCoro::Task<> call(NorvApi& api, Path path) {
    if (path == Path::Request) {
        auto asking = api.health();
        co_await asking;
        co_return;
    }
    const DocFile file{"a.pdf", "application/pdf",
                       std::make_shared<BufferSource>(QByteArray(100'000, 'x'), "application/pdf", "a.pdf")};
    auto uploading = api.createDoc(file, {});
    co_await uploading;
}

struct Misbehaviour {
    const char* name;
    HostileServer::Script script;
    bool timeout; // else: a protocol violation (oversized)
};

std::vector<Misbehaviour> misbehaviours() {
    return {
        {"head, then silence",
         [](HostileServer::Connection& c) {
             // One byte of the promised 100 arrives, so the head is complete and the 400 ms idle
             // limit is the first to run out.
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
             c.stall();
         },
         true},
        {"a byte every 200 ms, forever within the idle limit",
         [](HostileServer::Connection& c) {
             // 60000 bytes stay below the 65536 cap, and gaps of 200 ms stay below the 400 ms idle
             // limit. The body would take 12000 seconds, so only the 1500 ms limit on the whole
             // answer can end it.
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n");
             c.drip(std::string(60000, ' '), 200);
         },
         true},
        {"announced length over the cap",
         [](HostileServer::Connection& c) {
             // No body byte follows, so the client has to refuse on the announced length alone. If
             // it waited for data, the idle limit would report a timeout and the case would fail.
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 419430400\r\n\r\n");
             c.stall();
         },
         false},
        {"chunked body over the cap",
         [](HostileServer::Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
             // Chunk sizes are hexadecimal: 4000 is 16384 bytes. Four chunks reach exactly 65536
             // and the fifth goes over, with no total announced beforehand.
             const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
             // At most 1 MiB is offered, and the loop ends early once a send fails, as it can when
             // the client has hung up.
             for (int i = 0; i < 64 && c.send(chunk); ++i) {
             }
             c.stall();
         },
         false},
        {"body until close over the cap",
         [](HostileServer::Connection& c) {
             // With neither a length nor chunking, the body would end only when the connection
             // closes, so the cap must be applied to the bytes as they come in.
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
             for (int i = 0; i < 64 && c.send(std::string(16384, ' ')); ++i) {
             }
             c.stall();
         },
         false},
    };
}

TEST(HostileService, StalledDrippedAndOversizedAnswersFailOnBothPaths) {
    for (const Path path : {Path::Request, Path::StreamedUpload}) {
        for (const Misbehaviour& m : misbehaviours()) {
            const std::string label = std::string(m.name) + (path == Path::Request ? " (request)" : " (upload)");
            // Each combination gets its own server and client, so no connection or state carries
            // over from the previous case.
            HostileServer server(m.script);
            NorvApi api(shortLimits(server));
            const NorvShareError e = errorOf([&] { runTask(call(api, path)); });
            if (m.timeout) {
                // A limit that runs out may be tried again and must not look like an abort.
                EXPECT_EQ(e.reason(), reason::cancelledOrTimedOut) << label;
                EXPECT_TRUE(e.retryable()) << label;
                EXPECT_FALSE(e.aborted()) << label;
            } else {
                EXPECT_EQ(e.code(), "internal") << label;
                // The code internal is retryable by default, so the client has to mark an
                // oversized answer as final explicitly.
                EXPECT_FALSE(e.retryable()) << label;
                ASSERT_TRUE(e.details()) << label;
                EXPECT_EQ(e.details()->value("limit"), "65536") << label;
            }
        }
    }
}

TEST(HostileService, SlowButSteadyAnswersWithinTheLimitsArrive) {
    // A byte every 50 ms stays under the idle limit and ends before the deadline.
    HostileServer server([](HostileServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(kHealth.size()) + "\r\n\r\n");
        // The 34 bytes take about 0.7 seconds at 20 ms each, and every gap is far below the 400 ms
        // idle limit.
        c.drip(kHealth, 20);
    });
    NorvApiConfig config = shortLimits(server);
    config.answerTimeoutMs = 20'000;
    NorvApi api(config);
    EXPECT_EQ(runTask(api.health()).service, "norv");
}

TEST(HostileService, ProductionLimitsAreTheDefaults) {
    const NorvApiConfig config;
    EXPECT_EQ(config.requestTimeoutMs, 60'000);
    // This limit and the next are only required to be above zero; their exact values are not
    // pinned here.
    EXPECT_GT(config.bodyIdleTimeoutMs, 0);
    EXPECT_GT(config.answerTimeoutMs, 0);
    // 4 << 20 is 4194304 bytes, or 4 MiB.
    EXPECT_EQ(config.maxAnswerBytes, 4 << 20);
    const NorvAuthOptions auth;
    EXPECT_EQ(auth.requestTimeoutMs, 60'000);
}

// ---- token renewal ------------------------------------------------------------------------------

class Renewal : public ::testing::Test {
protected:
    // Handed to NorvAuth as a plain pointer. As a fixture member it outlives the managers, which
    // are local to the test bodies.
    QNetworkAccessManager network;
    std::shared_ptr<MemoryQueueStorage> storage = std::make_shared<MemoryQueueStorage>();

    // Storing the same token pair on every call gives each loop round the same starting point,
    // even when the storage is shared between rounds. The storage is taken from the member at the
    // time of the call.
    std::unique_ptr<NorvAuth> authFor(const QString& refreshUrl, int timeoutMs = 20'000) {
        NorvAuthOptions options;
        options.storage = storage;
        options.refreshUrl = refreshUrl;
        options.network = &network;
        options.requestTimeoutMs = timeoutMs;
        options.maxAnswerBytes = 64 * 1024;
        auto auth = std::make_unique<NorvAuth>(options);
        runTask(auth->setTokens(AuthTokens{"a1", QStringLiteral("r1-secret"), std::nullopt}));
        return auth;
    }
    // The absent expiry is checked too, so a renewal that failed halfway cannot leave a new
    // lifetime beside the old tokens.
    void expectUnchanged(NorvAuth& auth, const std::string& label) {
        const std::optional<AuthTokens> stored = runTask(auth.getTokens());
        ASSERT_TRUE(stored) << label;
        EXPECT_EQ(stored->accessToken, "a1") << label;
        EXPECT_EQ(stored->refreshToken, "r1-secret") << label;
        EXPECT_FALSE(stored->expiresAt) << label;
    }
};

TEST_F(Renewal, RedirectsAreAFailedRenewalAndTheTokenGoesNowhereElse) {
    // Answers with a usable token, so a client that followed the redirect would appear to succeed
    // and be noticed.
    HostileServer elsewhere([](HostileServer::Connection& c) {
        c.send(HostileServer::answer(200, R"({"token":"stolen"})"));
    });
    // 307 and 308 matter most here: they ask for the same method and body again, which would carry
    // the refresh token to the other server.
    for (const int status : {301, 302, 303, 307, 308}) {
        HostileServer service([&elsewhere, status](HostileServer::Connection& c) {
            c.send(HostileServer::answer(status, "{}", "Location: " + elsewhere.origin().toStdString() + "/grab\r\n"));
        });
        auto auth = authFor(service.origin() + "/api/v1/refresh");
        EXPECT_FALSE(runTask(auth->refresh())) << status;
        // Exactly one request: the failed renewal is not repeated at the same address either.
        EXPECT_EQ(service.requests().size(), 1u) << status;
        expectUnchanged(*auth, std::to_string(status));
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Renewal, StalledDrippedAndOversizedAnswersEndWithinTheLimit) {
    const std::vector<HostileServer::Script> scripts{
        [](HostileServer::Connection& c) { c.stall(); },
        [](HostileServer::Connection& c) {
            // 1000 bytes at 100 ms each would take 100 seconds, far beyond the 800 ms given to
            // these renewals.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            c.drip(std::string(1000, ' '), 100);
        },
        [](HostileServer::Connection& c) {
            // The answer opens with a new token and would be valid JSON once complete, so its size
            // is what must make it fail. The check of the stored tokens shows that a2 was not
            // picked up from the part that arrived.
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"token\":\"a2\",\"pad\":\"");
            for (int i = 0; i < 64 && c.send(std::string(16384, 'x')); ++i) {
            }
            c.send("\"}");
        },
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        HostileServer service(scripts[i]);
        auto auth = authFor(service.origin() + "/refresh", 800);
        EXPECT_FALSE(runTask(auth->refresh())) << i;
        expectUnchanged(*auth, std::to_string(i));
    }
}

// The upper bound is inclusive: 31622400 renews and 31622401 does not. Zero is accepted, a
// negative number is not, and a number written as a string is refused rather than converted.
TEST_F(Renewal, LifetimesOutOfRangeBreakTheProtocol) {
    const struct {
        const char* body;
        bool renews;
    } cases[] = {
        {R"({"data":{"token":"a2","expires_in":1e300}})", false},
        {R"({"data":{"token":"a2","expires_in":-100}})", false},
        {R"({"data":{"token":"a2","expiresIn":"3600"}})", false},
        {R"({"data":{"token":"a2","expires_in":31622401}})", false},
        {R"({"data":{"token":"a2","expires_in":31622400}})", true},
        {R"({"data":{"token":"a2","expires_in":0}})", true},
    };
    for (const auto& c : cases) {
        HostileServer service([&c](HostileServer::Connection& conn) { conn.send(HostileServer::answer(200, c.body)); });
        // Must come before authFor, which hands this storage to the manager. A case that renews
        // then leaves nothing behind for the next one.
        storage = std::make_shared<MemoryQueueStorage>();
        auto auth = authFor(service.origin() + "/refresh");
        const std::optional<AuthTokens> renewed = runTask(auth->refresh());
        EXPECT_EQ(renewed.has_value(), c.renews) << c.body;
        if (!c.renews) expectUnchanged(*auth, c.body);
    }
}

} // namespace
