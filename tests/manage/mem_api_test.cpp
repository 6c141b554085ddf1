// MemApi against the real stand-in: the share service and its memory listener in this process, each on a
// free loopback port. Every user operation reaches the memory origin and every administrator operation the
// share origin, checked on the wire; replies of the wrong shape fail, unusable ids are never sent.
#include "manage/mem_api.h"
#include "manage/mem_state.h"
#include "server/share_server.h"
#include "tests/support/run_task.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>
#include <algorithm>
#include <mutex>
#include <thread>

using namespace norv;
using namespace norv::manage;
using norv::test::runTask;

namespace {

// Records every request that goes out: method and full URL.
class RecordingNetwork : public QNetworkAccessManager {
public:
    // In the order the requests were made. Tests cut this list by position, so an extra call in a
    // test shifts what they look at.
    QStringList sent;

protected:
    // QNetworkAccessManager passes its requests through this virtual method, which makes it the
    // one place to note them. The request is recorded first and then handed on unchanged, so it
    // really goes out.
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
        QString method;
        switch (op) {
        case GetOperation: method = "GET"; break;
        case PostOperation: method = "POST"; break;
        case DeleteOperation: method = "DELETE"; break;
        // A custom verb such as PATCH has no operation value of its own; its name travels in a
        // request attribute.
        default: method = QString::fromLatin1(request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray());
        }
        // The fully encoded form keeps escapes such as %2F visible, which the test on ids with
        // slashes relies on.
        sent << method + " " + request.url().toString(QUrl::FullyEncoded);
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// Each test gets a fresh fixture, and with it an empty data directory, a newly started server on
// its own ports, and empty records of sent and served requests.
class MemApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        server::ServerOptions options;
        options.service.dataDir = dir.path().toStdString();
        // Port 0 lets the system pick a free port, so test runs do not collide; the chosen number
        // is read back from the server afterwards.
        options.port = 0;
        options.threads = 8;
        // Far longer than a test takes, so the periodic sweep does not run in the middle of one.
        options.sweepInterval = std::chrono::hours(1);
        options.mem.enabled = true;
        options.mem.port = 0;
        options.mem.threads = 4;
        options.mem.adminKey = "mem-api-test-admin-key";
        options.accessLog = true;
        // The sink is called while the server is handling requests, on threads other than the
        // test's, so the list is filled under the mutex. It captures the fixture, which therefore
        // has to outlive the running server.
        options.accessLogSink = [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(servedMutex);
            served << QString::fromStdString(line);
        };
        server = std::make_unique<server::ShareServer>(options);
        server->start();
        ASSERT_GT(server->memPort(), 0);
        // The tests tell the two services apart by origin, and both are on the same host, so the
        // ports must differ.
        ASSERT_NE(server->memPort(), server->port());
    }
    void TearDown() override { server->stop(); }

    // Creates the account if needed and returns an access token for it. The administrator right is
    // given to the token being issued, and the uid is noted under the email for tests that need it
    // later.
    QString token(const std::string& email, bool admin = false) {
        server::ShareService& service = server->service();
        const server::Account account = service.store().ensureAccount(email, "pro", false, service.nowSeconds());
        uids[email] = QString::fromStdString(account.uid);
        return QString::fromStdString(service.issueTokens(account, admin).accessToken);
    }
    // Builds a client for one user. User operations get the memory listener's address and
    // administrator operations that of the share service, which lets a test see when a call takes
    // the wrong one.
    std::unique_ptr<MemApi> api(const QString& accessToken) {
        ManageClientOptions options;
        // The extra slashes are deliberate: the served lines are expected to read
        // "/api/v1/memories", so the client has to drop them when it joins base and path.
        options.apiBase = QString::fromStdString(server->memApiBase()) + "//";
        options.adminBase = QString::fromStdString(server->apiBase());
        // The lambda is a coroutine, and its captured token lives in the lambda object and not in
        // the coroutine's frame, so the provider must stay alive while a call to it runs.
        options.tokenProvider = [accessToken]() -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> t = accessToken;
            co_return t;
        };
        // A bare pointer to the fixture's manager: the client must not outlive the fixture. The
        // tests hold their clients as locals, which end earlier.
        options.network = &network;
        return std::make_unique<MemApi>(options);
    }
    QString shareOrigin() const { return QString::fromStdString(server->origin()); }
    // What the listeners served ("METHOD path status"; the memory listener's lines begin with "mem ").
    QStringList servedLines() {
        // Returns a copy made under the lock, so a test can go through the lines while the
        // listeners may still add more.
        const std::lock_guard<std::mutex> lock(servedMutex);
        return served;
    }
    QString memOrigin() const { return QString("http://127.0.0.1:%1").arg(server->memPort()); }

    // Members are destroyed in reverse order, so the server goes before the served lines, their
    // mutex and the data directory that it uses.
    QTemporaryDir dir;
    std::mutex servedMutex;
    QStringList served;
    std::unique_ptr<server::ShareServer> server;
    RecordingNetwork network;
    std::map<std::string, QString> uids;
};

