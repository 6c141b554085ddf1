// norv-share-cli against a hostile service and an unlucky machine: text from the service that would
// steer the terminal, a sign-in made for one service that another asks for, a stored sign-in that
// cannot be read, numbers out of range, special files, and secrets typed on a terminal.
#include "core/local_kv_store.h"
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/hostile_server.h"

#include <QJsonArray>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace norv::test;

namespace {

// Confronts the CLI with misleading replies and awkward local conditions. HostileServer answers
// through a handler and keeps the requests it received, so a test can check both what was printed
// and what was sent. hasControlCharacters tells whether output could steer a terminal: line feed
// is allowed, but every other code below 0x20, the range 0x7F to 0x9F and the direction controls
// U+202A to U+202E count. It decodes UTF-8 first, because single bytes of ordinary multi-byte
// characters also fall between 0x80 and 0x9F.
bool hasControlCharacters(const QByteArray& bytes) {
    for (const QChar c : QString::fromUtf8(bytes))
        if ((c.unicode() < 0x20 && c != QLatin1Char('\n')) || (c.unicode() >= 0x7F && c.unicode() <= 0x9F) ||
            (c.unicode() >= 0x202A && c.unicode() <= 0x202E))
            return true;
    return false;
}

TEST(CliHostileTest, ServiceTextNeverSteersTheTerminal) {
    // The raw string keeps its backslashes, so these are JSON escapes that become control
    // characters only when the CLI parses the reply: a window title sequence, a clear screen
    // sequence, a line break with a line of its own, a tab and a right-to-left override.
    const std::string evil = R"(\u001b]0;owned\u0007\u001b[2J\r\nforged line\t\u202e)";
    HostileServer service([&evil](HostileServer::Connection& c) {
        // The text is placed in values and also inside a key of usage, since a key may be printed
        // too. Every other request gets a 400, which takes the same text through the error path.
        if (c.request().target.find("/me") != std::string::npos)
            c.send(HostileServer::answer(
                200, R"({"plan":"pro)" + evil + R"(","planName":")" + evil + R"(","email":"a@b)" + evil +
                         R"(","planLimits":{},"usage":{"docs)" + evil + R"(":{"used":1}}})"));
        else
            c.send(HostileServer::answer(400, R"({"error":"BAD","message":"no)" + evil + R"("})"));
    });
    CliMachine machine;
    machine.login(Tokens{"eyJ.e30.sig", QString(), service.base()});
    for (const QStringList& args : {QStringList{"me"}, QStringList{"me", "--json"},
                                    QStringList{"send", "--text", "x"}, QStringList{"send", "--json", "--text", "x"}}) {
        const ProcessResult result = machine.run(args + QStringList{"--api-base", service.base()});
        EXPECT_FALSE(hasControlCharacters(result.out)) << result.describe().toStdString();
        EXPECT_FALSE(hasControlCharacters(result.err)) << result.describe().toStdString();
        // hasControlCharacters lets line feeds pass, so a forged line of its own has to be looked
        // for separately.
        EXPECT_FALSE(result.outText().contains(QStringLiteral("\nforged line"))) << result.describe().toStdString();
    }
    const ProcessResult me = machine.run({"me", "--api-base", service.base()});
    EXPECT_EQ(me.exitCode, 0) << me.describe().toStdString();
    // The text must be shown escaped and not dropped: the single escape character appears as the
    // four characters \x1b.
    EXPECT_TRUE(me.outText().contains(QStringLiteral("\\x1b]0;owned\\x07"))) << me.describe().toStdString();
}

TEST(CliHostileTest, ASignInIsNeverSentToAnotherService) {
    StandInServer server;
    // A 401 invites the CLI to refresh its sign-in, which is why the refresh token is searched for
    // in the bodies below.
    HostileServer other([](HostileServer::Connection& c) {
        c.send(HostileServer::answer(401, R"({"error":"AUTH_REQUIRED","message":"who are you"})"));
    });
    CliMachine machine;
    const Tokens tokens = server.token(QStringLiteral("owner@example.org"));
    machine.login(tokens);
    // An anonymous share on the real service, then the other service asked to claim and to tell the plan.
    ASSERT_EQ(machine.run({"send", "--text", "mine", "--api-base", server.apiBase()}).exitCode, 0);
    const ProcessResult claim = machine.run({"claim", "--api-base", other.base()});
    EXPECT_EQ(claim.exitCode, 1) << claim.describe().toStdString();
    EXPECT_TRUE(claim.errText().contains(QStringLiteral("belongs to"))) << claim.describe().toStdString();
    machine.run({"me", "--api-base", other.base()});
    // The CLI may contact the other service, but no request may carry an Authorization header, the
    // refresh token or a claim token.
    for (const HostileServer::Request& r : other.requests()) {
        EXPECT_TRUE(r.header("Authorization").empty()) << r.head;
        EXPECT_EQ(r.body.find(tokens.refresh.toStdString()), std::string::npos);
        EXPECT_EQ(r.body.find("nct_"), std::string::npos) << "a claim token went to another service";
    }
    // The real service still gets it.
    const ProcessResult me = machine.run({"me", "--json", "--api-base", server.apiBase()});
    EXPECT_EQ(me.json().value("email").toString(), QStringLiteral("owner@example.org")) << me.describe().toStdString();
}

