// The single-instance guard with real processes (host_single_instance_probe): hand-over of arguments and
// working directory, simultaneous first starts, separate data folders, refused messages, a crashed
// instance, the socket's folder; and the pure rules for the forwarded link and the "Open with" files.
#include "host/identity.h"
#include "host/single_instance.h"
#include "tests/host/host_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using norv::test::writeFile;

namespace {

// Generous: the machine may be loaded by parallel builds and tests.
constexpr int kWaitMs = 60'000;

class Probe {
public:
    Probe(const QString& dataDir, const QStringList& args, const QString& cwd,
          const QProcessEnvironment& env) {
        m_process.setProgram(QStringLiteral(NORV_SINGLE_INSTANCE_PROBE));
        m_process.setArguments(QStringList{dataDir} + args);
        m_process.setWorkingDirectory(cwd);
        m_process.setProcessEnvironment(env);
        m_process.start();
    }
    ~Probe() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(kWaitMs)) m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    // The next line of standard output, or "" when none comes in time (or the process ended).
    QString nextLine() {
        QDeadlineTimer deadline(kWaitMs);
        while (!m_process.canReadLine()) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
                if (!m_process.canReadLine()) return {};
            }
            m_process.waitForReadyRead(200);
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    QJsonObject nextMessage() { return QJsonDocument::fromJson(nextLine().toUtf8()).object(); }
    // Exit status once ended, -1 when it does not end in time.
    int finish() {
        if (!m_process.waitForFinished(kWaitMs)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
    }
    QString err() { return QString::fromUtf8(m_process.readAllStandardError()); }
    bool running() const { return m_process.state() == QProcess::Running; }
    void stop() { // ends it the friendly way: its standard input closes
        m_process.closeWriteChannel();
        m_process.waitForFinished(kWaitMs);
    }
    void crash() {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
    QString program() const { return m_process.program(); }
    qint64 pid() const { return m_process.processId(); }
    bool waitStarted() { return m_process.waitForStarted(kWaitMs); }

private:
    QProcess m_process;
};

class SingleInstanceProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid() && runtime.isValid() && work.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    QString dataDir(const QString& name) const { return home.filePath(name); }
    std::unique_ptr<Probe> start(const QString& data, const QStringList& args = {}, const QString& cwd = {}) {
        return std::make_unique<Probe>(data, args, cwd.isEmpty() ? work.path() : cwd, env);
    }
    // Starts the instance and answers its socket path.
    QString startPrimary(std::unique_ptr<Probe>& probe, const QString& data) {
        probe = start(data);
        const QString line = probe->nextLine();
        EXPECT_TRUE(line.startsWith(QStringLiteral("primary ")))
            << line.toStdString() << probe->err().toStdString();
        return line.mid(8);
    }

    QTemporaryDir home, runtime, work;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

TEST_F(SingleInstanceProcesses, ASecondStartHandsOverOnceAndEnds) {
    std::unique_ptr<Probe> primary;
    const QString socket = startPrimary(primary, dataDir(QStringLiteral("data")));
    EXPECT_TRUE(socket.startsWith(runtime.path() + QLatin1Char('/'))) << socket.toStdString();
    EXPECT_TRUE(socket.contains(norv::host::appId()));

    writeFile(work.filePath(QStringLiteral("notes.txt")), "n");
    const QStringList args{QStringLiteral("--opt"), QStringLiteral("norvshare://share?text=hi%20there"),
                           QStringLiteral("norvshare://second"), QStringLiteral("notes.txt")};
    auto second = start(dataDir(QStringLiteral("data")), args);
    EXPECT_EQ(second->nextLine(), QStringLiteral("forwarded"));
    EXPECT_EQ(second->finish(), 0) << second->err().toStdString();

    const QJsonObject message = primary->nextMessage();
    EXPECT_EQ(message.value(QStringLiteral("arguments")).toVariant().toStringList(),
              QStringList{second->program()} + args);
    EXPECT_EQ(message.value(QStringLiteral("workingDirectory")).toString(), work.path());
    EXPECT_EQ(message.value(QStringLiteral("link")).toString(),
              QStringLiteral("norvshare://share?text=hi%20there"));
    EXPECT_EQ(message.value(QStringLiteral("paths")).toVariant().toStringList(),
              QStringList{work.filePath(QStringLiteral("notes.txt"))});

    // The next line belongs to the next start: the first one was delivered exactly once. A link with
    // the scheme in capitals is not forwarded, but the start still reaches the instance.
    auto third = start(dataDir(QStringLiteral("data")), {QStringLiteral("NORVSHARE://share")});
    EXPECT_EQ(third->finish(), 0);
    const QJsonObject next = primary->nextMessage();
    EXPECT_EQ(next.value(QStringLiteral("arguments")).toVariant().toStringList(),
              (QStringList{third->program(), QStringLiteral("NORVSHARE://share")}));
    EXPECT_TRUE(next.value(QStringLiteral("link")).isNull());
    EXPECT_TRUE(primary->running());
}

TEST_F(SingleInstanceProcesses, TwoFirstStartsAtOnceGiveOnePrimary) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString data = dataDir(QStringLiteral("race-%1").arg(round));
        auto a = start(data, {QStringLiteral("norvshare://a")});
        auto b = start(data, {QStringLiteral("norvshare://b")});
        const QString lineA = a->nextLine();
        const QString lineB = b->nextLine();
        const bool aPrimary = lineA.startsWith(QStringLiteral("primary "));
        const bool bPrimary = lineB.startsWith(QStringLiteral("primary "));
        ASSERT_NE(aPrimary, bPrimary) << lineA.toStdString() << " / " << lineB.toStdString()
                                      << a->err().toStdString() << b->err().toStdString();
        Probe& primary = aPrimary ? *a : *b;
        Probe& other = aPrimary ? *b : *a;
        EXPECT_EQ(aPrimary ? lineB : lineA, QStringLiteral("forwarded"));
        EXPECT_EQ(other.finish(), 0);
        EXPECT_EQ(primary.nextMessage().value(QStringLiteral("link")).toString(),
                  aPrimary ? QStringLiteral("norvshare://b") : QStringLiteral("norvshare://a"));
        primary.stop();
    }
}