// Three paragraphs of about 600 characters each, long enough for the service to cut one chunk each.
QString threeParagraphNotes() {
    // Repeats the sentence until the text has at least 600 characters, then trims the last space.
    // The tomato sentence takes 49 with its space, so 13 repeats make 637 and the trimmed
    // paragraph has 636.
    const auto paragraph = [](const QString& sentence) {
        QString out;
        while (out.size() < 600)
            out += sentence + " ";
        return out.trimmed();
    };
    // Blank lines part the paragraphs. Their order matters to the document test, which expects the
    // harmonica paragraph to be the third chunk.
    return paragraph("Tomatoes in the garden need water every morning.") + "\n\n" +
           paragraph("Bicycle chains want oil after rainy rides.") + "\n\n" +
           paragraph("The quantum harmonica hums in perfect tune.");
}

// Turns a failure into "code|message" so that it can be compared as text; callers that care only
// about the code cut it to the code's length. Other exception types pass through and fail the
// test.
std::string codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const core::NorvShareError& e) {
        return e.code().toStdString() + "|" + e.message().toStdString();
    }
    return "no failure";
}

} // namespace

// Follows one memory through its life against the real service. The steps build on each other: the
// access count, the number of versions and the statistics depend on what was done before.
TEST_F(MemApiTest, AUserKeepsMemoriesSearchesEditsAndReadsVersions) {
    auto mem = api(token("user@example.com"));

    MemoryInput input;
    input.content = "Met Alice at the Lisbon conference about sourdough baking";
    input.memoryType = "episodic";
    input.importance = 0.8;
    input.ttlLevel = "permanent";
    const QJsonObject created = runTask(mem->createMemory(input));
    const QString id = created.value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(created.value("memory_type").toString(), "episodic");
    // The importance is sent as a fraction and shown as a percentage, so 0.8 reads as 80.
    EXPECT_EQ(importancePercent(created.value("importance")), 80);
    EXPECT_EQ(created.value("ttl_level").toString(), "permanent");
    EXPECT_EQ(memoryExpiryText(QStringLiteral("en"), created), "Never expires");

    // A second memory of another type, so that the type filter, paging and statistics have
    // something to leave out.
    MemoryInput other;
    other.content = "Procedure: rotate the backup disks every Friday";
    other.memoryType = "procedural";
    other.ttlLevel = "working";
    runTask(mem->createMemory(other));

    const MemoryListPage all = runTask(mem->listMemories({std::nullopt, 20, 0}));
    EXPECT_EQ(all.count, 2);
    EXPECT_EQ(all.rows, 2);
    const MemoryListPage episodic = runTask(mem->listMemories({QStringLiteral("episodic"), 20, 0}));
    ASSERT_EQ(episodic.results.size(), 1);
    EXPECT_EQ(episodic.results[0].value("id").toString(), id);
    // One row, skipping the first: the page holds a single result while the count still gives the
    // total of 2.
    const MemoryListPage second = runTask(mem->listMemories({std::nullopt, 1, 1}));
    EXPECT_EQ(second.results.size(), 1);
    EXPECT_EQ(second.count, 2);

    const MemorySearchPage found =
        runTask(mem->searchMemories("sourdough conference Lisbon", {std::nullopt, 20, MEMORY_SEARCH_THRESHOLD}));
    ASSERT_GE(found.results.size(), 1);
    EXPECT_EQ(found.results[0].value("id").toString(), id);
    EXPECT_EQ(found.query, "sourdough conference Lisbon");
    EXPECT_EQ(runTask(mem->getMemory(id)).value("access_count").toInt(), 1); // the search counted as a use

    // The type is left unset, so the edit does not name one; the statistics below still count this
    // memory as episodic.
    MemoryInput edit;
    edit.content = "Met Alice at the Lisbon conference about sourdough baking and rye";
    edit.importance = 0.6;
    edit.ttlLevel = "working";
    const QJsonObject updated = runTask(mem->updateMemory(id, edit));
    EXPECT_EQ(updated.value("id").toString(), id);
    EXPECT_EQ(updated.value("content").toString(), edit.content);

    const MemoryVersionPage versions = runTask(mem->listMemoryVersions(id));
    EXPECT_EQ(versions.memoryId, id);
    ASSERT_EQ(versions.versions.size(), 2);
    // The newest version comes first, and its difference is measured against the one before it:
    // the edit adds " and rye", so the delta is 8 characters.
    const QList<MemoryVersionView> views = summarizeMemoryVersions(versions.versions);
    EXPECT_TRUE(views[0].isCurrent);
    EXPECT_EQ(views[0].content, edit.content);
    EXPECT_EQ(views[0].deltaChars, edit.content.size() - input.content.size());

    const QJsonObject stats = runTask(mem->memoryStats());
    EXPECT_EQ(stats.value("total").toDouble(), 2);
    EXPECT_EQ(memoryTypeCounts(stats)[1].second, 1); // episodic

    // After the delete, reading the id fails with the service's own code and the list is down to
    // the procedural memory.
    runTask(mem->deleteMemory(id));
    EXPECT_EQ(codeOf([&] { runTask(mem->getMemory(id)); }).substr(0, 16), "MEMORY_NOT_FOUND");
    EXPECT_EQ(runTask(mem->listMemories()).count, 1);
}