TEST(CliHostileTest, AnUnreadableSignInIsAnErrorAndNeverPublishesAnonymously) {
    StandInServer server;
    CliMachine machine;
    machine.login(server.token(QStringLiteral("damaged@example.org")));
    {
        // The store has its own block, so it is gone before the CLI opens the same folder.
        norv::core::LocalKeyValueStore store(machine.dataDir());
        const QString key = QStringLiteral("norv-share:auth:norv-share:auth");
        QString sealed = *store.get(key);
        // Turns an A into a B and anything else into an A, so the character always changes while
        // the length stays the same.
        sealed[sealed.size() - 5] = sealed[sealed.size() - 5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        store.set(key, sealed);
    }
    // send is the critical one: taking an unreadable sign-in for no sign-in would publish the
    // share without its owner.
    for (const QStringList& args : {QStringList{"send", "--text", "x", "--api-base", server.apiBase()},
                                    QStringList{"records"}, QStringList{"claim", "--api-base", server.apiBase()}}) {
        const ProcessResult result = machine.run(args);
        EXPECT_EQ(result.exitCode, 1) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(QStringLiteral("cannot be read"))) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(QStringLiteral("logout"))) << result.describe().toStdString();
    }
    // Signing out has to work although the sign-in cannot be read, since the error names it as the
    // way out.
    const ProcessResult out = machine.run({"logout"});
    EXPECT_EQ(out.exitCode, 0) << out.describe().toStdString();
    EXPECT_EQ(machine.run({"records"}).exitCode, 0);
    EXPECT_TRUE(machine.records().value("records").toArray().isEmpty()) << "nothing was published meanwhile";
}

TEST(CliHostileTest, NumbersOutOfRangeAreBadUsage) {
    CliMachine machine;
    // Floating-point parsers commonly accept inf and nan, and 1e300 is finite but fits no integer
    // type, so being a number is not enough.
    for (const char* value : {"1e300", "-100", "inf", "nan", "315360001"}) {
        const ProcessResult sent = machine.run({"send", "--text", "x", "--expires-in", value});
        EXPECT_EQ(sent.exitCode, 2) << value << sent.describe().toStdString();
    }
    const ProcessResult login = machine.run({"login", "--with-token", "--expires-in", "1e300"}, "eyJ.e30.sig\n");
    EXPECT_EQ(login.exitCode, 2) << login.describe().toStdString();
}

TEST(CliHostileTest, SpecialFilesAreRefusedBeforeAnythingIsSent) {
    HostileServer service([](HostileServer::Connection& c) { c.send(HostileServer::answer(500, "{}")); });
    CliMachine machine;
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.txt"));
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the run.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // A file under /proc counts as a regular file but reports size 0 although it has content, so a
    // check of the file type alone would let it through.
    for (const QString& path : {QStringLiteral("/proc/self/status"), fifo, dir.path()}) {
        const ProcessResult sent = machine.run({"send", path, "--api-base", service.base()});
        EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(CliHostileTest, TokensTypedOnATerminalAreNotEchoed) {
    CliMachine machine;
    // The final \x04 is Ctrl-D, which ends the input on a terminal.
    const ProcessResult login =
        machine.runOnTerminal({"login", "--with-token"}, QByteArray("typed-secret-token\n\x04"));
    EXPECT_EQ(login.exitCode, 0) << login.describe().toStdString();
    // A terminal shows typed characters in its output unless echo is switched off, so the token
    // would appear here.
    EXPECT_FALSE(login.outText().contains(QStringLiteral("typed-secret-token"))) << login.describe().toStdString();
    EXPECT_TRUE(login.outText().contains(QStringLiteral("signed in"))) << login.describe().toStdString();
}

} // namespace
