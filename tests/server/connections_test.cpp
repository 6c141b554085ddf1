// Hostile and unlucky clients over raw sockets: requests without a length, oversized heads, slow heads and
// bodies, too many connections from one address, pipelining, half-closed connections, and a stop that does
// not wait for any of them.
#include "server_fixture.h"

#include "server/mem_service.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace norv::server::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw connection to the service, optionally from another loopback address (another client, as far as the
// service can tell).
class Raw {
public:
    Raw(int port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The object owns the descriptor. Tests that keep several connections hold them through
    // unique_ptr, so each descriptor is closed once, and dropping the pointer is how a client
    // hangs up.
    ~Raw() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into a false result; without it SIGPIPE would end the
            // whole test process, and the dripping tests do write to connections that the service
            // may have closed.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    void halfClose() { ::shutdown(fd_, SHUT_WR); }
    // Reads what has arrived without waiting; true once the service has closed the connection.
    bool closedYet(std::string& out) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout of 0 makes poll return at once, so one thread can go round hundreds of
            // connections without waiting on a quiet one.
            if (::poll(&p, 1, 0) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed. What arrived before that is already in `out`.
            if (n <= 0) return true;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads until the service closes the connection or `limit` passes; `closed` tells which.
    std::string readAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
        std::string out;
        // The end is fixed once and the remaining time worked out anew for each poll, so a service
        // that sends a little at a time cannot stretch the limit.
        const auto end = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            // Running out of time leaves the loop with what has been read so far, which is normal
            // for a connection that the service keeps open.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        if (closed) *closed = false;
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ConnectionsTest : public ServerTest {
protected:
    void configure(ServerOptions& options) override {
        // Short limits let the tests see each deadline pass within a few seconds. The time bounds
        // in the tests below are chosen to fit these values and have to move with them.
        options.limits.headTimeout = 600ms;
        options.limits.bodyTimeout = 1500ms;
        // 1 << 20 is 1,048,576. With so high a rate the few bytes that a test drips buy no
        // noticeable extra time, and the body deadline stays close to 1.5 s.
        options.limits.minBodyRate = 1 << 20;
        // Tests that need more than four connections at once spread them over several loopback
        // addresses.
        options.limits.maxConnectionsPerAddress = 4;
        options.limits.stopGrace = 1000ms;
    }
    // The answer to a health check made on a fresh connection, and how long it took.
    std::pair<int, std::chrono::milliseconds> timedHealth() {
        // The clock starts before the connection is made, so time spent waiting to be accepted
        // counts as well.
        const auto started = Clock::now();
        const int status = get("/api/v1/health").status;
        return {status, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)};
    }
};

TEST_F(ConnectionsTest, BodiesWithoutALengthAreRefusedBeforeTheyAreRead) {
    const Tokens user = account("nolength@example.com");
    for (const std::string path : {"/api/v1/anon/links", "/api/v1/anon/docs", "/api/v1/refresh"}) {
        Raw raw(port());
        // The client keeps its side open: a service that reads to the end of the stream never answers.
        ASSERT_TRUE(raw.send("POST " + path +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n" +
                             std::string(4096, '{')));
        bool closed = false;
        const std::string answer = raw.readAll(3000ms, &closed);
        // rfind with position 0 can match only at the very start, so this tests for a prefix. The
        // same form is used for the status line throughout.
        EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << path << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("\"invalid_request\""), std::string::npos) << path;
        EXPECT_TRUE(closed) << path << ": the rest is never read as requests";
    }
    // Where an empty body is allowed, no length means an empty body.
    const std::string bearer = "Authorization: Bearer " + user.access + "\r\n";
    // The two 404 answers are part of the point: the request got past the length check and as far
    // as looking up a link or device that does not exist. A 411 would mean that the missing length
    // was held against it.
    const struct {
        std::string request;
        const char* status;
    } allowed[] = {
        {"POST /api/v1/devices/pair/start HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", "HTTP/1.1 200"},
        {"POST /api/v1/links/nosuchlink/renew HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", "HTTP/1.1 404"},
        {"DELETE /api/v1/devices/dev_none HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n", "HTTP/1.1 404"},
    };
    for (const auto& c : allowed) {
        Raw raw(port());
        ASSERT_TRUE(raw.send(c.request));
        const std::string answer = raw.readAll(3000ms);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << answer.substr(0, 200);
    }
}

TEST_F(ConnectionsTest, AmbiguousBodyLengthsAreRefused) {
    // The body sent is the two bytes {}, so Content-Length: 2 alone would be right. What is
    // refused is a second statement that contradicts it, a length that is no plain number, or a
    // transfer coding that the service does not implement, which gets 501 instead of 400.
    const struct {
        const char* fields;
        const char* status;
    } cases[] = {
        {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501"},
        {"Content-Length: abc\r\n", "HTTP/1.1 400"},
        {"Content-Length: -1\r\n", "HTTP/1.1 400"},
        {"Content-Length: 2\r\nContent-Length: 3\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        Raw raw(port());
        ASSERT_TRUE(raw.send(std::string("POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\n") + c.fields +
                             "Content-Type: application/json\r\n\r\n{}"));
        const std::string answer = raw.readAll(3000ms);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.fields << answer.substr(0, 200);
    }
}

TEST_F(ConnectionsTest, TheHeaderSectionHasATotalSizeAndFieldLimit) {
    // `many` has 150 tiny fields, about 2.3 KB in all, so it can only break the limit on their
    // number. `large` has 2000 fields of over 100 bytes, about 227 KB.
    std::string many, large;
    for (int i = 0; i < 150; ++i)
        many += "X-Field-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < 2000; ++i)
        large += "X-Big-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    for (const std::string& fields : {many, large}) {
        Raw raw(port());
        // The result of send is not checked, because the service may answer and close before it
        // has taken all the fields.
        raw.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
        bool closed = false;
        const std::string answer = raw.readAll(3000ms, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\"headers_too_large\""), std::string::npos);
        EXPECT_TRUE(closed);
    }
    // The counterpart that must pass: 60 fields of some 214 bytes, about 12.8 KB, stay below both
    // limits.
    std::string fine;
    for (int i = 0; i < 60; ++i)
        fine += "X-Field-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    EXPECT_EQ(rawExchange("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fine + "\r\n")
                  .rfind("HTTP/1.1 200", 0),
              0u);
}

