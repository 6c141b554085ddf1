// The token manager against a real loopback refresh endpoint: when it renews, what it sends, both
// answer shapes, refusals that keep the stored set, rotation, the sealed stored form; and tokenSubject.
#include "core/auth.h"
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/queue_storage.h"
#include "tests/core/http_fixture.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using namespace norv::core;
using norv::test::failureOf;
using norv::test::HttpFixture;
using norv::test::rawContents;
using norv::test::runTask;
using norv::test::TestSealer;

namespace {

// The refresh endpoint: answers from a list, the last one repeated.
class RefreshServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    // The lock covers both the choice and the removal of an answer, so a concurrent answer()
    // cannot swap the list halfway. The handler calls front() unconditionally, so the list must
    // hold at least one entry.
    RefreshServer()
        : m_http([this](const norv::test::ReceivedRequest&, httplib::Response& res) {
              std::lock_guard<std::mutex> lock(m_mutex);
              // Pops only while more than one answer is left, which is what makes the last one
              // repeat: with two queued, the first request takes the first, and the second and
              // later requests all get the second.
              const Answer answer = m_answers.size() > 1 ? pop() : m_answers.front();
              res.status = answer.status;
              res.set_content(answer.body, "application/json");
          }) {}

    // Replaces whatever is left of the previous list, so a loop can call it once per case. An
    // empty vector is not allowed, because the handler reads front().
    void answer(std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/auth/refresh").arg(m_http.port()); }
    std::vector<norv::test::ReceivedRequest> requests() { return m_http.requests(); }

private:
    // Call with m_mutex held. It takes no lock itself, as std::mutex is not recursive and the
    // handler already owns it.
    Answer pop() {
        Answer a = m_answers.front();
        m_answers.pop_front();
        return a;
    }
    std::mutex m_mutex;
    // Tests that never call answer() rely on this one: a2 and r2 with a lifetime of 3600 s.
    std::deque<Answer> m_answers{
        Answer{200, R"({"data":{"token":"a2","refreshToken":"r2","expires_in":3600}})"}};
    // Declared last on purpose of member order: the mutex and the answers exist before the fixture
    // can call the handler, and they are destroyed only after it.
    HttpFixture m_http;
};

class AuthTest : public ::testing::Test {
protected:
    // In milliseconds, while the endpoint gives lifetimes in seconds: an expires_in of 3600 is
    // expected as kNow + 3'600'000.
    static constexpr std::int64_t kNow = 1'700'000'000'000;
    std::int64_t clock = kNow;
    RefreshServer server;
    QNetworkAccessManager network;
    std::shared_ptr<MemoryQueueStorage> storage = std::make_shared<MemoryQueueStorage>();

