// The real executable: its origins on start, clean stops on signals, the token command, and data that
// survives a restart.
#include "records_fixture.h"
#include "server_fixture.h"

#include <QFile>
#include <QJsonDocument>

#include <csignal>
#include <sys/stat.h>

namespace norv::server::test {
namespace {

// Reads may take up to 30 seconds. A request that gets no response gives a result that tests
// false, so the tests assert each result before they dereference it.
httplib::Client clientFor(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    return cli;
}

httplib::Headers bearer(const QString& token) {
    return {{"Authorization", "Bearer " + token.toStdString()}};
}

// Each signal gets a fresh directory and a fresh process, since stopping ends the one under test.
// The directory is declared before the server, so it is removed only after the server object is
// gone.
TEST(ProcessTest, PrintsItsOriginsAndStopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        QTemporaryDir dir;
        ServerProcess server(dir.path());
        ASSERT_TRUE(server.started()) << server.output().toStdString();
        const QString origin = "http://127.0.0.1:" + QString::number(server.port());
        // The three origins must come first and in this order. value() gives an empty string for a
        // missing line, so short output fails the comparison instead of indexing out of range.
        const QStringList lines = server.output().split('\n');
        EXPECT_EQ(lines.value(0), "API base: " + origin + "/api/v1");
        EXPECT_EQ(lines.value(1), "Share pages: " + origin);
        EXPECT_EQ(lines.value(2), "Console: " + origin + "/console/docs");
        const auto health = clientFor(server.port()).Get("/api/v1/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        EXPECT_EQ(server.stop(signal), 0) << "signal " << signal;
    }
}

// The tokens are made while no server is up, and a server started later on the same directory must
// accept them. The plan and role given on the command line must then show up in what that server
// reports.
TEST(ProcessTest, TokenCommandWorksWithoutARunningServer) {
    QTemporaryDir dir;
    const QStringList tokens =
        runTokenCommand({"--data", dir.path(), "--email", "script@example.com", "--plan", "pro", "--admin"});
    ASSERT_EQ(tokens.size(), 2);
    // A signed JWT is three parts joined by dots, hence two dots. This first token is sent as the
    // bearer token below, and the second goes into the refresh request.
    EXPECT_EQ(tokens[0].count('.'), 2) << "a JWT on the first line";
    EXPECT_TRUE(tokens[1].startsWith("nrt_"));

    ServerProcess server(dir.path());
    ASSERT_TRUE(server.started());
    auto cli = clientFor(server.port());
    const auto me = cli.Get("/api/v1/me", bearer(tokens[0]));
    ASSERT_TRUE(me);
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(me->body)).object();
    EXPECT_EQ(body["plan"].toString(), "pro");
    EXPECT_EQ(body["role"].toString(), "admin");
    EXPECT_TRUE(checkMe(body).empty());
    const auto refreshed = cli.Post(
        "/api/v1/refresh", QJsonDocument(QJsonObject{{"refreshToken", tokens[1]}}).toJson().toStdString(),
        "application/json");
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 200);

    int code = 0;
    // In turn: no email, an email that is not an address, an unknown plan, and no data directory.
    // Each must exit with 2 and print no tokens, so a script cannot take an error for a token.
    for (const QStringList& bad :
         {QStringList{"--data", dir.path()}, QStringList{"--data", dir.path(), "--email", "x"},
          QStringList{"--data", dir.path(), "--email", "a@b.c", "--plan", "gold"},
          QStringList{"--email", "a@b.c"}}) {
        EXPECT_TRUE(runTokenCommand(bad, &code).isEmpty());
        EXPECT_EQ(code, 2) << bad.join(' ').toStdString();
    }
}