TEST_F(ConnectionsTest, ASlowHeadIsCutOffAndDelaysNobodyElse) {
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Raw>(port(), ("127.0.2." + std::to_string(i + 1)).c_str()));
        ASSERT_TRUE(slow.back()->connected());
        // The blank line that ends a head is never sent, so these requests stay unfinished however
        // many fields follow.
        slow.back()->send("GET /api/v1/health HTTP/1.1\r\n");
    }
    const auto started = Clock::now();
    // The four steps take a little over 400 ms, which keeps them inside the 600 ms deadline: the
    // health checks run while all twenty heads are still pending.
    for (int step = 0; step < 4; ++step) {
        for (auto& raw : slow)
            raw->send("X-Drip: " + std::to_string(step) + "\r\n");
        const auto [status, took] = timedHealth();
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 500ms);
        std::this_thread::sleep_for(100ms);
    }
    for (auto& raw : slow) {
        bool closed = false;
        const std::string answer = raw->readAll(2000ms, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    // The connections must expire side by side. Waiting for twenty heads one after the other would
    // take 20 × 600 ms, or 12 s.
    EXPECT_LT(Clock::now() - started, 1500ms) << "the head deadline is 600 ms";
}

TEST_F(ConnectionsTest, ASlowBodyIsCutOffAtTheRequestDeadline) {
    Raw raw(port());
    // The head is complete and promises 100 bytes, of which one is sent, so the body deadline
    // applies here and not the one for heads.
    raw.send("POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 100\r\n\r\n{");
    const auto started = Clock::now();
    bool closed = false;
    // At most 40 spaces follow the opening brace. That makes 41 of the 100 promised bytes, so the
    // body cannot become complete and only the deadline can end the request.
    for (int i = 0; i < 40 && !closed; ++i) {
        raw.send(" ");
        // This call is both the pause between two bytes and the check for a close: it waits up to
        // 100 ms and returns early once the service hangs up.
        raw.readAll(100ms, &closed);
    }
    EXPECT_TRUE(closed) << "still open after 4 s of dripping";
    EXPECT_LT(Clock::now() - started, 2500ms) << "the request deadline is 1.5 s";
    EXPECT_EQ(timedHealth().first, 200);
}

// Slow bodies at the listeners' real limits (64 workers for shares, 16 for memories): 64 connections from
// one address on each listener send a head and then a body byte every 300 ms, small bodies that the poll
// thread reads and large ones that a worker reads. Health checks from another address keep being answered
// within a second, and every dripping request is cut off at the body deadline (10 s from its first byte,
// plus what its bytes earn), not kept for a minute.
class SlowBodiesTest : public ServerTest {
protected:
    void configure(ServerOptions& options) override {
        // The worker counts matter to the test: each group below opens 64 connections, enough to
        // occupy every worker of either listener if a slow body could hold one.
        options.threads = 64;
        options.mem.enabled = true;
        // Port 0 lets the system choose a free port, which the test reads back through memPort().
        options.mem.port = 0;
        options.mem.threads = 16;
        options.mem.adminKey = "slow-bodies-admin-key";
    }
};

TEST_F(SlowBodiesTest, DrippingBodiesFromOneAddressHoldNeitherListener) {
    const int memPort = server_->memPort();
    ASSERT_GT(memPort, 0);
    // Each listener gets one group with a small body and one with a large body. Every head is
    // complete and followed by a single body byte, so what drips afterwards is body.
    const struct {
        const char* what;
        int port;
        std::string head;
    } groups[] = {
        {"share, small body", port(),
         "POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 1000\r\n\r\n{"},
        {"share, upload", port(),
         "POST /api/v1/anon/docs HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XX\r\n"
         "Content-Length: 5000000\r\n\r\n-"},
        {"memory, small body", memPort,
         "POST /api/v1/memories HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 1000\r\n\r\n{"},
        {"memory, document", memPort,
         "POST /api/v1/documents HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 3000000\r\n\r\n{"},
    };
    struct Drip {
        const char* group;
        // Derived from the group's name containing "small", so renaming a group can change which
        // connections must show a 408 at the end.
        bool small;
        std::unique_ptr<Raw> raw;
        Clock::time_point started;
        // Empty while the connection is open, and set once when the close is seen. Both the
        // dripping and the waiting loop go by it.
        std::optional<Clock::duration> lasted;
        std::string answer;
    };
    std::vector<Drip> drips;
    for (const auto& group : groups) {
        // Four groups of 64 make 256 connections, 128 per listener: twice the 64 share workers and
        // eight times the 16 memory workers.
        for (int i = 0; i < 64; ++i) {
            // Members of a braced list are initialized from left to right, so `started` is taken
            // after connecting and just before the head is sent.
            Drip drip{group.what, std::string(group.what).find("small") != std::string::npos,
                      std::make_unique<Raw>(group.port, "127.0.5.1"), Clock::now(), std::nullopt, {}};
            ASSERT_TRUE(drip.raw->connected()) << group.what;
            ASSERT_TRUE(drip.raw->send(group.head)) << group.what;
            drips.push_back(std::move(drip));
        }
    }
    const auto dripOnce = [&] {
        for (Drip& drip : drips) {
            if (drip.lasted) continue;
            // Reading comes before writing, because a write to a connection that the peer has
            // closed can bring a reset and cost the answer still waiting to be read. The close is
            // noticed only on a pass, so `lasted` can come out longer than the real time by the
            // gap between two passes.
            if (drip.raw->closedYet(drip.answer)) {
                drip.lasted = Clock::now() - drip.started;
                continue;
            }
            drip.raw->send(" ");
        }
    };

    const auto health = [](int port) {
        const auto started = Clock::now();
        // A second address keeps the check apart from the dripping client's connections, so a
        // limit per address cannot be what delays it.
        Raw raw(port, "127.0.5.2");
        raw.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Waiting up to 5 s, well beyond the 1 s allowed, lets a late answer be reported as slow
        // and not as missing.
        const std::string answer = raw.readAll(5000ms);
        return std::make_pair(answer.rfind("HTTP/1.1 200", 0) == 0, Clock::now() - started);
    };
    // Ten rounds with 300 ms pauses last at least 3 s, during which both listeners are checked
    // while bodies keep dripping.
    for (int round = 0; round < 10; ++round) {
        dripOnce();
        for (const int listener : {port(), memPort}) {
            const auto [ok, took] = health(listener);
            EXPECT_TRUE(ok) << "round " << round << " on port " << listener;
            EXPECT_LT(took, 1000ms) << "round " << round << " on port " << listener;
        }
        std::this_thread::sleep_for(300ms);
    }

    // Dripping goes on while waiting, so the connections are cut off although they stay active.
    // The loop ends as soon as every one has closed; the 25 s only bound a run that fails.
    const auto giveUp = Clock::now() + 25s;
    while (Clock::now() < giveUp &&
           std::any_of(drips.begin(), drips.end(), [](const Drip& d) { return !d.lasted.has_value(); })) {
        dripOnce();
        std::this_thread::sleep_for(300ms);
    }
    for (const Drip& drip : drips) {
        ASSERT_TRUE(drip.lasted.has_value()) << drip.group << ": still open after 25 s of dripping";
        // The 4 s above the 10 s deadline leave room for the time that received bytes earn and for
        // the gap between passes.
        EXPECT_LT(*drip.lasted, 14s) << drip.group;
        // The status is checked for small bodies alone. For large ones the test requires just that
        // the connection ends in time.
        if (drip.small) EXPECT_EQ(drip.answer.rfind("HTTP/1.1 408", 0), 0u) << drip.group << drip.answer;
    }
    EXPECT_TRUE(health(port()).first);
    EXPECT_TRUE(health(memPort).first);
}

TEST_F(ConnectionsTest, OneAddressHasALimitedNumberOfConnections) {
    std::vector<std::unique_ptr<Raw>> open;
    // The connections are kept in the list so that they stay open. Each has had its answer and
    // sits idle, which shows that idle connections count towards the limit too.
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<Raw>(port(), "127.0.3.1"));
        open.back()->send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(open.back()->readAll(300ms).rfind("HTTP/1.1 200", 0), 0u);
    }
    // Nothing is sent on the fifth connection, so the 503 answers the connection itself and not a
    // request.
    Raw fifth(port(), "127.0.3.1");
    bool closed = false;
    const std::string answer = fifth.readAll(2000ms, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_TRUE(closed);
    Raw elsewhere(port(), "127.0.3.2");
    elsewhere.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(elsewhere.readAll(1000ms).rfind("HTTP/1.1 200", 0), 0u) << "other addresses are not affected";

    // Destroying the objects closes the four sockets. The pause gives the service time to notice
    // before the same address tries again.
    open.clear();
    std::this_thread::sleep_for(200ms);
    Raw again(port(), "127.0.3.1");
    again.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(again.readAll(1000ms).rfind("HTTP/1.1 200", 0), 0u) << "closed connections no longer count";
}