    // An empty store falls back to the fixture's shared one, so a test that loops over cases
    // passes its own. The manager keeps a clock that reads this fixture and a pointer to its
    // network object, so it must not outlive the test. Changing clock later also moves the time
    // for a manager already built.
    NorvAuth makeAuth(std::shared_ptr<QueueStorage> store = {}, std::shared_ptr<SecretSealer> sealer = {}) {
        NorvAuthOptions options;
        options.storage = store ? store : storage;
        options.refreshUrl = server.url();
        options.network = &network;
        options.now = [this] { return clock; };
        options.sealer = std::move(sealer);
        return NorvAuth(options);
    }
    // Static so that the captureless lambdas in the case tables can call it. The origin is left at
    // its default.
    static AuthTokens tokens(QString access, std::optional<QString> refresh,
                             std::optional<std::int64_t> expiresAt) {
        return AuthTokens{std::move(access), std::move(refresh), expiresAt};
    }
};

// ASSERT_EQ returns from this helper only, not from the calling test. It stops here when just one
// side has a value, so the lines below never dereference an empty optional. The origin is not
// compared; tests that care check it themselves.
void expectTokens(const std::optional<AuthTokens>& actual, const std::optional<AuthTokens>& expected,
                  const char* label) {
    ASSERT_EQ(actual.has_value(), expected.has_value()) << label;
    if (!actual) return;
    EXPECT_EQ(actual->accessToken, expected->accessToken) << label;
    EXPECT_EQ(actual->refreshToken, expected->refreshToken) << label;
    EXPECT_EQ(actual->expiresAt, expected->expiresAt) << label;
}

// The skew is 60'000 ms and its edge is inclusive: a token with exactly 60'000 ms left is renewed,
// one with 120'000 ms left is handed out as it is. An unknown expiry does not trigger a renewal.
TEST_F(AuthTest, RenewsOnlyWhenTheTokenExpiresWithinTheSkew) {
    const struct {
        const char* name;
        std::optional<std::int64_t> expiresIn; // from now, ms
        QString expectedToken;
        size_t requests;
    } cases[] = {
        {"30 s ahead", 30'000, QStringLiteral("a2"), 1},
        {"exactly the skew ahead", 60'000, QStringLiteral("a2"), 1},
        {"already expired", -600'000, QStringLiteral("a2"), 1},
        {"2 min ahead", 120'000, QStringLiteral("a1"), 0},
        {"expiry unknown", std::nullopt, QStringLiteral("a1"), 0},
    };
    // The server and its request log live for the whole test, so each case is judged by the growth
    // of the log, not by its total.
    size_t seen = 0;
    for (const auto& c : cases) {
        NorvAuth auth = makeAuth(std::make_shared<MemoryQueueStorage>());
        // The offset becomes an absolute time, for example kNow + 30'000 for the first case; a
        // missing offset must stay missing and not turn into kNow.
        const auto expiresAt = c.expiresIn ? std::optional<std::int64_t>(kNow + *c.expiresIn) : std::nullopt;
        runTask(auth.setTokens(tokens(QStringLiteral("a1"), QStringLiteral("r1"), expiresAt)));
        EXPECT_EQ(runTask(auth.getAccessToken()), c.expectedToken) << c.name;
        EXPECT_EQ(server.requests().size() - seen, c.requests) << c.name;
        seen = server.requests().size();
    }
}

TEST_F(AuthTest, TheRenewalRequestCarriesTheRefreshTokenInItsBodyOnly) {
    NorvAuth auth = makeAuth();
    // With no expiry getAccessToken() would leave this token alone, so the exchange below comes
    // from the explicit refresh(), which does not wait for a token to be due.
    runTask(auth.setTokens(tokens(QStringLiteral("a1-access"), QStringLiteral("r1-refresh"), std::nullopt)));
    ASSERT_TRUE(runTask(auth.refresh()).has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/auth/refresh");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    // Guards against the token being put in the URL, for instance as a query parameter.
    EXPECT_EQ(r.target.find("r1-refresh"), std::string::npos);
    // Compares parsed objects, so spacing does not matter, but a further field in the body would
    // fail the test.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object(),
              (QJsonObject{{QStringLiteral("refreshToken"), QStringLiteral("r1-refresh")}}));
}

// What an answer leaves out is treated differently per field: a missing refresh token keeps r1,
// while a missing or zero lifetime makes the expiry unknown and does not keep the old one. A
// lifetime counts only inside "data", in either spelling: 120 there gives kNow + 120'000, and 3600
// at the top level gives no expiry.
TEST_F(AuthTest, BothAnswerShapesAreRead) {
    // Differs from every expiry expected after a renewal, so a set that was only partly replaced
    // would show.
    const std::int64_t old = kNow - 1000;
    const struct {
        const char* name;
        std::string body;
        std::optional<AuthTokens> expected; // nothing: renewal yields none and the old set stays
    } cases[] = {
        {"account service", R"({"data":{"token":"a2","refreshToken":"r2","expires_in":3600}})",
         tokens("a2", "r2", kNow + 3'600'000)},
        {"camelCase lifetime", R"({"data":{"token":"a2","expiresIn":120}})",
         tokens("a2", "r1", kNow + 120'000)},
        {"self-hosted", R"({"token":"a2","refreshToken":"r2"})", tokens("a2", "r2", std::nullopt)},
        {"no refresh token keeps the old one", R"({"token":"a2"})", tokens("a2", "r1", std::nullopt)},
        {"top-level lifetime is not read", R"({"token":"a2","expires_in":3600})",
         tokens("a2", "r1", std::nullopt)},
        {"zero lifetime", R"({"data":{"token":"a2","expires_in":0}})", tokens("a2", "r1", std::nullopt)},
        {"token beside data", R"({"data":{"refreshToken":"r2","expires_in":60},"token":"a2"})",
         tokens("a2", "r2", kNow + 60'000)},
        {"no token", R"({"data":{"refreshToken":"r2"}})", std::nullopt},
        {"empty token", R"({"token":""})", std::nullopt},
        {"not JSON", "<html>gateway</html>", std::nullopt},
        {"not an object", R"(["a2"])", std::nullopt},
    };
    for (const auto& c : cases) {
        server.answer({{200, c.body}});
        auto store = std::make_shared<MemoryQueueStorage>();
        NorvAuth auth = makeAuth(store);
        runTask(auth.setTokens(tokens("a1", "r1", old)));
        // The returned set and the stored set are checked apart: a renewal that returns new tokens
        // without saving them would pass here and fail on the next line. When nothing is expected,
        // the store must still hold a1, r1 and the old expiry.
        expectTokens(runTask(auth.refreshForClient()), c.expected, c.name);
        expectTokens(runTask(auth.getTokens()), c.expected ? c.expected : tokens("a1", "r1", old), c.name);
    }
}

// Each refusal carries a body that would be a valid answer under status 200, so the status alone
// has to decide. The redirect belongs to the refusals too.
TEST_F(AuthTest, ARefusedRenewalKeepsTheStoredSetAndTheOldToken) {
    for (int status : {401, 403, 500, 302}) {
        server.answer({{status, R"({"token":"a2","refreshToken":"r2"})"}});
        NorvAuth auth = makeAuth(std::make_shared<MemoryQueueStorage>());
        // Ten seconds ahead is inside the 60 s skew, so getAccessToken() below tries a renewal of
        // its own, is refused as well and falls back to a1, which has not expired yet.
        runTask(auth.setTokens(tokens("a1", "r1", kNow + 10'000)));
        EXPECT_FALSE(runTask(auth.refresh()).has_value()) << status;
        EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a1")) << status;
        expectTokens(runTask(auth.getTokens()), tokens("a1", "r1", kNow + 10'000), "refused");
    }
}

TEST_F(AuthTest, AnUnreachableEndpointYieldsNothing) {
    int closedPort = 0;
    {
        // The fixture ends with this block and only its port number is kept, so the address used
        // below is one where no server of this test listens any more.
        HttpFixture gone([](const auto&, auto&) {});
        closedPort = gone.port();
    }
    // Built by hand because makeAuth() always points at the running server.
    NorvAuthOptions options;
    options.storage = storage;
    options.refreshUrl = QStringLiteral("http://127.0.0.1:%1/auth/refresh").arg(closedPort);
    options.network = &network;
    options.now = [this] { return clock; };
    NorvAuth auth(options);
    runTask(auth.setTokens(tokens("a1", "r1", kNow)));
    EXPECT_FALSE(runTask(auth.refresh()).has_value());
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a1"));
}

TEST_F(AuthTest, RotatedRefreshTokensAreUsedForTheNextRenewal) {
    // Two different answers let the second exchange be told from the first; a manager that went on
    // sending r1 would still get a3, which is why the request body is checked below.
    server.answer({{200, R"({"data":{"token":"a2","refreshToken":"r2","expires_in":3600}})"},
                   {200, R"({"data":{"token":"a3","refreshToken":"r3","expires_in":3600}})"}});
    NorvAuth auth = makeAuth();
    runTask(auth.setTokens(tokens("a1", "r1", kNow)));
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a2"));
    // The first renewal set the expiry to kNow + 3'600'000. The clock now stands at kNow +
    // 3'570'000, which leaves 30'000 ms, less than the 60'000 ms skew, so the next call renews
    // again.
    clock += 3'600'000 - 30'000; // within the skew of the new expiry
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a3"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The quotes make it match r2 as a whole JSON string.
    EXPECT_NE(requests[1].body.find("\"r2\""), std::string::npos);
    // The new lifetime counts from the moved clock: kNow + 3'570'000 + 3'600'000.
    expectTokens(runTask(auth.getTokens()), tokens("a3", "r3", clock + 3'600'000), "rotated");
}

TEST_F(AuthTest, WithoutARefreshTokenNothingIsSent) {
    NorvAuth auth = makeAuth();
    // Already past its expiry, so getAccessToken() would renew if it had anything to send.
    runTask(auth.setTokens(tokens("a1", std::nullopt, kNow - 1)));
    EXPECT_FALSE(runTask(auth.refresh()).has_value());
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a1")); // expired, but the service decides
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, SignInStateFollowsTheStoredSet) {
    NorvAuth auth = makeAuth();
    EXPECT_FALSE(runTask(auth.isLoggedIn()));
    EXPECT_FALSE(runTask(auth.getAccessToken()).has_value());
    // A refresh token alone is not a sign-in: the access token must be non-empty.
    runTask(auth.setTokens(tokens("", "r1", std::nullopt)));
    EXPECT_FALSE(runTask(auth.isLoggedIn()));
    runTask(auth.setTokens(tokens("a1", std::nullopt, kNow - 1))); // expired still counts
    EXPECT_TRUE(runTask(auth.isLoggedIn()));
    runTask(auth.clear());
    EXPECT_FALSE(runTask(auth.isLoggedIn()));
    // Looks in the storage itself, since clear() has to remove the entry and not merely make the
    // manager report a signed-out state.
    EXPECT_FALSE(runTask(storage->get(kAuthKey)).has_value());
}

TEST_F(AuthTest, TheTokenSetIsStoredSealedUnderTheDoubledKey) {
    auto kv = std::make_shared<SessionKeyValueStore>();
    auto sealer = std::make_shared<TestSealer>();
    auto local = std::make_shared<LocalStorageQueueStorage>(kv, QStringLiteral("norv-share:auth:"));
    NorvAuth auth = makeAuth(local, sealer);

    runTask(auth.setTokens(tokens("access-secret-1", "refresh-secret-1", kNow + 10'000)));
    // The storage puts its prefix "norv-share:auth:" before the manager's own key
    // "norv-share:auth", hence the repetition. Sets already stored are found under this exact
    // text, so a change to either part would lose them.
    const std::optional<QString> stored = kv->get(QStringLiteral("norv-share:auth:norv-share:auth"));
    ASSERT_TRUE(stored.has_value());
    // Both tokens contain the word "secret", so one search covers the two of them.
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("secret")));
    // The sealed text is stored as a JSON string, so it has to be parsed out of its quotes before
    // the sealer can recognise it.
    EXPECT_TRUE(sealer->isSealed(parseJsonText(*stored)->toString()));
    expectTokens(runTask(auth.getTokens()), tokens("access-secret-1", "refresh-secret-1", kNow + 10'000),
                 "sealed");

    // The stored expiry is only 10 s ahead, so the next getAccessToken() renews. This covers the
    // second way a set is written: a renewal has to seal its result just as setTokens() does.
    server.answer({{200, R"({"data":{"token":"access-secret-2","refreshToken":"refresh-secret-2"}})"}});
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("access-secret-2"));
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("secret")));
}

TEST_F(AuthTest, APlainSetIsReadAsItIsAndSealedAtTheNextWrite) {
    auto kv = std::make_shared<SessionKeyValueStore>();
    // Written straight to the key-value store, past the manager and its sealer. The expiry equals
    // the current clock, so the set is due for renewal as soon as a token is asked for.
    kv->set(
        QStringLiteral("norv-share:auth:norv-share:auth"),
        QStringLiteral(R"({"accessToken":"plain-a1","refreshToken":"plain-r1","expiresAt":%1})").arg(kNow));
    auto sealer = std::make_shared<TestSealer>();
    NorvAuth auth =
        makeAuth(std::make_shared<LocalStorageQueueStorage>(kv, QStringLiteral("norv-share:auth:")), sealer);
    expectTokens(runTask(auth.getTokens()), tokens("plain-a1", "plain-r1", kNow), "plain");

    server.answer({{200, R"({"token":"new-a2"})"}});
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("new-a2"));
    // The answer brings no refresh token, so plain-r1 is carried over into the new set. It must
    // nevertheless disappear from the raw store, because the whole set is sealed again, not just
    // the new part.
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("plain-r1")));
    EXPECT_FALSE(rawContents(*kv).contains(QStringLiteral("new-a2")));
    expectTokens(runTask(auth.getTokens()), tokens("new-a2", "plain-r1", std::nullopt), "resealed");
}

// An unreadable entry must not look like an absent one, or the user would seem signed out with no
// reason given. All three reads therefore raise the same code, marked as not retryable, while
// refresh() returns nothing and clear() still works as the way out.
TEST_F(AuthTest, AnUnreadableSetIsAnErrorNotASignOut) {
    auto sealer = std::make_shared<TestSealer>();
    NorvAuth auth = makeAuth(storage, sealer);
    for (const QJsonValue& junk :
         {QJsonValue(QStringLiteral("test-sealed:%%%")), QJsonValue(QStringLiteral("{")), QJsonValue(42),
          QJsonValue(QJsonObject{{QStringLiteral("token"), 1}})}) {
        const std::string label = jsonText(junk)->toStdString();
        // Goes directly to the storage, since setTokens() could only write a well-formed set. The
        // junk covers two strings, a number and an object without an access token.
        runTask(storage->set(kAuthKey, junk));
        for (const auto& read : std::vector<std::function<void()>>{
                 [&] { runTask(auth.getTokens()); }, [&] { runTask(auth.isLoggedIn()); },
                 [&] { runTask(auth.getAccessToken()); }}) {
            const auto error = failureOf<NorvShareError>(read);
            ASSERT_TRUE(error.has_value()) << label;
            EXPECT_EQ(error->code(), kSignInUnreadableCode) << label;
            EXPECT_FALSE(error->retryable()) << label;
        }
        EXPECT_FALSE(runTask(auth.refresh()).has_value()) << label; // renewal never raises
        runTask(auth.clear());                                        // sign-out still clears it
        EXPECT_FALSE(runTask(auth.getTokens()).has_value()) << label;
    }
    // The refresh() calls in the loop gave up before the network, as no refresh token could be
    // read.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthTest, ATextThatIsNotJsonInTheStoreIsUnreadableNotMissing) {
    auto kv = std::make_shared<SessionKeyValueStore>();
    NorvAuth auth = makeAuth(std::make_shared<LocalStorageQueueStorage>(kv, QStringLiteral("norv-share:auth:")));
    // The contrast to the check below: with no entry at all the result is empty and nothing is
    // raised.
    EXPECT_FALSE(runTask(auth.getTokens()).has_value());
    // The closing brace is missing, so the text itself does not parse. The test before this one
    // stored valid JSON values of the wrong shape instead.
    kv->set(QStringLiteral("norv-share:auth:norv-share:auth"), QStringLiteral("{\"accessToken\":\"a1\""));
    const auto error = failureOf<NorvShareError>([&] { runTask(auth.getTokens()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kSignInUnreadableCode);
}

// Reads nothing back and refuses every write.
class BrokenStorage final : public QueueStorage {
public:
    // The co_return after the throw is never reached, but it makes this function a coroutine. The
    // error is then carried by the task and raised where it is awaited, as with a real
    // asynchronous store, instead of escaping from the call itself.
    QCoro::Task<std::optional<QJsonValue>> get(QString) override {
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("store is locked"));
        co_return std::nullopt;
    }
    QCoro::Task<> set(QString, QJsonValue) override {
        throw NorvShareError(QStringLiteral("internal"), QStringLiteral("store is locked"));
        co_return;
    }
    QCoro::Task<> remove(QString) override { co_return; }
    QCoro::Task<QStringList> keys(QString) override { co_return QStringList(); }
};

TEST_F(AuthTest, AFailingStorageIsReportedOnReadAndWrite) {
    NorvAuth auth = makeAuth(std::make_shared<BrokenStorage>());
    // A failed read is reported under the manager's own code, with the storage's message kept
    // inside its text. A failed write, checked further down, passes the storage's message on
    // unchanged.
    const auto reading = failureOf<NorvShareError>([&] { runTask(auth.getAccessToken()); });
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->code(), kSignInUnreadableCode);
    EXPECT_TRUE(reading->message().contains(QStringLiteral("store is locked")));
    // The same read failure does not come out of refresh(), which only reports that there is no
    // new set.
    EXPECT_FALSE(runTask(auth.refresh()).has_value());
    const auto error =
        failureOf<NorvShareError>([&] { runTask(auth.setTokens(tokens("a1", "r1", std::nullopt))); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), QStringLiteral("store is locked"));
}

// ---- origins ----------------------------------------------------------------------------------

TEST_F(AuthTest, ASetIssuedForAnotherOriginIsSignedOutHereAndNeverSent) {
    // Deliberately not the address of the refresh server: the manager goes by the configured
    // origin and does not derive it from the refresh URL, as the renewal below still goes through.
    const QString here = QStringLiteral("http://127.0.0.1:%1").arg(9);
    const QString there = QStringLiteral("https://api.example.net");
    NorvAuthOptions options;
    options.storage = storage;
    options.refreshUrl = server.url();
    options.network = &network;
    options.now = [this] { return clock; };
    options.origin = here;
    options.legacyOrigin = there;
    NorvAuth auth(options);

    // Written here: stamped with this origin, stored with it, used.
    runTask(auth.setTokens(tokens("a-here", "r-here", kNow - 1)));
    // tokens() sets no origin, so this value can only have come from setTokens().
    EXPECT_EQ(runTask(auth.getTokens())->origin, here);
    EXPECT_EQ(runTask(auth.getAccessToken()), QStringLiteral("a2"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(runTask(auth.getTokens())->origin, here); // the renewed set keeps it

    // Issued elsewhere, or stored before sets carried an origin (taken for the legacy one): readable,
    // but signed out here, and nothing is sent.
    for (const QJsonObject& stored :
         {QJsonObject{{"accessToken", "a-there"}, {"refreshToken", "r-there"}, {"expiresAt", 1.0}, {"origin", there}},
          QJsonObject{{"accessToken", "a-old"}, {"refreshToken", "r-old"}, {"expiresAt", 1.0}}}) {
        // Stored past setTokens(), which would stamp the set with this origin. The expiry of 1 ms
        // is long past and a refresh token is present, so only the origin check keeps these sets
        // from being renewed and sent.
        runTask(storage->set(kAuthKey, stored));
        ASSERT_TRUE(runTask(auth.getTokens()).has_value());
        EXPECT_FALSE(runTask(auth.isLoggedIn()));
        EXPECT_FALSE(runTask(auth.getAccessToken()).has_value());
        EXPECT_FALSE(runTask(auth.refresh()).has_value());
        EXPECT_FALSE(auth.issuedHere(*runTask(auth.getTokens())));
    }
    // Still the one request from the first part.
    EXPECT_EQ(server.requests().size(), 1u);

    // A session of the legacy origin uses a set stored without one, as before.
    options.origin = there;
    // The storage still holds the last set of the loop, the one without an origin. It counts as
    // issued by the legacy origin, which is now this manager's own, so the same entry that was
    // refused above is a sign-in here.
    NorvAuth legacy(options);
    EXPECT_TRUE(runTask(legacy.isLoggedIn()));
}

// ---- renewal against other writers ------------------------------------------------------------

// A refresh endpoint that holds its answer until the test lets go.
class HeldRefreshServer {
public:
    HeldRefreshServer()
        : m_http([this](const norv::test::ReceivedRequest&, httplib::Response& res) {
              // Counted before the wait, so a test can tell that the request has arrived while its
              // answer is still held back.
              ++arrived;
              // Gives up after 1000 rounds of 5 ms, about 5 s, and answers anyway, so a test that
              // fails before setting release does not hang when the server is torn down.
              for (int i = 0; i < 1000 && !release; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              res.set_content(R"({"data":{"token":"a2","refreshToken":"r2","expires_in":3600}})",
                              "application/json");
          }) {}
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/auth/refresh").arg(m_http.port()); }
    // Atomic because the handler and the test both use these flags while a request is being held.
    // Like the fixture member's position below them, their place matters: they must outlive
    // m_http.
    std::atomic<int> arrived{0};
    std::atomic<bool> release{false};

private:
    HttpFixture m_http;
};

QCoro::Task<> waitFor(std::function<bool()> condition) {
    // Checks first, then polls every 5 ms for about 5 s at most. Running out of time is not
    // reported, so the caller's later expectations have to catch it. Awaiting a timer instead of
    // sleeping keeps the event loop turning, without which the network request being waited for
    // could not proceed.
    for (int i = 0; i < 1000 && !condition(); ++i) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(5);
        co_await &timer;
    }
}

TEST_F(AuthTest, ARenewalUnderWayNeverUndoesASignOutOrASignInElsewhere) {
    QTemporaryDir dir;
    // Every call opens a new store on the same folder, so the two managers share what is on disk
    // and no object in memory.
    const auto open = [&dir] {
        return std::make_shared<LocalStorageQueueStorage>(std::make_shared<LocalKeyValueStore>(dir.path()),
                                                          QStringLiteral("norv-share:auth:"));
    };
    // Two programs on one store: the one renewing and the one where the user acts meanwhile.
    const struct {
        const char* name;
        std::function<QCoro::Task<>(NorvAuth&)> meanwhile;
        std::optional<AuthTokens> expected;
    } cases[] = {
        {"sign-out", [](NorvAuth& other) { return other.clear(); }, std::nullopt},
        {"another account", [](NorvAuth& other) { return other.setTokens(tokens("b1", "rb1", std::nullopt)); },
         tokens("b1", "rb1", std::nullopt)},
        {"nothing", [](NorvAuth&) -> QCoro::Task<> { co_return; }, tokens("a2", "r2", kNow + 3'600'000)},
    };
    for (const auto& c : cases) {
        // New for each case, so that release starts out false and arrived at zero.
        HeldRefreshServer held;
        auto sealer = std::make_shared<TestSealer>();
        NorvAuthOptions options;
        options.refreshUrl = held.url();
        options.network = &network;
        options.now = [this] { return clock; };
        options.sealer = sealer;
        options.storage = open();
        NorvAuth renewing(options);
        options.storage = open();
        NorvAuth other(options);
        runTask(other.setTokens(tokens("a1", "r1", kNow - 1)));

        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object, which must live until the task has finished.
        const auto scenario = [&]() -> QCoro::Task<std::optional<AuthTokens>> {
            // A QCoro task starts running when it is called, so the request is already on its way
            // before anything here awaits it.
            auto renewal = renewing.refresh();
            auto arrival = waitFor([&held] { return held.arrived > 0; });
            // Past this point the renewal has read the old set and sent r1. Acting earlier could
            // let it see the change at the start, and the conflict under test would not arise.
            co_await arrival;
            auto acting = c.meanwhile(other);
            co_await acting;
            // Released only after the other manager's write is complete, so the answer always
            // comes back to a store that has already changed.
            held.release = true;
            co_return co_await renewal;
        };
        const std::optional<AuthTokens> renewed = runTask(scenario());
        // Only the undisturbed case returns a set. After a sign-in to another account b1 is
        // expected in the store, but the renewal itself must yield nothing, not the other
        // account's tokens.
        EXPECT_EQ(renewed.has_value(), c.expected.has_value() && c.expected->accessToken == "a2") << c.name;
        // Read through the other manager, so the result has to be in the shared store and not just
        // in the memory of the one that renewed.
        expectTokens(runTask(other.getTokens()), c.expected, c.name);
    }
}

TEST_F(AuthTest, ConcurrentRenewalsShareOneExchange) {
    HeldRefreshServer held;
    NorvAuthOptions options;
    options.storage = storage;
    options.refreshUrl = held.url();
    options.network = &network;
    options.now = [this] { return clock; };
    NorvAuth auth(options);
    runTask(auth.setTokens(tokens("a1", "r1", kNow - 1)));

    const auto scenario = [&]() -> QCoro::Task<QStringList> {
        // All three are started before any is awaited, so they overlap while the server holds its
        // answer. The token is expired, so both getAccessToken() calls need a renewal and must
        // join the same exchange as the explicit refresh().
        auto first = auth.getAccessToken();
        auto second = auth.getAccessToken();
        auto third = auth.refresh();
        auto arrival = waitFor([&held] { return held.arrived > 0; });
        co_await arrival;
        held.release = true;
        const std::optional<QString> a = co_await first;
        const std::optional<QString> b = co_await second;
        const std::optional<AuthTokens> c = co_await third;
        co_return QStringList{a.value_or(""), b.value_or(""), c ? c->accessToken : QString()};
    };
    EXPECT_EQ(runTask(scenario()), (QStringList{"a2", "a2", "a2"}));
    // The three equal tokens prove little alone, since this server gives every request the same
    // answer; the count shows that only one was sent.
    EXPECT_EQ(held.arrived.load(), 1);
    // The next renewal is an exchange of its own again.
    held.release = true;
    EXPECT_TRUE(runTask(auth.refresh()).has_value());
    EXPECT_EQ(held.arrived.load(), 2);
}

// ---------------------------------------------------------------------------------------------

QString jwtWithPayload(const QByteArray& payload) {
    // Builds the three dot-separated parts of a JWT, with the payload in the URL alphabet and
    // without padding. The signature is the same text for any payload, so tokenSubject() reads
    // these tokens without verifying them.
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(
               payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
           QStringLiteral(".c2lnbmF0dXJl");
}

// An unusable value (blank, fraction, boolean) is passed over for the next field, and user_id
// beats sub even when sub comes first in the text. Numbers must be whole and not negative, so 0
// gives "0" and -3 gives nothing; strings are trimmed, " u-1 " to "u-1". Two parts are enough, one
// is not. The "impossible length" payload has 5 characters, and base64 text can never leave a
// remainder of 1 when divided by 4.
TEST(TokenSubject, ReadsTheFirstUsableIdentifier) {
    // The longest identifier accepted; the case after it adds a single "y" to reach 65 and is
    // refused whole, not cut short.
    const QString sixtyFour(64, QLatin1Char('x'));
    const struct {
        const char* name;
        std::optional<QString> token;
        std::optional<QString> expected;
    } cases[] = {
        {"whole number", jwtWithPayload(R"({"user_id":42})"), QStringLiteral("42")},
        {"zero", jwtWithPayload(R"({"user_id":0})"), QStringLiteral("0")},
        {"blank user_id, padded uid", jwtWithPayload(R"({"user_id":"","uid":" u-1 "})"),
         QStringLiteral("u-1")},
        {"negative sub", jwtWithPayload(R"({"sub":-3})"), std::nullopt},
        {"fraction skipped", jwtWithPayload(R"({"uid":1.5,"sub":"s-9"})"), QStringLiteral("s-9")},
        {"boolean skipped", jwtWithPayload(R"({"user_id":true,"sub":"abc"})"), QStringLiteral("abc")},
        {"order wins over position", jwtWithPayload(R"({"sub":"late","user_id":"first"})"),
         QStringLiteral("first")},
        {"64 characters", jwtWithPayload("{\"sub\":\"" + sixtyFour.toLatin1() + "\"}"), sixtyFour},
        {"65 characters", jwtWithPayload("{\"sub\":\"" + sixtyFour.toLatin1() + "y\"}"), std::nullopt},
        {"no identifier", jwtWithPayload(R"({"name":"n"})"), std::nullopt},
        {"array payload", jwtWithPayload(R"([{"sub":"a"}])"), std::nullopt},
        {"broken JSON", jwtWithPayload(R"({"sub":)"), std::nullopt},
        {"invalid UTF-8 replaced", jwtWithPayload("{\"sub\":\"a\xff\"}"), QStringLiteral("a\uFFFD")},
        {"padding kept", QStringLiteral("h.") + QString::fromLatin1(QByteArray(R"({"uid":"p"})").toBase64()),
         QStringLiteral("p")},
        {"not base64", QStringLiteral("h.%%%%.s"), std::nullopt},
        {"impossible length", QStringLiteral("h.eyJhY.s"), std::nullopt},
        {"one part", QStringLiteral("eyJzdWIiOiJhIn0"), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenSubject(c.token), c.expected) << c.name;
}

TEST(TokenSubject, ReadsBase64urlDigits) {
    // "~~~" and "?" make base64 text with "+" and "/": their url forms use "-" and "_".
    const QByteArray payload = R"({"sub":"~~~?~~~?"})";
    const QString token = jwtWithPayload(payload);
    // Checks the test data itself: without one of these characters both alphabets give the same
    // text and the test would prove nothing. Here the bytes "~~?" fall into one group of three and
    // become "fn4_", which would be "fn4/" in plain base64.
    ASSERT_TRUE(token.contains(QLatin1Char('-')) || token.contains(QLatin1Char('_')));
    EXPECT_EQ(tokenSubject(token), QStringLiteral("~~~?~~~?"));
}

} // namespace