TEST(ProcessTest, DataSurvivesARestart) {
    QTemporaryDir dir;
    const QStringList tokens = runTokenCommand({"--data", dir.path(), "--email", "keeper@example.com"});
    ASSERT_EQ(tokens.size(), 2);
    // Declared outside the block because the slugs must outlive the first server and be looked up
    // on the second.
    std::string linkSlug, docSlug;
    const std::string content(100000, 'k');
    {
        // The block ends the first server's lifetime before another one opens the same directory.
        ServerProcess server(dir.path());
        ASSERT_TRUE(server.started());
        auto cli = clientFor(server.port());
        const auto link = cli.Post("/api/v1/links", bearer(tokens[0]),
                                   R"({"url":"https://example.com/kept"})", "application/json");
        ASSERT_TRUE(link);
        linkSlug = QJsonDocument::fromJson(QByteArray::fromStdString(link->body))["link"]["slug"]
                       .toString()
                       .toStdString();
        const auto doc =
            cli.Post("/api/v1/docs", bearer(tokens[0]),
                     httplib::MultipartFormDataItems{{"file", content, "kept.txt", "text/plain"}});
        ASSERT_TRUE(doc);
        docSlug = QJsonDocument::fromJson(QByteArray::fromStdString(doc->body))["result"]["doc"]["slug"]
                      .toString()
                      .toStdString();
        // Asserted, not just expected: the rest of the test is about data left by a clean stop, so
        // a bad exit ends it here.
        ASSERT_EQ(server.stop(SIGTERM), 0);
    }
    ServerProcess again(dir.path());
    ASSERT_TRUE(again.started());
    // The port is read again from the new process, so nothing here relies on both runs getting the
    // same one.
    auto cli = clientFor(again.port());
    const auto link = cli.Get("/api/v1/links/" + linkSlug, bearer(tokens[0]));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, 200) << "the access token still verifies: the signing key was kept";
    // No bearer header is sent, as for an ordinary visitor. The client does not follow redirects
    // by default, so the 302 itself is seen and the target site is not contacted.
    const auto page = cli.Get("/" + linkSlug);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 302);
    const auto file = cli.Get("/" + docSlug);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, content);
    const auto me = cli.Get("/api/v1/me", bearer(tokens[0]));
    ASSERT_TRUE(me);
    const QJsonObject usage =
        QJsonDocument::fromJson(QByteArray::fromStdString(me->body))["usage"].toObject();
    // One link and one document were created before the restart, so the usage counts must be kept
    // as well as the records.
    EXPECT_EQ(usage["links"]["used"].toInt(), 1);
    EXPECT_EQ(usage["docs"]["used"].toInt(), 1);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("jwt.key")).constData(), &st), 0);
    // st_mode also holds the file type, so a regular file with these rights reads 0100600; the
    // mask leaves 0600, which is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessTest, ListensBeyondLoopbackOnlyWhenAskedTo) {
    // The memory listener takes the share service's tokens: the same rule for both.
    const struct {
        const char* option;
        QStringList args;
    } listeners[] = {
        {"--listen", {"--listen", "0.0.0.0:0"}},
        {"--mem-listen", {"--listen", "127.0.0.1:0", "--mem-listen", "0.0.0.0:0"}},
    };
    // The second case keeps --listen on loopback, so only --mem-listen can cause its refusal. Port
    // 0 lets the system pick a free port.
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener.option);
        QTemporaryDir dir;
        QProcess refused;
        refused.start(serverExecutable(), listener.args + QStringList{"--data", dir.path(), "--quiet"});
        // A server that wrongly started would keep running, so the wait would time out after 10
        // seconds and fail here.
        ASSERT_TRUE(refused.waitForFinished(10000));
        EXPECT_EQ(refused.exitCode(), 1);
        const QByteArray why = refused.readAllStandardError();
        EXPECT_TRUE(why.contains("not a loopback address")) << why.constData();
        EXPECT_TRUE(why.contains(listener.option)) << why.constData();
        EXPECT_TRUE(refused.readAllStandardOutput().isEmpty()) << "nothing was served";

        // The same arguments plus --allow-remote must start, which shows that the address alone
        // caused the refusal.
        ServerProcess allowed(dir.path(), listener.args + QStringList{"--allow-remote"});
        ASSERT_TRUE(allowed.started()) << allowed.output().toStdString();
        EXPECT_EQ(allowed.stop(SIGTERM), 0);
    }
}

} // namespace
} // namespace norv::server::test
