// Protected secret storage: sealing and opening, the system keychain for real (gnome-keyring in a
// private D-Bus session), the key file fallback without a session bus, and several processes opening
// one fresh folder at once.
#include "core/error.h"
#include "core/local_kv_store.h"
#include "core/secret_store.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace norv::core;
using norv::test::failureOf;
using norv::test::runTask;

namespace {

// Set by rerunInKeyringSession() for the process it starts. Finding it set tells a keychain test
// to do its work instead of starting yet another session, which would otherwise go on without end.
constexpr char kInSessionEnv[] = "NORV_TEST_KEYRING_SESSION";
// The variables through which a process finds a session bus (and so the keychain).
const char* const kBusVariables[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                     "XDG_RUNTIME_DIR"};

// Returns the permission bits alone, without the file type, so results compare directly with octal
// values such as 0600. A path that cannot be examined gives -1, which equals no mode.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

QStringList filesIn(const QString& dir) {
    QStringList files;
    // Hidden and system entries are included so that a left-over lock or temporary file with a
    // leading dot is not missed.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// Every file of the folder that holds one of the needles.
QStringList filesHolding(const QString& dir, const std::vector<QByteArray>& needles) {
    QStringList hits;
    for (const QString& path : filesIn(dir)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        // An empty needle would be found in any content, so it is skipped. Callers that look for a
        // key must therefore check first that they really have one. A file holding two needles is
        // listed twice.
        for (const QByteArray& needle : needles)
            if (!needle.isEmpty() && bytes.contains(needle)) hits << path;
    }
    return hits;
}

struct ToolResult {
    int exitCode = -1;
    QStringList out;
    QStringList err;
};

// The helper process (tests/core/helpers/store_tool.cpp), as the desktop app or the CLI would open
// the folder.
std::unique_ptr<QProcess> startTool(const QStringList& args, const QProcessEnvironment& env) {
    // Returned while still running, so that a caller can start several processes before waiting
    // for the first.
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(NORV_STORE_TOOL), args);
    return process;
}

ToolResult finish(QProcess& process) {
    ToolResult result;
    if (!process.waitForFinished(30000)) process.kill();
    // A crash is reported as -1, so it cannot be taken for a successful run.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Empty pieces are dropped, which removes the one after the final line break. The sizes
    // checked in the tests thus count lines with text: two for "seal" (the sealed text and the key
    // source), one for "unseal".
    result.out = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    result.err = QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    return result;
}

ToolResult runTool(const QStringList& args, const QProcessEnvironment& env) {
    auto process = startTool(args, env);
    return finish(*process);
}

// Removing the address variable alone would not do, as a bus can also be found through the runtime
// folder or the display. HOME points to a throw-away folder to keep the user's own files out of
// the test.
QProcessEnvironment withoutSessionBus(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : kBusVariables)
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home);
    return env;
}

// Counts by the tag at the start of the line, so that messages other libraries write to standard
// error do not matter.
int warningLines(const QStringList& err) {
    int n = 0;
    for (const QString& line : err)
        n += line.startsWith("[norv-share]") ? 1 : 0;
    return n;
}

// Several processes open one fresh folder at the same moment and each seals a value: all of them must
// have used the same key, so a later open reads every value.
void expectRacingFirstOpensAgree(const QString& dir, const QProcessEnvironment& env, const char* source) {
    constexpr int kProcesses = 4;
    // They start one after another but all open the folder at the same moment.
    QProcessEnvironment together = env;
    // A moment 400 ms ahead, shared by all processes, so that differences in their start-up time
    // do not spread out the opens. It goes into a copy, as the caller's environment stays
    // unchanged.
    together.insert("NORV_TEST_START_AT_MS", QString::number(QDateTime::currentMSecsSinceEpoch() + 400));
    std::vector<std::unique_ptr<QProcess>> processes;
    // All are started before any is waited for; starting and finishing in one loop would run them
    // one by one and there would be no race.
    for (int i = 0; i < kProcesses; ++i)
        processes.push_back(startTool({"seal", dir, QStringLiteral("racing secret %1").arg(i)}, together));
    QStringList sealed;
    for (auto& process : processes) {
        // Finished in the order of starting, so sealed[i] belongs to secret i in the check below.
        // A failing ASSERT leaves only this helper, and destroying the list then ends the
        // processes still running.
        const ToolResult result = finish(*process);
        ASSERT_EQ(result.exitCode, 0) << result.err.join('\n').toStdString();
        ASSERT_EQ(result.out.size(), 2);
        EXPECT_EQ(result.out[1], source);
        sealed << result.out[0];
    }
    // Opened after all the others are done, so it gets the key that remained. A process that had
    // used a key of its own, later overwritten, would show up as a text that cannot be opened.
    auto store = runTask(SecretStore::open(dir));
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(store->unseal(sealed[i]), QStringLiteral("racing secret %1").arg(i)) << i;
}