TEST_F(ConnectionsTest, PipelinedRequestsAreAllAnswered) {
    const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string body = R"({"url":"https://example.com/piped"})";
    // The length is taken from the body itself. In a pipeline one byte too many or too few would
    // shift the start of the next request and spoil every answer after it.
    const std::string link =
        "POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Four requests travel in one go, with the one that has a body second, so the service must
    // find where that body ends to answer the rest. The last asks for the close that ends the
    // exchange.
    const std::string answer = rawExchange(
        health + link + health + "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count(answer, "HTTP/1.1 200"), 4u) << answer;
    // One token in the whole answer means that the link request was carried out exactly once.
    EXPECT_EQ(count(answer, "\"claim_token\""), 1u);
}

TEST_F(ConnectionsTest, AHalfClosedClientGetsItsAnswer) {
    const std::string answer = rawExchange("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"norv-share\""), std::string::npos);
}

TEST_F(ConnectionsTest, AStopEndsIdleAndPartialConnectionsWithinTheGracePeriod) {
    // Three states are open when the stop comes: idle after an answer, in the middle of a head,
    // and in the middle of a body.
    Raw idle(port());
    idle.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.readAll(300ms).rfind("HTTP/1.1 200", 0), 0u);
    Raw partialHead(port());
    partialHead.send("GET /api/v1/health HTTP/1.1\r\nX-Drip: 1\r\n");
    Raw partialBody(port());
    partialBody.send("POST /api/v1/anon/links HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{");
    // Gives the service time to take up the partial requests, so that the stop meets them in
    // progress.
    std::this_thread::sleep_for(100ms);
    std::atomic<bool> dripping{true};
    // Both partial requests keep receiving bytes during the stop, so their activity must not
    // extend it. No fatal assertion may stand between here and the join: leaving the test with a
    // joinable thread would terminate the process.
    std::thread drip([&] {
        while (dripping) {
            partialHead.send("X-Drip: 2\r\n");
            partialBody.send(" ");
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto started = Clock::now();
    stopServer();
    // Measured before the join, so the thread's last 50 ms sleep is not charged to the stop. The
    // flag has to be cleared before joining, or the thread would not end.
    const auto took = Clock::now() - started;
    dripping = false;
    drip.join();
    EXPECT_LT(took, 1800ms) << "the grace period is one second";
    bool closed = false;
    idle.readAll(500ms, &closed);
    EXPECT_TRUE(closed);
}

class DataFolderTest : public ServerTest {
protected:
    // An unfinished upload shows up as a file in tmp, which lets the tests follow its state from
    // outside the service.
    QStringList partialFiles() const { return QDir(dir_.filePath("tmp")).entryList(QDir::Files); }
};

TEST_F(DataFolderTest, UploadsInProgressSurviveTheTokenCommandAndAnotherServerStarting) {
    // Larger than the bodies the poll thread reads whole, so that the upload is under way in a worker.
    const std::string file(600000, 'p');
    const std::string head =
        "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n";
    const std::string tail = "\r\n--XX--\r\n";
    Raw raw(port());
    // The announced length covers the part's head, all 600,000 bytes and the closing boundary, but
    // only half the file is sent. The service therefore has to wait for the rest with its partial
    // file open.
    ASSERT_TRUE(raw.send("POST /api/v1/anon/docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
                         std::to_string(head.size() + file.size() + tail.size()) + "\r\n\r\n" + head +
                         file.substr(0, 300000)));
    // Polls for up to 100 × 20 ms, or 2 s, until the partial file appears; the size check below
    // reports a file that never came.
    for (int i = 0; i < 100 && partialFiles().isEmpty(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(partialFiles().size(), 1);

    ASSERT_EQ(runTokenCommand({"--data", dir_.path(), "--email", "script@example.com"}).size(), 2);
    EXPECT_EQ(partialFiles().size(), 1) << "the token command leaves uploads alone";

    // A server starting on the same folder removes what no process holds, and only that.
    QFile stale(dir_.filePath("tmp/stale.part"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    {
        // The block gives the second server a full life on the same folder, start to destruction,
        // while the first still serves the upload.
        ServerOptions options;
        options.service.dataDir = dataDir();
        options.port = 0;
        options.threads = 2;
        ShareServer second(options);
        second.start();
        second.stop();
    }
    // Two files lay in tmp before the second start. One is left and it is not stale.part, so it
    // must be the one in use.
    EXPECT_EQ(partialFiles().size(), 1);
    EXPECT_FALSE(partialFiles().contains("stale.part"));

    // Sending the rest shows that the upload itself survived and not just its file name.
    // Afterwards tmp has to be empty again.
    ASSERT_TRUE(raw.send(file.substr(300000) + tail));
    const std::string answer = raw.readAll(5000ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
    EXPECT_TRUE(partialFiles().isEmpty());
}

TEST(DataFolder, AnExistingFolderGetsOwnerOnlyDatabasesAndFolders) {
    QTemporaryDir dir;
    // These flags amount to mode 0755, a folder that everyone may list and enter.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                      QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther));
    // A memory database that an earlier version left readable by everyone.
    {
        QFile earlier(dir.filePath("norv-mem.db"));
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.close();
        ASSERT_TRUE(earlier.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // With this mask new files would by default be 0644 and folders 0755. The strict modes
    // expected below must then come from the service, and not from a strict mask in the
    // environment that runs the test.
    const mode_t previous = ::umask(022);
    {
        // Both services must stay alive during the checks: SQLite normally deletes the -wal and
        // -shm files when the last connection to a database closes.
        ShareService service(ServiceOptions{dir.path().toStdString(), {}, {}, {}});
        MemService memories(service, dir.path().toStdString());
        service.store().ensureAccount("perm@example.com", std::nullopt, false, service.nowSeconds());
        const struct {
            const char* name;
            mode_t mode;
        } expected[] = {{"norv-share.db", 0600},     {"norv-share.db-wal", 0600}, {"norv-share.db-shm", 0600},
                        {"norv-mem.db", 0600},       {"norv-mem.db-wal", 0600},   {"norv-mem.db-shm", 0600},
                        {"jwt.key", 0600},           {"files", 0700},             {"tmp", 0700}};
        for (const auto& e : expected) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(e.name)).constData(), &st), 0) << e.name;
            // st_mode also holds the file type, so the mask keeps just the permission bits.
            EXPECT_EQ(st.st_mode & 0777, e.mode) << e.name;
        }
    }
    // A fresh memory database in an existing folder is owner-only from its first byte.
    QTemporaryDir fresh;
    {
        // This time no database file exists beforehand, so the mode results from creating the
        // files and not from correcting an old one.
        ShareService service(ServiceOptions{fresh.path().toStdString(), {}, {}, {}});
        MemService memories(service, fresh.path().toStdString());
        for (const char* name : {"norv-mem.db", "norv-mem.db-wal", "norv-mem.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(fresh.filePath(name)).constData(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }
    ::umask(previous);
}

class AccessLogTest : public ServerTest {
protected:
    void configure(ServerOptions& options) override { options.accessLog = true; }
};

TEST_F(AccessLogTest, RequestsCannotForgeLogLinesOrReachTheTerminal) {
    ::testing::internal::CaptureStderr();
    // The path carries percent-encoded line breaks, escape sequences, a bell and the two-byte
    // UTF-8 form of a control character, then a plain backslash.
    rawExchange("GET /x%0AGET%20/forged%20200%0D%1B[2J%1B]0;title%07%C2%9B\\ HTTP/1.1\r\nHost: x\r\n"
                "Connection: close\r\n\r\n");
    rawExchange("GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Many: " + std::string(70000, 'm') + "\r\n\r\n");
    // A log line may be written after the answer has gone out, so the capture stays open a little
    // longer.
    std::this_thread::sleep_for(100ms);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The path is logged decoded, with each control byte as \x and two hex digits: %0A becomes
    // \x0A, while %20 becomes a plain space. The backslash turns into \x5C, so an escape in the
    // log cannot be confused with the same characters typed by a client.
    EXPECT_NE(log.find("GET /x\\x0AGET /forged 200\\x0D\\x1B[2J\\x1B]0;title\\x07\\xC2\\x9B\\x5C 404\n"),
              std::string::npos)
        << log;
    // With the line break escaped, the forged text stays inside the first line and cannot pass for
    // an entry of its own.
    EXPECT_EQ(log.find("\nGET /forged"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1B'), std::string::npos);
    EXPECT_NE(log.find("GET /api/v1/health 431\n"), std::string::npos) << "refusals are logged too: " << log;
}

} // namespace
} // namespace norv::server::test
