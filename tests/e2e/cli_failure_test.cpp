// norv-share-cli when things go wrong: the service is down, the command line is wrong, the input is
// bad. Every such run ends with a clear message and the right exit status, and loses nothing.
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"

#include "core/local_kv_store.h"

#include <QFileInfo>
#include <QJsonArray>
#include <gtest/gtest.h>

using namespace norv::test;

namespace {

// Runs the CLI with services that are stopped, arguments that are wrong and input that is bad, and
// checks the exit status, the text on standard error and, with --json, the error object. In these
// tests status 1 means that a well-formed command failed and 2 that the command line itself was
// rejected. Several tests also check what the run left behind, through the records command, by
// looking for the data folder, or by opening the key-value store in it. This key is where the
// stored sign-in is read back.
const QString kAuthKey = QStringLiteral("norv-share:auth:norv-share:auth");

TEST(CliFailureTest, PublicationWhileTheServiceIsStoppedFailsRetryably) {
    StandInServer server;
    // Started and then stopped, so that apiBase() still gives a well-formed address but nothing
    // answers there.
    server.stop();
    CliMachine machine;
    // One machine serves both rounds: the first has no sign-in, the second logs in before sending,
    // and both must end in the same error.
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "anonymous");
        if (signedIn)
            machine.run({QStringLiteral("login"), QStringLiteral("--with-token"), QStringLiteral("--api-base"),
                         server.apiBase()},
                        "eyJ.e30.sig\n"); // never checked offline
        const ProcessResult sent =
            machine.run({QStringLiteral("send"), QStringLiteral("--json"), QStringLiteral("--text"),
                         QStringLiteral("nobody listens"), QStringLiteral("--api-base"), server.apiBase()});
        EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
        const QString network =
            QStringLiteral("The network request failed. Check your connection and try again.");
        EXPECT_EQ(sent.errWithoutKeyFileWarning(), network);
        // The JSON error repeats the message from standard error and adds a code, a reason and a
        // retryable flag, which a script can act on without reading the text.
        const QJsonObject error = sent.json().value(QStringLiteral("error")).toObject();
        EXPECT_EQ(error.value("message").toString(), network);
        EXPECT_EQ(error.value("code").toString(), QStringLiteral("unavailable"));
        EXPECT_EQ(error.value("reason").toString(), QStringLiteral("network"));
        EXPECT_TRUE(error.value("retryable").toBool());
        // Only --queue-on-failure puts a queued entry into the details; cli_queue_test.cpp checks
        // that side.
        EXPECT_FALSE(error.value("details").toObject().contains("queued")) << "the CLI does not queue";
        // A send that failed must not leave a record of a share that does not exist.
        EXPECT_TRUE(machine.records().value("records").toArray().isEmpty());
    }
    // In Chinese the failure reads as it always did.
    const ProcessResult chinese =
        machine.run({QStringLiteral("--lang"), QStringLiteral("zh"), QStringLiteral("send"),
                     QStringLiteral("--json"), QStringLiteral("--text"), QStringLiteral("nobody listens"),
                     QStringLiteral("--api-base"), server.apiBase()});
    // --lang stands before the command here and has to win over the C.UTF-8 locale set by
    // cli_english.h.
    EXPECT_EQ(chinese.errWithoutKeyFileWarning(), QStringLiteral("网络请求失败"))
        << chinese.describe().toStdString();
    EXPECT_EQ(chinese.json().value("error").toObject().value("message").toString(),
              QStringLiteral("网络请求失败"));
}