// ---- sealing (with the key file, no session bus in this process) ------------------------------

class SecretStoreTest : public ::testing::Test {
protected:
    // Runs before the first fixture object exists, and so before the store member below is opened.
    // The change affects the whole process, which is why tests that need a keychain run in a
    // process of their own.
    static void SetUpTestSuite() {
        for (const char* name : kBusVariables)
            qunsetenv(name);
    }
    // Declared before the store: the store's initializer needs the path, and members are destroyed
    // in reverse order, so the folder outlasts the store.
    QTemporaryDir tmp;
    std::shared_ptr<SecretStore> store = runTask(SecretStore::open(tmp.filePath("data")));
};

TEST_F(SecretStoreTest, SealedTextsOpenAndShowNothingOfTheSecret) {
    const QString cases[] = {"",
                             "s3cr3t-token",
                             QString::fromUtf8("pässwörd 中文 🔑"),
                             "line\nbreak",
                             QString(100000, u'x'),
                             "nsealed", // looks like the prefix, is not
                             "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"};
    for (const QString& plain : cases) {
        const QString sealed = store->seal(plain);
        EXPECT_TRUE(sealed.startsWith(SecretStore::kPrefix)) << sealed.left(40).toStdString();
        EXPECT_TRUE(store->isSealed(sealed));
        const QString payload = sealed.mid(QString(SecretStore::kPrefix).size());
        // Also rules out the padding character "=", which is not in this alphabet.
        EXPECT_EQ(payload.count(QRegularExpression("[^A-Za-z0-9_-]")), 0) << "not base64url";
        // Short texts are left out because they would prove nothing: the empty text is contained
        // in any payload, and one of a few characters could turn up there by chance.
        if (plain.size() >= 4) {
            EXPECT_FALSE(payload.contains(plain.left(8)));
        }
        // Equal secrets must not give equal sealed texts, or the stored data would show which
        // values are the same.
        EXPECT_NE(store->seal(plain), sealed) << "a fresh nonce every time";
        EXPECT_EQ(store->unseal(sealed), plain) << plain.left(40).toStdString();
    }
}

// Values stored before they were sealed must stay readable, so a text without the prefix is passed
// through and not treated as an error. Even one that resembles part of a sealed text counts as
// plain.
TEST_F(SecretStoreTest, TextsWithoutThePrefixAreReadUnchanged) {
    for (const QString& legacy : {QString(), QString("plain-token"), QString("nsealed"), QString("v1:abc")}) {
        EXPECT_FALSE(store->isSealed(legacy));
        EXPECT_EQ(store->unseal(legacy), legacy);
    }
}