TEST_F(SingleInstanceProcesses, TwoDataFoldersNeverMeet) {
    std::unique_ptr<Probe> one, two;
    const QString socketOne = startPrimary(one, dataDir(QStringLiteral("one")));
    const QString socketTwo = startPrimary(two, dataDir(QStringLiteral("two")));
    EXPECT_NE(socketOne, socketTwo);
    // A start on the first folder reaches the first instance only.
    auto later = start(dataDir(QStringLiteral("one")), {QStringLiteral("norvshare://one")});
    EXPECT_EQ(later->finish(), 0);
    EXPECT_EQ(one->nextMessage().value(QStringLiteral("link")).toString(), QStringLiteral("norvshare://one"));
    two->stop();
    EXPECT_EQ(two->nextLine(), QString());
}

TEST_F(SingleInstanceProcesses, OversizedOrMalformedMessagesAreRefused) {
    std::unique_ptr<Probe> primary;
    const QString socketPath = startPrimary(primary, dataDir(QStringLiteral("data")));

    const auto sendRaw = [&](const QByteArray& frame) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        EXPECT_TRUE(socket.waitForConnected(kWaitMs));
        socket.write(frame);
        socket.waitForBytesWritten(kWaitMs);
        // The instance hangs up without acknowledging.
        QDeadlineTimer deadline(kWaitMs);
        while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
            socket.waitForReadyRead(200);
        EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState);
        return socket.readAll();
    };
    QByteArray tooLong(4, '\0');
    qToBigEndian<quint32>(quint32(norv::host::SingleInstance::kMaxMessageBytes + 1), tooLong.data());
    EXPECT_EQ(sendRaw(tooLong + QByteArray(1024, 'x')), QByteArray());
    const QByteArray junk("{\"arguments\": 5}");
    QByteArray junkFrame(4, '\0');
    qToBigEndian<quint32>(quint32(junk.size()), junkFrame.data());
    EXPECT_EQ(sendRaw(junkFrame + junk), QByteArray());

    // Nothing was reported, and the instance still serves a proper start.
    auto later = start(dataDir(QStringLiteral("data")), {QStringLiteral("norvshare://after")});
    EXPECT_EQ(later->finish(), 0);
    EXPECT_EQ(primary->nextMessage().value(QStringLiteral("link")).toString(),
              QStringLiteral("norvshare://after"));
}

