// The memory service's own administrator routes (admin key), and the share service's /api/v1/admin/mem/…
// routes that forward to them: who may call, 503 without a configured memory service, 502 for every upstream
// failure, pass-through of answers, keyset paging, path and query encoding, and what upstream never sees.
#include "mem_fixture.h"

#include <QSet>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace norv::server::test {
namespace {

// A stand-in upstream on loopback that records what reaches it and answers as told.
class FakeUpstream {
public:
    // target is the request line's address as sent, with its percent encoding; path is the decoded
    // form. The encoding test compares both.
    struct Seen {
        std::string method, target, path;
        httplib::Headers headers;
    };

    // Every GET and DELETE gets the same answer whatever its path, after delayMs milliseconds. The
    // handler copies the answer's parts because it runs long after the constructor has returned.
    explicit FakeUpstream(int status = 200, std::string body = R"({"ok":true})",
                          std::string type = "application/json", int delayMs = 0) {
        const auto handler = [this, status, body, type, delayMs](const httplib::Request& req,
                                                                 httplib::Response& res) {
            {
                // The lock covers only the recording, so a delayed answer does not block seen() or
                // other requests. A request is recorded before its answer goes out, which means a
                // caller that has its reply will find it in seen().
                std::lock_guard lock(mutex_);
                seen_.push_back({req.method, req.target, req.path, req.headers});
            }
            if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            res.status = status;
            // Gives a 3xx answer the header that makes it a real redirect. It points to another
            // port, so following it would not lead back here.
            if (status >= 300 && status < 400) res.set_header("Location", "http://127.0.0.1:1/elsewhere");
            res.set_content(body, type.c_str());
        };
        server_.Get(".*", handler);
        server_.Delete(".*", handler);
        // Binding happens before the thread starts, so port_ is set and base() is usable as soon
        // as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop makes listen_after_bind return, and only then can the join finish. Destroying a thread
    // that is still joinable would end the process.
    ~FakeUpstream() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
    // Returns a copy, so the caller can go through it without the lock while further requests
    // arrive.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A port on loopback where nothing listens.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd); // bound, never listening, now closed: connections are refused
    return ntohs(addr.sin_port);
}

struct Route {
    const char* method;
    std::string path; // below /api/v1/admin/mem
};

// The reads of a memory or document come before its DELETE, so a caller that passes real ids and
// is let through would still find them. The ids go into the path as they are, already encoded if
// they need it.
std::vector<Route> everyAdminRoute(const std::string& memoryId, const std::string& documentId) {
    return {{"GET", "/memories"},
            {"GET", "/memories/stats"},
            {"GET", "/memories/" + memoryId},
            {"GET", "/memories/" + memoryId + "/versions"},
            {"DELETE", "/memories/" + memoryId},
            {"GET", "/documents"},
            {"GET", "/documents/" + documentId},
            {"DELETE", "/documents/" + documentId}};
}

// The tests reach the memory service in two ways: directly with the admin key through memAdminGet,
// and through the share service with an administrator's bearer token through adminMem or
// shareCall.
class MemAdminTest : public MemTest {
protected:
    Reply shareCall(int port, const char* method, const std::string& path, const std::string& token,
                    httplib::Headers headers = {}) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(30, 0);
        // The path goes out exactly as the test wrote it. With encoding on, the client could alter
        // the percent signs whose handling the encoding test examines.
        cli.set_url_encode(false);
        headers = auth(token, std::move(headers));
        const std::string full = "/api/v1/admin/mem" + path;
        // The conversion to std::string compares the text; comparing the two pointers would not.
        // Any method other than DELETE is sent as a GET.
        return reply(std::string(method) == "DELETE" ? cli.Delete(full, headers) : cli.Get(full, headers));
    }
    Reply adminMem(const char* method, const std::string& path, const std::string& token) {
        return shareCall(port(), method, path, token);
    }