TEST_F(MemApiTest, DocumentsUploadSearchDetailAndDelete) {
    auto mem = api(token("docs@example.com"));
    const QString notes = threeParagraphNotes();
    // Encoding can end without a payload, so this is asserted before the payload is used.
    const DocumentUploadResult encoded = encodeDocumentUpload("notes.md", notes);
    ASSERT_TRUE(encoded.payload);
    const QJsonObject uploaded = runTask(mem->uploadDocument(encoded.payload->toJson()));
    const QString id = uploaded.value("id").toString();
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(uploaded.value("mime_type").toString(), "text/markdown");
    // One chunk for each paragraph of the notes; the search and detail checks below rely on this
    // split.
    EXPECT_EQ(uploaded.value("chunk_count").toInt(), 3);

    const DocumentListPage list = runTask(mem->listDocuments(20, 0));
    EXPECT_EQ(list.count, 1);
    ASSERT_EQ(list.documents.size(), 1);
    // The user's list reply does not say whether it is complete, so the field stays unset. The
    // administrator's list, in the next test, does set it.
    EXPECT_FALSE(list.listComplete.has_value());

    const DocSearchPage hits = runTask(mem->searchDocuments("quantum harmonica", {std::nullopt, 20, 0.4}));
    ASSERT_GE(hits.results.size(), 1);
    // Chunk indexes start at 0, so 2 is the third paragraph, the only one with these words.
    EXPECT_EQ(hits.results[0].value("chunk_index").toInt(), 2);
    EXPECT_EQ(hits.results[0].value("document_id").toString(), id);

    const MemDocumentDetail detail = runTask(mem->getDocument(id));
    EXPECT_EQ(detail.document.value("filename").toString(), "notes.md");
    ASSERT_EQ(detail.chunks.size(), 3);
    EXPECT_TRUE(detail.chunks[2].value("content").toString().startsWith("The quantum harmonica"));

    // Only the name and the type are changed and the content stays valid, so the refusal can only
    // come from the format.
    QJsonObject pdf = encoded.payload->toJson();
    pdf["filename"] = "report.pdf";
    pdf["mime_type"] = "application/pdf";
    EXPECT_EQ(codeOf([&] { runTask(mem->uploadDocument(pdf)); }).substr(0, 18), "UNSUPPORTED_FORMAT");

    runTask(mem->deleteDocument(id));
    EXPECT_EQ(runTask(mem->listDocuments()).count, 0);
}