TEST_F(SingleInstanceProcesses, AStartAfterACrashTakesOver) {
    std::unique_ptr<Probe> crashed;
    const QString socketPath = startPrimary(crashed, dataDir(QStringLiteral("data")));
    crashed->crash();
    ASSERT_TRUE(QFileInfo::exists(socketPath)); // left behind, like the lock file

    std::unique_ptr<Probe> next;
    EXPECT_EQ(startPrimary(next, dataDir(QStringLiteral("data"))), socketPath);
    auto later = start(dataDir(QStringLiteral("data")), {QStringLiteral("norvshare://x")});
    EXPECT_EQ(later->finish(), 0);
    EXPECT_EQ(next->nextMessage().value(QStringLiteral("link")).toString(), QStringLiteral("norvshare://x"));
}

// A holder of the lock that does not answer (hung, or reached through another runtime folder) is never
// joined by a second instance: the start gives up after its bounded wait.
TEST_F(SingleInstanceProcesses, ALockHeldWithoutAnAnswerIsNeverTakenOver) {
    const QString data = dataDir(QStringLiteral("data"));
    QDir().mkpath(data);
    QLockFile held(QFileInfo(data).canonicalFilePath() + QLatin1Char('/') + norv::host::appId() +
                   QStringLiteral(".lock"));
    ASSERT_TRUE(held.tryLock(0));
    env.insert(QStringLiteral("PROBE_WAIT_MS"), QStringLiteral("1500"));
    auto start1 = start(data);
    EXPECT_EQ(start1->finish(), 3);
    EXPECT_TRUE(start1->err().contains(QStringLiteral("does not answer")));
}

TEST_F(SingleInstanceProcesses, ALinkWithTokensIsNotLeftOnTheCommandLineOthersRead) {
    // Any local user may read /proc/<pid>/cmdline. A start that waits for its hand-over (here: a lock
    // held by an instance that never answers) keeps running with the sign-in link it was given.
    const QString data = dataDir(QStringLiteral("data"));
    QDir().mkpath(data);
    QLockFile held(QFileInfo(data).canonicalFilePath() + QLatin1Char('/') + norv::host::appId() +
                   QStringLiteral(".lock"));
    ASSERT_TRUE(held.tryLock(0));
    env.insert(QStringLiteral("PROBE_WAIT_MS"), QStringLiteral("4000"));
    const QString token = QStringLiteral("refresh-token-7f3a9c");
    auto waiting = start(data, {QStringLiteral("--opt"), QStringLiteral("norvshare://auth#access_token=a&refresh_token=") + token});
    ASSERT_TRUE(waiting->waitStarted());
    QThread::msleep(500); // well after its start, long before its wait ends
    QFile proc(QStringLiteral("/proc/%1/cmdline").arg(waiting->pid()));
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    const QByteArray cmdline = proc.readAll();
    EXPECT_TRUE(cmdline.contains("--opt")) << cmdline.toStdString(); // the right process, other arguments kept
    EXPECT_FALSE(cmdline.contains(token.toUtf8())) << cmdline.toStdString();
    EXPECT_FALSE(cmdline.contains("norvshare:")) << cmdline.toStdString();
    // It was still waiting for its hand-over when read.
    EXPECT_EQ(waiting->finish(), 3);
}

TEST_F(SingleInstanceProcesses, TheSocketLivesInAFolderOnlyTheUserEnters) {
    // A runtime folder open to others is passed over; so is a missing one.
    QTemporaryDir open;
    QFile::setPermissions(open.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther);
    for (const std::optional<QString>& runtimeDir :
         {std::optional<QString>(open.path()), std::optional<QString>()}) {
        SCOPED_TRACE(runtimeDir.value_or(QStringLiteral("<unset>")).toStdString());
        if (runtimeDir)
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), *runtimeDir);
        else
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const QString data = dataDir(QStringLiteral("fallback-%1").arg(runtimeDir ? 1 : 0));
        std::unique_ptr<Probe> primary;
        const QString socket = startPrimary(primary, data);
        const QFileInfo folder(QFileInfo(socket).absolutePath());
        EXPECT_EQ(folder.absoluteFilePath(), QFileInfo(data).canonicalFilePath() + QStringLiteral("/run"));
        EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions());
        auto later = start(data, {QStringLiteral("norvshare://x")});
        EXPECT_EQ(later->finish(), 0);
        EXPECT_EQ(primary->nextMessage().value(QStringLiteral("link")).toString(),
                  QStringLiteral("norvshare://x"));
    }
}