TEST(CliFailureTest, BadUsageExitsWithTwoAndTouchesNothing) {
    // The rows cover missing, unknown, repeated and conflicting arguments as well as values that
    // cannot be used. An option that is right for one command can be wrong for another: send takes
    // --api-base, records does not. A lifetime of 0 is refused just like -5.
    const QList<QStringList> cases{
        {},
        {"frobnicate"},
        {"--frob"},
        {"send"},
        {"send", "--title", "only a title"},
        {"send", "--bogus", "--text", "a"},
        {"send", "--text", "a", "--text", "b"},
        {"send", "--text", "a", "--expires-in", "soon"},
        {"send", "--text", "a", "--expires-in", "-5"},
        {"send", "--text", "a", "--expires-in", "0"},
        {"send", "--text", "a", "--api-base", "ftp://example.com/api"},
        {"send", "--text", "a", "--api-base", "http://user:pw@example.com/api"},
        {"send", "--text", "a", "--api-base", "not a url"},
        {"send", "--text", "a", "--password", "abcd", "--password-stdin"},
        {"records", "extra"},
        {"records", "--api-base", "http://127.0.0.1:1/api/v1"},
        {"claim", "--text", "a"},
        {"login"},
        {"login", "--with-token", "--expires-in", "later"},
        {"logout", "now"},
        {"me", "extra"},
        {"help", "nothing-like-this"},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        // A new machine for each row, since a data folder made by one row would fail the existence
        // check of all later ones.
        CliMachine machine;
        // Every row gets a token on standard input, so a login row fails because of its arguments
        // and not for want of a token.
        const ProcessResult result = machine.run(args, "token-on-stdin\n");
        EXPECT_EQ(result.exitCode, 2) << result.describe().toStdString();
        // Usage errors go to standard error alone, so a script that reads standard output cannot
        // take them for a result.
        EXPECT_TRUE(result.out.isEmpty()) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(QStringLiteral("Try 'norv-share-cli")))
            << result.describe().toStdString();
        EXPECT_FALSE(QFileInfo::exists(machine.dataDir()))
            << "bad usage must not create or open the data folder";
    }
}

TEST(CliFailureTest, HelpOnEveryCommand) {
    CliMachine machine;
    const ProcessResult general = machine.run({QStringLiteral("--help")});
    EXPECT_EQ(general.exitCode, 0);
    const QStringList commands{"send", "records", "claim", "login", "logout", "me"};
    for (const QString& command : commands) {
        SCOPED_TRACE(command.toStdString());
        // The two leading spaces match an indented entry in the command list and not the same word
        // inside a sentence.
        EXPECT_TRUE(general.outText().contains(QStringLiteral("  ") + command))
            << general.describe().toStdString();
        for (const QString& form : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const ProcessResult help = machine.run({command, form});
            EXPECT_EQ(help.exitCode, 0) << help.describe().toStdString();
            EXPECT_TRUE(help.outText().startsWith(QStringLiteral("Usage: norv-share-cli ") + command))
                << help.describe().toStdString();
        }
        // Compared byte for byte, so the two ways of asking for help cannot drift apart.
        EXPECT_EQ(machine.run({QStringLiteral("help"), command}).out,
                  machine.run({command, QStringLiteral("--help")}).out);
    }
    const QString send = machine.run({QStringLiteral("send"), QStringLiteral("--help")}).outText();
    for (const char* option : {"--text", "--url", "--title", "--expires-in", "--password", "--password-stdin",
                               "--api-base", "--json", "FILE"})
        EXPECT_TRUE(send.contains(QLatin1String(option))) << option;
    // All help runs above used this one machine, so this covers every one of them.
    EXPECT_FALSE(QFileInfo::exists(machine.dataDir()));
}

