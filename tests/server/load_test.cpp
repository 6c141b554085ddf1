// 2,000 requests from 32 concurrent clients against the real executable: anonymous and signed-in creations,
// listings and share-page visits. Every request must succeed, and afterwards every share must be there and
// every count must match. Throughput and the server's peak memory are printed for the record, not asserted.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace norv::server::test {
namespace {

// Both 32-client tests use i % 10 to pick the operation and i % kAccounts to pick the account.
// kRequests must stay a multiple of ten, because the expected totals (half of it here, four tenths
// in the memory test) are exact only when each operation gets the same number of requests, 200 at
// present.
constexpr int kClients = 32;
constexpr int kRequests = 2000;
constexpr int kAccounts = 4;

// What a creation promised, kept so the share can be fetched again once the load is over. link
// decides how expected is compared: with the Location header of a redirect, or with the body of a
// document.
struct Created {
    bool link;
    std::string slug;
    std::string expected; // target URL or file content
};

// A failed request, or a body that is not a JSON object, yields an empty object. Lookups in it
// give empty strings and zeros, so callers can read fields without a check and see the failure in
// their own comparisons.
const QJsonObject jsonOf(const httplib::Result& r) {
    return r ? QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object() : QJsonObject();
}

TEST(LoadTest, ThirtyTwoClientsMakeTwoThousandRequestsWithoutAFailure) {
    QTemporaryDir dir;
    std::vector<std::string> tokens;
    // The tokens are made by separate runs of the token command on the same data directory, before
    // the server process starts on it.
    for (int a = 0; a < kAccounts; ++a) {
        QStringList args{"--data", dir.path(), "--email", QString("load%1@example.com").arg(a),
                         "--plan", "pro"};
        // Only account 0 gets administrator rights. The admin listing at the end of the test is
        // called with bearer(0) and depends on this.
        if (a == 0) args << "--admin";
        const QStringList pair = runTokenCommand(args);
        ASSERT_EQ(pair.size(), 2);
        tokens.push_back(pair[0].toStdString());
    }
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.started()) << server.output().toStdString();
    // Called from all client threads at once. It needs no lock because tokens is complete by now
    // and is only read from here on.
    const auto bearer = [&](int a) { return httplib::Headers{{"Authorization", "Bearer " + tokens[a]}}; };

    // One link per account whose visits are counted afterwards.
    std::vector<std::string> seeds;
    {
        // The seeds are made before any thread starts, so the threads can read the vector without
        // a lock. Each one also uses up one link of its account, which the usage check at the end
        // adds back as + 1.
        httplib::Client cli("127.0.0.1", server.port());
        for (int a = 0; a < kAccounts; ++a) {
            const auto r = cli.Post("/api/v1/links", bearer(a), R"({"url":"https://example.com/seed"})",
                                    "application/json");
            ASSERT_TRUE(r && r->status == 200);
            seeds.push_back(jsonOf(r)["link"]["slug"].toString().toStdString());
        }
    }