TEST_F(SingleInstanceProcesses, WithALongDataFolderAFolderPlantedInTheTemporaryFolderIsNeverUsed) {
    // Without a runtime folder, and with a data folder too deep for a socket address, the socket goes to
    // the temporary folder. Another user has made the folder a fixed name there would have, open to all:
    // the app still starts, in a folder of its own, and later starts still reach it.
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user's folder needs root";
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    const QString planted = temp.filePath(QStringLiteral("norv-share-%1").arg(::geteuid()));
    ASSERT_TRUE(QDir().mkdir(planted));
    ASSERT_EQ(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 0777), 0);
    const QString data = dataDir(QString(100, QLatin1Char('d')));

    std::unique_ptr<Probe> primary;
    const QString socket = startPrimary(primary, data);
    ASSERT_FALSE(socket.isEmpty());
    const QString folder = QFileInfo(socket).absolutePath();
    EXPECT_NE(folder, planted);
    EXPECT_TRUE(folder.startsWith(temp.path() + QLatin1Char('/'))) << folder.toStdString();
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto later = start(data, {QStringLiteral("norvshare://x")});
    EXPECT_EQ(later->finish(), 0) << later->err().toStdString();
    EXPECT_EQ(primary->nextMessage().value(QStringLiteral("link")).toString(), QStringLiteral("norvshare://x"));

    // The next instance finds the same folder again instead of making one more.
    primary->stop();
    std::unique_ptr<Probe> next;
    EXPECT_EQ(startPrimary(next, data), socket);
    ASSERT_EQ(::lstat(QFile::encodeName(planted).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << "the planted folder was touched";
    EXPECT_EQ(info.st_mode & 0777, 0777u) << "the planted folder was touched";
}

TEST(SingleInstanceRules, TheForwardedLink) {
    const QString program = QStringLiteral("/opt/norv/norv-share");
    const std::vector<std::pair<QStringList, std::optional<QString>>> cases{
        {{program}, std::nullopt},
        {{program, QStringLiteral("--opt"), QStringLiteral("norvshare://share?x=1")},
         QStringLiteral("norvshare://share?x=1")},
        {{program, QStringLiteral("norvshare://a"), QStringLiteral("norvshare://b")},
         QStringLiteral("norvshare://a")},
        {{program, QStringLiteral("NORVSHARE://a")}, std::nullopt},
        {{program, QStringLiteral("norvshare:/a")}, std::nullopt},
        {{program, QStringLiteral("norvshare://")}, QStringLiteral("norvshare://")},
        {{program, QStringLiteral(" norvshare://a")}, std::nullopt},
        {{program, QStringLiteral("norvshare://auth#access_token=x y")},
         QStringLiteral("norvshare://auth#access_token=x y")},
    };
    for (const auto& [args, link] : cases) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(norv::host::forwardedDeepLink(args), link);
    }
}

TEST(SingleInstanceRules, OpenWithFiles) {
    QTemporaryDir dir;
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    writeFile(root + QStringLiteral("/a.txt"), "a");
    writeFile(root + QStringLiteral("/-dash.txt"), "d");
    writeFile(root + QStringLiteral("/sp ace.png"), "s");
    QDir(root).mkdir(QStringLiteral("folder"));
    const QStringList args{QStringLiteral("/opt/norv/norv-share"),
                           QStringLiteral("a.txt"),
                           QStringLiteral("--verbose"),
                           QStringLiteral("norvshare://share?text=a.txt"),
                           QStringLiteral("https://example.com/a.txt"),
                           QStringLiteral("folder"),
                           QStringLiteral("missing.txt"),
                           QUrl::fromLocalFile(root + QStringLiteral("/sp ace.png")).toString(),
                           QStringLiteral("folder/../a.txt"),
                           QStringLiteral("--"),
                           QStringLiteral("-dash.txt")};
    EXPECT_EQ(norv::host::openWithPaths(args, root),
              (QStringList{root + QStringLiteral("/a.txt"), root + QStringLiteral("/sp ace.png"),
                           root + QStringLiteral("/a.txt"), root + QStringLiteral("/-dash.txt")}));
    // Relative names need the sender's folder; absolute ones do not.
    EXPECT_EQ(norv::host::openWithPaths(
                  {QStringLiteral("p"), QStringLiteral("a.txt"), root + QStringLiteral("/a.txt")}, QString()),
              QStringList{root + QStringLiteral("/a.txt")});
    // The program path itself is never a file to open.
    EXPECT_TRUE(norv::host::openWithPaths({root + QStringLiteral("/a.txt")}, root).isEmpty());
}

} // namespace
