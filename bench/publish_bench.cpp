// Publishing 50 files as one share (a streamed store-only ZIP) through norv-share-cli to the loopback
// stand-in service, against the pipeline a user would run by hand: 7z a -tzip -mx0 into a file, then
// curl -F of that file to the same server's upload route. Both in the same run, alternating.
//
//   publish_bench --server PATH --cli PATH [--work DIR] [--runs N]
//
// The data set (zip_data.h) is made once under DIR and read once to warm the cache. The server runs on
// a free loopback port with a temporary data folder; the account is on the pro plan, whose documents may
// be 2 GiB (the default plan's 100 MiB would refuse the archive). Each side's time runs from starting
// its first process to the end of its last; memory is the peak resident set of the CLI process.
// Prints "publish_zip ratio=R peak_rss_mib=M" with R = the pipeline's time divided by ours (medians).
#include "bench/zip_data.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace norv::bench;

namespace {

constexpr int kWaitMs = 30000;

[[noreturn]] void die(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// No keychain, display or proxy of the caller's session reaches the programs measured.
QProcessEnvironment isolatedEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                             "NORV_SHARE_API_BASE", "NORV_SHARE_DATA_DIR", "GNOME_KEYRING_CONTROL", "http_proxy",
                             "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    return env;
}

struct Run {
    double seconds = 0;
    long peakRssKib = 0;
    QByteArray output; // standard output
    QByteArray errors; // standard error
};

// Runs a program to its end in dir, with standard output and error in files of the work folder, and
// returns its time and its own peak resident set (which QProcess cannot tell: it reaps the child itself).
Run runMeasured(const QString& program, const QStringList& args, const QProcessEnvironment& env, const QString& dir,
                const QString& scratch) {
    const QString outPath = QDir(scratch).filePath(QStringLiteral("stdout"));
    const QString errPath = QDir(scratch).filePath(QStringLiteral("stderr"));
    std::vector<std::string> strings;
    strings.push_back(program.toStdString());
    for (const QString& arg : args)
        strings.push_back(arg.toStdString());
    const std::size_t argCount = strings.size();
    for (const QString& entry : env.toStringList())
        strings.push_back(entry.toStdString());
    std::vector<char*> argv, envp;
    for (std::size_t i = 0; i < strings.size(); ++i)
        (i < argCount ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const std::string dirPath = dir.toStdString(), outFile = outPath.toStdString(), errFile = errPath.toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dirPath.c_str());

    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die(QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(strerror(spawned))));
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) die(QStringLiteral("cannot wait for %1").arg(program));
    }
    Run run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.peakRssKib = usage.ru_maxrss;
    QFile out(outPath), err(errPath);
    if (out.open(QIODevice::ReadOnly)) run.output = out.readAll();
    if (err.open(QIODevice::ReadOnly)) run.errors = err.readAll();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(QStringLiteral("%1 %2 failed: %3").arg(program, args.value(0), QString::fromLocal8Bit(run.errors)));
    return run;
}

QByteArray runQuietly(QProcess& process, const QString& what) {
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        die(QStringLiteral("%1 failed: %2").arg(what, QString::fromLocal8Bit(process.readAllStandardError())));
    return process.readAllStandardOutput();
}