    // Hands out the request numbers. Each thread takes one with next++, so every number from 0 to
    // 1999 is used by exactly one thread, however fast each one runs. Every thread also draws one
    // number past the end and stops on it, which leaves the counter at 2032.
    std::atomic<int> next{0};
    // Guards failures, created, the per-account tallies and anonymousLinks while the threads run.
    // After the joins they are read without it.
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<Created> created;
    std::vector<int> userLinks(kAccounts), userDocs(kAccounts), seedVisits(kAccounts);
    int anonymousLinks = 0;

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop goes on changing it while the thread runs.
        // Everything else is shared by reference and outlives the threads, which are joined in
        // this same scope.
        clients.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", server.port());
            // Signed-in requests and seed visits of one thread share a kept-alive connection, so
            // the load falls on request handling rather than on opening connections.
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(30, 0);
            cli.set_write_timeout(30, 0);
            int anonymousMade = 0;
            // The anonymous quota is five shares per address: every five anonymous creations come from
            // another loopback address.
            std::unique_ptr<httplib::Client> anonymous;
            // No batch has this number, so the first call of anonymousClient builds a client even
            // though batch starts at 0.
            int anonymousBatch = -1;
            // Returns the client for the current batch: creations 0 to 4 of this thread use batch
            // 0, 5 to 9 use batch 1, and so on. A change of batch destroys the previous client, so
            // the reference must not be kept beyond the current request.
            const auto anonymousClient = [&]() -> httplib::Client& {
                const int batch = anonymousMade / 5;
                if (batch != anonymousBatch) {
                    anonymousBatch = batch;
                    anonymous = std::make_unique<httplib::Client>("127.0.0.1", server.port());
                    anonymous->set_read_timeout(30, 0);
                    anonymous->set_write_timeout(30, 0);
                    // The callback runs when the client opens its socket, before it connects, so
                    // the bind sets the source address the server sees. c and batch are copied
                    // because batch is gone by the time the first request connects.
                    anonymous->set_socket_options([c, batch](socket_t sock) {
                        sockaddr_in local{};
                        local.sin_family = AF_INET;
                        // Builds 127.1.c.(batch + 1), so client 3 in its second batch comes from
                        // 127.1.3.2. No two clients share an address. The port stays zero and the
                        // system picks one. There are 400 anonymous creations in all, so the last
                        // octet stays far below 255 even if one client made every one of them.
                        local.sin_addr.s_addr =
                            htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(c) << 8) |
                                  static_cast<uint32_t>(batch + 1));
                        ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
                    });
                }
                return *anonymous;
            };
            for (int i = next++; i < kRequests; i = next++) {
                // Ten and four are both even, so the account and the operation always have the
                // same parity. Document uploads (op 4) therefore go only to accounts 0 and 2, 100
                // each, and userDocs stays 0 for accounts 1 and 3.
                const int a = i % kAccounts;
                const std::string url = "https://example.com/load/" + std::to_string(i);
                // The number makes each document distinct, so a mix-up between two shares shows in
                // the later comparison. The run of letters varies the size from 1000 to 1499
                // characters.
                const std::string content =
                    "document " + std::to_string(i) + " " + std::string(1000 + i % 500, 'd');
                const std::string agent =
                    "load-" + std::to_string(c) + "-" + std::to_string(anonymousMade / 5);
                const int op = i % 10;
                // Taken before the increment below, as agent is, so address and user agent belong
                // to the same batch. The fifth creation sees anonymousMade at 4 and still uses
                // batch 0; the sixth sees 5 and moves on to batch 1.
                httplib::Client& anon = anonymousClient();
                if (op == 0 || op == 1) ++anonymousMade;
                // A lambda called on the spot lets the switch initialize a const result, whichever
                // client and route the operation needs.
                const httplib::Result r = [&] {
                    switch (op) {
                    case 0:
                        return anon.Post("/api/v1/anon/links", {{"User-Agent", agent}},
                                         R"({"url":")" + url + R"("})", "application/json");
                    case 1:
                        return anon.Post(
                            "/api/v1/anon/docs", {{"User-Agent", agent}},
                            httplib::MultipartFormDataItems{{"file", content, "load.txt", "text/plain"}});
                    case 2:
                    case 3:
                        return cli.Post("/api/v1/links", bearer(a),
                                        R"({"url":")" + url + R"(","keep_days":7})", "application/json");
                    case 4:
                        return cli.Post(
                            "/api/v1/docs", bearer(a),
                            httplib::MultipartFormDataItems{{"file", content, "load.txt", "text/plain"},
                                                            {"metadata", R"({"exp_days":3})", "", ""}});
                    case 5:
                    case 6:
                        return cli.Get("/api/v1/links", bearer(a));
                    // Operations 7, 8 and 9 visit the seed link of the account without
                    // credentials. That makes 200 visits for accounts 1 and 3, and 100 for
                    // accounts 0 and 2.
                    default:
                        return cli.Get("/" + seeds[a], {{"User-Agent", agent}});
                    }
                }();
                // Parsing and checking happen before the lock is taken, so threads wait for each
                // other only during the bookkeeping.
                const QJsonObject body = jsonOf(r);
                bool ok = false;
                std::optional<Created> made;
                if (op == 0 || op == 2 || op == 3) {
                    // r is tested first because a request that got no answer has no response to
                    // dereference. An empty result of checkCreateLink means it found nothing to
                    // object to; the flag tells it whether the creation was anonymous.
                    ok = r && r->status == 200 && checkCreateLink(body, op == 0).empty();
                    // Filled in even when the check failed. The early continue below keeps such an
                    // entry out of created.
                    made = Created{true, body["link"]["slug"].toString().toStdString(), url};
                } else if (op == 1 || op == 4) {
                    ok = r && r->status == 200 && checkCreateDoc(body, op == 1).empty();
                    made = Created{false, body["result"]["doc"]["slug"].toString().toStdString(), content};
                } else if (op == 5 || op == 6) {
                    // Other threads add links to the same account meanwhile, so no exact number
                    // can be expected here, only that one page holds at most ten.
                    ok = r && r->status == 200 && body["links"].toArray().size() <= 10;
                } else {
                    // The client does not follow redirects by default, so the 302 itself is seen
                    // and nothing is fetched from the target.
                    ok = r && r->status == 302 &&
                         r->get_header_value("Location") == "https://example.com/seed";
                }
                // Held to the end of the iteration, including the continue. The tallies change
                // only after a success, so they say what the server must have stored.
                std::lock_guard lock(mutex);
                if (!ok) {
                    failures.push_back("request " + std::to_string(i) + ": " +
                                       (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                          : httplib::to_string(r.error())));
                    continue;
                }
                if (made) created.push_back(*made);
                // Anonymous documents (op 1) and listings (5 and 6) have no tally. The documents
                // are still checked one by one through created.
                switch (op) {
                case 0:
                    ++anonymousLinks;
                    break;
                case 2:
                case 3:
                    ++userLinks[a];
                    break;
                case 4:
                    ++userDocs[a];
                    break;
                case 7:
                case 8:
                case 9:
                    ++seedVisits[a];
                    break;
                default:
                    break;
                }
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read while the server is still running and before the checks below send it more requests, so
    // the figure belongs to the load alone.
    const long peakKiB = server.peakRssKiB();

    // The message is built only when the assertion fails, so front() is never called on an empty
    // vector. Stopping here keeps the exact counts below from failing as mere consequences.
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    // Operations 0 to 4 create a share, which is five of every ten requests: 1000 of 2000.
    EXPECT_EQ(static_cast<int>(created.size()), kRequests / 2);

    httplib::Client cli("127.0.0.1", server.port());
    // These visits go to the created shares only. The seeds are not in this list, so their visit
    // counts, compared further down, are not disturbed.
    for (const Created& c : created) {
        const auto r = cli.Get("/" + c.slug);
        ASSERT_TRUE(r) << c.slug;
        if (c.link) {
            EXPECT_EQ(r->status, 302) << c.slug;
            EXPECT_EQ(r->get_header_value("Location"), c.expected) << c.slug;
        } else {
            EXPECT_EQ(r->status, 200) << c.slug;
            EXPECT_EQ(r->body, c.expected) << c.slug;
        }
    }
    // Starts at 4 seeds plus 200 anonymous links. The loop adds 100 links for each account, which
    // gives 604.
    int allLinks = static_cast<int>(seeds.size()) + anonymousLinks;
    for (int a = 0; a < kAccounts; ++a) {
        const QJsonObject me = jsonOf(cli.Get("/api/v1/me", bearer(a)));
        // The extra one is the seed link, which was created before the tallies began.
        EXPECT_EQ(me["usage"]["links"]["used"].toInt(), userLinks[a] + 1) << "account " << a;
        EXPECT_EQ(me["usage"]["docs"]["used"].toInt(), userDocs[a]) << "account " << a;
        const QJsonObject stats = jsonOf(cli.Get("/api/v1/link_stat/" + seeds[a] + "?period=all", bearer(a)));
        EXPECT_EQ(stats["overview"]["total_visits"].toInt(), seedVisits[a]) << "account " << a;
        allLinks += userLinks[a];
    }
    int listed = 0;
    std::string cursor;
    // The first request carries no cursor, and a page without one ends the loop. 604 links take
    // seven pages, the last with four. An error answer also reads as an empty page without a
    // cursor, so it ends the loop too and shows up as a wrong total.
    do {
        const QJsonObject page = jsonOf(cli.Get(
            "/api/v1/admin/links?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor), bearer(0)));
        listed += static_cast<int>(page["links"].toArray().size());
        cursor = page["cursor"].toString().toStdString();
    } while (!cursor.empty());
    EXPECT_EQ(listed, allLinks);

    std::printf(
        "[ load     ] %d requests from %d clients in %.2f s: %.0f requests/s; server peak RSS %.1f MiB\n",
        kRequests, kClients, seconds, kRequests / seconds, peakKiB / 1024.0);
    ::testing::Test::RecordProperty("requests_per_second", static_cast<int>(kRequests / seconds));
    ::testing::Test::RecordProperty("server_peak_rss_kib", static_cast<int>(peakKiB));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// 100 clients, each from its own loopback address, open a connection and send their request heads one field
// every 300 ms. The service must go on answering health checks at once, and SIGTERM must end it within its
// grace period of five seconds although none of them has finished.
TEST(LoadTest, HundredSlowClientsNeitherStarveOthersNorHoldUpAStop) {
    QTemporaryDir dir;
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.started()) << server.output().toStdString();

    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl((127u << 24) | (5u << 8) | static_cast<uint32_t>(i + 1));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        slow.push_back(fd);
    }
    // Atomic because the test thread clears it while the drip thread reads it.
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
        // The first round sends the request line, later ones a single header field each. The empty
        // line that ends a request head is never sent, so the server never has a complete request
        // from these connections.
        for (int n = 0; dripping; ++n) {
            const std::string bytes =
                n == 0 ? "GET /api/v1/health HTTP/1.1\r\n" : "X-Drip: " + std::to_string(n) + "\r\n";
            // The drip goes on while the server stops and closes its sockets. MSG_NOSIGNAL turns a
            // write to such a socket into an error; without it SIGPIPE would end the test process.
            for (int fd : slow)
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    // Gives the drip time for about two rounds, so the slow connections are already under way at
    // the first health check.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        // A new client for each check, so that the server must accept a new connection every time
        // and not merely serve an existing one.
        httplib::Client cli("127.0.0.1", server.port());
        // Longer than the one-second limit asserted below, so an answer that takes two seconds is
        // measured and reported as slow instead of being lost as a timeout.
        cli.set_read_timeout(5, 0);
        const auto started = std::chrono::steady_clock::now();
        const auto health = cli.Get("/api/v1/health");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        slowest = std::max(slowest, took);
        ASSERT_TRUE(health) << "check " << i;
        EXPECT_EQ(health->status, 200);
        EXPECT_LT(took, 1.0) << "check " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The slow clients are still sending at this point. dripping is cleared only after stop has
    // returned, so the grace period is tested against live connections.
    const auto stopping = std::chrono::steady_clock::now();
    const int code = server.stop(SIGTERM);
    const double stopTook =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    // The order matters: the thread must have ended before the descriptors are closed, or it could
    // send on a closed number or on one the system has given out again.
    dripping = false;
    drip.join();
    for (int fd : slow)
        ::close(fd);
    EXPECT_EQ(code, 0);
    // Five seconds of grace plus one for the shutdown itself.
    EXPECT_LT(stopTook, 6.0) << "grace period of 5 s";
    std::printf(
        "[ slow     ] 100 slow clients: slowest health check %.3f s; SIGTERM ended the service in %.2f s\n",
        slowest, stopTook);
}

} // namespace
} // namespace norv::server::test