// The owner first makes each kind of user call, then an administrator works on the same data. The
// recorded requests are split at the point between the two, so the order of the calls in this test
// matters.
TEST_F(MemApiTest, AdministratorCallsReachOnlyTheShareOriginAndUserCallsOnlyTheMemoryOrigin) {
    auto owner = api(token("owner@example.com"));
    MemoryInput input;
    input.content = "Owner's memory for the administrator";
    input.memoryType = "semantic";
    input.ttlLevel = "buffer";
    const QString memId = runTask(owner->createMemory(input)).value("id").toString();
    const QString docId =
        runTask(owner->uploadDocument(encodeDocumentUpload("a.txt", threeParagraphNotes()).payload->toJson()))
            .value("id")
            .toString();
    // Starts as a copy, so the type and the storage level go along unchanged with the new content.
    MemoryInput edit = input;
    edit.content = "Owner's memory for the administrator, edited";
    runTask(owner->updateMemory(memId, edit));
    runTask(owner->listMemories());
    runTask(owner->searchMemories("administrator", {}));
    runTask(owner->memoryStats());
    runTask(owner->listDocuments());
    runTask(owner->searchDocuments("bicycle chains", {}));
    runTask(owner->getDocument(docId));
    runTask(owner->listMemoryVersions(memId));
    // Marks where the user's requests end; what the administrator sends is read from this position
    // on.
    const qsizetype userCalls = network.sent.size();
    for (const QString& line : network.sent) {
        // section(' ', 1) drops the method and leaves the URL.
        EXPECT_TRUE(line.section(' ', 1).startsWith(memOrigin() + "/api/v1/")) << line.toStdString();
        EXPECT_FALSE(line.contains("/admin/")) << line.toStdString();
    }

    auto admin = api(token("root@example.com", true));
    const QString uid = uids["owner@example.com"];
    const AdminMemoryListPage memories = runTask(admin->adminListMemories({uid, std::nullopt, 20, std::nullopt}));
    ASSERT_EQ(memories.results.size(), 1);
    EXPECT_EQ(memories.results[0].value("user_id").toString(), uid);
    EXPECT_TRUE(memories.listComplete);
    EXPECT_EQ(runTask(admin->adminMemoryStats(uid)).value("total").toDouble(), 1);
    EXPECT_EQ(runTask(admin->adminMemoryStats()).value("total").toDouble(), 1);
    EXPECT_EQ(runTask(admin->adminGetMemory(memId)).value("content").toString(), edit.content);
    EXPECT_EQ(runTask(admin->adminListMemoryVersions(memId)).versions.size(), 2);
    const DocumentListPage documents = runTask(admin->adminListDocuments({uid, 20, 0}));
    ASSERT_EQ(documents.documents.size(), 1);
    ASSERT_TRUE(documents.listComplete.has_value());
    EXPECT_TRUE(*documents.listComplete);
    EXPECT_EQ(runTask(admin->adminGetDocument(docId)).chunks.size(), 3);
    runTask(admin->adminDeleteMemory(memId));
    runTask(admin->adminDeleteDocument(docId));
    // The administrator's deletes must be visible to the owner, which shows that both origins work
    // on the same data. These two reads are also the last two entries of the record and are cut
    // off below.
    EXPECT_EQ(runTask(owner->listMemories()).count, 0);
    EXPECT_EQ(runTask(owner->listDocuments()).count, 0);

    // Writes go out on a connection of their own, past the recording manager: the reads are counted
    // here, and the listeners' own lines below show where the writes went.
    const QStringList adminCalls = network.sent.mid(userCalls, network.sent.size() - userCalls - 2);
    // Seven reads: the memory list, the statistics with and without a uid, one memory, its
    // versions, the document list and one document. The two deletes are not among them.
    EXPECT_EQ(adminCalls.size(), 7);
    for (const QString& line : adminCalls)
        EXPECT_TRUE(line.section(' ', 1).startsWith(shareOrigin() + "/api/v1/admin/mem/")) << line.toStdString();
    // The type and the cursor were not given, so they must be absent from the query and not sent
    // as empty values.
    EXPECT_TRUE(adminCalls[0].endsWith("/admin/mem/memories?uid=" + uid + "&limit=20")) << adminCalls[0].toStdString();

    const QStringList lines = servedLines();
    // The prefixes passed here end in " 2" after the path, so any status from 200 to 299 counts as
    // served.
    const auto servedOne = [&lines](const QString& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&prefix](const QString& l) { return l.startsWith(prefix); });
    };
    EXPECT_TRUE(servedOne("mem POST /api/v1/memories 2")) << lines.join('\n').toStdString();
    EXPECT_TRUE(servedOne("mem PATCH /api/v1/memories/" + memId + " 2"));
    EXPECT_TRUE(servedOne("mem POST /api/v1/documents 2"));
    EXPECT_TRUE(servedOne("DELETE /api/v1/admin/mem/memories/" + memId + " 2"));
    EXPECT_TRUE(servedOne("DELETE /api/v1/admin/mem/documents/" + docId + " 2"));
    // Lines of the memory listener begin with "mem ", so this prefix can match only the share
    // listener.
    EXPECT_FALSE(servedOne("POST /api/v1/memories")) << "a user's write reached the share origin";
    EXPECT_FALSE(servedOne("mem DELETE /api/v1/admin/mem/")) << "an administrator's write reached the memory origin";

    // A regular user is refused on the administrator routes.
    auto plain = api(token("plain@example.com"));
    EXPECT_EQ(codeOf([&] { runTask(plain->adminListMemories()); }).substr(0, 9), "FORBIDDEN");
}

