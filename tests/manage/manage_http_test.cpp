// The management transport against real loopback servers: one table of answers (statuses, bodies,
// headers, a stalled head, a stalled or cut body, a redirect to another server that must receive
// nothing), and what goes out (headers, token asked per request, query, JSON without absent members,
// encoded path segments).
#include "manage/manage_http.h"
#include "tests/core/http_fixture.h"
#include "tests/support/hostile_server.h"
#include "tests/support/run_task.h"

#include <QFile>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

using namespace norv;
using namespace norv::manage;
using norv::test::HostileServer;
using norv::test::HttpFixture;
using norv::test::ReceivedRequest;
using norv::test::runTask;

// Builds whose allocator holds freed memory back (the sanitizers' quarantine).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define NORV_QUARANTINED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(NORV_QUARANTINED_HEAP)
// Clang reports sanitizers through __has_feature, GCC through this macro; the guard avoids a
// second definition where both apply. The flag drops the resident memory check in the last test.
#define NORV_QUARANTINED_HEAP 1
#endif

namespace {

// Waits (bounded) until the test lets go, so that a stalled answer never outlives its test by long.
void holdUntil(const std::atomic<bool>& released, int maxMs = 10000) {
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    while (!released && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ManageClientOptions optionsFor(const QString& base, std::optional<QString> token = QStringLiteral("tok-1")) {
    ManageClientOptions options;
    options.apiBase = base;
    // A coroutine lambda reaches its captures through the lambda object, so that object must stay
    // alive while the body runs; the options hold it. The capture is by value because the
    // parameter is gone once this function returns.
    options.tokenProvider = [token]() -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> out = token;
        co_return out;
    };
    return options;
}

struct AnswerCase {
    const char* name;
    std::function<void(httplib::Response&, std::atomic<bool>&)> answer;
    // Expected: nothing (no error and no value), a value, or an error.
    std::optional<QJsonValue> value;
    // Empty means the request must succeed, and then only the value is compared. Otherwise the
    // request must fail, and the fields from here to details are checked.
    QString code;
    QString message;
    // Stays 0 when no complete answer arrived, even if a 200 head had already been received, as in
    // the rows that cut or stall the body.
    int status = 0;
    bool retryable = false;
    // Compared like the other fields, so leaving it out asserts that the error carries no code
    // named by the service. The same goes for details.
    std::optional<QString> serverCode = std::nullopt;
    std::optional<core::Details> details = std::nullopt;
    // Used for both the request timeout and the idle limit while reading the body.
    int limitMs = 20000; // generous, so a loaded machine never trips it; the stall cases set a short one
};

} // namespace

TEST(ManageHttp, EveryKindOfAnswerBecomesAValueNothingOrOneError) {
    const std::string longText(1000, 'x');
    const std::vector<AnswerCase> cases = {
        {"204 with a body",
         [](httplib::Response& r, auto&) {
             // The body is there on purpose: a 204 must yield nothing, not the parsed object.
             r.status = 204;
             r.set_content("{\"a\":1}", "application/json");
         },
         std::nullopt,
         {},
         {},
         0},
        {"empty 200", [](httplib::Response& r, auto&) { r.status = 200; }, std::nullopt, {}, {}, 0},
        {"JSON 200",
         [](httplib::Response& r, auto&) { r.set_content("{\"a\":[1,2]}", "application/json"); },
         QJsonValue(QJsonObject{{"a", QJsonArray{1, 2}}}),
         {},
         {},
         0},
        {"non-JSON 200", [](httplib::Response& r, auto&) { r.set_content("ok", "text/plain"); }, std::nullopt,
         "internal", QStringLiteral("the service's answer is not valid JSON"), 200, true},
        {"401 plain",
         [](httplib::Response& r, auto&) {
             // The body is not JSON, so its plain text becomes the message and the status alone
             // gives the code.
             r.status = 401;
             r.set_content("Unauthorized", "text/plain");
         },
         std::nullopt, "AUTH_REQUIRED", "Unauthorized", 401, false},
        {"429 with Retry-After",
         [](httplib::Response& r, auto&) {
             r.status = 429;
             // The header ends up in the details as the string "30". The body names a code but no
             // message, so the raw body text serves as the message.
             r.set_header("Retry-After", "30");
             r.set_content("{\"error\":\"RATE_LIMITED\"}", "application/json");
         },
         std::nullopt, "RATE_LIMITED", "{\"error\":\"RATE_LIMITED\"}", 429, true,
         QStringLiteral("RATE_LIMITED"), core::Details{{"retryAfter", "30"}}},
        {"400 with empty error and message",
         [](httplib::Response& r, auto&) {
             r.status = 400;
             // Empty strings count as absent: the code comes from the status 400, the message is
             // the raw body, and no server code is reported.
             r.set_content("{\"error\":\"\",\"message\":\"\"}", "application/json");
         },
         std::nullopt, "invalid_request", "{\"error\":\"\",\"message\":\"\"}", 400, false},
        {"409 with params",
         [](httplib::Response& r, auto&) {
             r.status = 409;
             // Params become string details, so the number 3 is expected back as "3".
             r.set_content("{\"error\":\"SLUG_TAKEN\",\"message\":\"taken\",\"params\":{\"slug\":\"abc\",\"n\":3}}", "application/json");
         },
         std::nullopt, "SLUG_TAKEN", "taken", 409, false, QStringLiteral("SLUG_TAKEN"),
         core::Details{{"slug", "abc"}, {"n", "3"}}},
        {"bodiless 503", [](httplib::Response& r, auto&) { r.status = 503; }, std::nullopt, "unavailable",
         "HTTP 503", 503, true},
        {"1000-character 500",
         [longText](httplib::Response& r, auto&) {
             r.status = 500;
             // The outer whitespace must be trimmed before the text is cut to 300 characters;
             // cutting first would leave two spaces and 298 letters.
             r.set_content("  " + longText + "\n", "text/plain");
         },
         std::nullopt, "internal", QString(300, QLatin1Char('x')), 500, true},
        {"stalled head",
         [](httplib::Response& r, std::atomic<bool>& released) {
             // The head goes out only after the handler returns, so holding here leaves the client
             // without a single byte until its 300 ms run out.
             holdUntil(released);
             r.set_content("{}", "application/json");
         },
         std::nullopt, "timeout", QStringLiteral("request timed out (300 ms)"), 0, true, std::nullopt,
         std::nullopt, 300},
        {"200 cut mid-body",
         [](httplib::Response& r, auto&) {
             r.set_content_provider(200, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                 sink.write("{\"links\":[", 10);
                 return false; // the connection ends here, 190 bytes short
             });
         },
         std::nullopt, "unavailable", QStringLiteral("network request failed"), 0, true},
        {"200 that stalls mid-body",
         [](httplib::Response& r, std::atomic<bool>& released) {
             // Two hundred bytes are announced and ten sent before the hold, so the head and the
             // start of the body arrive in time and only the wait for the rest can trip the limit.
             // The provider refers to the flag after the handler has returned, so the flag must
             // outlive the server.
             r.set_content_provider(200, "application/json", [&released](size_t offset, size_t, httplib::DataSink& sink) {
                 if (offset > 0) return false;
                 sink.write("{\"links\":[", 10);
                 holdUntil(released);
                 return false;
             });
         },
         std::nullopt, "timeout", QStringLiteral("request timed out (300 ms)"), 0, true, std::nullopt,
         std::nullopt, 300},
    };

    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server because locals are destroyed in reverse order: handlers still
        // polling the flag must not outlive it.
        std::atomic<bool> released{false};
        HttpFixture server([&](const ReceivedRequest&, httplib::Response& res) { c.answer(res, released); });
        ManageClientOptions options = optionsFor(server.base());
        options.timeoutMs = c.limitMs;
        // Both limits get the same value, so the stalled head and the stalled body give the same
        // 300 ms message whichever limit fires.
        options.bodyIdleTimeoutMs = c.limitMs;
        ManageHttpClient client(options);
        std::optional<QJsonValue> value;
        std::optional<core::NorvShareError> error;
        try {
            // The fields are method, path, query and body; here there is no query and no body.
            value = runTask(client.request({"GET", "/thing", {}, std::nullopt}));
        } catch (const core::NorvShareError& e) {
            // The error is copied out so the checks can run after the handler is released. An
            // exception of another type is not caught here and fails the test.
            error = e;
        }
        // Set on success and failure alike, and before the assertions, which may leave the test
        // early. A held handler can then finish promptly instead of using up its ten seconds.
        released = true;
        if (c.code.isEmpty()) {
            ASSERT_FALSE(error) << error->code().toStdString() << " " << error->message().toStdString();
            // Both sides are optionals, so this also tells "no value" apart from a JSON null.
            EXPECT_EQ(value, c.value);
            continue;
        }
        // Stops the test here if no error came, since the lines below dereference it.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->message(), c.message);
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->retryable(), c.retryable);
        EXPECT_EQ(error->serverCode(), c.serverCode);
        EXPECT_EQ(error->details(), c.details);
    }
}