    // A second share service in-process with other memory options; its administrator's token in `token`.
    std::unique_ptr<ShareServer> otherShare(QTemporaryDir& dir, MemOptions mem, std::string& token) {
        ServerOptions options;
        options.service.dataDir = dir.path().toStdString();
        options.service.adminEmails = {kAdminEmail};
        // Port zero lets the system choose, so this server can run beside the fixture's own. Tests
        // ask it for the real number with port().
        options.port = 0;
        options.threads = 4;
        options.mem = std::move(mem);
        auto server = std::make_unique<ShareServer>(options);
        server->start();
        const Account a = server->service().store().ensureAccount(kAdminEmail, std::nullopt, false,
                                                                  server->service().nowSeconds());
        token = server->service().issueTokens(a, true).accessToken; // administrator rights, as token --admin
        return server;
    }

    std::string adminToken() { return account(kAdminEmail).access; }
};

TEST_F(MemAdminTest, TheMemoryServiceAdminRoutesNeedTheKey) {
    const Tokens a = account("mem-admin-a@example.com");
    const Tokens b = account("mem-admin-b@example.com");
    const std::string ma = remember(a.access, "memory of a")["id"].toString().toStdString();
    remember(b.access, "memory of b");
    const std::string da = uploadDoc(a.access, "a.txt", "document of a")["id"].toString().toStdString();

    for (const std::string& path : std::vector<std::string>{"/memories", "/memories/stats", "/memories/" + ma,
                                                            "/documents", "/documents/" + da}) {
        // An empty key, an unrelated one, and the right key with one character too many, which a
        // comparison of only the leading characters would accept.
        for (const std::string& key :
             {std::string(), std::string("wrong-key"), std::string(kTestMemAdminKey) + "x"}) {
            const Reply r = memAdminGet(path, key);
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_EQ(r.json()["error"].toString(), "UNAUTHORIZED") << path;
        }
    }
    // A user's bearer token is no admin key.
    EXPECT_EQ(memGet("/admin/memories", a.access).status, 401);

    Reply r = memAdminGet("/memories");
    ASSERT_EQ(r.status, 200) << r.body;
    // Without a uid the listing spans users: one memory of a and one of b. With a uid, below, it
    // shrinks to that user's single memory.
    EXPECT_EQ(r.json()["count"].toInt(), 2);
    EXPECT_TRUE(r.json()["list_complete"].toBool());
    EXPECT_FALSE(r.json().contains("cursor"));
    for (const QJsonValue& m : r.json()["results"].toArray())
        EXPECT_MEMORY_SHAPE(m);
    r = memAdminGet("/memories?uid=" + a.uid);
    EXPECT_EQ(r.json()["count"].toInt(), 1);
    EXPECT_EQ(r.json()["results"][0]["id"].toString().toStdString(), ma);
    r = memAdminGet("/memories/stats");
    EXPECT_EQ(r.json()["total"].toInt(), 2);
    r = memAdminGet("/memories/stats?uid=" + b.uid);
    EXPECT_EQ(r.json()["total"].toInt(), 1);
    EXPECT_EQ(memAdminGet("/memories/" + ma).json()["user_id"].toString().toStdString(), a.uid);
    // A memory that was never edited has one version, so the current state counts. After one edit,
    // the forwarding test below sees two.
    EXPECT_EQ(memAdminGet("/memories/" + ma + "/versions").json()["count"].toInt(), 1);
    // A cursor that cannot be read is reported as an error that names the field, instead of
    // starting again at the first page.
    EXPECT_EQ(memAdminGet("/memories?cursor=garbage").json()["params"]["field"].toString(), "cursor");
    r = memAdminGet("/documents");
    EXPECT_EQ(r.json()["count"].toInt(), 1);
    EXPECT_DOCUMENT_SHAPE(r.json()["documents"][0]);
    r = memAdminGet("/documents/" + da);
    EXPECT_EQ(r.json()["chunks"].toArray().size(), 1);
}

TEST_F(MemAdminTest, ANonAdministratorGetsForbiddenOnEveryRoute) {
    const Tokens user = account("mem-plain-user@example.com");
    const std::string mid = remember(user.access, "mine")["id"].toString().toStdString();
    const std::string did = uploadDoc(user.access, "mine.txt", "mine")["id"].toString().toStdString();
    // The ids are real and belong to the caller, so a DELETE that slipped past the check would
    // actually remove something. The reads after the loop would then fail.
    for (const Route& route : everyAdminRoute(mid, did)) {
        // A valid login without administrator rights gives 403. The same call with an empty token
        // gives 401, so the two cases stay distinct on every route.
        Reply r = adminMem(route.method, route.path, user.access);
        EXPECT_EQ(r.status, 403) << route.method << " " << route.path;
        EXPECT_EQ(r.json()["error"].toString(), "FORBIDDEN") << route.path;
        r = adminMem(route.method, route.path, {});
        EXPECT_EQ(r.status, 401) << route.method << " " << route.path;
        EXPECT_EQ(r.json()["error"].toString(), "AUTH_REQUIRED") << route.path;
    }
    // Nothing was deleted.
    EXPECT_EQ(memGet("/memories/" + mid, user.access).status, 200);
    EXPECT_EQ(memGet("/documents/" + did, user.access).status, 200);
}

TEST_F(MemAdminTest, ForwardedRoutesReadAndDeleteAcrossUsers) {
    const std::string admin = adminToken();
    const Tokens a = account("fwd-a@example.com");
    const Tokens b = account("fwd-b@example.com");
    const std::string ma = remember(a.access, "alpha memory of a")["id"].toString().toStdString();
    // The edit gives this memory a second version, which the versions route must report further
    // down.
    ASSERT_EQ(
        memPatch("/memories/" + ma, QJsonObject{{"content", "alpha memory of a, edited"}}, a.access).status,
        200);
    const std::string mb = remember(b.access, "beta memory of b", "episodic")["id"].toString().toStdString();
    const std::string db =
        uploadDoc(b.access, "b.md", "# b\n\nbeta document", "text/markdown")["id"].toString().toStdString();

    Reply r = adminMem("GET", "/memories", admin);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["count"].toInt(), 2);
    EXPECT_TRUE(r.json()["list_complete"].toBool());
    // Both filters must arrive upstream for this to return just mb. The other memory differs in
    // owner as well as in type.
    r = adminMem("GET", "/memories?uid=" + b.uid + "&type=episodic", admin);
    ASSERT_EQ(r.json()["results"].toArray().size(), 1);
    EXPECT_EQ(r.json()["results"][0]["id"].toString().toStdString(), mb);
    r = adminMem("GET", "/memories/stats?uid=" + a.uid, admin);
    EXPECT_EQ(r.json()["total"].toInt(), 1);
    EXPECT_EQ(r.json()["by_type"]["semantic"].toInt(), 1);
    r = adminMem("GET", "/memories/" + ma, admin);
    EXPECT_MEMORY_SHAPE(r.json());
    r = adminMem("GET", "/memories/" + ma + "/versions", admin);
    EXPECT_EQ(r.json()["count"].toInt(), 2);
    r = adminMem("GET", "/documents", admin);
    EXPECT_EQ(r.json()["count"].toInt(), 1);
    EXPECT_TRUE(r.json()["list_complete"].toBool());
    r = adminMem("GET", "/documents/" + db, admin);
    EXPECT_EQ(r.json()["chunks"].toArray().size(), 1);

