// The local key-value store on its real SQLite file (several objects and several processes on one
// folder, kills in the middle of writes), the session store, and the data folder.
#include "core/data_dir.h"
#include "core/error.h"
#include "core/local_kv_store.h"
#include "tests/core/helpers/store_record.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>

using namespace norv::core;
using norv::test::checkStoreRecord;
using norv::test::failureOf;
using norv::test::storeRecordKey;

namespace {

// The mask drops the file type, so a folder with mode 040700 gives 0700. A path that can't be read
// gives -1, which equals no real mode, so the comparison fails instead of passing by chance.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// Sets an environment variable for one scope.
class EnvOverride {
public:
    // An unset variable and an empty one both read as an empty QByteArray, so m_had is kept as
    // well, to put back an unset variable as unset. Both are read before the new value is written.
    EnvOverride(const char* name, const QByteArray& value)
        : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~EnvOverride() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Just the pointer is kept, so the name has to outlive this object, as a string literal does.
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// ---- both stores: the same contract ---------------------------------------------------------

struct StoreMaker {
    const char* name;
    std::function<std::unique_ptr<KeyValueStore>(const QString& dir)> make;
};

class KeyValueContractTest : public ::testing::TestWithParam<StoreMaker> {
protected:
    QTemporaryDir tmp;
    // Declared after tmp because it needs the folder's path, and so destroyed before it: the store
    // closes its file before the folder is removed.
    std::unique_ptr<KeyValueStore> store = GetParam().make(tmp.path());
};

TEST_P(KeyValueContractTest, SetGetRemoveCountAndKeyOrder) {
    EXPECT_EQ(store->count(), 0);
    EXPECT_EQ(store->get("missing"), std::nullopt);
    EXPECT_EQ(store->keyAt(0), std::nullopt);

    // Inserted out of order; read back in code point order (upper case before lower case, BMP private
    // use before an emoji, which UTF-16 unit order would get wrong).
    const QStringList keys{QString::fromUtf8("😀"), QString::fromUtf8("\uE000"), "b", "B", "a", "", "ab",
                           QString::fromUtf8("é")};
    for (const QString& key : keys)
        store->set(key, "v:" + key);
    // U+E000 comes before the emoji U+1F600. In UTF-16 the emoji starts with the unit 0xD83D,
    // which is below 0xE000, so comparing QStrings unit by unit would swap the last two. The empty
    // string is a key like the others and sorts first.
    const QStringList ordered{
        "", "B", "a", "ab", "b", QString::fromUtf8("é"), QString::fromUtf8("\uE000"), QString::fromUtf8("😀")};
    ASSERT_EQ(store->count(), ordered.size());
    for (int i = 0; i < ordered.size(); ++i)
        EXPECT_EQ(store->keyAt(i), ordered[i]) << i;
    EXPECT_EQ(store->keyAt(ordered.size()), std::nullopt);
    EXPECT_EQ(store->keyAt(-1), std::nullopt);

    // Writing to an existing key replaces its value and adds no entry, so the count stays at 8.
    store->set("b", "second");
    EXPECT_EQ(store->get("b"), "second");
    EXPECT_EQ(store->count(), ordered.size());

    store->remove("b");
    // Removing a key that isn't there is no error and changes nothing.
    store->remove("never there");
    EXPECT_EQ(store->get("b"), std::nullopt);
    EXPECT_EQ(store->count(), ordered.size() - 1);
    // With "b" gone from index 4, the keys after it move down by one: this one was at 5.
    EXPECT_EQ(store->keyAt(4), QString::fromUtf8("é"));
}

TEST_P(KeyValueContractTest, HostileKeysAndValuesRoundTrip) {
    // 1048573 letters of one byte each and a last character of three bytes in UTF-8 make exactly 1
    // MiB when encoded, but 1048574 units as a QString.
    const QString big = QString(1024 * 1024 - 3, u'x') + QString::fromUtf8("末");
    // SQL in a key or value has to be stored as plain text; if it ran, the reads below would miss
    // entries. The case with a nul gives its length, 6 + 1 + 5 = 12 units, because fromUtf16()
    // would otherwise stop at the nul, just as a store handling text as C strings would cut it.
    const std::vector<std::pair<QString, QString>> cases{
        {"it's", "value with 'quotes' and \"double quotes\""},
        {"'); DROP TABLE kv; --", "'); DELETE FROM kv; --"},
        {"%_*?[]", "%"},
        {QString::fromUtf8("ключ 中文 🔑 مفتاح"), QString::fromUtf8("значение 値 🗝️ \u200f")},
        {"line\nbreak\ttab", "\r\n\r\n"},
        {"empty value", ""},
        {"embedded nul", QString::fromUtf16(u"before\0after", 12)},
        {"norv-share:big", big},
    };
    for (const auto& [key, value] : cases)
        store->set(key, value);
    // Read back after all writes are done, so a write that damages another entry shows too.
    for (const auto& [key, value] : cases) {
        const auto read = store->get(key);
        ASSERT_TRUE(read.has_value()) << key.toStdString();
        EXPECT_EQ(read->size(), value.size()) << key.toStdString();
        // Compared inside EXPECT_TRUE, so a mismatch in the 1 MiB value isn't printed in full.
        EXPECT_TRUE(*read == value) << key.toStdString();
    }
    EXPECT_EQ(store->count(), static_cast<int>(cases.size()));
}

TEST_P(KeyValueContractTest, TextUtf8CannotCarryIsRefusedAndNothingChanges) {
    store->set("k", "old");
    // 0xD800 is the first half of a surrogate pair, and "x" can't be the second. Converting it to
    // UTF-8 would put a substitute in its place, so the text read back would not be the text
    // stored.
    const QString lone = QString(QChar(0xD800)) + "x";
    for (const auto& attempt :
         std::vector<std::function<void()>>{[&] { store->set("k", lone); }, [&] { store->set(lone, "v"); }}) {
        // Tried as a value and then as a key: both must be refused before anything is written, so
        // that the old value and the count of 1 still hold below.
        const auto error = failureOf<NorvShareError>(attempt);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), "invalid_request");
        EXPECT_TRUE(error->message().contains("surrogate")) << error->message().toStdString();
    }
    EXPECT_EQ(store->get("k"), "old");
    EXPECT_EQ(store->count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, KeyValueContractTest,
    ::testing::Values(
        StoreMaker{"Local", [](const QString& dir) { return std::make_unique<LocalKeyValueStore>(dir); }},
        StoreMaker{"Session", [](const QString&) { return std::make_unique<SessionKeyValueStore>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the SQLite file ------------------------------------------------------------------------

TEST(LocalKeyValueStore, StoresOnTheSameFolderSeeEachOtherAndSurviveReopen) {
    QTemporaryDir tmp;
    // Neither of the two folders exists yet; opening the first store creates them.
    const QString dir = tmp.path() + "/nested/data";
    {
        // Two objects on one file, each with a write the other has to see at once, so a store
        // can't answer from values it remembers.
        LocalKeyValueStore desktop(dir);
        LocalKeyValueStore cli(dir);
        desktop.set("norv-share:a", "1");
        EXPECT_EQ(cli.get("norv-share:a"), "1");
        cli.set("norv-share:a", "2");
        cli.set("norv-share:b", "3");
        EXPECT_EQ(desktop.get("norv-share:a"), "2");
        EXPECT_EQ(desktop.count(), 2);
        EXPECT_EQ(desktop.keyAt(1), "norv-share:b");
        desktop.remove("norv-share:b");
        EXPECT_EQ(cli.get("norv-share:b"), std::nullopt);

        // Owner-only: the folder created here, the database and its write-ahead log.
        EXPECT_EQ(modeOf(dir), 0700);
        EXPECT_EQ(desktop.filePath(), dir + "/store.sqlite3");
        EXPECT_EQ(modeOf(desktop.filePath()), 0600);
        // Checked while the stores are open: SQLite removes the log when the last connection
        // closes in good order.
        ASSERT_TRUE(QFile::exists(desktop.filePath() + "-wal"));
        EXPECT_EQ(modeOf(desktop.filePath() + "-wal"), 0600);
    }
    // Both earlier stores are closed by now, so these values come from the file and not from a
    // connection still open.
    LocalKeyValueStore reopened(dir);
    EXPECT_EQ(reopened.get("norv-share:a"), "2");
    EXPECT_EQ(reopened.count(), 1);
}

TEST(LocalKeyValueStore, UnusableFolderOrFileIsAClearError) {
    QTemporaryDir tmp;
    QFile notAFolder(tmp.filePath("plain-file"));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    QDir().mkpath(tmp.filePath("garbage"));
    QFile garbage(tmp.filePath("garbage/store.sqlite3"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // A file without SQLite's header, which the library reports as not being a database.
    garbage.write(QByteArray(4096, 'z'));
    garbage.close();

    const struct {
        QString dir;
        const char* expected;
    } cases[] = {{tmp.filePath("plain-file"), "not a folder"}, {tmp.filePath("garbage"), "not a database"}};
    for (const auto& c : cases) {
        // The error has to come from the constructor, not from the first read or write. The
        // message must name the folder too, so that a user knows where to look.
        const auto error = failureOf<NorvShareError>([&] { LocalKeyValueStore store(c.dir); });
        ASSERT_TRUE(error.has_value()) << c.expected;
        EXPECT_EQ(error->code(), "internal");
        EXPECT_TRUE(error->message().contains(c.expected)) << error->message().toStdString();
        EXPECT_TRUE(error->message().contains(c.dir)) << error->message().toStdString();
    }
    // The broken file is reported, not replaced.
    EXPECT_EQ(QFileInfo(garbage.fileName()).size(), 4096);
}

// ---- real processes -------------------------------------------------------------------------

// A writer process (tests/core/helpers/store_tool.cpp). It prints each record's number once set()
// has returned.
class Writer {
public:
    // Starts the process without waiting for it, so several writers can run at the same time. The
    // kill test passes a count of 0 and counts on the writer going on until it is killed.
    Writer(const QString& dir, const QString& name, int slots, int count) {
        m_process.setProgram(QStringLiteral(NORV_STORE_TOOL));
        m_process.setArguments({"write", dir, name, QString::number(slots), QString::number(count)});
        m_process.start();
    }
    // Ends a writer that is still running because a failed ASSERT left the test early.
    ~Writer() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QProcess& process() { return m_process; }
    // The numbers the writer reported as written (complete lines only).
    std::vector<qint64> acknowledged() {
        // Adds to what earlier calls have read, so each call returns the numbers from the start.
        // The last piece after the split is either empty or a line cut off by the kill, and is
        // left out: "7\n8\n9" gives 7 and 8.
        m_out += m_process.readAllStandardOutput();
        std::vector<qint64> numbers;
        const QList<QByteArray> lines = m_out.split('\n');
        for (qsizetype i = 0; i + 1 < lines.size(); ++i)
            numbers.push_back(lines[i].toLongLong());
        return numbers;
    }

private:
    QProcess m_process;
    QByteArray m_out;
};

// Opens the file read-only on a connection of its own. A sound database gives the single row "ok"
// and so "ok;"; each problem adds a row, and a failed open returns SQLite's message, so neither
// can pass for the good result.
QString integrityCheck(const QString& path) {
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                result +=
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + ";";
        }
        sqlite3_finalize(stmt);
    } else {
        result = QString::fromUtf8(sqlite3_errmsg(db));
    }
    // Needed after a failed open as well, since SQLite usually hands back a handle even then, to
    // carry the error message.
    sqlite3_close(db);
    return result;
}

TEST(LocalKeyValueStoreProcesses, KillsMidWriteLeaveOldOrNewValuesAndKeepAcknowledgedOnes) {
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    constexpr int kSlots = 3;
    constexpr int kKills = 8;
    auto* random = QRandomGenerator::global();
    std::map<qint64, qint64> newestSeen; // slot -> highest number found after a kill
    qint64 acknowledgedTotal = 0;

    for (int round = 0; round < kKills; ++round) {
        std::map<qint64, qint64> acknowledged; // slot -> highest number reported as written
        {
            Writer writer(dir, "w", kSlots, 0);
            ASSERT_TRUE(writer.process().waitForStarted(5000));
            // Let it write a while, then kill it wherever it happens to be (mostly inside a commit).
            ASSERT_TRUE(writer.process().waitForReadyRead(10000)) << "round " << round;
            // Runs from the first output, so start-up time doesn't count. The 10 to 149 ms spread
            // the kills over different moments of a write.
            QThread::msleep(random->bounded(10, 150));
            writer.process().kill();
            ASSERT_TRUE(writer.process().waitForFinished(5000));
            // Shows that the writer was still at work when killed and had not ended by itself.
            ASSERT_EQ(writer.process().exitStatus(), QProcess::CrashExit);
            const auto numbers = writer.acknowledged();
            acknowledgedTotal += static_cast<qint64>(numbers.size());
            // Numbers are printed in writing order, so the last one for a slot stays: 4, 5, 6, 7
            // fall into slots 1, 2, 0, 1, and slot 1 keeps 7.
            for (qint64 n : numbers)
                acknowledged[n % kSlots] = n;
        }

        LocalKeyValueStore store(dir);
        for (qint64 slot = 0; slot < kSlots; ++slot) {
            const auto value = store.get(storeRecordKey("w", slot));
            // A slot may be empty as long as no write to it was reported and no earlier round
            // found a value there.
            const bool written = acknowledged.count(slot) || newestSeen.count(slot);
            ASSERT_TRUE(value.has_value() || !written) << "round " << round << " slot " << slot;
            if (!value) continue;
            const auto record = checkStoreRecord(*value);
            ASSERT_TRUE(record.has_value()) << "torn value in round " << round << " slot " << slot;
            EXPECT_EQ(record->writer, "w");
            EXPECT_EQ(record->n % kSlots, slot);
            // Durable when set() returned: the value is the last acknowledged one or the one after it.
            if (acknowledged.count(slot)) {
                EXPECT_GE(record->n, acknowledged[slot]) << "round " << round << " slot " << slot;
                // A write can be complete although the kill came before its number was printed.
                // With 7 as the last number reported for slot 1, the store may hold 7 or 10, but
                // not 13.
                EXPECT_LE(record->n, acknowledged[slot] + kSlots) << "round " << round << " slot " << slot;
            }
            if (newestSeen.count(slot)) {
                // A later kill must not bring back a record older than one already found.
                EXPECT_GE(record->n, newestSeen[slot]);
            }
            newestSeen[slot] = record->n;
        }
    }
    // More than 8 numbers over 8 kills, so the rounds together got past a single write each.
    EXPECT_GT(acknowledgedTotal, kKills); // the kills really landed in a stream of writes
    EXPECT_EQ(integrityCheck(dir + "/store.sqlite3"), "ok;");
}

TEST(LocalKeyValueStoreProcesses, TwoWritersAtOnceLoseNothing) {
    QTemporaryDir tmp;
    constexpr int kEach = 120;
    {
        // Every write goes to a new key of its writer, so anything lost shows as a missing key.
        Writer a(tmp.path(), "a", kEach, kEach);
        Writer b(tmp.path(), "b", kEach, kEach);
        // Both processes were started by their constructors, so waiting for the first doesn't keep
        // the second from writing at the same time.
        for (Writer* w : {&a, &b}) {
            ASSERT_TRUE(w->process().waitForFinished(30000));
            EXPECT_EQ(w->process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(w->process().exitCode(), 0) << w->process().readAllStandardError().toStdString();
            EXPECT_EQ(w->acknowledged().size(), static_cast<size_t>(kEach));
        }
    }
    LocalKeyValueStore store(tmp.path());
    EXPECT_EQ(store.count(), 2 * kEach);
    for (const QString writer : {"a", "b"}) {
        for (int n = 0; n < kEach; ++n) {
            const auto value = store.get(storeRecordKey(writer, n));
            ASSERT_TRUE(value.has_value()) << writer.toStdString() << n;
            // The key alone doesn't prove the write: the record must be whole and carry the same
            // writer and number.
            const auto record = checkStoreRecord(*value);
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->writer, writer);
            EXPECT_EQ(record->n, n);
        }
    }
}

// ---- the data folder ------------------------------------------------------------------------

TEST(DataDir, EnvironmentOverridesAndFolderIsCreatedOwnerOnly) {
    QTemporaryDir tmp;
    // Cleaned, this ends in /a/portable. The folder does not exist yet, so the call has to create
    // it along with its parent.
    const QString wanted = tmp.path() + "/a/b/../portable";
    EnvOverride env(kDataDirEnv, QFile::encodeName(wanted));
    const QString dir = dataDir();
    EXPECT_EQ(dir, QDir::cleanPath(wanted));
    EXPECT_TRUE(QFileInfo(dir).isDir());
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(dataDir(), dir); // an existing folder is fine
}

TEST(DataDir, DefaultIsTheNorvShareAppDataFolderWhateverTheProgramCallsItself) {
    QTemporaryDir tmp;
    // An empty value has to count as no override, or the default would not be reached.
    EnvOverride noOverride(kDataDirEnv, QByteArray());
    // Points Qt's data folder into the temporary one, so the result doesn't depend on the user's
    // own folder.
    EnvOverride dataHome("XDG_DATA_HOME", QFile::encodeName(tmp.path()));
    const QString expected = tmp.path() + "/Norv/Norv Share";

    const QString oldOrganization = QCoreApplication::organizationName();
    const QString oldApplication = QCoreApplication::applicationName();
    // Qt builds its application data path from these two names. Pairs that differ from the
    // expected folder, empty ones included, show whether the result follows them.
    const std::pair<QString, QString> names[] = {
        {"", oldApplication}, {"Norv", "Norv Share"}, {"Someone", "norv-share-cli"}, {"", ""}};
    for (const auto& [organization, application] : names) {
        QCoreApplication::setOrganizationName(organization);
        QCoreApplication::setApplicationName(application);
        EXPECT_EQ(dataDirPath(), expected) << organization.toStdString() << "/" << application.toStdString();
    }
    // The names belong to the whole process, so later tests would see the changed ones. The loop
    // uses EXPECT, so this runs even after a mismatch.
    QCoreApplication::setOrganizationName(oldOrganization);
    QCoreApplication::setApplicationName(oldApplication);
    EXPECT_FALSE(QFileInfo::exists(expected)); // only the path: nothing created
}

} // namespace