// The ids tried here cannot stand as a path segment: an empty one would address the whole
// collection, and "." or ".." would be resolved away and lead to another path.
TEST_F(MemApiTest, UnusableIdsAreNeverSentAndDocumentsWithoutAnIdAreDropped) {
    auto mem = api(token("ids@example.com"));
    // Reads and writes, for users and for administrators, since each builds its path from an id
    // and has to refuse a bad one before sending.
    const std::vector<std::function<void(const QString&)>> calls = {
        [&](const QString& id) { runTask(mem->getMemory(id)); },
        [&](const QString& id) { runTask(mem->deleteMemory(id)); },
        [&](const QString& id) { runTask(mem->updateMemory(id, MemoryInput{"x", std::nullopt, 0.5, "working"})); },
        [&](const QString& id) { runTask(mem->listMemoryVersions(id)); },
        [&](const QString& id) { runTask(mem->getDocument(id)); },
        [&](const QString& id) { runTask(mem->deleteDocument(id)); },
        [&](const QString& id) { runTask(mem->adminDeleteMemory(id)); },
        [&](const QString& id) { runTask(mem->adminDeleteDocument(id)); },
        [&](const QString& id) { runTask(mem->adminGetDocument(id)); },
        [&](const QString& id) { runTask(mem->adminGetMemory(id)); },
    };
    for (const QString& id : {QString(""), QString("."), QString("..")})
        for (const auto& call : calls)
            EXPECT_EQ(codeOf([&] { call(id); }).substr(0, 15), "invalid_request") << id.toStdString();
    // The recorder sees the reads only, so the check of the served lines that follows is needed
    // for the writes.
    EXPECT_TRUE(network.sent.isEmpty()) << network.sent.join(", ").toStdString();
    EXPECT_TRUE(servedLines().isEmpty()) << servedLines().join(", ").toStdString(); // the writes neither

    // An id with a slash or a question mark stays one path segment.
    EXPECT_NE(codeOf([&] { runTask(mem->getMemory("a/../b?c")); }).find("NOT_FOUND"), std::string::npos);
    ASSERT_EQ(network.sent.size(), 1);
    // The slash becomes %2F and the question mark %3F. Unescaped, the id would change the path and
    // start a query.
    EXPECT_TRUE(network.sent[0].endsWith("/memories/a%2F..%2Fb%3Fc")) << network.sent[0].toStdString();

    const DocumentListPage page = toDocumentListPage(QJsonObject{
        {"documents", QJsonArray{QJsonObject{{"id", "doc_1"}}, QJsonObject{{"filename", "no id"}},
                                 QJsonObject{{"id", ""}}, QJsonObject{{"id", ".."}}, QJsonObject{{"id", 5}}, "text"}},
    });
    // Only doc_1 has a usable id. An absent id, an empty one, "..", a number and an entry that is
    // no object are dropped.
    EXPECT_EQ(page.documents.size(), 1);
    // Rows counts the entries as they arrived, including the dropped ones.
    EXPECT_EQ(page.rows, 6);
    EXPECT_EQ(page.count, 5); // the objects listed, when the reply has no count
}

