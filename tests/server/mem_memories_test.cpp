// The memory service's memory routes over real HTTP: shapes, listings, refusals, versions, duplicate
// supersession, TTL levels with the moved clock, statistics and quotas.
#include "mem_fixture.h"

#include "server/mem_text.h"

#include <QSet>

namespace norv::server::test {
namespace {

// Drives the memory routes over HTTP as signed-in accounts and checks the replies, in places also
// asking the store behind the same server directly. The usual path through a test is account for a
// token, remember or memPost to create, then memPatch, memGet or memDel, with the reply compared
// field by field. The calls of a test share the fixture's server and clock, so the order of steps
// matters: advance moves time for creation stamps, expiry and access tokens alike. Expected counts
// follow from what the account has stored so far, so a memory added early changes the numbers
// further down.
class MemMemoriesTest : public MemTest {};

// Walks one record through its whole life: create, read, list, page, delete. The later counts
// build on the earlier creates, so an extra memory anywhere shifts the expected 5, 3 and 4.
TEST_F(MemMemoriesTest, CreateGetListAndDeleteHaveTheRecordShapes) {
    const Tokens user = account("mem-owner@example.com");
    // Type, importance and level each differ from the defaults checked further down, so a field
    // that was dropped on the way in would show up here.
    const QJsonObject created = remember(user.access, "Remember to water the plants", "procedural",
                                         QJsonObject{{"importance", 0.8},
                                                     {"ttl_level", "permanent"},
                                                     {"metadata", QJsonObject{{"source", "test"}}}});
    EXPECT_MEMORY_SHAPE(created);
    EXPECT_EQ(created["content"].toString(), "Remember to water the plants");
    EXPECT_EQ(created["memory_type"].toString(), "procedural");
    EXPECT_DOUBLE_EQ(created["importance"].toDouble(), 0.8);
    EXPECT_EQ(created["ttl_level"].toString(), "permanent");
    // A permanent memory has no expiry. isNull is false for a missing key, so these three checks
    // also require that the key is sent, with null as its value.
    EXPECT_TRUE(created["expires_at"].isNull());
    EXPECT_TRUE(created["last_accessed_at"].isNull());
    EXPECT_TRUE(created["superseded_by"].isNull());
    EXPECT_EQ(created["access_count"].toInt(), 0);
    EXPECT_EQ(created["user_id"].toString().toStdString(), user.uid);
    EXPECT_EQ(created["metadata"]["source"].toString(), "test");
    const std::string id = created["id"].toString().toStdString();

    // Defaults: semantic, importance 0.5, working level (30 days).
    Reply r = memPost("/memories", QJsonObject{{"content", "Plain fact"}}, user.access);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["memory_type"].toString(), "semantic");
    EXPECT_DOUBLE_EQ(r.json()["importance"].toDouble(), 0.5);
    EXPECT_EQ(r.json()["ttl_level"].toString(), "working");
    const auto created2 = QDateTime::fromString(r.json()["created_at"].toString(), Qt::ISODateWithMs);
    const auto expires2 = QDateTime::fromString(r.json()["expires_at"].toString(), Qt::ISODateWithMs);
    // 30 days are 2,592,000,000 ms, more than a 32-bit int holds, hence the LL on the first
    // factor.
    EXPECT_EQ(created2.msecsTo(expires2), 30LL * 86400 * 1000);

    r = memGet("/memories/" + id, user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_MEMORY_SHAPE(r.json());
    // The whole object is equal, access_count 0 and a null last_accessed_at included, so a read by
    // id is not reported as an access.
    EXPECT_EQ(r.json(), created);

    for (int i = 0; i < 3; ++i)
        remember(user.access, QString("Episode %1 of the story").arg(i), "episodic");
    r = memGet("/memories", user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["count"].toInt(), 5);
    QJsonArray results = r.json()["results"].toArray();
    ASSERT_EQ(results.size(), 5);
    for (const QJsonValue& m : results)
        EXPECT_MEMORY_SHAPE(m);
    EXPECT_EQ(results.at(0)["content"].toString(), "Episode 2 of the story") << "newest first";
    EXPECT_EQ(results.at(4)["id"].toString().toStdString(), id);

    // The filter applies before paging: the matches are Episode 2, 1 and 0, offset 1 skips Episode
    // 2 and limit 2 takes the other two.
    r = memGet("/memories?type=episodic&limit=2&offset=1", user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["count"].toInt(), 3) << "count is every match, not the page";
    results = r.json()["results"].toArray();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.at(0)["content"].toString(), "Episode 1 of the story");
    EXPECT_EQ(results.at(1)["content"].toString(), "Episode 0 of the story");

