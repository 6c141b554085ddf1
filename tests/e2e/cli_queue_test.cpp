// norv-share-cli and the offline queue it shares with the desktop app: a failed send queued, listed,
// replayed once the service is back, removed and cleared; secrets kept sealed; the service addresses
// taken from the stored settings; and several processes working on one data folder at once.
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"

#include "core/endpoints.h"
#include "core/local_kv_store.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

using namespace norv::test;

namespace {

// Follows drafts through the offline queue: failed sends put them there, queue commands list,
// remove and replay them, and the tests compare the queue with the local records and with the
// links the service reports. Some tests stop a StandInServer, queue with sendQueued and then
// create a ServiceBack on the same port and data folder, so that a replay reaches the same
// account. Each CLI run is a process of its own, so all state passes through the machine's data
// folder, which some tests also open directly. This constant bounds the wait for the concurrent
// processes.
constexpr int kWaitMs = 120'000;
// The config test writes settings under this key as the desktop app would; the CLI has to follow
// them without changing them.
const QString kSettingsKey = QStringLiteral("norv-share:settings:v1");

// The stand-in started again on the address and data folder of a stopped one: the same service, back.
class ServiceBack {
public:
    // The given server must already be stopped, or its port would still be taken. Port and data
    // folder are both reused: the address has to match the one the CLI was told, and the accounts
    // have to be found again.
    explicit ServiceBack(const StandInServer& stopped) {
        const QUrl api(stopped.apiBase());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Whatever the process looks up under HOME stays inside the test's own folder.
        env.insert(QStringLiteral("HOME"), stopped.dataDir());
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(NORV_SERVER_PATH),
                        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(api.port()),
                         QStringLiteral("--data"), stopped.dataDir(), QStringLiteral("--quiet")});
        // The text "Data: " in the banner is taken as the sign that the server is up. The loop
        // also ends after 30 seconds or when the process dies, and the steps of 100 ms let it
        // notice either one.
        QByteArray banner;
        QDeadlineTimer deadline(30'000);
        while (!banner.contains("Data: ") && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            // Output can arrive in pieces, so it is collected and searched as a whole: "Da"
            // followed by "ta: " still matches.
            banner += m_process.readAllStandardOutput();
        }
        // ASSERT macros cannot be used in a constructor, so the failure is recorded and the test
        // goes on.
        if (!banner.contains("Data: "))
            ADD_FAILURE() << "the stand-in did not come back: " << m_process.readAllStandardError().constData();
    }
    // Kills the process only if it has not ended 30 seconds after being asked to, and waits again
    // after that, so the port and the data folder are free once the object is gone.
    ~ServiceBack() {
        m_process.terminate();
        if (!m_process.waitForFinished(30'000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QProcess m_process;
};

// Reads the queue through the CLI itself. A failed EXPECT does not stop the caller, which then
// works with whatever was parsed, possibly an empty array.
QJsonArray queueEntries(const CliMachine& machine) {
    const ProcessResult listed = machine.run({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("--json")});
    EXPECT_EQ(listed.exitCode, 0) << listed.describe().toStdString();
    return listed.json().value(QStringLiteral("entries")).toArray();
}

// A send to a service that does not answer, queued; returns the draft's id.
QString sendQueued(const CliMachine& machine, const QString& apiBase, QStringList args,
                   const QByteArray& input = QByteArray()) {
    args.prepend(QStringLiteral("send"));
    args << QStringLiteral("--queue-on-failure") << QStringLiteral("--json") << QStringLiteral("--api-base") << apiBase;
    const ProcessResult sent = machine.run(args, input);
    // Queueing does not turn the failure into a success: nothing was published, and the exit
    // status has to say so.
    EXPECT_EQ(sent.exitCode, 1) << sent.describe().toStdString();
    EXPECT_TRUE(sent.errText().contains(QStringLiteral("queued in the offline queue as"))) << sent.describe().toStdString();
    const QJsonObject error = sent.json().value(QStringLiteral("error")).toObject();
    // The JSON mentions the queueing twice: details.queued is the string "true" and not a boolean,
    // while the object named queued at the top level holds the ID.
    EXPECT_EQ(error.value(QStringLiteral("details")).toObject().value(QStringLiteral("queued")).toString(),
              QStringLiteral("true"));
    return sent.json().value(QStringLiteral("queued")).toObject().value(QStringLiteral("clientShareId")).toString();
}

// Every link of the account, counted by target: what the service really holds.
QMap<QString, int> linksOnTheService(const StandInServer& server, const QString& accessToken) {
    // Asks the service directly and not through the CLI, so a second link that the CLI knows
    // nothing about is counted too.
    const QUrl api(server.apiBase());
    httplib::Client client(api.host().toStdString(), api.port());
    const httplib::Headers headers{{"Authorization", "Bearer " + accessToken.toStdString()}};
    QMap<QString, int> counts;
    QString cursor;
    // The limit keeps a list that never reports its end from hanging the test; using up all 100
    // pages is recorded as a failure after the loop.
    for (int page = 0; page < 100; ++page) {
        std::string path = api.path().toStdString() + "/links";
        if (!cursor.isEmpty()) path += "?cursor=" + cursor.toStdString();
        const httplib::Result answer = client.Get(path, headers);
        // A result without a response converts to false, so the status is read only when there is
        // one. The counts gathered so far are returned along with the recorded failure.
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << "cannot list the links: " << (answer ? answer->body : std::string("no answer"));
            return counts;
        }
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
        // A URL seen for the first time starts at 0, so two links with the same target give 2.
        for (const QJsonValue& link : body.value(QStringLiteral("links")).toArray())
            counts[link.toObject().value(QStringLiteral("url")).toString()] += 1;
        // The service's own flag ends the loop; until then each page's cursor asks for the next
        // page.
        if (body.value(QStringLiteral("list_complete")).toBool()) return counts;
        cursor = body.value(QStringLiteral("cursor")).toString();
    }
    ADD_FAILURE() << "the link list did not end";
    return counts;
}

TEST(CliQueueTest, ASendWhileTheServiceIsDownIsQueuedAndReplayedWhenItIsBack) {
    StandInServer server;
    CliMachine machine;
    // The token has to be obtained while the server still runs. The replay depends on it, since a
    // replay without a sign-in is refused.
    machine.login(server.token(QStringLiteral("queue@example.com")));
    server.stop();

    // Without the flag a failed send stays what it was: nothing is queued.
    const ProcessResult plain = machine.run({QStringLiteral("send"), QStringLiteral("--text"), QStringLiteral("not kept"),
                                             QStringLiteral("--api-base"), server.apiBase()});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(queueEntries(machine).isEmpty());

    QTemporaryDir folder;
    const QString file = writeFile(folder.path(), QStringLiteral("report.pdf"), "%PDF-1.4\nqueued bytes\n");
    const QString id = sendQueued(machine, server.apiBase(),
                                  {QStringLiteral("--title"), QStringLiteral("Quarterly"), QStringLiteral("--text"),
                                   QStringLiteral("while offline"), file});
    ASSERT_FALSE(id.isEmpty());

    const QJsonArray entries = queueEntries(machine);
    ASSERT_EQ(entries.size(), 1);
    const QJsonObject entry = entries.first().toObject();
    EXPECT_EQ(entry.value("clientShareId").toString(), id);
    const QString network =
        QStringLiteral("The network request failed. Check your connection and try again.");
    EXPECT_EQ(entry.value("lastError").toString(), network);
    // Only replays count as attempts, not the send that failed, so a new draft starts at 0 and is
    // due at once.
    EXPECT_EQ(entry.value("attempts").toInt(), 0);
    EXPECT_TRUE(entry.value("due").toBool());
    const QJsonObject ref = entry.value("files").toArray().first().toObject();
    EXPECT_EQ(ref.value("path").toString(), QFileInfo(file).absoluteFilePath());
    EXPECT_EQ(ref.value("name").toString(), QStringLiteral("report.pdf"));
    // The first line has 9 bytes and the second 13, newlines included, which makes 22.
    EXPECT_EQ(ref.value("size").toInt(), 22);
    const ProcessResult listed = machine.run({QStringLiteral("queue"), QStringLiteral("list")});
    const QStringList columns = listed.outText().trimmed().split(QLatin1Char('\t'));
    // The columns are the ID, one that is not compared here, the attempts, the due state, the
    // title and the last error. Trimming removes only the final newline, because the first and
    // last columns are not empty.
    ASSERT_EQ(columns.size(), 6) << listed.describe().toStdString();
    EXPECT_EQ(columns[0], id);
    EXPECT_EQ(QStringList(columns.mid(2)), (QStringList{QStringLiteral("0"), QStringLiteral("due"),
                                                        QStringLiteral("Quarterly"), network}));

    // Still down: a replay (here on a terminal, which shows which draft is under way) fails, keeps
    // the draft and moves it along the backoff.
    ProcessResult replay = machine.runOnTerminal({QStringLiteral("queue"), QStringLiteral("replay"),
                                                  QStringLiteral("--api-base"), server.apiBase()});
    EXPECT_EQ(replay.exitCode, 1) << replay.describe().toStdString();
    EXPECT_TRUE(replay.outText().contains(QStringLiteral("[1/1] Quarterly"))) << replay.describe().toStdString();
    EXPECT_TRUE(replay.outText().contains(QStringLiteral("failed\t") + id + QLatin1Char('\t') + network))
        << replay.describe().toStdString();
    QJsonObject waiting = queueEntries(machine).first().toObject();
    // The failed replay raises the count from 0 to 1 and the draft is no longer due, so the next
    // plain replay has to pass it over.
    EXPECT_EQ(waiting.value("attempts").toInt(), 1);
    EXPECT_FALSE(waiting.value("due").toBool()) << "five minutes to wait";
    replay = machine.run({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--api-base"), server.apiBase()});
    // Finding nothing due is not a failure: the draft is counted as remaining and the status is 0.
    EXPECT_EQ(replay.exitCode, 0);
    EXPECT_TRUE(replay.outText().contains(QStringLiteral("attempted 0, published 0, failed 0, remaining 1")))
        << replay.describe().toStdString();

    // The service is back: --all does not wait for the backoff.
    ServiceBack back(server);
    replay = machine.run({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--all"), QStringLiteral("--json"),
                          QStringLiteral("--api-base"), server.apiBase()});
    // An ASSERT, because everything below reads the report of a replay that worked.
    ASSERT_EQ(replay.exitCode, 0) << replay.describe().toStdString();
    const QJsonObject report = replay.json();
    EXPECT_EQ(report.value("attempted").toInt(), 1);
    EXPECT_EQ(report.value("succeeded").toInt(), 1);
    EXPECT_EQ(report.value("remaining").toInt(), 0);
    const QJsonObject published = report.value("published").toArray().first().toObject();
    EXPECT_EQ(published.value("clientShareId").toString(), id);
    const QString shortUrl = published.value("result").toObject().value("shortUrl").toString();
    EXPECT_TRUE(shortUrl.startsWith(server.origin() + QLatin1Char('/'))) << shortUrl.toStdString();
    EXPECT_TRUE(queueEntries(machine).isEmpty());

    const QJsonArray records = machine.records().value("records").toArray();
    // Exactly one record shows that neither the plain send nor the failed replay left one behind.
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().toObject().value("shortUrl").toString(), shortUrl);
    EXPECT_EQ(records.first().toObject().value("title").toString(), QStringLiteral("Quarterly"));
    // Fetching the page proves that the link exists on the service and not just in the local
    // records.
    EXPECT_EQ(fetchPage(shortUrl).status, 200);
}

TEST(CliQueueTest, AQueuedPasswordIsNeverInTheClear) {
    // The first round gives the machine no keyring session and the second gives it one, so sealing
    // is tested with both places for the key.
    for (const bool keyring : {false, true}) {
        SCOPED_TRACE(keyring ? "keychain" : "key file");
        // Declared before the machine that receives its pointer, so it is destroyed after it.
        std::unique_ptr<KeyringSession> session;
        if (keyring) {
            session = std::make_unique<KeyringSession>();
            if (!session->failure().isEmpty()) {
                ADD_FAILURE() << session->failure().toStdString();
                // Gives up this round only; the failure has already been recorded.
                continue;
            }
        }
        StandInServer server;
        CliMachine machine(session.get());
        machine.login(server.token(QStringLiteral("secret@example.com")));
        server.stop();
        const QByteArray password = "queued-door-8841";
        // The password is passed on standard input, so it does not appear among the arguments of
        // the process either.
        sendQueued(machine, server.apiBase(),
                                      {QStringLiteral("--password-stdin"), QStringLiteral("--text"),
                                       QStringLiteral("behind a door")},
                                      password + "\n");
        const ProcessResult listed = machine.run({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("--json")});
        EXPECT_FALSE(listed.out.contains(password));
        EXPECT_FALSE(listed.out.contains("nsealed:")) << "not even sealed";
        // The list may say that there is a password, but it shows neither the password nor its
        // sealed form.
        EXPECT_TRUE(listed.json().value("entries").toArray().first().toObject().value("hasPassword").toBool());
        const QMap<QString, QByteArray> files = filesUnder(machine.dataDir());
        // With no files found, the loop below would pass without having checked anything.
        EXPECT_FALSE(files.isEmpty());
        // Searches the raw bytes of every file, so it does not matter where or in what format the
        // draft is stored.
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            EXPECT_FALSE(it.value().contains(password)) << it.key().toStdString();

        ServiceBack back(server);
        const ProcessResult replay = machine.run({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--json"),
                                                  QStringLiteral("--api-base"), server.apiBase()});
        ASSERT_EQ(replay.exitCode, 0) << replay.describe().toStdString();
        EXPECT_FALSE(replay.out.contains(password));
        const QString url = replay.json()
                                .value("published").toArray().first().toObject()
                                .value("result").toObject().value("shortUrl").toString();
        ASSERT_FALSE(url.isEmpty()) << replay.describe().toStdString();
        // A wrong password gives 403 and the right one 200, so the password came through sealing,
        // storage and replay unchanged.
        EXPECT_EQ(fetchPage(url, QMap<QString, QString>{{"password", "wrong-guess"}}).status, 403)
            << "the replayed share keeps its password";
        const PageAnswer opened = fetchPage(url, QMap<QString, QString>{{"password", QString::fromLatin1(password)}});
        EXPECT_EQ(opened.status, 200);
        EXPECT_TRUE(opened.body.contains("behind a door"));
        // Searched a second time because the replay has to recover the password to send it and
        // then updates the data folder.
        const QMap<QString, QByteArray> after = filesUnder(machine.dataDir());
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            EXPECT_FALSE(it.value().contains(password)) << it.key().toStdString();
    }
}

TEST(CliQueueTest, AReplaySignedOutFailsClearlyAndChargesNoAttempt) {
    StandInServer server;
    CliMachine machine;
    // Queued signed out (the desktop app may have queued it so too): it waits for a sign-in.
    StandInServer down;
    // Two services are used: the stopped one makes the send fail, and the running one is the
    // replay's target, so the failure below comes from the missing sign-in and not from the
    // network.
    down.stop();
    sendQueued(machine, down.apiBase(), {QStringLiteral("--url"), QStringLiteral("https://example.com/later")});
    const QJsonObject before = queueEntries(machine).first().toObject();
    // 24 hours of 3600 seconds are 86400. The draft keeps this lifetime although it was never
    // published.
    EXPECT_EQ(before.value("expiresIn").toInt(), 86400) << "an anonymous share would have lived a day";

    const ProcessResult replay = machine.run({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--all"),
                                              QStringLiteral("--json"), QStringLiteral("--api-base"), server.apiBase()});
    EXPECT_EQ(replay.exitCode, 1) << replay.describe().toStdString();
    EXPECT_TRUE(replay.errText().contains(QStringLiteral("Not signed in")))
        << replay.describe().toStdString();
    EXPECT_EQ(replay.json().value("error").toObject().value("code").toString(), QStringLiteral("AUTH_REQUIRED"));
    // The whole entry is compared, so a raised count, another error text or a changed due state
    // would all show.
    EXPECT_EQ(queueEntries(machine).first().toObject(), before) << "no attempt, no new error, same due time";
    EXPECT_TRUE(machine.records().value("records").toArray().isEmpty());
}

TEST(CliQueueTest, RemoveAndClear) {
    StandInServer down;
    down.stop();
    CliMachine machine;
    QStringList ids;
    for (const char* text : {"first", "second", "third"})
        ids << sendQueued(machine, down.apiBase(), {QStringLiteral("--text"), QString::fromLatin1(text)});
    const auto queuedIds = [&machine] {
        QStringList list;
        for (const QJsonValue& e : queueEntries(machine))
            list << e.toObject().value("clientShareId").toString();
        return list;
    };
    // Lists are compared in order, so the queue has to show drafts in the order in which they were
    // added.
    ASSERT_EQ(queuedIds(), ids);

    struct Case {
        QStringList args;
        int exitCode;
        const char* says;
    };
    // Status 2 marks a command line that is wrong in itself, while an ID that is merely not in the
    // queue gives 1. Without a terminal there is nobody to ask, so clear needs --yes and is
    // refused with 2.
    const QList<Case> refusals{
        {{"queue", "remove"}, 2, "exactly one ID"},
        {{"queue", "remove", "a", "b"}, 2, "exactly one ID"},
        {{"queue", "remove", "no-such-id"}, 1, "No queued draft has the ID no-such-id"},
        {{"queue", "clear"}, 2, "--yes"},
        {{"queue"}, 2, "subcommand"},
        {{"queue", "empty"}, 2, "unknown subcommand"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ProcessResult result = machine.run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe().toStdString();
        EXPECT_TRUE(result.errText().contains(QLatin1String(c.says))) << result.describe().toStdString();
    }
    EXPECT_EQ(queuedIds(), ids) << "refusals remove nothing";

    // Taking out the middle one of three shows that the others stay and keep their order.
    const ProcessResult removed = machine.run({QStringLiteral("queue"), QStringLiteral("remove"), ids[1]});
    EXPECT_EQ(removed.exitCode, 0) << removed.describe().toStdString();
    EXPECT_EQ(queuedIds(), (QStringList{ids[0], ids[2]}));

    // On a terminal the question comes first; only a yes removes.
    ProcessResult asked = machine.runOnTerminal({QStringLiteral("queue"), QStringLiteral("clear")}, "n\n");
    // Declining gives status 1, so a caller can tell that the queue was not cleared. The question
    // names 2 drafts because one of the three was removed above.
    EXPECT_EQ(asked.exitCode, 1) << asked.out.constData();
    EXPECT_TRUE(asked.out.contains("Remove all 2 drafts")) << asked.out.constData();
    EXPECT_EQ(queuedIds().size(), 2);
    asked = machine.runOnTerminal({QStringLiteral("queue"), QStringLiteral("clear")}, "y\n");
    EXPECT_EQ(asked.exitCode, 0) << asked.out.constData();
    EXPECT_TRUE(queuedIds().isEmpty());

    sendQueued(machine, down.apiBase(), {QStringLiteral("--text"), QStringLiteral("fourth")});
    const ProcessResult cleared = machine.run({QStringLiteral("queue"), QStringLiteral("clear"), QStringLiteral("--yes")});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.describe().toStdString();
    // The whole output is compared, so this also shows that --yes skips the question, and that a
    // single draft is counted in the singular.
    EXPECT_EQ(cleared.outText().trimmed(), QStringLiteral("removed 1 draft"));
    EXPECT_TRUE(queuedIds().isEmpty());
}

TEST(CliQueueTest, ConfigShowsEachAddressAndWhereItComesFrom) {
    StandInServer server;
    CliMachine machine;
    // An empty envBase means that the variable is not added at all, which is not the same as
    // adding it with an empty value.
    const auto config = [&machine](const QStringList& extra, const QString& envBase) {
        QProcess process;
        QProcessEnvironment env = machine.environment();
        if (!envBase.isEmpty()) env.insert(QStringLiteral("NORV_SHARE_API_BASE"), envBase);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(NORV_CLI_PATH), QStringList{QStringLiteral("config"), QStringLiteral("--json")} + extra);
        EXPECT_TRUE(process.waitForFinished(30'000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    };
    // Value and source are checked together, since the right address could still have been taken
    // from the wrong place.
    const auto expect = [](const QJsonObject& shown, const QString& name, const QString& value, const QString& source) {
        const QJsonObject address = shown.value(name).toObject();
        EXPECT_EQ(address.value("value").toString(), value) << name.toStdString();
        EXPECT_EQ(address.value("source").toString(), source) << name.toStdString();
    };

    // Nothing chosen, nothing stored: the build's addresses, and looking creates no data folder.
    const norv::core::Endpoints build = norv::core::endpointsFor(std::nullopt);
    QJsonObject shown = config({}, {});
    // The expected addresses come from endpointsFor and are not written out, so the check follows
    // whatever the build was set up with.
    expect(shown, "apiBase", build.apiBase, "default");
    expect(shown, "refreshUrl", build.refreshUrl, "default");
    EXPECT_EQ(shown.value("dataDir").toString(), machine.dataDir());
    EXPECT_FALSE(QFileInfo::exists(machine.dataDir()));

    // The desktop app pointed at a self-hosted service (here: the stand-in on its own port).
    {
        // The block ends the store's life before the CLI opens the same folder. Opening the store
        // also creates what the check above found absent, so that check has to come first.
        norv::core::LocalKeyValueStore store(machine.dataDir());
        store.set(kSettingsKey, QString::fromUtf8(QJsonDocument(QJsonObject{
                                    {"apiBase", server.apiBase()},
                                    {"refreshUrl", "https://auth.example.org/api/v1/refresh"},
                                    {"locale", "de"}}).toJson()));
    }
    // Kept as raw text, so the comparison after the send would notice even a mere reformatting of
    // the settings.
    const QString storedBefore = *norv::core::LocalKeyValueStore(machine.dataDir()).get(kSettingsKey);
    shown = config({}, {});
    expect(shown, "apiBase", server.apiBase(), "settings");
    // Only apiBase and refreshUrl were stored. The share page and console addresses follow from
    // the origin of apiBase and therefore report the same source.
    expect(shown, "sharePageBase", server.origin(), "settings");
    expect(shown, "consoleBase", server.origin(), "settings");
    expect(shown, "refreshUrl", "https://auth.example.org/api/v1/refresh", "settings");
    // The environment wins over the settings, and the flag wins over both: port 9100 replaces the
    // stored address here, and port 9200 replaces 9100 in the next call.
    shown = config({}, QStringLiteral("http://127.0.0.1:9100/api/v1"));
    expect(shown, "apiBase", "http://127.0.0.1:9100/api/v1", "environment");
    // The stored refresh endpoint belongs to the stored service: a token never goes there for another.
    expect(shown, "refreshUrl", "http://127.0.0.1:9100/api/v1/refresh", "environment");
    shown = config({QStringLiteral("--api-base"), QStringLiteral("http://127.0.0.1:9200/api/v1")},
                   QStringLiteral("http://127.0.0.1:9100/api/v1"));
    expect(shown, "apiBase", "http://127.0.0.1:9200/api/v1", "flag");
    // The path /api/v1 is dropped, which leaves the scheme, the host and port 9200.
    expect(shown, "sharePageBase", "http://127.0.0.1:9200", "flag");

    // A send with nothing chosen goes where the settings point, and the settings stay as they were.
    const ProcessResult sent = machine.run({QStringLiteral("send"), QStringLiteral("--url"), QStringLiteral("https://example.com/self-hosted")});
    EXPECT_EQ(sent.exitCode, 0) << sent.describe().toStdString();
    EXPECT_TRUE(sent.outText().startsWith(server.origin() + QLatin1Char('/'))) << sent.describe().toStdString();
    EXPECT_EQ(*norv::core::LocalKeyValueStore(machine.dataDir()).get(kSettingsKey), storedBefore);

    // Settings naming an address the CLI cannot use fail what talks to the service, clearly, and
    // leave what stays on this machine working.
    norv::core::LocalKeyValueStore(machine.dataDir())
        .set(kSettingsKey, QStringLiteral(R"({"apiBase":"ftp://files.example.org/api/v1"})"));
    const ProcessResult refused = machine.run({QStringLiteral("config")});
    EXPECT_EQ(refused.exitCode, 1) << refused.describe().toStdString();
    EXPECT_TRUE(refused.errText().contains(QStringLiteral("give --api-base"))) << refused.describe().toStdString();
    // Listing the queue needs no service address, so the unusable one in the settings must not get
    // in its way.
    const ProcessResult listed = machine.run({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_EQ(listed.exitCode, 0) << listed.describe().toStdString();
    // An address on the command line takes the place of the unusable one, which is the way out
    // that the error message names.
    EXPECT_EQ(config({QStringLiteral("--api-base"), server.apiBase()}, {}).value("apiBase").toObject().value("source").toString(),
              QStringLiteral("flag"));
}

// A draft an earlier replay published but could not take out of the queue (the store refused the
// removal) is marked as published in its own key; the next replay takes it out without sending it again
// and says so.
TEST(CliQueueTest, ADraftAnEarlierReplayPublishedLeavesTheQueueUnsent) {
    StandInServer server;
    CliMachine machine;
    machine.login(server.token(QStringLiteral("settle@example.com")));
    server.stop();
    const QString id = sendQueued(machine, server.apiBase(), {QStringLiteral("--text"), QStringLiteral("sent once")});
    ASSERT_FALSE(id.isEmpty());

    // What the earlier replay left: the draft's version among the published ones.
    {
        norv::core::LocalKeyValueStore store(machine.dataDir());
        // The queue is one JSON array under a single key. If the key is missing, the empty text
        // parses to an empty array and the size check below fails instead of the test crashing.
        const QJsonArray queued =
            QJsonDocument::fromJson(store.get(QStringLiteral("norv-share:offline-queue:v1")).value_or(QString()).toUtf8()).array();
        ASSERT_EQ(queued.size(), 1);
        const QJsonObject entry = queued.first().toObject();
        ASSERT_EQ(entry.value("clientShareId").toString(), id);
        // A draft with the ID x and a createdAt of 1700000000000 gets the version x@1700000000000.
        // Without the conversion to qint64, QString::number would write the double as 1.7e+12 and
        // the CLI would not recognise the draft.
        const QString version = id + QLatin1Char('@') + QString::number(qint64(entry.value("createdAt").toDouble()));
        store.set(QStringLiteral("norv-share:offline-queue:published:v1"),
                  QString::fromUtf8(QJsonDocument(QJsonArray{version}).toJson(QJsonDocument::Compact)));
    }

    ServiceBack back(server);
    const ProcessResult replay = machine.run({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--all"),
                                              QStringLiteral("--api-base"), server.apiBase()});
    EXPECT_EQ(replay.exitCode, 0) << replay.describe().toStdString();
    EXPECT_TRUE(replay.outText().contains(
        QStringLiteral("1 draft published by an earlier replay was taken out of the queue without being sent again")))
        << replay.describe().toStdString();
    // The draft leaves the queue without being sent, so it counts neither as attempted nor as
    // published, and nothing remains.
    EXPECT_TRUE(replay.outText().contains(QStringLiteral("attempted 0, published 0, failed 0, remaining 0")))
        << replay.describe().toStdString();
    EXPECT_TRUE(queueEntries(machine).isEmpty());
    // A second publication would have added a record, as a successful replay does in the first
    // test.
    EXPECT_TRUE(machine.records().value("records").toArray().isEmpty()) << "nothing was sent again";
}

TEST(CliQueueTest, ReplaysAndEnqueuesAtOnceNeverPublishADraftTwice) {
    StandInServer server;
    StandInServer down;
    // Sends go to the stopped server and end up in the queue, while replays publish to the running
    // one: a replay uses the address it is given and not that of the failed send.
    down.stop();
    CliMachine machine;
    const Tokens tokens = server.token(QStringLiteral("busy@example.com"), QStringLiteral("pro"));
    machine.login(tokens);
    // Every target is a different URL, for example one ending in /early/3, so counting links by
    // URL tells how often each draft was published.
    const auto target = [](const QString& who, int i) { return QStringLiteral("https://example.com/%1/%2").arg(who).arg(i); };
    QStringList targets;
    // These ten sends finish one by one before anything runs in parallel, so every replay that
    // gets through finds them in the queue.
    for (int i = 0; i < 10; ++i) {
        targets << target(QStringLiteral("early"), i);
        sendQueued(machine, down.apiBase(), {QStringLiteral("--url"), targets.last()});
    }

    // Two replays and a second process queueing more drafts, all at once on the one data folder.
    const auto start = [&machine](const QString& program, const QStringList& args) {
        // Returns without waiting for the process to end, so that several can overlap. A QProcess
        // cannot be copied, hence the pointer.
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(machine.environment());
        process->start(program, args);
        EXPECT_TRUE(process->waitForStarted());
        return process;
    };
    QString script;
    // One shell runs the eight sends in turn. sh -c assigns the argument after the script to $0,
    // which is how the script gets the path of the CLI. The semicolons let the next send run
    // although each queued one exits with 1.
    for (int i = 0; i < 8; ++i) {
        targets << target(QStringLiteral("late"), i);
        script += QStringLiteral("\"$0\" send --queue-on-failure --url '%1' --api-base '%2' 2>/dev/null; ")
                      .arg(targets.last(), down.apiBase());
    }
    std::vector<std::unique_ptr<QProcess>> replays;
    const QStringList replayArgs{QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--all"),
                                 QStringLiteral("--api-base"), server.apiBase()};
    replays.push_back(start(QStringLiteral(NORV_CLI_PATH), replayArgs));
    // Started between the two replays, so that drafts are added while the queue is being worked
    // on.
    std::unique_ptr<QProcess> enqueuer = start(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral(NORV_CLI_PATH)});
    replays.push_back(start(QStringLiteral(NORV_CLI_PATH), replayArgs));
    // Both replays may complete, one after the other, or one may find the other at work and give
    // up. The only failure accepted is the message that says so.
    int completedReplays = 0;
    for (auto& replay : replays) {
        ASSERT_TRUE(replay->waitForFinished(kWaitMs));
        const QByteArray err = replay->readAllStandardError();
        if (replay->exitCode() == 0) {
            ++completedReplays;
        } else {
            EXPECT_TRUE(err.contains("Another replay of the offline queue is running")) << err.constData();
        }
    }
    ASSERT_TRUE(enqueuer->waitForFinished(kWaitMs));
    // A replay gives way only to another that is running, so at least one has to complete.
    EXPECT_GE(completedReplays, 1);

    // Every draft is on the service once, or still queued (then not on the service at all).
    const auto check = [&](bool allPublished) {
        // check is called only when no other process is at work, so the service and the queue
        // cannot change between the two readings.
        const QMap<QString, int> onService = linksOnTheService(server, tokens.access);
        QMap<QString, int> queued;
        for (const QJsonValue& e : queueEntries(machine))
            queued[e.toObject().value("url").toString()] += 1;
        for (const QString& url : targets) {
            SCOPED_TRACE(url.toStdString());
            // The sum has to be exactly 1. A lost draft gives 0 + 0, one published twice gives 2 +
            // 0, and one published but still queued gives 1 + 1.
            EXPECT_EQ(onService.value(url) + queued.value(url), 1)
                << "on the service " << onService.value(url) << " times, queued " << queued.value(url) << " times";
            // The sum alone would also accept a draft that is still queued, so after the last
            // replay the service's count is checked by itself.
            if (allPublished) {
                EXPECT_EQ(onService.value(url), 1);
            }
        }
        // The map holds one entry for each different URL, so equal numbers mean that the service
        // has no link outside the expected targets.
        EXPECT_EQ(onService.size() , static_cast<int>(std::count_if(targets.begin(), targets.end(),
                                                                    [&](const QString& u) { return onService.contains(u); })));
    };
    check(false);
    // These must be on the service by now, whichever replay completed. A late draft may have been
    // queued after the replay had passed, so it may still be waiting.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(linksOnTheService(server, tokens.access).value(target(QStringLiteral("early"), i)), 1)
            << "queued before the replays began";

    // This replay runs alone, so being turned away by another one is no longer accepted, and it
    // has to publish whatever late drafts remain.
    const ProcessResult last = machine.run(replayArgs);
    EXPECT_EQ(last.exitCode, 0) << last.describe().toStdString();
    check(true);
    EXPECT_TRUE(queueEntries(machine).isEmpty());
}

} // namespace
