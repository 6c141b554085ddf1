// No token, claim token or share password in the clear anywhere in the data folder after a sign-in,
// publications and a claim through norv-share-cli; once with the folder's key in a real keychain
// (gnome-keyring on a private session bus) and once with the key file of a machine without one.
#include "tests/e2e/cli_english.h"
#include "tests/e2e/e2e_fixture.h"

#include "core/local_kv_store.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace norv::test;

namespace {

const QString kSealedPrefix = QStringLiteral("nsealed:v1:");
const QString kAuthKey = QStringLiteral("norv-share:auth:norv-share:auth");
const QString kRecordKeyPrefix = QStringLiteral("norv-share:norv-share:local-record:");
const QString kFallbackWarning = QStringLiteral("[norv-share] the system keychain is not reachable");

enum class KeyPlace { Keychain, KeyFile };

class CliSecretsTest : public ::testing::TestWithParam<KeyPlace> {};

// Keeps a connection to the store open in a process of its own, so that SQLite keeps its write-ahead
// log for the whole test: every value ever written stays in the folder's files to be searched, not
// only the last ones. (Not in this process: reading the files here would drop its POSIX locks.)
class StoreHolder {
public:
    explicit StoreHolder(const QString& dataDir) {
        norv::core::LocalKeyValueStore create(dataDir); // the table exists before the first CLI run
        m_sqlite.start(QStringLiteral("sqlite3"), {dataDir + QStringLiteral("/store.sqlite3")});
        m_sqlite.write("PRAGMA journal_mode=WAL; SELECT 'open', count(*) FROM kv;\n");
        QByteArray answer;
        while (!answer.contains("open") && m_sqlite.waitForReadyRead(30'000))
            answer += m_sqlite.readAllStandardOutput();
        m_open = answer.contains("open");
    }
    ~StoreHolder() {
        m_sqlite.closeWriteChannel();
        if (!m_sqlite.waitForFinished(30'000)) m_sqlite.kill();
    }
    bool open() const { return m_open; }

private:
    QProcess m_sqlite;
    bool m_open = false;
};

// Stored values under the record prefix, by key.
QMap<QString, QJsonObject> storedRecords(norv::core::LocalKeyValueStore& store) {
    QMap<QString, QJsonObject> records;
    for (int i = 0;; ++i) {
        const std::optional<QString> key = store.keyAt(i);
        if (!key) break;
        if (key->startsWith(kRecordKeyPrefix))
            records.insert(*key,
                           QJsonDocument::fromJson(store.get(*key).value_or(QString()).toUtf8()).object());
    }
    return records;
}

// Names of the files under the folder whose bytes contain the text.
QStringList filesContaining(const QString& folder, const QByteArray& text) {
    QStringList found;
    const QMap<QString, QByteArray> files = filesUnder(folder);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (it.value().contains(text)) found.append(QFileInfo(it.key()).fileName());
    return found;
}

TEST_P(CliSecretsTest, NoSecretInTheClearInTheDataFolder) {
    std::unique_ptr<KeyringSession> keyring;
    if (GetParam() == KeyPlace::Keychain) {
        keyring = std::make_unique<KeyringSession>();
        ASSERT_TRUE(keyring->failure().isEmpty()) << keyring->failure().toStdString();
    }
    StandInServer server;
    CliMachine machine(keyring.get());
    StoreHolder holder(machine.dataDir());
    ASSERT_TRUE(holder.open());
    norv::core::LocalKeyValueStore store(machine.dataDir());

    QList<ProcessResult> runs;
    const auto run = [&](const QStringList& args, const QByteArray& input = QByteArray()) {
        const ProcessResult result =
            machine.run(args + QStringList{QStringLiteral("--api-base"), server.apiBase()}, input);
        EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
        runs.append(result);
        return result;
    };
    const auto runLocal = [&](const QStringList& args, const QByteArray& input) {
        const ProcessResult result = machine.run(args, input);
        EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
        runs.append(result);
    };
    QTemporaryDir folder;
    const QString pdf =
        writeFile(folder.path(), QStringLiteral("paper.pdf"), QByteArray("%PDF-1.4\n") + randomBytes(2048));

    // Anonymous shares: the service hands out claim tokens, which the records keep sealed.
    run({QStringLiteral("send"), pdf});
    run({QStringLiteral("send"), QStringLiteral("--url"), QStringLiteral("https://example.com/claim-me")});
    const QMap<QString, QJsonObject> unclaimed = storedRecords(store);
    ASSERT_EQ(unclaimed.size(), 2);
    for (const QJsonObject& record : unclaimed)
        EXPECT_TRUE(record.value("claimToken").toString().startsWith(kSealedPrefix))
            << QJsonDocument(record).toJson().constData();
    EXPECT_EQ(filesContaining(machine.dataDir(), "nct_"), QStringList()) << "a claim token in the clear";

    // Sign-in: both tokens on standard input, the set stored sealed under the shared key.
    const Tokens tokens = server.token(QStringLiteral("secrets@example.org"));
    runLocal({QStringLiteral("login"), QStringLiteral("--with-token"), QStringLiteral("--expires-in"),
              QStringLiteral("3600"), QStringLiteral("--api-base"), server.apiBase()},
             (tokens.access + QLatin1Char('\n') + tokens.refresh + QLatin1Char('\n')).toUtf8());
    const std::optional<QString> tokenSet = store.get(kAuthKey);
    ASSERT_TRUE(tokenSet.has_value());
    EXPECT_TRUE(tokenSet->startsWith(QLatin1Char('"') + kSealedPrefix)) << tokenSet->toStdString();

    // Signed-in shares with passwords, then the claim.
    const QString docPassword = QStringLiteral("doc-Pw-4471");
    const QString linkPassword = QStringLiteral("link-Pw-9012");
    run({QStringLiteral("send"), QStringLiteral("--password-stdin"), pdf},
        (docPassword + QLatin1Char('\n')).toUtf8());
    run({QStringLiteral("send"), QStringLiteral("--url"), QStringLiteral("https://example.com/locked"),
         QStringLiteral("--password"), linkPassword});
    const ProcessResult claimed = run({QStringLiteral("claim"), QStringLiteral("--json")});
    EXPECT_EQ(claimed.json().value("bound").toInt(), 2) << claimed.describe().toStdString();
    runLocal({QStringLiteral("records"), QStringLiteral("--json")}, QByteArray());
    run({QStringLiteral("me")});

    const QMap<QString, QByteArray> files = filesUnder(machine.dataDir());
    QStringList names;
    for (const QString& path : files.keys())
        names.append(QFileInfo(path).fileName());
    EXPECT_TRUE(names.contains(QStringLiteral("store.sqlite3-wal"))) << names.join(", ").toStdString();
    // The search sees what was written: the records and the token set are in the log.
    EXPECT_TRUE(filesContaining(machine.dataDir(), kRecordKeyPrefix.toUtf8()).contains("store.sqlite3-wal"));
    EXPECT_TRUE(filesContaining(machine.dataDir(), kAuthKey.toUtf8()).contains("store.sqlite3-wal"));

    const QList<QPair<const char*, QByteArray>> secrets{
        {"access token", tokens.access.toUtf8()},
        {"access token payload", tokens.access.section(QLatin1Char('.'), 1, 1).toUtf8()},
        {"refresh token", tokens.refresh.toUtf8()},
        {"a refresh token", "nrt_"},
        {"a claim token", "nct_"},
        {"document password", docPassword.toUtf8()},
        {"link password", linkPassword.toUtf8()},
    };
    for (const auto& [what, secret] : secrets) {
        ASSERT_FALSE(secret.isEmpty()) << what;
        EXPECT_EQ(filesContaining(machine.dataDir(), secret), QStringList()) << what << " in the clear";
        for (const ProcessResult& result : runs)
            EXPECT_FALSE(result.out.contains(secret) || result.err.contains(secret)) << what << " printed";
    }

    const QString keyFile = machine.dataDir() + QStringLiteral("/secret.key");
    if (GetParam() == KeyPlace::Keychain) {
        EXPECT_FALSE(QFileInfo::exists(keyFile)) << "the key belongs in the keychain";
        for (const ProcessResult& result : runs)
            EXPECT_FALSE(result.errText().contains(QStringLiteral("[norv-share]")))
                << result.describe().toStdString();
    } else {
        ASSERT_TRUE(QFileInfo::exists(keyFile));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_FALSE(QFileInfo(keyFile).permissions() & others) << "the key file is readable by others";
        for (const ProcessResult& result : runs)
            EXPECT_EQ(result.errText().count(kFallbackWarning), 1) << result.describe().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(KeyPlaces, CliSecretsTest, ::testing::Values(KeyPlace::Keychain, KeyPlace::KeyFile),
                         [](const ::testing::TestParamInfo<KeyPlace>& info) {
                             return info.param == KeyPlace::Keychain ? "Keychain" : "KeyFile";
                         });

} // namespace