    r = memDel("/memories/" + id, user.access);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (QJsonObject{{"deleted", true}, {"id", QString::fromStdString(id)}}));
    EXPECT_EQ(memGet("/memories/" + id, user.access).status, 404);
    EXPECT_EQ(memDel("/memories/" + id, user.access).json()["error"].toString(), "MEMORY_NOT_FOUND");
    EXPECT_EQ(memGet("/memories", user.access).json()["count"].toInt(), 4);

    r = memGet("/health", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["ok"].toBool(), true);
}

// Runs a table of bad requests through one loop and checks status, error code and, where the fault
// lies in one field, the name of that field. Two accounts are needed: the first owns the memory,
// the second asks for it and must be told that it does not exist.
TEST_F(MemMemoriesTest, RefusalsTable) {
    const Tokens user = account("mem-refusals@example.com");
    const Tokens other = account("mem-other@example.com");
    const std::string id = remember(user.access, "A private memory")["id"].toString().toStdString();
    const std::string tooLong(10001, 'x');

    // One row is one request with its expected refusal. The path is relative to /api/v1, which the
    // loop puts in front, and an empty token means a request that is not signed in.
    struct Case {
        const char* name;
        std::string method, path, body, token;
        int status;
        const char* code;
        const char* field; // params.field, or nullptr
    };
    const std::string t = user.access;
    // The 400 and 413 rows name a field, the 401 and 404 rows carry nullptr. The rows for an
    // existing memory use the id made above, so a DELETE that was let through would make the read
    // of that id after the loop fail.
    const std::vector<Case> cases{
        {"bad JSON", "POST", "/memories", "{nope", t, 400, "VALIDATION_ERROR", "body"},
        {"not an object", "POST", "/memories", "[1]", t, 400, "VALIDATION_ERROR", "body"},
        {"unknown field", "POST", "/memories", R"({"content":"x","colour":"red"})", t, 400,
         "VALIDATION_ERROR", "colour"},
        {"content wrong type", "POST", "/memories", R"({"content":5})", t, 400, "VALIDATION_ERROR",
         "content"},
        {"content null", "POST", "/memories", R"({"content":null})", t, 400, "VALIDATION_ERROR", "content"},
        {"content missing", "POST", "/memories", R"({"memory_type":"semantic"})", t, 400, "VALIDATION_ERROR",
         "content"},
        {"content blank", "POST", "/memories", R"({"content":" \n\t "})", t, 400, "VALIDATION_ERROR",
         "content"},
        {"importance above 1", "POST", "/memories", R"({"content":"x","importance":1.5})", t, 400,
         "VALIDATION_ERROR", "importance"},
        {"importance below 0", "POST", "/memories", R"({"content":"x","importance":-0.1})", t, 400,
         "VALIDATION_ERROR", "importance"},
        {"importance text", "POST", "/memories", R"({"content":"x","importance":"high"})", t, 400,
         "VALIDATION_ERROR", "importance"},
        {"unknown type", "POST", "/memories", R"({"content":"x","memory_type":"dream"})", t, 400,
         "VALIDATION_ERROR", "memory_type"},
        {"unknown level", "POST", "/memories", R"({"content":"x","ttl_level":"forever"})", t, 400,
         "VALIDATION_ERROR", "ttl_level"},
        {"metadata not object", "POST", "/memories", R"({"content":"x","metadata":"m"})", t, 400,
         "VALIDATION_ERROR", "metadata"},
        {"10,001 units", "POST", "/memories", R"({"content":")" + tooLong + R"("})", t, 413,
         "CONTENT_TOO_LARGE", "content"},
        {"patch unknown field", "PATCH", "/memories/" + id, R"({"pinned":true})", t, 400, "VALIDATION_ERROR",
         "pinned"},
        {"patch importance", "PATCH", "/memories/" + id, R"({"importance":2})", t, 400, "VALIDATION_ERROR",
         "importance"},
        {"patch 10,001 units", "PATCH", "/memories/" + id, R"({"content":")" + tooLong + R"("})", t, 413,
         "CONTENT_TOO_LARGE", "content"},
        {"limit 0", "GET", "/memories?limit=0", "", t, 400, "VALIDATION_ERROR", "limit"},
        {"limit 101", "GET", "/memories?limit=101", "", t, 400, "VALIDATION_ERROR", "limit"},
        {"limit text", "GET", "/memories?limit=ten", "", t, 400, "VALIDATION_ERROR", "limit"},
        {"offset negative", "GET", "/memories?offset=-1", "", t, 400, "VALIDATION_ERROR", "offset"},
        {"list type", "GET", "/memories?type=dream", "", t, 400, "VALIDATION_ERROR", "type"},
        {"blank query", "GET", "/memories/search?q=%20%20", "", t, 400, "VALIDATION_ERROR", "q"},
        {"no query", "GET", "/memories/search", "", t, 400, "VALIDATION_ERROR", "q"},
        {"threshold 1.5", "GET", "/memories/search?q=x&threshold=1.5", "", t, 400, "VALIDATION_ERROR",
         "threshold"},
        {"threshold negative", "GET", "/memories/search?q=x&threshold=-0.1", "", t, 400, "VALIDATION_ERROR",
         "threshold"},
        {"search limit", "GET", "/memories/search?q=x&limit=1000", "", t, 400, "VALIDATION_ERROR", "limit"},
        {"no token", "GET", "/memories", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"bad token", "GET", "/memories", "", "not.a.token", 401, "AUTH_REQUIRED", nullptr},
        {"no token create", "POST", "/memories", R"({"content":"x"})", "", 401, "AUTH_REQUIRED", nullptr},
        {"no token stats", "GET", "/memories/stats", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"no token search", "GET", "/memories/search?q=x", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"no token versions", "GET", "/memories/" + id + "/versions", "", "", 401, "AUTH_REQUIRED", nullptr},
        {"other user get", "GET", "/memories/" + id, "", other.access, 404, "MEMORY_NOT_FOUND", nullptr},
        {"other user patch", "PATCH", "/memories/" + id, R"({"importance":0.1})", other.access, 404,
         "MEMORY_NOT_FOUND", nullptr},
        {"other user delete", "DELETE", "/memories/" + id, "", other.access, 404, "MEMORY_NOT_FOUND",
         nullptr},
        {"other user versions", "GET", "/memories/" + id + "/versions", "", other.access, 404,
         "MEMORY_NOT_FOUND", nullptr},
        {"unknown id", "GET", "/memories/mem_unknown", "", t, 404, "MEMORY_NOT_FOUND", nullptr},
    };
    for (const Case& c : cases) {
        httplib::Client cli = memClient();
        const httplib::Headers headers = auth(c.token);
        const std::string path = "/api/v1" + c.path;
        // DELETE is the fallback of this chain, so a row with a misspelt method would be sent as a
        // DELETE. The body goes out with POST and PATCH only.
        const httplib::Result result =
            c.method == "GET"     ? cli.Get(path, headers)
            : c.method == "POST"  ? cli.Post(path, headers, c.body, "application/json")
            : c.method == "PATCH" ? cli.Patch(path, headers, c.body, "application/json")
                                  : cli.Delete(path, headers);
        const Reply r = reply(result);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
        EXPECT_EQ(r.json()["error"].toString().toStdString(), c.code) << c.name;
        EXPECT_TRUE(r.json()["message"].isString()) << c.name;
        EXPECT_TRUE(r.json()["params"].isObject()) << c.name;
        if (c.field) {
            EXPECT_EQ(r.json()["params"]["field"].toString().toStdString(), c.field) << c.name;
        }
    }

    // The 413 names the limit; exactly 10,000 units pass, astral characters counting two.
    Reply r = memPost("/memories", R"({"content":")" + tooLong + R"("})", t);
    EXPECT_EQ(r.json()["params"]["max"].toInt(), 10000);
    EXPECT_EQ(memPost("/memories", QJsonObject{{"content", QString(10000, 'y')}}, t).status, 201);
    // Each emoji lies outside the basic plane and takes two UTF-16 units, so 5,001 of them make
    // 10,002 units and are refused, although 5,001 characters would fit.
    QString astral;
    for (int i = 0; i < 5001; ++i)
        astral += QString::fromUtf8("😀");
    EXPECT_EQ(memPost("/memories", QJsonObject{{"content", astral}}, t).status, 413);

    // Another user's id reads exactly like an unknown one.
    const Reply foreign = memGet("/memories/" + id, other.access);
    const Reply unknown = memGet("/memories/mem_doesnotexist000000", other.access);
    EXPECT_EQ(foreign.status, unknown.status);
    EXPECT_EQ(foreign.body, unknown.body);
    EXPECT_EQ(memGet("/memories/" + id, t).status, 200) << "the refusals changed nothing";

    // A body beyond the limit is refused by its announced length before it is read.
    const std::string huge(300 * 1024, 'z');
    r = memPost("/memories", R"({"content":")" + huge + R"("})", t);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.json()["error"].toString(), "CONTENT_TOO_LARGE");
}

