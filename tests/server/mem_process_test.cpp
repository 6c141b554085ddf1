// The real executable with its memory listener: the banner, --no-mem, the admin key file, and memories,
// versions, documents and chunks that survive a restart.
#include "server_fixture.h"

#include <QFile>
#include <QJsonDocument>

#include <csignal>
#include <sys/stat.h>

namespace norv::server::test {
namespace {

// Starts the built server as a separate process on a temporary data folder and checks from outside
// what only a whole process shows: printed addresses, files on disk, options and data kept between
// two runs. The small helpers build the requests and read the replies. A test makes its folder
// first, creates an account with runTokenCommand where a token is needed, then starts
// ServerProcess and sends requests to the port it reports. The folder is declared before the
// process, so the process object is destroyed first.
httplib::Client clientFor(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    return cli;
}

httplib::Headers bearer(const QString& token) {
    return {{"Authorization", "Bearer " + token.toStdString()}};
}

// A request that got no answer, or a body that is no JSON object, gives an empty object, so a
// comparison after it fails instead of reading a missing reply.
QJsonObject jsonOf(const httplib::Result& r) {
    return r ? QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object() : QJsonObject();
}

std::string body(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

TEST(MemProcessTest, PrintsTheMemoryBaseAndServesIt) {
    QTemporaryDir dir;
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.started()) << server.output().toStdString();
    ASSERT_GT(server.memPort(), 0) << server.output().toStdString();
    EXPECT_NE(server.memPort(), server.port());
    // The line break at the end belongs to the match, so the address must end right after /api/v1.
    EXPECT_TRUE(server.output().contains(
        "Memory API base: http://127.0.0.1:" + QString::number(server.memPort()) + "/api/v1\n"));
    const auto health = clientFor(server.memPort()).Get("/api/v1/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(jsonOf(health)["service"].toString(), "norv-mem");
    EXPECT_EQ(clientFor(server.memPort()).Get("/api/v1/memories")->status, 401);

    // The admin key was generated in the data folder, owner-only.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("mem-admin.key")).constData(), &st), 0);
    // st_mode also holds the file type; the mask leaves the permission bits, and 0600 is read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile keyFile(dir.filePath("mem-admin.key"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const std::string key = keyFile.readAll().trimmed().toStdString();
    EXPECT_EQ(key.size(), 64u);
    const auto admin = clientFor(server.memPort()).Get("/api/v1/admin/memories", {{"X-Admin-Key", key}});
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->status, 200);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // Checked after the stop, so output written during shutdown is covered too.
    EXPECT_FALSE(server.output().contains(QString::fromStdString(key))) << "the key is never printed";
}

TEST(MemProcessTest, NoMemRunsWithoutTheListener) {
    QTemporaryDir dir;
    // The account is created in the folder before the server opens it; the first of the two tokens
    // serves as bearer token.
    const QStringList tokens =
        runTokenCommand({"--data", dir.path(), "--email", "boss@example.com", "--admin"});
    ASSERT_EQ(tokens.size(), 2);
    ServerProcess server(dir.path(), {"--no-mem"});
    ASSERT_TRUE(server.started()) << server.output().toStdString();
    EXPECT_EQ(server.memPort(), 0);
    EXPECT_FALSE(server.output().contains("Memory API base"));
    EXPECT_FALSE(QFile::exists(dir.filePath("norv-mem.db")));
    // The main port still knows the admin route, but with neither a listener nor an upstream
    // behind it the answer is 503 and not 404.
    const auto r = clientFor(server.port()).Get("/api/v1/admin/mem/memories", bearer(tokens[0]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(jsonOf(r)["error"].toString(), "MEM_ADMIN_UNAVAILABLE");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(MemProcessTest, AnAdminKeyFileAndAnUpstreamAreHonoured) {
    QTemporaryDir memDir, shareDir;
    QFile keyFile(memDir.filePath("given.key"));
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    keyFile.write("given-admin-key\n");
    // Closing writes the buffered key to disk before either process reads the file.
    keyFile.close();
    // One process serves memories with the given key; another, without a listener of its own, forwards to it.
    ServerProcess memory(memDir.path(), {"--mem-admin-key-file", keyFile.fileName()});
    ASSERT_TRUE(memory.started() && memory.memPort() > 0) << memory.output().toStdString();
    const QStringList tokens =
        runTokenCommand({"--data", shareDir.path(), "--email", "boss@example.com", "--admin"});
    ASSERT_EQ(tokens.size(), 2);
    const QString upstream = "http://127.0.0.1:" + QString::number(memory.memPort()) + "/api/v1";
    ServerProcess share(shareDir.path(),
                        {"--no-mem", "--mem-upstream", upstream, "--mem-admin-key-file", keyFile.fileName()});
    ASSERT_TRUE(share.started()) << share.output().toStdString();
    // The token belongs to an account in the share folder only. The memory process has a folder of
    // its own, so the forwarded request has to be admitted by the key from the common file.
    auto r = clientFor(share.port()).Get("/api/v1/admin/mem/memories/stats", bearer(tokens[0]));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(jsonOf(r)["total"].toInt(), 0);
    EXPECT_FALSE(QFile::exists(memDir.filePath("mem-admin.key")))
        << "a given key file replaces the generated one";
}

TEST(MemProcessTest, MemoriesVersionsDocumentsAndChunksSurviveARestart) {
    QTemporaryDir dir;
    const QStringList tokens = runTokenCommand({"--data", dir.path(), "--email", "keeper@example.com"});
    ASSERT_EQ(tokens.size(), 2);
    std::string memoryId, documentId;
    QJsonObject memoryBefore, documentBefore, versionsBefore;
    {
        // The inner block ends the first process before the second opens the same folder; the
        // strings and objects that must outlast it are declared outside.
        ServerProcess server(dir.path());
        ASSERT_TRUE(server.started() && server.memPort() > 0) << server.output().toStdString();
        auto cli = clientFor(server.memPort());
        auto r = cli.Post("/api/v1/memories", bearer(tokens[0]),
                          body({{"content", "kept across restarts"}, {"ttl_level", "permanent"}}),
                          "application/json");
        ASSERT_TRUE(r && r->status == 201);
        memoryId = jsonOf(r)["id"].toString().toStdString();
        r = cli.Patch("/api/v1/memories/" + memoryId, bearer(tokens[0]),
                      body({{"content", "kept across restarts, edited"}}), "application/json");
        ASSERT_TRUE(r && r->status == 200);
        QString content;
        for (int i = 0; i < 300; ++i)
            content += QString("Paragraph %1 says something memorable about restarts.\n\n").arg(i);
        r = cli.Post("/api/v1/documents", bearer(tokens[0]),
                     body({{"filename", "kept.md"}, {"mime_type", "text/markdown"}, {"content", content}}),
                     "application/json");
        ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "");
        documentId = jsonOf(r)["id"].toString().toStdString();
        // Taken after the last write and before the stop, as the reference for the second process.
        memoryBefore = jsonOf(cli.Get("/api/v1/memories/" + memoryId, bearer(tokens[0])));
        versionsBefore = jsonOf(cli.Get("/api/v1/memories/" + memoryId + "/versions", bearer(tokens[0])));
        documentBefore = jsonOf(cli.Get("/api/v1/documents/" + documentId, bearer(tokens[0])));
        ASSERT_GT(documentBefore["chunks"].toArray().size(), 5);
        ASSERT_EQ(server.stop(SIGTERM), 0);
    }
    ServerProcess again(dir.path());
    ASSERT_TRUE(again.started() && again.memPort() > 0);
    auto cli = clientFor(again.memPort());
    EXPECT_EQ(jsonOf(cli.Get("/api/v1/memories/" + memoryId, bearer(tokens[0]))), memoryBefore);
    const QJsonObject versions =
        jsonOf(cli.Get("/api/v1/memories/" + memoryId + "/versions", bearer(tokens[0])));
    // The original content and the edited one; without the edit above there would be no older
    // version to lose.
    EXPECT_EQ(versions["count"].toInt(), 2);
    EXPECT_EQ(versions, versionsBefore);
    EXPECT_EQ(jsonOf(cli.Get("/api/v1/documents/" + documentId, bearer(tokens[0]))), documentBefore);
    const QJsonObject hits = jsonOf(cli.Get("/api/v1/documents/search?q=paragraph%20299", bearer(tokens[0])));
    // The word paragraph occurs all through the document, so more than one chunk may match and
    // only a lower bound is checked.
    EXPECT_GE(hits["count"].toInt(), 1);
    EXPECT_TRUE(QFile::exists(dir.filePath("norv-mem.db")));
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

} // namespace
} // namespace norv::server::test