    // A 404 of the memory service passes through as it is.
    r = adminMem("GET", "/memories/mem_unknown", admin);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"].toString(), "MEMORY_NOT_FOUND");
    r = adminMem("GET", "/documents/doc_unknown", admin);
    EXPECT_EQ(r.json()["error"].toString(), "DOCUMENT_NOT_FOUND");
    // So does a 400.
    r = adminMem("GET", "/memories?limit=1000", admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["params"]["field"].toString(), "limit");

    // The administrator deletes through the share service, and the owner then asks the memory
    // service directly. The 404 shows that the memory is really gone and not merely hidden from
    // the forwarded view.
    r = adminMem("DELETE", "/memories/" + ma, admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["deleted"].toBool(), true);
    EXPECT_EQ(memGet("/memories/" + ma, a.access).status, 404);
    r = adminMem("DELETE", "/documents/" + db, admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(memGet("/documents/" + db, b.access).status, 404);
    // A second DELETE of the same document is a 404 and not another success.
    EXPECT_EQ(adminMem("DELETE", "/documents/" + db, admin).status, 404);
}

// Deleting between pages is what tells keyset paging from offsets. With memories 12 down to 0 and
// pages of three, the first page is 12, 11, 10. Once 10 is deleted, an offset of 3 would start at
// 8 and miss 9, whereas a cursor carries on after the last one returned.
TEST_F(MemAdminTest, CursorPagingReturnsEveryMemoryOnceWhileMemoriesAreDeleted) {
    const std::string admin = adminToken();
    const Tokens a = account("page-a@example.com");
    const Tokens b = account("page-b@example.com");
    std::vector<std::string> all;
    for (int i = 0; i < 13; ++i)
        all.push_back(remember(i % 2 ? b.access : a.access, QString("page memory %1 xq%1z").arg(i))["id"]
                          .toString()
                          .toStdString());

    std::vector<std::string> listed;
    std::set<std::string> deletedUnseen;
    std::string cursor;
    int pages = 0;
    // The limit of 20 rounds only keeps the test from running on if the cursor never ended. With
    // 13 memories, three to a page, about four pages are expected.
    for (; pages < 20; ++pages) {
        const Reply r =
            adminMem("GET", "/memories?limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor), admin);
        ASSERT_EQ(r.status, 200) << r.body;
        // The two signals must agree: a page either says it is the last or carries a cursor, never
        // both.
        EXPECT_EQ(r.json()["list_complete"].toBool(), !r.json().contains("cursor"));
        for (const QJsonValue& m : r.json()["results"].toArray())
            listed.push_back(m["id"].toString().toStdString());
        // A missing cursor reads as an empty string, which ends the loop just below.
        cursor = r.json()["cursor"].toString().toStdString();
        if (cursor.empty()) break;
        // Between pages: delete a memory already seen, and (once) one not seen yet.
        ASSERT_EQ(adminMem("DELETE", "/memories/" + listed.back(), admin).status, 200);
        // After the second page, six memories have been listed, 12 down to 7. Memory 1 is still
        // ahead, and once deleted it must not turn up on a later page.
        if (pages == 1) {
            const std::string victim = all[1]; // the oldest but one: not listed yet
            deletedUnseen.insert(victim);
            ASSERT_EQ(adminMem("DELETE", "/memories/" + victim, admin).status, 200);
        }
    }
    EXPECT_GE(pages, 3);
    const std::set<std::string> unique(listed.begin(), listed.end());
    // listed keeps repeats and unique drops them, so equal sizes mean that no id came twice.
    EXPECT_EQ(unique.size(), listed.size()) << "no memory twice";
    std::set<std::string> expected(all.begin(), all.end());
    for (const std::string& id : deletedUnseen)
        expected.erase(id);
    // Memories deleted after they were listed stay in the expected set, because their page had
    // already come. Only the one removed ahead of its page is taken out, which leaves 12.
    EXPECT_EQ(unique, expected) << "every memory that was there when its page came";
}

TEST_F(MemAdminTest, ForwardingEncodesTheIdAndTheQueryAndNeverSendsTheCallersToken) {
    // Declared before the share service so that it is destroyed after it. The upstream stays up
    // for as long as the service could forward to it.
    FakeUpstream upstream;
    QTemporaryDir dir;
    std::string admin;
    MemOptions mem;
    mem.upstream = upstream.base();
    mem.adminKey = "upstream-key";
    auto share = otherShare(dir, mem, admin);

    // The id decodes to a?b#c. Forwarded without being encoded again, the question mark would
    // begin a query and the rest would be lost from the id. The Cookie header is there to show
    // that it is not passed on.
    Reply r =
        shareCall(share->port(), "GET", "/memories/a%3Fb%23c", admin, {{"Cookie", "norv_session=secret"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"].toBool(), true) << "a 2xx JSON answer passes through";
    // Tells one round of decoding from two. Decoded once, the id is x%20y?z and is encoded again
    // to x%2520y%3Fz. Decoded twice, it would hold a space and arrive as a different id.
    r = shareCall(share->port(), "DELETE", "/documents/x%2520y%3Fz", admin);
    EXPECT_EQ(r.status, 200);
    // The uid decodes to "u 1&x=1". Its & and = must be encoded again, or x=1 would reach the
    // upstream as a parameter of its own. offset and evil are not on this route's list and must be
    // dropped.
    r = shareCall(share->port(), "GET",
                  "/memories?uid=u%201%26x%3D1&type=episodic&limit=5&cursor=abc%2Bdef&offset=9&evil=1",
                  admin);
    EXPECT_EQ(r.status, 200);
    // Each route has its own list of names: stats passes on only uid, so type disappears, while
    // documents takes offset but not cursor, the reverse of the memories route.
    r = shareCall(share->port(), "GET", "/memories/stats?uid=me&type=semantic", admin);
    r = shareCall(share->port(), "GET", "/documents?uid=me&limit=20&offset=40&cursor=zz", admin);
    r = shareCall(share->port(), "GET", "/memories/m1/versions", admin);

    const auto seen = upstream.seen();
    // Ends the test if the number differs, because the checks below use fixed indexes. The calls
    // were made one after another, so the records are in call order.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v1/admin/memories/a%3Fb%23c") << "one encoded segment";
    EXPECT_EQ(seen[0].path, "/api/v1/admin/memories/a?b#c");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].target, "/api/v1/admin/documents/x%2520y%3Fz");
    EXPECT_EQ(seen[2].target, "/api/v1/admin/memories?uid=u+1%26x%3D1&type=episodic&limit=5&cursor=abc%2Bdef")
        << "only the whitelisted names, each value encoded again";
    EXPECT_EQ(seen[3].target, "/api/v1/admin/memories/stats?uid=me");
    EXPECT_EQ(seen[4].target, "/api/v1/admin/documents?uid=me&limit=20&offset=40");
    EXPECT_EQ(seen[5].target, "/api/v1/admin/memories/m1/versions");
    for (const auto& s : seen) {
        EXPECT_EQ(s.headers.count("Authorization"), 0u) << "the caller's bearer token stays here";
        EXPECT_EQ(s.headers.count("Cookie"), 0u);
        const auto key = s.headers.find(kMemAdminKeyHeader);
        ASSERT_NE(key, s.headers.end());
        EXPECT_EQ(key->second, "upstream-key");
        // Looks for the token in every header value, so it would also be found if it were passed
        // on under another name.
        for (const auto& [name, value] : s.headers)
            EXPECT_EQ(value.find(admin), std::string::npos) << name;
    }
}

TEST_F(MemAdminTest, WithoutAKeyOrUpstreamTheRoutesAreUnavailable) {
    // Variant 0 leaves MemOptions at its defaults, and variant 1 sets an upstream but no key.
    // Nothing listens for variant 1, yet the answer must be 503 and not the 502 of a failed call,
    // so the key is checked before any attempt to forward.
    for (int variant = 0; variant < 2; ++variant) {
        QTemporaryDir dir;
        std::string admin;
        MemOptions mem;
        if (variant == 1) mem.upstream = "http://127.0.0.1:1/api/v1"; // an upstream but no key
        auto share = otherShare(dir, mem, admin);
        for (const Route& route : everyAdminRoute("m1", "d1")) {
            const Reply r = shareCall(share->port(), route.method, route.path, admin);
            EXPECT_EQ(r.status, 503) << route.path;
            EXPECT_EQ(r.json()["error"].toString(), "MEM_ADMIN_UNAVAILABLE") << route.path;
        }
        // Still 401 and 403 first.
        const Account user = share->service().store().ensureAccount("plain@example.com", std::nullopt, false,
                                                                    share->service().nowSeconds());
        const std::string userToken = share->service().issueTokens(user).accessToken;
        // Same configuration, other callers: the caller's rights are decided before the
        // configuration is looked at, so only an administrator sees the 503.
        EXPECT_EQ(shareCall(share->port(), "GET", "/memories", userToken).status, 403);
        EXPECT_EQ(shareCall(share->port(), "GET", "/memories", {}).status, 401);
    }
}

TEST_F(MemAdminTest, UpstreamFailuresBecomeBadGateway) {
    // One way for the upstream to fail. The fake is held by pointer because it cannot be moved,
    // and it is null where the test needs none. key has a default, so only the wrong-key variant
    // has to give one.
    struct Variant {
        const char* name;
        std::unique_ptr<FakeUpstream> upstream;
        std::string base;
        std::string key = "upstream-key";
    };
    std::vector<Variant> variants;
    variants.push_back({"stopped", nullptr, "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1"});
    // Two of these are easy to mistake for answers that should pass through. A 401 or 403 concerns
    // the service's own key, not the caller's login, so the caller must not see it as theirs. A
    // 404 passes through only as JSON; in plain text it does not come from the memory service's
    // routes.
    for (auto [name, status, body, type] :
         std::vector<std::tuple<const char*, int, std::string, std::string>>{
             {"500", 500, R"({"error":"INTERNAL_ERROR"})", "application/json"},
             {"503", 503, "busy", "text/plain"},
             {"non-JSON 200", 200, "<html>hello</html>", "text/html"},
             {"empty 200", 200, "", "application/json"},
             {"401 of the key", 401, R"({"error":"UNAUTHORIZED"})", "application/json"},
             {"403", 403, R"({"error":"FORBIDDEN"})", "application/json"},
             {"redirect", 302, R"({"moved":true})", "application/json"},
             {"non-JSON 404", 404, "not found", "text/plain"},
         }) {
        auto fake = std::make_unique<FakeUpstream>(status, body, type);
        // Read before the move below. The members are initialized from left to right, so calling
        // fake->base() inside the braces would use a pointer already emptied by std::move.
        const std::string base = fake->base();
        variants.push_back({name, std::move(fake), base});
    }
    // The real memory listener with a wrong key.
    variants.push_back({"wrong key", nullptr, server_->memApiBase(), "not-the-key"});

    // Ten variants with eight routes each, 80 calls in all. Every variant gets a share service of
    // its own, because the upstream and the key are given when the service is built.
    for (Variant& v : variants) {
        QTemporaryDir dir;
        std::string admin;
        MemOptions mem;
        mem.upstream = v.base;
        mem.adminKey = v.key;
        auto share = otherShare(dir, mem, admin);
        for (const Route& route : everyAdminRoute("m1", "d1")) {
            const Reply r = shareCall(share->port(), route.method, route.path, admin);
            EXPECT_EQ(r.status, 502) << v.name << " " << route.path << ": " << r.body;
            EXPECT_EQ(r.json()["error"].toString(), "MEM_UPSTREAM_ERROR") << v.name;
        }
    }
}

TEST_F(MemAdminTest, AnUpstreamThatNeverAnswersTimesOutBelowTheClientLimit) {
    // The answer would be a 200 with JSON, which passes through if the service waits for it. A 502
    // therefore proves that the service gave up before the 12 seconds were over.
    FakeUpstream slow(200, R"({"ok":true})", "application/json", 12000);
    QTemporaryDir dir;
    std::string admin;
    MemOptions mem;
    mem.upstream = slow.base();
    mem.adminKey = "k";
    auto share = otherShare(dir, mem, admin);
    const auto started = std::chrono::steady_clock::now();
    const Reply r = shareCall(share->port(), "GET", "/memories", admin);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json()["error"].toString(), "MEM_UPSTREAM_ERROR");
    // shareCall itself waits up to 30 seconds, so this measures the service's own time limit and
    // not that of the test's client.
    EXPECT_LT(took, std::chrono::seconds(15));
}

} // namespace
} // namespace norv::server::test