class StandIn {
public:
    StandIn(const QString& program, const QString& dataDir, const QProcessEnvironment& env)
        : m_program(program), m_dataDir(dataDir), m_env(env) {
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data"),
                                dataDir, QStringLiteral("--quiet")});
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(kWaitMs)) die(QStringLiteral("the server did not start"));
        // The origins come once the socket listens; the data folder's line comes last.
        QByteArray banner;
        QDeadlineTimer deadline(kWaitMs);
        while (!banner.contains("Data: ") || !banner.endsWith('\n')) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                die(QStringLiteral("the server did not come up: %1").arg(QString::fromUtf8(banner)));
            m_process.waitForReadyRead(100);
            banner += m_process.readAllStandardOutput();
        }
        for (const QByteArray& line : banner.split('\n'))
            if (line.startsWith("API base: ")) m_apiBase = QString::fromUtf8(line.mid(10).trimmed());
        if (m_apiBase.isEmpty()) die(QStringLiteral("no API base in the server's banner"));
    }
    ~StandIn() {
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    const QString& apiBase() const { return m_apiBase; }

    // An access and a refresh token of an account on the given plan.
    QStringList token(const QString& email, const QString& plan) const {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(m_program, {QStringLiteral("token"), QStringLiteral("--data"), m_dataDir,
                                  QStringLiteral("--email"), email, QStringLiteral("--plan"), plan});
        const QStringList lines =
            QString::fromUtf8(runQuietly(process, QStringLiteral("norv-share-server token"))).split('\n');
        if (lines.size() < 2 || lines[0].isEmpty() || lines[1].isEmpty()) die(QStringLiteral("no tokens"));
        return {lines[0].trimmed(), lines[1].trimmed()};
    }

    // The stand-in keeps every document until it expires and has no route to delete one: the runs
    // remove what they stored, so that a dozen uploads of 512 MiB neither fill the disk nor leave
    // gigabytes of dirty pages to be written back during the next runs.
    QStringList storedFiles() const {
        const QDir files(QDir(m_dataDir).filePath(QStringLiteral("files")));
        QStringList paths;
        for (const QString& name : files.entryList(QDir::Files, QDir::Time))
            paths << files.filePath(name);
        return paths;
    }
    void removeStoredFiles() const {
        for (const QString& path : storedFiles())
            QFile::remove(path);
    }

private:
    QString m_program;
    QString m_dataDir;
    QProcessEnvironment m_env;
    QProcess m_process;
    QString m_apiBase;
};

// The archive the server stored last must be sound: unzip checks every entry's CRC-32.
void checkStoredArchive(const StandIn& server, const QString& who, qsizetype entries) {
    const QStringList stored = server.storedFiles();
    if (stored.isEmpty()) die(QStringLiteral("%1: nothing was stored").arg(who));
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), stored.first()});
    runQuietly(unzip, QStringLiteral("unzip -t of the archive stored for %1").arg(who));
    QProcess list;
    list.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), stored.first()});
    const qsizetype listed = runQuietly(list, QStringLiteral("unzip -Z1")).trimmed().split('\n').size();
    if (listed < entries) die(QStringLiteral("%1: %2 entries stored, %3 expected").arg(who).arg(listed).arg(entries));
}