TEST_F(SecretStoreTest, AlteredOrForeignSealedTextsAreRefused) {
    const QString secret = "the secret value";
    const QString sealed = store->seal(secret);
    const QString prefix = SecretStore::kPrefix;
    const QString payload = sealed.mid(prefix.size());
    // The position counts from the start of the payload. The character becomes "A", or "B" if it
    // was "A", so it does change but stays in the alphabet: decoding still works, and the refusal
    // has to come from the check of the content.
    auto flipped = [&](qsizetype at) {
        QString s = sealed;
        const qsizetype i = prefix.size() + at;
        s[i] = s[i] == u'A' ? u'B' : u'A';
        return s;
    };
    QTemporaryDir otherTmp;
    auto other = runTask(SecretStore::open(otherTmp.path()));

    // 32 payload characters carry 24 bytes, the nonce exchanged in one of the cases. Position 3
    // lies within them, while position 40 is byte 30 and lies behind. The tag is changed 5
    // characters before the end and not at the last one, which can hold unused bits. A text with
    // an unknown version must fail too: passed through as plain, it would be used as if it were
    // the secret.
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"nonce changed", flipped(3)},
        {"ciphertext changed", flipped(40)},
        {"tag changed", flipped(payload.size() - 5)},
        {"truncated", sealed.chopped(6)},
        {"shorter than nonce and tag", prefix + payload.left(30)},
        {"prefix only", prefix},
        {"not base64url", prefix + "@@@@" + payload},
        {"not Latin-1", prefix + QString::fromUtf8("中文") + payload},
        {"unknown version", "nsealed:v9:" + payload},
        {"nonce of another text", prefix + store->seal(secret).mid(prefix.size(), 32) + payload.mid(32)},
        {"sealed for another data folder", other->seal(secret)},
    };
    for (const auto& c : cases) {
        const auto error = failureOf<NorvShareError>([&] { store->unseal(c.text); });
        ASSERT_TRUE(error.has_value()) << c.what;
        EXPECT_EQ(error->code(), "internal") << c.what;
        EXPECT_TRUE(error->message().startsWith("a sealed secret"))
            << c.what << ": " << error->message().toStdString();
        // Error messages may end up in logs, so they must not repeat the secret.
        EXPECT_FALSE(error->message().contains(secret)) << c.what;
    }

    // Half of a surrogate pair has no UTF-8 form. Replacing it silently would give back another
    // text later, so sealing refuses it, and with a code that blames the input instead of
    // "internal".
    const auto invalid = failureOf<NorvShareError>([&] { store->seal(QString(QChar(0xDC00))); });
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->code(), "invalid_request");
}

// ---- the key file fallback (processes without a session bus) ---------------------------------

TEST_F(SecretStoreTest, WithoutKeychainTheKeyFileIsPrivateWarnsOnceAndIsFoundAgain) {
    QTemporaryDir home;
    const QProcessEnvironment env = withoutSessionBus(home.path());
    // Neither of the two folders exists yet, so opening has to create them, and the modes checked
    // below are those it chose itself.
    const QString dir = tmp.filePath("fresh/data");
    const QString secret = QString::fromUtf8("refresh-token-ü-42");

    const ToolResult first = runTool({"seal", dir, secret}, env);
    ASSERT_EQ(first.exitCode, 0) << first.err.join('\n').toStdString();
    ASSERT_EQ(first.out.size(), 2);
    EXPECT_EQ(first.out[1], "keyfile");
    // Standard error must hold exactly one line, and the next check shows that this line is the
    // warning.
    ASSERT_EQ(first.err.size(), 1) << first.err.join('\n').toStdString();
    EXPECT_EQ(warningLines(first.err), 1) << first.err[0].toStdString();

    const QString keyFile = dir + "/" + SecretStore::kKeyFileName;
    // The folder needs the execute bit to be entered, the key file does not; group and others get
    // nothing on either.
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(modeOf(keyFile), 0600);
    EXPECT_EQ(filesIn(dir), QStringList{keyFile}); // no lock or temporary file left behind
    EXPECT_TRUE(filesHolding(dir, {secret.toUtf8()}).isEmpty());

    // A second process finds the same key, and so does this one.
    const ToolResult second = runTool({"unseal", dir, first.out[0]}, env);
    ASSERT_EQ(second.exitCode, 0) << second.err.join('\n').toStdString();
    EXPECT_EQ(second.out, QStringList{secret});
    // The warning comes once per process, not once per folder: the second process finds a finished
    // key file and still warns.
    EXPECT_EQ(warningLines(second.err), 1);
    // The fixture has removed the bus variables from this process as well, so it takes the key
    // from the same file.
    auto reopened = runTask(SecretStore::open(dir));
    EXPECT_EQ(reopened->keySource(), SecretStore::KeySource::KeyFile);
    EXPECT_EQ(reopened->unseal(first.out[0]), secret);
}

TEST_F(SecretStoreTest, WithoutKeychainRacingFirstOpensAgreeOnOneKey) {
    QTemporaryDir home;
    expectRacingFirstOpensAgree(tmp.filePath("race"), withoutSessionBus(home.path()), "keyfile");
}