// Edits one memory several times and reads its history. Two of the four patches change the
// content, so the history holds two older versions plus the current memory; the clock moves
// between edits to give each content its own time.
TEST_F(MemMemoriesTest, ContentChangesKeepTheIdAndLeaveHiddenVersions) {
    const Tokens user = account("mem-versions@example.com");
    // The word zebrafish occurs in this first content only, so the later search for it can match
    // nothing but an old version.
    const QJsonObject first = remember(user.access, "Meeting with Alice on Monday about zebrafish");
    const std::string id = first["id"].toString().toStdString();

    advance(60);
    Reply r =
        memPatch("/memories/" + id, QJsonObject{{"content", "Meeting with Alice on Tuesday"}}, user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_MEMORY_SHAPE(r.json());
    EXPECT_EQ(r.json()["id"].toString().toStdString(), id);
    EXPECT_EQ(r.json()["content"].toString(), "Meeting with Alice on Tuesday");
    EXPECT_EQ(r.json()["created_at"], first["created_at"]);
    EXPECT_NE(r.json()["updated_at"], first["updated_at"]);

    advance(60);
    // Importance alone makes no version.
    ASSERT_EQ(memPatch("/memories/" + id, QJsonObject{{"importance", 0.9}}, user.access).status, 200);
    advance(60);
    // Replaces the content for the second time, after the importance went to 0.9, so the version
    // put aside here carries 0.9.
    ASSERT_EQ(memPatch("/memories/" + id, QJsonObject{{"content", "Meeting with Alice and Bob on Tuesday"}},
                       user.access)
                  .status,
              200);
    // The same content again makes none either.
    ASSERT_EQ(memPatch("/memories/" + id, QJsonObject{{"content", "Meeting with Alice and Bob on Tuesday"}},
                       user.access)
                  .status,
              200);

    r = memGet("/memories/" + id + "/versions", user.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["memory_id"].toString().toStdString(), id);
    EXPECT_EQ(r.json()["count"].toInt(), 3);
    const QJsonArray versions = r.json()["versions"].toArray();
    ASSERT_EQ(versions.size(), 3);
    for (const QJsonValue& v : versions)
        EXPECT_MEMORY_SHAPE(v);
    EXPECT_EQ(versions.at(0)["id"].toString().toStdString(), id) << "the current memory comes first";
    EXPECT_TRUE(versions.at(0)["superseded_by"].isNull());
    EXPECT_TRUE(versions.at(0)["is_current"].toBool());
    EXPECT_EQ(versions.at(0)["content"].toString(), "Meeting with Alice and Bob on Tuesday");
    EXPECT_EQ(versions.at(1)["content"].toString(), "Meeting with Alice on Tuesday");
    EXPECT_EQ(versions.at(2)["content"].toString(), "Meeting with Alice on Monday about zebrafish");
    // The chain: each older version is superseded by the next newer one.
    EXPECT_EQ(versions.at(1)["superseded_by"].toString().toStdString(), id);
    // Index 1 points at the live id and index 2 at index 1, so following superseded_by from an
    // older version ends at the memory itself.
    EXPECT_EQ(versions.at(2)["superseded_by"].toString(), versions.at(1)["id"].toString());
    EXPECT_NE(versions.at(1)["id"].toString().toStdString(), id);
    // Newest first by the time each content was written, which is what the client sorts on.
    const auto time = [&](int i) {
        return QDateTime::fromString(versions.at(i)["created_at"].toString(), Qt::ISODateWithMs);
    };
    // In this listing created_at is the time of each content, unlike the reply to the edit above,
    // where it stayed at the time of the first one.
    EXPECT_GT(time(0), time(1));
    EXPECT_GT(time(1), time(2));
    EXPECT_DOUBLE_EQ(versions.at(0)["importance"].toDouble(), 0.9);
    // The Tuesday version holds the importance it had when it was replaced, 0.9; the Monday
    // version was replaced before that patch and still has 0.5.
    EXPECT_DOUBLE_EQ(versions.at(1)["importance"].toDouble(), 0.9);
    EXPECT_DOUBLE_EQ(versions.at(2)["importance"].toDouble(), 0.5);

    // Versions stay hidden: not listed, not searched, not counted.
    EXPECT_EQ(memGet("/memories", user.access).json()["count"].toInt(), 1);
    EXPECT_EQ(memGet("/memories/stats", user.access).json()["total"].toInt(), 1);
    // The low threshold of 0.1 would let even a weak match through, so zero hits means the old
    // text is not searched at all.
    EXPECT_EQ(memGet("/memories/search?q=zebrafish&threshold=0.1", user.access).json()["count"].toInt(), 0);
    const std::string versionId = versions.at(2)["id"].toString().toStdString();
    EXPECT_EQ(memGet("/memories/" + versionId, user.access).status, 404);

    // Deleting the memory takes its versions along.
    ASSERT_EQ(memDel("/memories/" + id, user.access).status, 200);
    EXPECT_EQ(memAdminGet("/memories/" + id + "/versions").status, 404);
    EXPECT_EQ(server_->memServer()->service().store().countMemories({}, 0), 0);
}

// Five memories set up the cases: one true duplicate pair, and three more that must stay untouched
// because text, type or owner differs. The newest has to be created last, since adding a memory is
// what marks an older one as superseded.
TEST_F(MemMemoriesTest, ADuplicateSupersedesTheOlderMemory) {
    const Tokens user = account("mem-dup@example.com");
    const Tokens other = account("mem-dup-other@example.com");
    const QJsonObject older = remember(user.access, "The user prefers dark mode in the editor");
    const QJsonObject unrelated = remember(user.access, "The user drinks green tea every morning");
    const QJsonObject otherType =
        remember(user.access, "The user prefers dark mode in the editor", "procedural");
    const QJsonObject otherUser = remember(other.access, "The user prefers dark mode in the editor");
    // Differs from the first in case and in the exclamation mark, so the duplicate check has to
    // look past both.
    const QJsonObject newer = remember(user.access, "the USER prefers Dark Mode in the editor!");
    EXPECT_TRUE(newer["superseded_by"].isNull());

    const std::string olderId = older["id"].toString().toStdString();
    Reply r = memGet("/memories/" + olderId, user.access);
    // A superseded memory can still be read by its id, unlike an old version, and names its
    // successor.
    EXPECT_EQ(r.json()["superseded_by"], newer["id"]);
    EXPECT_TRUE(memGet("/memories/" + unrelated["id"].toString().toStdString(), user.access)
                    .json()["superseded_by"]
                    .isNull());
    EXPECT_TRUE(memGet("/memories/" + otherType["id"].toString().toStdString(), user.access)
                    .json()["superseded_by"]
                    .isNull())
        << "another type is another memory";
    EXPECT_TRUE(memGet("/memories/" + otherUser["id"].toString().toStdString(), other.access)
                    .json()["superseded_by"]
                    .isNull())
        << "another owner is never touched";

    // Still listed, counted as archived, gone from search.
    EXPECT_EQ(memGet("/memories", user.access).json()["count"].toInt(), 4);
    const QJsonObject stats = memGet("/memories/stats", user.access).json();
    EXPECT_EQ(stats["total"].toInt(), 4);
    EXPECT_EQ(stats["active"].toInt(), 3);
    EXPECT_EQ(stats["archived"].toInt(), 1);
    // The type filter keeps the procedural twin out; it holds the same words and would be a second
    // hit.
    r = memGet("/memories/search?q=dark%20mode%20editor&type=semantic", user.access);
    ASSERT_EQ(r.status, 200);
    const QJsonArray hits = r.json()["results"].toArray();
    ASSERT_EQ(hits.size(), 1);
    EXPECT_EQ(hits.at(0)["id"], newer["id"]);

    // A longer memory that only contains the older text is no duplicate.
    const QJsonObject longer =
        remember(user.access, "The user drinks green tea every morning and coffee every afternoon at work");
    // The words of the tea memory all occur in the longer one, but the longer one adds several of
    // its own, so overlap in one direction is not enough.
    EXPECT_TRUE(memGet("/memories/" + unrelated["id"].toString().toStdString(), user.access)
                    .json()["superseded_by"]
                    .isNull());
    (void)longer;
}

// Follows four memories through time; in seconds from their creation the checks fall at 82,800,
// 86,401, 2,671,201 and 2,757,601. The order of the jumps is fixed by these sums, so changing one
// jump moves the later checks too.
TEST_F(MemMemoriesTest, TtlLevelsExpireWithTheClock) {
    Tokens user = account("mem-ttl@example.com");
    // Access tokens last an hour: sign in again whenever the clock moves.
    const auto later = [&](int64_t seconds) {
        // The clock must move first, so that the new token is issued at the new time.
        advance(seconds);
        user = account("mem-ttl@example.com");
    };
    const QJsonObject buffer = remember(user.access, "buffer note", "semantic", {{"ttl_level", "buffer"}});
    const QJsonObject working = remember(user.access, "working note", "semantic", {{"ttl_level", "working"}});
    const QJsonObject permanent =
        remember(user.access, "permanent note", "semantic", {{"ttl_level", "permanent"}});
    const QJsonObject moved = remember(user.access, "moved note", "semantic", {{"ttl_level", "buffer"}});
    EXPECT_EQ(QDateTime::fromString(buffer["created_at"].toString(), Qt::ISODateWithMs)
                  .msecsTo(QDateTime::fromString(buffer["expires_at"].toString(), Qt::ISODateWithMs)),
              24LL * 3600 * 1000);
    EXPECT_TRUE(permanent["expires_at"].isNull());
    const auto id = [](const QJsonObject& m) { return m["id"].toString().toStdString(); };

    later(23 * 3600);
    // A level change restarts the lifetime from the change; the same level again does not.
    Reply r = memPatch("/memories/" + id(moved), QJsonObject{{"ttl_level", "working"}}, user.access);
    ASSERT_EQ(r.status, 200);
    // Measured from updated_at, not created_at: the new expiry is 23 hours plus 30 days after
    // creation.
    EXPECT_EQ(QDateTime::fromString(r.json()["updated_at"].toString(), Qt::ISODateWithMs)
                  .msecsTo(QDateTime::fromString(r.json()["expires_at"].toString(), Qt::ISODateWithMs)),
              30LL * 86400 * 1000);
    // Naming the level it already has leaves the expiry as it was, so a client that sends it back
    // unchanged does not extend the lifetime.
    r = memPatch("/memories/" + id(buffer), QJsonObject{{"ttl_level", "buffer"}}, user.access);
    EXPECT_EQ(r.json()["expires_at"], buffer["expires_at"]);

    // 82,800 plus 3,601 seconds is 86,401, one second past the 24 hours of the buffer memory.
    later(3601);
    // The buffer memory is gone from every answer at once.
    EXPECT_EQ(memGet("/memories/" + id(buffer), user.access).status, 404);
    EXPECT_EQ(memPatch("/memories/" + id(buffer), QJsonObject{{"importance", 0.1}}, user.access).status, 404);
    EXPECT_EQ(memGet("/memories", user.access).json()["count"].toInt(), 3);
    EXPECT_EQ(memGet("/memories/search?q=buffer%20note", user.access).json()["count"].toInt(), 0);
    QJsonObject stats = memGet("/memories/stats", user.access).json();
    EXPECT_EQ(stats["total"].toInt(), 3);
    EXPECT_EQ(stats.value("by_ttl")["buffer"].toInt(), 0);
    EXPECT_EQ(stats.value("by_ttl")["working"].toInt(), 2);
    EXPECT_EQ(memAdminGet("/memories/" + id(buffer)).status, 404);

    // Housekeeping purges it (and only it).
    MemStore& store = server_->memServer()->service().store();
    EXPECT_EQ(store.countMemories({}, 0), 4) << "expired rows wait for the sweep";
    server_->memServer()->service().sweep();
    EXPECT_EQ(store.countMemories({}, 0), 3);

    // Adds 2,584,800 seconds, 2,671,201 in all. The working memory ended at 2,592,000; the moved
    // one runs until 82,800 plus 2,592,000, that is 2,674,800, and has 3,599 seconds left.
    later(30 * 86400 - 2 * 3600);
    EXPECT_EQ(memGet("/memories/" + id(working), user.access).status, 404);
    EXPECT_EQ(memGet("/memories/" + id(moved), user.access).status, 200) << "restarted 23 hours later";
    EXPECT_EQ(memGet("/memories/" + id(permanent), user.access).status, 200);
    // Another day brings the clock to 2,757,601 seconds, past the end of the moved memory, and
    // only the permanent one remains.
    later(86400);
    EXPECT_EQ(memGet("/memories/" + id(moved), user.access).status, 404);
    EXPECT_EQ(memGet("/memories/" + id(permanent), user.access).status, 200);
    stats = memGet("/memories/stats", user.access).json();
    EXPECT_EQ(stats["total"].toInt(), 1);
    EXPECT_EQ(stats.value("by_ttl")["permanent"].toInt(), 1);
}

// Checks the statistics twice, on an account without memories and after four known ones, with a
// memory of another account added that must not count.
TEST_F(MemMemoriesTest, StatisticsCountTypesLevelsAndImportance) {
    const Tokens user = account("mem-stats@example.com");
    QJsonObject stats = memGet("/memories/stats", user.access).json();
    EXPECT_EQ(stats["total"].toInt(), 0);
    EXPECT_EQ(stats["active"].toInt(), 0);
    EXPECT_EQ(stats["archived"].toInt(), 0);
    // The key is left out rather than sent as 0, which would read like a real average.
    EXPECT_FALSE(stats.contains("avg_importance")) << "nothing to average";
    EXPECT_TRUE(stats["by_type"].isObject());
    EXPECT_TRUE(stats["by_ttl"].isObject());

    // The four texts differ enough that none supersedes another, so active stays 4 and archived 0.
    remember(user.access, "alpha fact", "semantic", {{"importance", 0.2}, {"ttl_level", "permanent"}});
    remember(user.access, "beta event", "episodic", {{"importance", 0.4}, {"ttl_level", "buffer"}});
    remember(user.access, "gamma how-to", "procedural", {{"importance", 0.9}, {"ttl_level", "working"}});
    remember(user.access, "delta fact", "semantic", {{"importance", 0.5}, {"ttl_level", "working"}});
    remember(account("mem-stats-other@example.com").access, "not mine");

    stats = memGet("/memories/stats", user.access).json();
    EXPECT_EQ(stats["total"].toInt(), 4);
    EXPECT_EQ(stats["active"].toInt(), 4);
    EXPECT_EQ(stats["archived"].toInt(), 0);
    EXPECT_EQ(stats["by_type"].toObject(),
              (QJsonObject{{"semantic", 2}, {"episodic", 1}, {"procedural", 1}}));
    EXPECT_EQ(stats["by_ttl"].toObject(), (QJsonObject{{"buffer", 1}, {"working", 2}, {"permanent", 1}}));
    // The sum 0.2 + 0.4 + 0.9 + 0.5 is 2.0, and divided by 4 it is 0.5; the tolerance absorbs the
    // rounding of binary fractions.
    EXPECT_NEAR(stats["avg_importance"].toDouble(), 0.5, 1e-9);
}

// Fills two accounts to the edge of 1,000 memories and steps over it: the hobby plan is refused
// there, the pro plan goes on. An edit in between shows that the stored version takes no place.
TEST_F(MemMemoriesTest, QuotasPerPlanCountMemoriesButNotVersions) {
    const Tokens hobby = account("mem-quota@example.com", "hobby");
    const Tokens pro = account("mem-quota-pro@example.com", "pro");
    MemStore& store = server_->memServer()->service().store();
    const int64_t now = service().nowMs();
    // Fill up to one below the hobby limit directly in the store.
    for (const Tokens* t : {&hobby, &pro}) {
        // 998 rows for hobby, since the 999th and 1,000th follow over HTTP with an edit between
        // them; 999 for pro, which makes only its 1,000th and 1,001st there.
        for (int i = 0; i < (t == &hobby ? 998 : 999); ++i) {
            MemoryRow row;
            // The number keeps ids apart within one account and the uid keeps them apart between
            // the two.
            row.id = "mem_fill" + std::to_string(i) + t->uid;
            row.uid = t->uid;
            row.content = "filler " + std::to_string(i);
            // A row put in by hand must bring its own terms, computed from its content and joined
            // into one string.
            row.terms = mem::joinTerms(mem::textTerms(QString::fromStdString(row.content)));
            row.memoryType = "episodic";
            row.ttlLevel = "permanent";
            row.ttlSince = row.createdAt = row.updatedAt = row.contentSince = now;
            ASSERT_TRUE(store.insertMemory(row, 100000, now, nullptr, {}));
        }
    }
    const std::string edited = remember(hobby.access, "the 999th memory")["id"].toString().toStdString();
    // Versions do not count.
    ASSERT_EQ(
        memPatch("/memories/" + edited, QJsonObject{{"content", "the 999th memory, edited"}}, hobby.access)
            .status,
        200);
    // If the version from the edit counted, the account would already be at 1,000 and this create
    // would be refused.
    const std::string last = remember(hobby.access, "the thousandth memory")["id"].toString().toStdString();
    Reply r = memPost("/memories", QJsonObject{{"content", "one too many"}}, hobby.access);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.json()["error"].toString(), "MEMORY_LIMIT_REACHED");
    EXPECT_EQ(r.json()["params"]["limit"].toInt(), 1000);
    remember(pro.access, "the thousandth memory");
    EXPECT_EQ(memPost("/memories", QJsonObject{{"content", "pro has room"}}, pro.access).status, 201);

    // Deleting one makes room again.
    ASSERT_EQ(memDel("/memories/" + last, hobby.access).status, 200);
    EXPECT_EQ(memPost("/memories", QJsonObject{{"content", "one too many"}}, hobby.access).status, 201);
}

} // namespace
} // namespace norv::server::test