TEST(ManageHttp, ARedirectIsAnAnswerAndTheTokenNeverFollowsIt) {
    // This server would answer with a valid 200, so a followed redirect would show up as a success
    // as well as in its request list.
    HttpFixture elsewhere([](const ReceivedRequest&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/v1/links";
    HttpFixture server([&](const ReceivedRequest&, httplib::Response& res) { res.set_redirect(target, 302); });
    ManageHttpClient client(optionsFor(server.base(), QStringLiteral("secret-token")));

    const auto error = norv::test::failureOf<core::NorvShareError>(
        [&] { runTask(client.request({"GET", "/links", {}, std::nullopt})); });
    ASSERT_TRUE(error);
    // The redirect surfaces as an error with its own status. The test asks only for a non-empty
    // code and does not fix which one.
    EXPECT_EQ(error->status(), 302);
    EXPECT_FALSE(error->code().isEmpty());
    // Exactly one request also shows that the redirect was not answered with a retry.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ManageHttp, RequestsCarryWhatTheServiceNeedsAndNothingAbsent) {
    HttpFixture server([](const ReceivedRequest&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    int asked = 0;
    // One token per request, in order. The second is empty rather than absent, to check that no
    // bare "Bearer" header is sent for it.
    QStringList tokens = {QStringLiteral("first"), QString(), QStringLiteral("third")};
    // The extra slashes must be stripped; otherwise the paths below, which start with a slash,
    // would be joined after several of them.
    ManageClientOptions options = optionsFor(server.base() + QStringLiteral("///"));
    // The counter and the list are captured by reference, so they are declared before the client
    // that calls this provider.
    options.tokenProvider = [&asked, &tokens]() -> QCoro::Task<std::optional<QString>> {
        const QString token = tokens.at(asked++);
        co_return token;
    };
    ManageHttpClient client(options);
    EXPECT_EQ(client.base(), server.base());

    // Nulls sit at the top level and inside a nested object to show that they are dropped at both
    // depths, leaving url and {"y":1}.
    const QJsonObject body{{"url", "https://example.com/"}, {"slug", QJsonValue::Null}, {"nested", QJsonObject{{"x", QJsonValue::Null}, {"y", 1}}}};
    runTask(client.request({"POST", "/links", {}, QJsonValue(body)}));
    // The empty string and the invalid QVariant are left out of the query, while true and 20 are
    // written as text. The order of the others is kept.
    runTask(client.request({"GET", "/links",
                            {{"uid", QString()}, {"cursor", "a b&c"}, {"limit", 20}, {"all", true}, {"gone", QVariant()}},
                            std::nullopt}));
    // The slug contains a slash, a question mark and a hash. Unencoded, they would split the path,
    // start a query and cut off the rest as a fragment.
    runTask(client.request({"DELETE", "/links/" + encodeSlugSegment(QStringLiteral("a/b?c#d")), {}, std::nullopt}));

    const auto received = server.requests();
    // Must hold before the entries are indexed below.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(asked, 3); // the token is asked anew for every request
    EXPECT_EQ(received[0].header("Authorization"), "Bearer first");
    EXPECT_EQ(received[0].header("Accept"), "application/json");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(received[0].body)).object(),
              (QJsonObject{{"url", "https://example.com/"}, {"nested", QJsonObject{{"y", 1}}}}));
    EXPECT_FALSE(received[1].hasHeader("Authorization")); // an empty token sends none
    // Without a body there is nothing to describe, so the content type is absent too.
    EXPECT_FALSE(received[1].hasHeader("Content-Type"));
    EXPECT_TRUE(received[1].body.empty());
    // Checked in encoded form: the space became a plus sign and the ampersand %26, so the cursor
    // cannot split into two parameters.
    EXPECT_EQ(received[1].target, "/api/v1/links?cursor=a+b%26c&limit=20&all=true");
    EXPECT_EQ(received[2].method, "DELETE");
    EXPECT_EQ(received[2].target, "/api/v1/links/a%2Fb%3Fc%23d");
}

TEST(ManageHttp, QueryStringsAndSlugSegments) {
    EXPECT_EQ(buildQueryString({}), "");
    // When every parameter is dropped, the question mark goes too.
    EXPECT_EQ(buildQueryString({{"uid", QString()}, {"cursor", QVariant()}}), "");
    EXPECT_EQ(buildQueryString({{"uid", QString()}, {"cursor", "abc"}}), "?cursor=abc");
    // A repeated name keeps its first place but takes the last value: q is "a b", then "c", and
    // comes out once, first, as q=c.
    EXPECT_EQ(buildQueryString({{"q", "a b"}, {"n", 20}, {"f", 1.5}, {"q", "c"}}), "?q=c&n=20&f=1.5");
    // Query values use form encoding, which leaves * - . _ alone but escapes the tilde; other
    // characters go out as their UTF-8 bytes.
    EXPECT_EQ(buildQueryString({{"q", QStringLiteral("é*-._~")}}), "?q=%C3%A9*-._%7E");
    EXPECT_EQ(normalizeBaseUrl("http://h/api/v1///"), "http://h/api/v1");
    // Only trailing slashes are removed; surrounding spaces stay as they are.
    EXPECT_EQ(normalizeBaseUrl(" http://h/api/v1 "), " http://h/api/v1 ");

    // The characters kept here are those encodeURIComponent keeps, so the tilde stays, unlike in a
    // query string.
    EXPECT_EQ(encodeSlugSegment("abc-DEF_1.!~*'()"), "abc-DEF_1.!~*'()");
    // A space becomes %20, since a plus sign in a path means a literal plus. The percent sign is
    // escaped as well, so decoding gives back the original slug.
    EXPECT_EQ(encodeSlugSegment(QStringLiteral("a/b c?d#e%f")), "a%2Fb%20c%3Fd%23e%25f");
    EXPECT_EQ(encodeSlugSegment(QStringLiteral("链")), "%E9%93%BE");
    // An empty segment would address the collection itself, and dot segments are resolved away in
    // URLs, so the request could reach a different path than the one meant. Percent-encoding does
    // not help with dots, hence the refusal.
    for (const QString& refused : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
        const auto error = norv::test::failureOf<core::NorvShareError>([&] { encodeSlugSegment(refused); });
        ASSERT_TRUE(error) << refused.toStdString();
        EXPECT_EQ(error->code(), "invalid_request");
    }
    // Messages are cut without splitting a character made of two code units.
    const QString emoji = QString(299, QLatin1Char('a')) + QStringLiteral("😀");
    // The emoji is a surrogate pair at positions 299 and 300, so the text has 301 units. A plain
    // cut at 300 would keep half of the pair; the cut moves back to 299 instead.
    EXPECT_EQ(cutText(emoji, 300), QString(299, QLatin1Char('a')));
    // The same cut applies to a raw error body once it is decoded from UTF-8.
    EXPECT_EQ(manageErrorFor(500, emoji.toUtf8(), {}).message(), QString(299, QLatin1Char('a')));
}

TEST(ManageHttp, AFailingTokenProviderOrAnUnreachableServiceFailsClearly) {
    ManageClientOptions options = optionsFor(QStringLiteral("http://127.0.0.1:9/api/v1"));
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception travels through the task instead of leaving the call directly.
    options.tokenProvider = []() -> QCoro::Task<std::optional<QString>> {
        throw core::NorvShareError("sign_in_unreadable", "cannot read");
        co_return std::nullopt;
    };
    ManageHttpClient failing(options);
    auto error = norv::test::failureOf<core::NorvShareError>([&] { runTask(failing.request({"GET", "/me", {}, std::nullopt})); });
    ASSERT_TRUE(error);
    // The token comes before any connection, so the sign-in failure is reported rather than an
    // unreachable address. The provider's own code is replaced by AUTH_REQUIRED, and the original
    // error is expected as the cause.
    EXPECT_EQ(error->code(), "AUTH_REQUIRED");
    EXPECT_EQ(error->message(), QStringLiteral("the sign-in could not be read"));
    EXPECT_FALSE(error->retryable());
    EXPECT_TRUE(error->cause());

    // A port nobody listens on: refused at once.
    int port = 0;
    {
        HttpFixture gone([](const ReceivedRequest&, httplib::Response&) {});
        // Read while the fixture is alive; the block then ends and closes the port, leaving an
        // address where nothing answers.
        port = gone.port();
    }
    ManageHttpClient unreachable(optionsFor(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port)));
    error = norv::test::failureOf<core::NorvShareError>([&] { runTask(unreachable.request({"GET", "/me", {}, std::nullopt})); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "unavailable");
    EXPECT_EQ(error->message(), QStringLiteral("network request failed"));
    // Unlike the sign-in failure above, a refused connection may pass, so it is marked retryable.
    EXPECT_TRUE(error->retryable());
}

namespace {

// A field of this process's /proc status in KiB ("VmRSS:", "VmHWM:").
long residentKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    // Files under /proc report a size of zero, so the whole content is read before splitting. In a
    // line such as "VmRSS:   1234 kB" the name is skipped, the blanks trimmed, and 1234 is the
    // first word left.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Sets the resident peak back to what is resident now.
bool resetResidentPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    // The stream buffers the write, so a refusal by the kernel shows only at the flush; a failed
    // open makes the result false as well.
    return bool(refs.flush());
}

} // namespace

TEST(ManageHttp, AHugeAnswerIsCutAtTheCapWithAClearErrorAndBoundedMemory) {
    // A hostile service answers the consoles' first request (GET /me, with no user action) with half a
    // gigabyte, in each of the three framings HTTP has.
    constexpr std::int64_t kHuge = std::int64_t(512) << 20;
    // 64 KiB is 0x10000 bytes, which is the hexadecimal size written before each chunk in the
    // chunked framing. Changing the block size means changing that number too.
    const std::string block(64 * 1024, ' ');
    const struct {
        const char* name;
        std::string head;
        bool chunked;
    } framings[] = {
        {"announced length",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kHuge) +
             "\r\n\r\n",
         false},
        {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         true},
        {"until the connection closes", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", false},
    };
    for (const auto& framing : framings) {
        SCOPED_TRACE(framing.name);
        // Counted on the server's side and read here, hence atomic. Only payload counts, not heads
        // or chunk framing.
        std::atomic<std::int64_t> sent{0};
        HostileServer server([&](HostileServer::Connection& c) {
            if (!c.send(framing.head)) return;
            const std::string piece = framing.chunked ? "10000\r\n" + block + "\r\n" : block;
            for (std::int64_t at = 0; at < kHuge; at += std::int64_t(block.size())) {
                // A failed send means the client has closed the connection, which ends the loop
                // long before its 8192 blocks are through.
                if (!c.send(piece)) return;
                sent += std::int64_t(block.size());
            }
            if (framing.chunked) c.send("0\r\n\r\n");
        });
        ManageHttpClient client(optionsFor(server.base()));
        // optionsFor leaves the cap alone, so this exercises the default limit that ordinary
        // clients get.
        const std::int64_t cap = client.options().maxAnswerBytes;
        ASSERT_EQ(cap, DEFAULT_MANAGE_MAX_ANSWER_BYTES);

        const long residentBefore = residentKiB("VmRSS:");
        // The order matters: the current size is read first, then the old peak is cleared. Without
        // the reset, a higher peak from an earlier test or framing would count as growth of this
        // request.
        ASSERT_TRUE(resetResidentPeak());
        const auto error = norv::test::failureOf<core::NorvShareError>(
            [&] { runTask(client.request({"GET", "/me", {}, std::nullopt})); });
        // The peak is that of the whole process, so it includes the server running in it as well
        // as the client.
        const long peakGrowthKiB = residentKiB("VmHWM:") - residentBefore;

        ASSERT_TRUE(error) << "a huge answer passed for a success";
        EXPECT_EQ(error->code(), "internal");
        // The code is the same as for an answer that is not valid JSON; the reason tells the two
        // apart. This one is also not retryable, as asking again would bring the same oversized
        // answer.
        EXPECT_EQ(error->reason(), core::reason::answerTooLarge);
        EXPECT_EQ(error->message(), QStringLiteral("the service's answer is larger than %1 bytes").arg(cap));
        EXPECT_FALSE(error->retryable());
        // The answer was counted as it came: reading stopped near the cap, and the memory it took stayed
        // near it too (the cap, Qt's read buffer, the sockets' buffers), far from the half gigabyte sent.
        EXPECT_LT(sent.load(), 3 * cap);
#ifndef NORV_QUARANTINED_HEAP
        // The cap is in bytes and the growth in KiB, hence the division by 1024.
        EXPECT_LT(peakGrowthKiB, 3 * cap / 1024) << "resident before: " << residentBefore << " KiB";
#else
        // AddressSanitizer keeps freed blocks in quarantine, so what was read and dropped still counts as
        // resident: the bound on what the service could send stands for it there.
        (void)peakGrowthKiB;
#endif
    }
}