// Writing a new key over a damaged file would make everything sealed with the old one unreadable
// for good. Opening therefore has to fail and leave the file byte for byte as it was, so that it
// can still be restored.
TEST_F(SecretStoreTest, DamagedKeyFileIsAnErrorAndIsKept) {
    QTemporaryDir dir;
    QFile keyFile(dir.filePath(SecretStore::kKeyFileName));
    ASSERT_TRUE(keyFile.open(QIODevice::WriteOnly));
    keyFile.write("c2hvcnQ=\n"); // valid base64, but no key
    keyFile.close();

    const auto error = failureOf<NorvShareError>([&] { runTask(SecretStore::open(dir.path())); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), "internal");
    EXPECT_TRUE(error->message().contains("damaged")) << error->message().toStdString();
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keyFile.readAll(), "c2hvcnQ=\n");
}

// ---- the system keychain, for real -------------------------------------------------------------

bool inKeyringSession() {
    return qEnvironmentVariableIsSet(kInSessionEnv);
}

// Runs the current test again in this executable, inside a private D-Bus session with gnome-keyring
// started and its login keyring unlocked, with a throw-away home so that no real keyring is touched.
void rerunInKeyringSession() {
    // A missing tool fails the test instead of skipping it, so the keychain part cannot go
    // untested unnoticed.
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"})
        ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty())
            << tool << " is missing: run scripts/bootstrap";
    // The full name of the running test becomes the filter, so the inner process runs this one
    // test and no other.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("%1.%2").arg(info->test_suite_name(), info->name());

    QTemporaryDir home;
    ASSERT_TRUE(QDir().mkpath(home.filePath(".local/share/keyrings")));
    // The runtime folder is open to its owner alone, as the XDG rules require.
    ASSERT_TRUE(QDir().mkdir(home.filePath("run"),
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The outer bus has to be removed first; XDG_RUNTIME_DIR is then set again below, pointing
    // into the throw-away home.
    for (const char* name : kBusVariables)
        env.remove(QString::fromLatin1(name));
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert(kInSessionEnv, "1");

    // The daemon creates the login keyring with the password read from standard input and unlocks it;
    // the test then finds the Secret Service on the session bus.
    const QString script =
        QStringLiteral("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                       "|| { echo 'gnome-keyring-daemon did not start' >&2; exit 97; }; exec \"$@\"");
    QProcess session;
    session.setProcessEnvironment(env);
    // Both streams come in one text, so a failure in the inner process is shown in full by the
    // outer test.
    session.setProcessChannelMode(QProcess::MergedChannels);
    // The second "sh" fills $0 of the script, so "$@" stands for the test program and its filter.
    // As exec replaces the shell, the result of the test becomes the exit code of the session,
    // while 97 means that the daemon did not start.
    session.start("dbus-run-session", {"--", "sh", "-c", script, "sh",
                                       QCoreApplication::applicationFilePath(), "--gtest_filter=" + filter});
    const bool finished = session.waitForFinished(60000);
    if (!finished) session.kill();
    const QString output = QString::fromUtf8(session.readAll());
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(session.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough, as a filter that matches nothing can end with 0 too. This
    // line shows that one test really ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Turns the asynchronous keychain job into a blocking call by running a local event loop until the
// job reports its end. An empty result stands for any error, including an entry that does not
// exist.
QByteArray keychainEntry(const QString& account) {
    QKeychain::ReadPasswordJob job(SecretStore::kKeychainService);
    // The job lives on the stack, so it must not delete itself when it is done.
    job.setAutoDelete(false);
    job.setKey(account);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError ? job.binaryData() : QByteArray();
}

TEST(SecretStoreKeychain, KeyLivesInTheKeychainOnlyAndIsFoundAgain) {
    // In the ordinary process the test only starts the session and reports its outcome; the code
    // below runs in the inner one.
    if (!inKeyringSession()) return rerunInKeyringSession();
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    const QString token = "access-token-4f1c9a";

    auto store = runTask(SecretStore::open(dir));
    ASSERT_EQ(store->keySource(), SecretStore::KeySource::Keychain);
    const QString sealed = store->seal(token);
    EXPECT_EQ(store->unseal(sealed), token);
    // Puts a sealed token into the same folder, so that the search for plain secrets further down
    // has real stored data to look through.
    LocalKeyValueStore kv(dir);
    kv.set("norv-share:auth:v1", sealed); // as the app keeps it

    // Another process finds the key (and logs nothing), and reads what this one sealed and back.
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const ToolResult opened = runTool({"unseal", dir, sealed}, env);
    ASSERT_EQ(opened.exitCode, 0) << opened.err.join('\n').toStdString();
    EXPECT_EQ(opened.out, QStringList{token});
    EXPECT_EQ(warningLines(opened.err), 0) << opened.err.join('\n').toStdString();
    const ToolResult sealedThere = runTool({"seal", dir, "from the cli"}, env);
    ASSERT_EQ(sealedThere.exitCode, 0) << sealedThere.err.join('\n').toStdString();
    // value() gives an empty string when a line is missing, so short output fails the comparison
    // instead of reading past the end of the list.
    EXPECT_EQ(sealedThere.out.value(1), "keychain");
    EXPECT_EQ(store->unseal(sealedThere.out.value(0)), "from the cli");

    // The folder holds no key file, no copy of the key and no plain token.
    const QByteArray key = keychainEntry(SecretStore::keyIdFor(dir));
    // Has to hold before the search: an entry that was not found would be empty, and empty needles
    // are skipped, so the search would pass without looking for the key.
    ASSERT_EQ(key.size(), 32);
    EXPECT_FALSE(QFile::exists(dir + "/" + SecretStore::kKeyFileName));
    // The key is looked for as raw bytes, in both base64 alphabets and as hex, since a copy could
    // have been written in any of these forms.
    EXPECT_EQ(filesHolding(dir, {key, key.toBase64(), key.toBase64(QByteArray::Base64UrlEncoding),
                                 key.toHex(), token.toUtf8()}),
              QStringList{});
    // Guards the search above, which would also find nothing in an empty folder.
    EXPECT_FALSE(filesIn(dir).isEmpty());

    // Another data folder has another key.
    QTemporaryDir otherTmp;
    // The id of the keychain entry depends on the folder, so two data folders of one user do not
    // overwrite each other's key.
    EXPECT_NE(SecretStore::keyIdFor(otherTmp.path()), SecretStore::keyIdFor(dir));
    auto other = runTask(SecretStore::open(otherTmp.path()));
    EXPECT_NE(keychainEntry(SecretStore::keyIdFor(otherTmp.path())), key);
    EXPECT_TRUE(failureOf<NorvShareError>([&] { other->unseal(sealed); }).has_value());
}

TEST(SecretStoreKeychain, RacingFirstOpensAgreeOnOneKey) {
    if (!inKeyringSession()) return rerunInKeyringSession();
    QTemporaryDir tmp;
    // This runs in the inner process, whose own environment already leads to the private session,
    // so the helpers can inherit it as it is.
    expectRacingFirstOpensAgree(tmp.filePath("race"), QProcessEnvironment::systemEnvironment(), "keychain");
    EXPECT_FALSE(QFile::exists(tmp.filePath("race/") + SecretStore::kKeyFileName));
}

TEST(SecretStoreKeychain, KeyOfAnEarlierFallbackIsAdoptedByTheKeychain) {
    if (!inKeyringSession()) return rerunInKeyringSession();
    QTemporaryDir tmp;
    QTemporaryDir home;
    // Written while no keychain was reachable (a terminal without a session bus) ...
    const ToolResult early =
        runTool({"seal", tmp.path(), "sealed without keychain"}, withoutSessionBus(home.path()));
    ASSERT_EQ(early.exitCode, 0) << early.err.join('\n').toStdString();
    ASSERT_EQ(early.out.value(1), "keyfile");

    // ... still opens once the keychain is there, which now keeps that same key.
    auto store = runTask(SecretStore::open(tmp.path()));
    // The source has changed but the key must not: a fresh key in the keychain would make the text
    // sealed a moment ago unreadable.
    EXPECT_EQ(store->keySource(), SecretStore::KeySource::Keychain);
    EXPECT_EQ(store->unseal(early.out[0]), "sealed without keychain");
    // The opposite direction: a process without a bus opens what was sealed with the keychain's
    // key. It has only the key file to go by, so that file must still be there and hold the same
    // key.
    const ToolResult late =
        runTool({"unseal", tmp.path(), store->seal("sealed with keychain")}, withoutSessionBus(home.path()));
    ASSERT_EQ(late.exitCode, 0) << late.err.join('\n').toStdString();
    EXPECT_EQ(late.out, QStringList{"sealed with keychain"});
}

} // namespace
