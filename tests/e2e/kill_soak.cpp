// Hard kills of norv-share-cli at random moments of sign-in, send, queue and replay, all on one data
// folder and several at a time; afterwards every command works at once and the store is intact. A kill
// can land anywhere: between creating a lock file and writing it, inside a store transaction, halfway
// through writing the key file. Nothing a killed process leaves may lock the user out.
//
// The random choices come from a seeded generator whose seed is printed; NORV_SOAK_SEED sets it (the
// processes' own timing still differs from run to run) and NORV_SOAK_KILLS how many kills are made.
#include "tests/e2e/e2e_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace norv::test;

namespace {

constexpr int kDefaultKills = 500;
constexpr int kLanes = 3;                       // processes on the folder at the same time
constexpr auto kLongestRun = std::chrono::seconds(150);
constexpr double kFirstGuessMs = 150;           // how long a command runs, until the soak has seen some

int settingOr(const char* name, int fallback) {
    const QByteArray value = qgetenv(name);
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok && number > 0 ? number : fallback;
}

// One command line for the CLI, with the file its standard input comes from (or /dev/null).
struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string input = "/dev/null";
};

// A CLI process started without Qt's process machinery, so that it can be killed at an exact moment
// and reaped without an event loop.
class Spawned {
public:
    Spawned(const Step& step, const std::vector<std::string>& environment) {
        std::vector<std::string> args{NORV_CLI_PATH};
        args.insert(args.end(), step.args.begin(), step.args.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, step.input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&m_pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    bool started() const { return m_pid > 0; }
    // True once it has ended (and been reaped); `killed` tells whether our SIGKILL ended it.
    bool ended(bool* killed) {
        if (m_pid <= 0) return true;
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == 0) return false;
        *killed = done == m_pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        m_pid = -1;
        return true;
    }
    void kill() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
    }
    ~Spawned() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

QString integrityOf(const QString& database) {
    sqlite3* db = nullptr;
    QString verdict;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        verdict = QStringLiteral("cannot open: ") + QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
            while (sqlite3_step(check) == SQLITE_ROW)
                verdict += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
        } else {
            verdict = QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return verdict;
}

TEST(CliKillSoak, HardKillsAtRandomMomentsLockNobodyOut) {
    const int wantedKills = settingOr("NORV_SOAK_KILLS", kDefaultKills);
    const unsigned seed = static_cast<unsigned>(
        settingOr("NORV_SOAK_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("kill soak: seed %u (NORV_SOAK_SEED sets it), %d kills\n", seed, wantedKills);
    std::fflush(stdout);
    std::mt19937 random(seed);

    StandInServer server;
    ASSERT_TRUE(server.running());
    CliMachine machine;
    // Pro: no quota ends the sends early.
    const Tokens tokens = server.token(QStringLiteral("soak@example.com"), QStringLiteral("pro"));
    machine.login(tokens);

    QTemporaryDir inputs;
    const QString tokenFile =
        writeFile(inputs.path(), QStringLiteral("tokens"), (tokens.access + '\n' + tokens.refresh + '\n').toUtf8());
    // Large enough that its upload takes a while, so kills land inside it too.
    const QString document = writeFile(inputs.path(), QStringLiteral("notes.txt"), QByteArray(768 * 1024, 'n'));
    const std::string api = server.apiBase().toStdString();
    // Nothing listens there: a send to it fails at once and is queued.
    const std::string nowhere = "http://127.0.0.1:9/api/v1";

    const std::vector<Step> steps{
        {"sign-in", {"login", "--with-token", "--expires-in", "3600", "--api-base", api}, tokenFile.toStdString()},
        {"send", {"send", "--text", "soak text", "--api-base", api}},
        {"send a file", {"send", "--title", "soak file", document.toStdString(), "--api-base", api}},
        {"queue", {"send", "--text", "queued in the soak", "--queue-on-failure", "--api-base", nowhere}},
        {"replay", {"queue", "replay", "--all", "--api-base", api}},
    };
    std::vector<std::string> environment;
    for (const QString& entry : machine.environment().toStringList())
        environment.push_back(entry.toStdString());

    // Half the kills come at a random moment of the command's usual run time, the other half just after the
    // data folder changes (a lock file or the store opened, created, written or removed) at the k-th change
    // since the start: those are the moments where a kill leaves something half done.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(machine.dataDir()).constData(),
                                  IN_OPEN | IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_TO),
              0);
    using SteadyClock = std::chrono::steady_clock;
    struct Lane {
        std::unique_ptr<Spawned> process;
        size_t step = 0;
        SteadyClock::time_point startedAt;
        SteadyClock::time_point killAt = SteadyClock::time_point::max();
        bool onChange = false; // killed just after the folder changed `changesToWait` more times
        int changesToWait = 0;
    };
    std::vector<Lane> lanes(kLanes);
    std::vector<int> killsPerStep(steps.size(), 0);
    // How long each command runs when left alone, learnt from the runs that were not killed.
    std::vector<double> usualMs(steps.size(), kFirstGuessMs);
    std::uniform_int_distribution<size_t> pickStep(0, steps.size() - 1);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::uniform_int_distribution<int> pickChanges(1, 8);
    std::uniform_int_distribution<int> pickLagUs(0, 300);
    int kills = 0, timedKills = 0, started = 0;
    const auto begin = SteadyClock::now();
    while (kills < wantedKills && SteadyClock::now() - begin < kLongestRun) {
        for (Lane& lane : lanes) {
            if (lane.process) {
                if (SteadyClock::now() >= lane.killAt) lane.process->kill();
                bool killed = false;
                if (!lane.process->ended(&killed)) continue;
                if (killed) {
                    ++kills;
                    ++killsPerStep[lane.step];
                    timedKills += lane.onChange ? 0 : 1;
                } else {
                    const double ranMs =
                        std::chrono::duration<double, std::milli>(SteadyClock::now() - lane.startedAt).count();
                    usualMs[lane.step] = 0.7 * usualMs[lane.step] + 0.3 * ranMs;
                }
                lane.process.reset();
            }
            lane.step = pickStep(random);
            lane.process = std::make_unique<Spawned>(steps[lane.step], environment);
            ASSERT_TRUE(lane.process->started());
            ++started;
            lane.startedAt = SteadyClock::now();
            if (share(random) < 0.5) {
                lane.onChange = false;
                const double delayMs = share(random) * 1.2 * usualMs[lane.step];
                lane.killAt = lane.startedAt + std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000));
            } else {
                lane.onChange = true;
                lane.changesToWait = pickChanges(random);
                lane.killAt = SteadyClock::time_point::max();
            }
        }
        pollfd changes{watch, POLLIN, 0};
        if (::poll(&changes, 1, 1) > 0) {
            alignas(inotify_event) char events[16384];
            int count = 0;
            for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
                for (ssize_t at = 0; at < n; ++count)
                    at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len);
            for (Lane& lane : lanes) {
                if (!lane.process || !lane.onChange || lane.killAt != SteadyClock::time_point::max()) continue;
                lane.changesToWait -= count;
                if (lane.changesToWait <= 0)
                    lane.killAt = SteadyClock::now() + std::chrono::microseconds(pickLagUs(random));
            }
        }
    }
    ::close(watch);
    lanes.clear(); // the last ones are killed too, uncounted
    std::printf("kill soak: %d processes started, %d killed (%d at a random time, %d on a change of the data "
                "folder) in %lld ms (",
                started, kills, timedKills, kills - timedKills,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count()));
    for (size_t i = 0; i < steps.size(); ++i)
        std::printf("%s%s %d", i ? ", " : "", steps[i].what, killsPerStep[i]);
    std::printf(")\n");
    ASSERT_GE(kills, wantedKills) << "the soak ran out of time before its kills were made";
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_GT(killsPerStep[i], 0) << steps[i].what << " was never interrupted";

    // Every command works at once, one after another, as a user would try them.
    const QString dir = machine.dataDir();
    const auto expectWorks = [&](const QStringList& args, const QByteArray& input = QByteArray()) {
        const ProcessResult result = machine.run(args, input);
        EXPECT_EQ(result.exitCode, 0) << args.join(QLatin1Char(' ')).toStdString() << ": "
                                      << result.describe().toStdString();
        return result;
    };
    const QString apiBase = server.apiBase();
    expectWorks({QStringLiteral("login"), QStringLiteral("--with-token"), QStringLiteral("--api-base"), apiBase},
                (tokens.access + '\n' + tokens.refresh + '\n').toUtf8());
    expectWorks({QStringLiteral("me"), QStringLiteral("--api-base"), apiBase});
    const ProcessResult sent = expectWorks(
        {QStringLiteral("send"), QStringLiteral("--text"), QStringLiteral("after the soak"), QStringLiteral("--json"),
         QStringLiteral("--api-base"), apiBase});
    const ProcessResult replayed = expectWorks({QStringLiteral("queue"), QStringLiteral("replay"), QStringLiteral("--all"),
                                                QStringLiteral("--json"), QStringLiteral("--api-base"), apiBase});
    EXPECT_EQ(replayed.json().value(QStringLiteral("remaining")).toInt(-1), 0) << replayed.describe().toStdString();
    const ProcessResult listed = expectWorks({QStringLiteral("queue"), QStringLiteral("list"), QStringLiteral("--json")});
    EXPECT_TRUE(listed.json().value(QStringLiteral("entries")).toArray().isEmpty()) << listed.describe().toStdString();
    const ProcessResult records = expectWorks({QStringLiteral("records"), QStringLiteral("--json")});
    const QString shortUrl = sent.json().value(QStringLiteral("shortUrl")).toString();
    EXPECT_FALSE(shortUrl.isEmpty()) << sent.describe().toStdString();
    bool found = false;
    for (const QJsonValue& record : records.json().value(QStringLiteral("records")).toArray())
        found = found || record.toObject().value(QStringLiteral("shortUrl")).toString() == shortUrl;
    EXPECT_TRUE(found) << "the last send has its record: " << records.describe().toStdString();

    // The store is intact, and no lock file outlived the commands that held it.
    EXPECT_EQ(integrityOf(dir + QStringLiteral("/store.sqlite3")), QStringLiteral("ok"));
    const QStringList locks = QDir(dir).entryList({QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(locks.isEmpty()) << locks.join(QStringLiteral(", ")).toStdString();
}

} // namespace