TEST(CliFailureTest, LoginRefusesBadTokensAndKeepsTheStoredOne) {
    CliMachine machine;
    const ProcessResult first =
        machine.run({QStringLiteral("login"), QStringLiteral("--with-token")}, "first.token\n");
    ASSERT_EQ(first.exitCode, 0) << first.describe().toStdString();
    // Opens a new store on each call, so nothing read before a CLI run is reused after it.
    const auto stored = [&machine] {
        return norv::core::LocalKeyValueStore(machine.dataDir()).get(kAuthKey);
    };
    const std::optional<QString> before = stored();
    // With nothing stored, the later comparisons would match empty with empty and prove nothing.
    ASSERT_TRUE(before.has_value());

    struct Case {
        const char* name;
        QByteArray input;
        QStringList options;
        int exitCode;
        QString message;
    };
    // Input that is read and found wrong gives 1. Only the last row gives 2: its second line, b,
    // is already a refresh token and --refresh-token names another, c, so the command line
    // contradicts the input.
    const QList<Case> cases{
        {"nothing", "", {}, 1, QStringLiteral("The token must not be empty")},
        {"blank lines", "  \n\t\n", {}, 1, QStringLiteral("The token must not be empty")},
        {"spaces inside", "two words\n", {}, 1, QStringLiteral("A token is one word")},
        {"three lines", "a\nb\nc\n", {}, 1, QStringLiteral("more than an access token and a refresh token")},
        {"refresh twice",
         "a\nb\n",
         {QStringLiteral("--refresh-token"), QStringLiteral("c")},
         2,
         QStringLiteral("both on standard input and with --refresh-token")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = machine.run(
            QStringList{QStringLiteral("login"), QStringLiteral("--with-token")} + c.options, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(c.message)) << result.describe().toStdString();
        EXPECT_TRUE(result.out.isEmpty());
        // Checked after each row, so a failure points at the input that changed the stored value.
        EXPECT_EQ(stored(), before) << "a refused sign-in must leave the stored one alone";
    }
}

TEST(CliFailureTest, MissingFileFailsBeforeAnythingIsSent) {
    // The service is down: had the CLI tried to send, the failure would be the network's.
    StandInServer server;
    server.stop();
    CliMachine machine;
    QTemporaryDir folder;
    // The readable file comes first and the missing one second, so the CLI has to check both
    // before it sends the first.
    const QString present = writeFile(folder.path(), QStringLiteral("here.pdf"), "%PDF-1.4\n");
    const QString missing = folder.path() + QStringLiteral("/not-here.pdf");
    const ProcessResult sent = machine.run({QStringLiteral("send"), QStringLiteral("--json"), present,
                                            missing, QStringLiteral("--api-base"), server.apiBase()});
    EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
    EXPECT_TRUE(sent.errText().contains(missing)) << sent.describe().toStdString();
    // This reason, and not "network", shows that the run stopped at the file before it tried the
    // stopped service.
    EXPECT_EQ(sent.json().value("error").toObject().value("reason").toString(),
              QStringLiteral("metadataUnreadable"));
    EXPECT_TRUE(sent.errText().contains(QStringLiteral("no such file or folder")))
        << sent.describe().toStdString();
    // Unlike a network failure, the same command would fail again as long as the path is missing.
    EXPECT_FALSE(sent.json().value("error").toObject().value("retryable").toBool());
}

TEST(CliFailureTest, ApiBaseFromTheEnvironmentAndItsOrigin) {
    // NORV_SHARE_API_BASE stands in for --api-base, and short URLs follow its origin.
    StandInServer server;
    CliMachine machine;
    // The variable goes into a copy of the machine's environment, so the run still uses this
    // machine's data folder and the test process stays unchanged.
    QProcessEnvironment env = machine.environment();
    QProcess process;
    // The trailing slash must make no difference: the send still has to reach the service.
    env.insert(QStringLiteral("NORV_SHARE_API_BASE"), server.apiBase() + QLatin1Char('/'));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(NORV_CLI_PATH), {QStringLiteral("send"), QStringLiteral("--url"),
                                                  QStringLiteral("https://example.com/env")});
    ASSERT_TRUE(process.waitForFinished(30'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    EXPECT_TRUE(
        QString::fromUtf8(process.readAllStandardOutput()).startsWith(server.origin() + QLatin1Char('/')));
    // The variable was given only to the process above, so this later run shows what that send
    // left behind.
    const QJsonObject record = machine.records().value("records").toArray().first().toObject();
    EXPECT_EQ(record.value("consoleUrl").toString(), server.origin() + QStringLiteral("/console/links"));
}

} // namespace