namespace norv::server::test {
namespace {

// The same 32 clients against the memory listener: memory creations, searches, listings, statistics and
// document uploads. Every request must succeed, and afterwards every memory and document must be listed
// exactly once with counts that match.
TEST(LoadTest, ThirtyTwoClientsSendMemoryTrafficWithoutAFailure) {
    QTemporaryDir dir;
    std::vector<std::string> tokens;
    for (int a = 0; a < kAccounts; ++a) {
        // No administrator is needed here, as each account's memories and documents are read back
        // with its own token.
        const QStringList pair = runTokenCommand(
            {"--data", dir.path(), "--email", QString("memload%1@example.com").arg(a), "--plan", "pro"});
        ASSERT_EQ(pair.size(), 2);
        tokens.push_back(pair[0].toStdString());
    }
    ServerProcess server(dir.path());
    // Memory traffic goes to a second listener of the same process, so its port must be known
    // before any client starts.
    ASSERT_TRUE(server.started() && server.memPort() > 0) << server.output().toStdString();
    const auto bearer = [&](int a) { return httplib::Headers{{"Authorization", "Bearer " + tokens[a]}}; };

    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    // The ids the server returned, one set per account. Should two creations return the same id,
    // the set would be too small and the total of 800 further down would not be reached.
    std::vector<std::set<std::string>> memories(kAccounts), documents(kAccounts);
    std::vector<std::pair<int, int>> searchable; // (account, request number) of created memories

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            httplib::Client cli("127.0.0.1", server.memPort());
            cli.set_keep_alive(true);
            cli.set_tcp_nodelay(true);
            cli.set_read_timeout(30, 0);
            cli.set_write_timeout(30, 0);
            for (int i = next++; i < kRequests; i = next++) {
                const int a = i % kAccounts;
                const int op = i % 10;
                const char* types[] = {"semantic", "episodic", "procedural"};
                const httplib::Result r = [&] {
                    switch (op) {
                    case 0:
                    case 1:
                    case 2:
                    case 3:
                        // The marker makes each content unique, and its closing x keeps one from
                        // being the beginning of another: t1x is not a prefix of t10x. The search
                        // at the end and the check for zero archived memories both rely on this.
                        // The type follows i % 3, so request 10 is episodic.
                        return cli.Post("/api/v1/memories", bearer(a),
                                        "{\"content\":\"load memory " + std::to_string(i) + " marker t" +
                                            std::to_string(i) + "x\",\"memory_type\":\"" + types[i % 3] +
                                            "\",\"importance\":0.5,\"ttl_level\":\"working\"}",
                                        "application/json");
                    case 4:
                        // The doubled backslashes put the JSON escape for a line break into the
                        // body, since a raw line break is not valid inside a JSON string. The text
                        // is 1500 characters or more, and the check below expects at least two
                        // chunks from it.
                        return cli.Post("/api/v1/documents", bearer(a),
                                        "{\"filename\":\"load" + std::to_string(i) +
                                            ".md\",\"mime_type\":\"text/markdown\",\"content\":\"# Load " +
                                            std::to_string(i) + "\\n\\n" + std::string(1500 + i % 700, 'd') +
                                            " d" + std::to_string(i) + "x\"}",
                                        "application/json");
                    case 5:
                    case 6:
                        return cli.Get("/api/v1/memories/search?q=load%20memory%20marker&limit=5", bearer(a));
                    case 7:
                        return cli.Get("/api/v1/documents/search?q=load&limit=5", bearer(a));
                    case 8:
                        // Requests of this kind end in 8, so the offsets are 8, 18, 28 and 38.
                        // Early on they may lie beyond what the account holds, and the answer must
                        // still be a 200 with a count.
                        return cli.Get("/api/v1/memories?limit=20&offset=" + std::to_string(i % 40),
                                       bearer(a));
                    default:
                        return cli.Get("/api/v1/memories/stats", bearer(a));
                    }
                }();
                const QJsonObject body = jsonOf(r);
                bool ok = false;
                if (op <= 3) {
                    ok = r && r->status == 201 && body["content"].toString().endsWith(QString("t%1x").arg(i));
                } else if (op == 4) {
                    ok = r && r->status == 201 && body["status"].toString() == "ready" &&
                         body["chunk_count"].toInt() >= 2;
                } else if (op == 9) {
                    // Qt keeps every JSON number as a double, so isDouble only says that the
                    // number is there. Its value cannot be foretold while other threads are
                    // writing.
                    ok = r && r->status == 200 && body["total"].isDouble();
                } else {
                    ok = r && r->status == 200 && body["count"].isDouble();
                }
                std::lock_guard lock(mutex);
                if (!ok) {
                    failures.push_back("request " + std::to_string(i) + ": " +
                                       (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                          : httplib::to_string(r.error())));
                    continue;
                }
                if (op <= 3) {
                    memories[a].insert(body["id"].toString().toStdString());
                    searchable.emplace_back(a, i);
                } else if (op == 4) {
                    documents[a].insert(body["id"].toString().toStdString());
                }
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peakKiB = server.peakRssKiB();

    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    httplib::Client cli("127.0.0.1", server.memPort());
    int allMemories = 0;
    for (int a = 0; a < kAccounts; ++a) {
        std::set<std::string> listed;
        int rows = 0;
        // Each account has 200 memories, so offsets 0 and 100 return full pages and offset 200 an
        // empty one, which ends the loop. Paging by offset is exact here because nothing writes
        // any more.
        for (int offset = 0;; offset += 100) {
            const QJsonObject page =
                jsonOf(cli.Get("/api/v1/memories?limit=100&offset=" + std::to_string(offset), bearer(a)));
            // count is the total for the account, not the size of the page, so 200 is expected
            // even on the empty last page.
            EXPECT_EQ(page["count"].toInt(), static_cast<int>(memories[a].size())) << "account " << a;
            const QJsonArray results = page["results"].toArray();
            for (const QJsonValue& m : results)
                listed.insert(m["id"].toString().toStdString());
            rows += static_cast<int>(results.size());
            if (results.size() < 100) break;
        }
        // rows counts what came back and listed holds the distinct ids. Only both checks together
        // show that nothing is missing and nothing came twice.
        EXPECT_EQ(rows, static_cast<int>(memories[a].size())) << "each memory once";
        EXPECT_EQ(listed, memories[a]) << "account " << a;
        const QJsonObject stats = jsonOf(cli.Get("/api/v1/memories/stats", bearer(a)));
        EXPECT_EQ(stats["total"].toInt(), static_cast<int>(memories[a].size()));
        EXPECT_EQ(stats["archived"].toInt(), 0) << "no memory was a duplicate of another";
        const QJsonObject docs = jsonOf(cli.Get("/api/v1/documents?limit=100", bearer(a)));
        EXPECT_EQ(docs["count"].toInt(), static_cast<int>(documents[a].size()));
        allMemories += static_cast<int>(memories[a].size());
    }
    // Operations 0 to 3 create memories. The multiplication comes first, so the integer division
    // loses nothing: 8000 / 10 = 800.
    EXPECT_EQ(allMemories, kRequests * 4 / 10);
    // Every tenth created memory is found by its own marker.
    for (size_t k = 0; k < searchable.size(); k += 10) {
        const auto [a, i] = searchable[k];
        const QJsonObject page =
            jsonOf(cli.Get("/api/v1/memories/search?q=t" + std::to_string(i) + "x", bearer(a)));
        EXPECT_EQ(page["count"].toInt(), 1) << "request " << i;
    }

    std::printf(
        "[ load     ] %d memory-service requests from %d clients in %.2f s: %.0f requests/s; server peak "
        "RSS %.1f MiB\n",
        kRequests, kClients, seconds, kRequests / seconds, peakKiB / 1024.0);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

} // namespace
} // namespace norv::server::test