TEST_F(MemApiTest, RepliesThatAreNotObjectsFailAndListsReadTolerantly) {
    // A small fake memory service, since the real one always answers objects.
    httplib::Server fake;
    // The handler holds this by reference and sends whatever it contains at the time. It is
    // changed only between calls, when no request is waiting for an answer.
    std::string body = "[]";
    // Answers before routing, so no routes are needed and any path gets status 200; a failure
    // below can then only come from the body's shape.
    fake.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(body, "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Binding comes first so that the port is known before the thread starts to listen.
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { fake.listen_after_bind(); });
    struct Stop {
        httplib::Server& s;
        std::thread& t;
        // Stops the listener before joining, because the thread returns only once listening ends.
        // Being a destructor, it also runs when a failure leaves the test early; a thread still
        // joinable at its own destruction would end the whole program.
        ~Stop() { s.stop(); t.join(); }
    } stop{fake, thread};

    ManageClientOptions options;
    // Only this base is set, and the administrator calls below are expected to get the fake's
    // answers too.
    options.apiBase = QString("http://127.0.0.1:%1/api/v1").arg(port);
    // The provider may have no token to give; the requests go out nevertheless.
    options.tokenProvider = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    MemApi mem(options);

    struct Case {
        // The operation as the error message names it, with ":id" in place of the real id.
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> calls = {
        {"POST /memories", [&] { runTask(mem.createMemory({"x", "semantic", 0.5, "working"})); }},
        {"GET /memories/:id", [&] { runTask(mem.getMemory("m1")); }},
        {"PATCH /memories/:id", [&] { runTask(mem.updateMemory("m1", {"x", std::nullopt, 0.5, "working"})); }},
        {"POST /documents", [&] { runTask(mem.uploadDocument(QJsonObject{{"filename", "a.txt"}})); }},
        {"GET /documents/:id", [&] { runTask(mem.getDocument("d1")); }},
        {"GET /admin/mem/memories/:id", [&] { runTask(mem.adminGetMemory("m1")); }},
        {"GET /admin/mem/documents/:id", [&] { runTask(mem.adminGetDocument("d1")); }},
        {"GET /memories", [&] { runTask(mem.listMemories()); }},
        {"GET /memories/stats", [&] { runTask(mem.memoryStats()); }},
    };
    // An array, a string, a number and an empty body: each arrives with status 200 and must still
    // be reported as a failure that names the operation.
    for (const std::string reply : {"[]", "\"text\"", "3", ""}) {
        body = reply;
        for (const Case& c : calls)
            EXPECT_EQ(codeOf(c.call), std::string("internal|the answer to ") + c.what + " is not an object")
                << reply << " " << c.what;
    }

    body = R"({"results": null})";
    // Lists are read more leniently than single objects: a null where the array should be gives an
    // empty page, not an error.
    const MemoryListPage empty = runTask(mem.listMemories());
    EXPECT_TRUE(empty.results.isEmpty());
    EXPECT_EQ(empty.count, 0);
    body = R"({"results": [{"id": "a"}, {"id": "b"}, 3]})";
    // Without a count in the reply, the objects are counted: 2 of the 3 entries. Rows, on the next
    // line, includes the bare number and gives 3.
    EXPECT_EQ(runTask(mem.listMemories()).count, 2);
    EXPECT_EQ(runTask(mem.listMemories()).rows, 3);
    body = R"({"results": [], "count": 7})";
    // The reply does not repeat the query, so the page carries the text that was asked.
    EXPECT_EQ(runTask(mem.searchMemories("asked", {})).query, "asked");
    // A count in the reply wins over the number of results, here 7 against none.
    EXPECT_EQ(runTask(mem.searchMemories("asked", {})).count, 7);
    body = R"({"results": [], "cursor": "abc"})";
    // A cursor means that there is more to fetch, so the list is not complete.
    EXPECT_FALSE(runTask(mem.adminListMemories()).listComplete);
    body = R"({"results": [], "cursor": ""})";
    // An empty cursor is treated like an absent one: the list is complete, and no cursor is passed
    // on that could be used to ask for another page.
    EXPECT_TRUE(runTask(mem.adminListMemories()).listComplete);
    EXPECT_FALSE(runTask(mem.adminListMemories()).cursor.has_value());
    body = R"({"versions": {"a": 1}})";
    const MemoryVersionPage versions = runTask(mem.listMemoryVersions("m1"));
    // An object in place of the version array reads as no versions, and the missing memory id
    // stays empty instead of being filled with the "m1" that was asked for.
    EXPECT_TRUE(versions.versions.isEmpty());
    EXPECT_EQ(versions.memoryId, "");
    body = R"({"id": "d1", "chunks": "none"})";
    // The document itself is an object and so is accepted; only its malformed chunks are read as
    // none.
    EXPECT_TRUE(runTask(mem.getDocument("d1")).chunks.isEmpty());
    // A delete's reply is not read.
    body = "[]";
    // The same array body that made the calls above fail must not make a delete throw, since an
    // exception here would fail the test.
    runTask(mem.deleteMemory("m1"));
    runTask(mem.adminDeleteDocument("d1"));
}