int runComparison(const QString& serverExe, const QString& cliExe, const QString& workRoot, int runs) {
    QDir().mkpath(workRoot);
    QTemporaryDir work(QDir(workRoot).filePath(QStringLiteral("publish-bench-XXXXXX")));
    if (!work.isValid()) die(QStringLiteral("cannot make a folder in %1").arg(workRoot));
    const QString data = work.filePath(QStringLiteral("data"));
    const QString home = work.filePath(QStringLiteral("home"));
    const QString scratch = work.filePath(QStringLiteral("scratch"));
    for (const QString& dir : {data, home, scratch})
        QDir().mkpath(dir);
    makeZipData(data);
    warmCache(data);
    const QStringList files = dataFiles(data);

    const QProcessEnvironment env = isolatedEnvironment(home);
    StandIn server(serverExe, work.filePath(QStringLiteral("server")), env);
    const QStringList tokens = server.token(QStringLiteral("bench@example.com"), QStringLiteral("pro"));

    // Our side: the CLI signed in to the stand-in, with a data folder of its own.
    QProcessEnvironment cliEnv = env;
    cliEnv.insert(QStringLiteral("NORV_SHARE_DATA_DIR"), work.filePath(QStringLiteral("cli")));
    {
        QProcess login;
        login.setProcessEnvironment(cliEnv);
        login.start(cliExe, {QStringLiteral("login"), QStringLiteral("--with-token"), QStringLiteral("--api-base"),
                             server.apiBase()});
        login.write((tokens[0] + QLatin1Char('\n') + tokens[1] + QLatin1Char('\n')).toUtf8());
        login.closeWriteChannel();
        runQuietly(login, QStringLiteral("norv-share-cli login"));
    }
    QStringList sendArgs = {QStringLiteral("send"), QStringLiteral("--api-base"), server.apiBase()};
    sendArgs += files;

    // The peer: the same token, from a file (not the command line, which other users can read).
    const QString headerFile = QDir(scratch).filePath(QStringLiteral("auth-header"));
    {
        QFile header(headerFile);
        if (!header.open(QIODevice::WriteOnly) || !header.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            die(header.errorString());
        header.write("Authorization: Bearer " + tokens[0].toUtf8() + '\n');
    }
    const QString peerZip = QDir(scratch).filePath(QStringLiteral("peer.zip"));
    QStringList zipArgs = {QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mx0"),
                           QStringLiteral("-bso0"), QStringLiteral("-bsp0"), peerZip};
    zipArgs += files;
    const QStringList curlArgs = {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                  QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                                  QStringLiteral("@") + headerFile, QStringLiteral("-H"), QStringLiteral("Expect:"),
                                  QStringLiteral("-F"),
                                  QStringLiteral("file=@%1;type=application/zip").arg(peerZip),
                                  server.apiBase() + QStringLiteral("/docs")};

    const auto ours = [&] {
        const Run run = runMeasured(cliExe, sendArgs, cliEnv, data, scratch);
        if (!run.output.startsWith("http")) die(QStringLiteral("no short URL from the CLI: %1").arg(QString::fromUtf8(run.output)));
        return run;
    };
    const auto peer = [&] {
        const Run zip = runMeasured(QStringLiteral("7z"), zipArgs, env, data, scratch);
        const Run upload = runMeasured(QStringLiteral("curl"), curlArgs, env, data, scratch);
        if (upload.output != "200") die(QStringLiteral("curl: status %1").arg(QString::fromUtf8(upload.output)));
        QFile::remove(peerZip);
        return zip.seconds + upload.seconds;
    };

    // Both sides once untimed; what each stored must be a sound archive of every file (ours also
    // holds the message file) before the times mean anything.
    ours();
    checkStoredArchive(server, QStringLiteral("norv-share-cli"), files.size());
    server.removeStoredFiles();
    peer();
    checkStoredArchive(server, QStringLiteral("7z and curl"), files.size());
    server.removeStoredFiles();

    std::vector<double> ourTimes, peerTimes;
    long peakKib = 0;
    for (int i = 0; i < runs; ++i) {
        settleWrites(scratch);
        const Run run = ours();
        server.removeStoredFiles();
        ourTimes.push_back(run.seconds);
        peakKib = std::max(peakKib, run.peakRssKib);
        settleWrites(scratch);
        peerTimes.push_back(peer());
        server.removeStoredFiles();
    }
    const double ourSeconds = median(ourTimes);
    const double peerSeconds = median(peerTimes);
    std::fprintf(stderr, "publish_zip: ours %.3f s (%s), 7z + curl %.3f s (%s) (medians of %d, %.0f MiB in %d files)\n",
                 ourSeconds, qPrintable(spread(ourTimes)), peerSeconds, qPrintable(spread(peerTimes)), runs,
                 double(kZipTotalBytes) / (1 << 20), kZipFiles);
    std::printf("publish_zip ratio=%.2f peak_rss_mib=%.1f\n", peerSeconds / ourSeconds, peakKib / 1024.0);
    return 0;
}

int runMain(const QStringList& args) {
    QString server, cli, workRoot = QDir::tempPath();
    int runs = 5;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) die(QStringLiteral("option %1 needs a value").arg(args[i]));
        if (args[i] == QLatin1String("--server"))
            server = args[i + 1];
        else if (args[i] == QLatin1String("--cli"))
            cli = args[i + 1];
        else if (args[i] == QLatin1String("--work"))
            workRoot = args[i + 1];
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
        else
            die(QStringLiteral("unknown option %1").arg(args[i]));
    }
    if (server.isEmpty() || cli.isEmpty()) die(QStringLiteral("--server and --cli are needed"));
    return runComparison(QFileInfo(server).absoluteFilePath(), QFileInfo(cli).absoluteFilePath(), workRoot, runs);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        return runMain(app.arguments().mid(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "publish_bench: %s\n", e.what());
        return 1;
    }
}
