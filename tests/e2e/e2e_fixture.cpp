/*
 * Builds an isolated environment, starts child processes in it and turns their output into values
 * a test can check. StandInServer reads its address from the server's banner and stamps it on the
 * tokens it hands out; CliMachine passes those tokens to the CLI on standard input, and a
 * KeyringSession lends its bus address to machines built on it. Helpers report trouble as
 * non-fatal test failures and then return an empty or partial value, so callers carry on;
 * KeyringSession instead keeps the reason in a string for the test to look at.
 */
#include "tests/e2e/e2e_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace norv::test {

namespace {

// Limit for one wait, not for a whole helper: starting a keyring session goes through several
// waits, and each may use up to this long.
constexpr int kProcessWaitMs = 30'000;

QString firstLineAfter(const QString& text, const QString& label) {
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (line.startsWith(label)) return line.mid(label.size()).trimmed();
    return QString();
}

// Programs run with nothing of the caller's desktop: no session bus, no display, no chosen service.
QProcessEnvironment isolatedEnvironment(const QString& home) {
    // Starting from the real environment keeps PATH, which the programs started by bare name, such
    // as dbus-daemon, are found through.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                             "NORV_SHARE_API_BASE", "NORV_SHARE_DATA_DIR", "GNOME_KEYRING_CONTROL"})
        env.remove(QString::fromLatin1(name));
    // HOME and the XDG folders are set together, because an XDG variable inherited from the caller
    // would otherwise win over the new HOME.
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    return env;
}

// Expects a process that was already started. A timeout fails the test but still returns whatever
// output was collected.
ProcessResult finish(QProcess& process, const QString& what) {
    ProcessResult result;
    if (!process.waitForFinished(kProcessWaitMs)) {
        process.kill();
        // The second wait reaps the killed process, so the output and exit status read below are
        // final.
        process.waitForFinished();
        ADD_FAILURE() << what.toStdString() << " did not end in time";
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // A crash or kill has no meaningful exit code, so it becomes -1, which no normal exit yields.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

// ---- ProcessResult -------------------------------------------------------------------------------

QJsonObject ProcessResult::json() const {
    // Text that does not parse gives a null document, and a top-level array is no object; both end
    // as an empty object.
    return QJsonDocument::fromJson(out).object();
}

// Drops lines by their prefix, so the rest of the warning may vary, and trims the result so that a
// run with only the warning compares equal to an empty string.
QString ProcessResult::errWithoutKeyFileWarning() const {
    QStringList kept;
    for (const QString& line : errText().split(QLatin1Char('\n')))
        if (!line.startsWith(QStringLiteral("[norv-share] the system keychain is not reachable")))
            kept.append(line);
    return kept.join(QLatin1Char('\n')).trimmed();
}

QString ProcessResult::describe() const {
    // Both texts go into a single arg() call, which replaces in one pass. Chained calls would also
    // replace a "%3" that happened to occur in the program's standard output.
    return QStringLiteral("exit %1\n--- stdout\n%2\n--- stderr\n%3").arg(exitCode).arg(outText(), errText());
}

// ---- StandInServer -------------------------------------------------------------------------------

StandInServer::StandInServer() {
    m_process.setProgram(QStringLiteral(NORV_SERVER_PATH));
    // Port 0 lets the system pick a free port, so test runs can go side by side; the real port is
    // known only from the banner.
    m_process.setArguments({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                            QStringLiteral("--data"), m_data.path(), QStringLiteral("--quiet")});
    m_process.setProcessEnvironment(isolatedEnvironment(m_data.path()));
    m_process.start();
    if (!m_process.waitForStarted()) {
        ADD_FAILURE() << "norv-share-server did not start: " << m_process.errorString().toStdString();
        return;
    }
    // The origins are printed once the socket listens; the data folder's line comes last.
    QByteArray banner;
    QDeadlineTimer deadline(kProcessWaitMs);
    // Output arrives in arbitrary pieces. "Data: /tm" already contains the label but has no final
    // newline, so reading goes on until the last line is complete.
    while (!banner.contains("Data: ") || !banner.endsWith('\n')) {
        // Checking the state as well ends the wait at once when the server exits early, for
        // instance on a bad argument.
        if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
            ADD_FAILURE() << "norv-share-server did not come up: " << banner.constData()
                          << m_process.readAllStandardError().constData();
            return;
        }
        // Short waits let the deadline and the process state be looked at again about every 100
        // ms, and work without a running event loop.
        m_process.waitForReadyRead(100);
        banner += m_process.readAllStandardOutput();
    }
    m_apiBase = firstLineAfter(QString::fromUtf8(banner), QStringLiteral("API base: "));
    m_origin = firstLineAfter(QString::fromUtf8(banner), QStringLiteral("Share pages: "));
}

StandInServer::~StandInServer() {
    // Runs before the members are destroyed, so the server has let go of its data folder by the
    // time QTemporaryDir deletes it.
    stop();
}

void StandInServer::stop() {
    // Makes a second call harmless: a test may stop the server itself and the destructor then
    // finds nothing to do.
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(kProcessWaitMs)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

// Runs the server program a second time, as a one-off command on the same data folder, which is
// how the account and its tokens reach the listening server.
Tokens StandInServer::token(const QString& email, const QString& plan) const {
    QProcess process;
    QStringList args{QStringLiteral("token"), QStringLiteral("--data"), m_data.path(),
                     QStringLiteral("--email"), email};
    if (!plan.isEmpty()) args << QStringLiteral("--plan") << plan;
    process.setProcessEnvironment(isolatedEnvironment(m_data.path()));
    process.start(QStringLiteral(NORV_SERVER_PATH), args);
    const ProcessResult result = finish(process, QStringLiteral("norv-share-server token"));
    // The command prints the access token on the first non-empty line and the refresh token on the
    // second; the order matters for the result below.
    const QStringList lines = result.outText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (result.exitCode != 0 || lines.size() < 2) {
        ADD_FAILURE() << "norv-share-server token failed: " << result.describe().toStdString();
        return {};
    }
    return Tokens{lines[0].trimmed(), lines[1].trimmed(), m_apiBase};
}

// ---- KeyringSession ------------------------------------------------------------------------------

KeyringSession::KeyringSession() {
    const QString home = m_home.path();
    QDir().mkpath(home + QStringLiteral("/.local/share/keyrings"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    // The XDG rules ask for a runtime folder that only its owner can enter, so the permissions are
    // narrowed to 0700.
    QFile::setPermissions(home + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = isolatedEnvironment(home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));

    m_bus.setProcessEnvironment(env);
    m_bus.setStandardErrorFile(QProcess::nullDevice());
    // Without --nofork the daemon would detach, and m_bus could neither notice its end nor
    // terminate it. The 1 is the descriptor the address is printed to, standard output.
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted()) {
        m_failure = QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString();
        return;
    }
    QByteArray line;
    QDeadlineTimer deadline(kProcessWaitMs);
    while (!line.contains('\n') && !deadline.hasExpired() && m_bus.state() == QProcess::Running) {
        m_bus.waitForReadyRead(100);
        line += m_bus.readAllStandardOutput();
    }
    m_address = QString::fromUtf8(line).trimmed();
    if (m_address.isEmpty()) {
        m_failure = QStringLiteral("dbus-daemon printed no address");
        return;
    }
    // The address exists only now that the bus runs; the keyring daemon and dbus-send below both
    // find the private bus through it.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);

    // The daemon forks into the background and ends with the bus; the login keyring is made on first
    // unlock with this password.
    const QString passwordFile = home + QStringLiteral("/keyring-password");
    QFile password(passwordFile);
    if (!password.open(QIODevice::WriteOnly) || password.write("e2e-keyring") < 0) {
        m_failure = QStringLiteral("cannot write the keyring password file");
        return;
    }
    // QFile buffers its writes, so the password must be flushed by closing before the daemon reads
    // the file as its standard input.
    password.close();
    QProcess keyring;
    keyring.setProcessEnvironment(env);
    keyring.setStandardInputFile(passwordFile);
    keyring.setStandardOutputFile(QProcess::nullDevice());
    keyring.setStandardErrorFile(QProcess::nullDevice());
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    // Only the foreground process is awaited here. Its success does not yet mean the service
    // answers on the bus, hence the polling below.
    if (!keyring.waitForFinished(kProcessWaitMs) || keyring.exitCode() != 0) {
        m_failure = QStringLiteral("gnome-keyring-daemon --unlock failed: ") + keyring.errorString();
        return;
    }

    // Wait until the Secret Service owns its name on the bus.
    deadline.setRemainingTime(kProcessWaitMs);
    while (true) {
        // The question goes to the bus itself, which merely reports whether the name has an owner
        // and does not start a service for it.
        QProcess ask;
        ask.setProcessEnvironment(env);
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:org.freedesktop.secrets")});
        ask.waitForFinished(kProcessWaitMs);
        if (ask.readAllStandardOutput().contains("boolean true")) break;
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("the Secret Service did not appear on the private bus");
            return;
        }
        QThread::msleep(50);
    }
}

KeyringSession::~KeyringSession() {
    // Covers a bus that never started as well as one that has already ended.
    if (m_bus.state() == QProcess::NotRunning) return;
    m_bus.terminate();
    if (!m_bus.waitForFinished(kProcessWaitMs)) {
        m_bus.kill();
        m_bus.waitForFinished();
    }
}

// ---- CliMachine ----------------------------------------------------------------------------------

CliMachine::CliMachine(const KeyringSession* keyring) : m_keyring(keyring) {
    // Only the home is created here; the data folder is left to the CLI, so a test can begin with
    // none.
    QDir().mkpath(m_root.path() + QStringLiteral("/home"));
}

QProcessEnvironment CliMachine::environment() const {
    QProcessEnvironment env = isolatedEnvironment(m_root.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("NORV_SHARE_DATA_DIR"), dataDir());
    // The session is borrowed, not owned: it must outlive this machine, since its address is read
    // again for every run.
    if (m_keyring) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_keyring->busAddress());
    return env;
}

ProcessResult CliMachine::run(const QStringList& args, const QByteArray& input) const {
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(NORV_CLI_PATH), args);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << "norv-share-cli did not start: " << process.errorString().toStdString();
        return {};
    }
    if (!input.isEmpty()) process.write(input);
    // Closing gives the program end of file after the written bytes; one that reads its input to
    // the end would otherwise wait until the timeout.
    process.closeWriteChannel();
    return finish(process, QStringLiteral("norv-share-cli ") + args.join(QLatin1Char(' ')));
}

ProcessResult CliMachine::runOnTerminal(const QStringList& args, const QByteArray& typed) const {
    // All strings and pointer arrays are made before the fork, because a child forked from a
    // threaded process should not allocate memory before it calls exec.
    std::vector<std::string> argStore{NORV_CLI_PATH};
    for (const QString& arg : args)
        argStore.push_back(arg.toStdString());
    std::vector<std::string> envStore;
    for (const QString& entry : environment().toStringList())
        envStore.push_back(entry.toStdString());
    // The pointers are taken only after the string vectors are complete: a later push_back could
    // move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& s : argStore)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : envStore)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    ProcessResult result;
    int master = -1;
    // The child gets the terminal as its three standard streams and as its controlling terminal;
    // the parent keeps the master end for typing and reading.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return result;
    }
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (!typed.isEmpty()) {
        // Typed once the program has turned echo off, or after a few seconds if it never does.
        for (int i = 0; i < 300; ++i) {
            // The master end shows the mode the child has set. At 10 ms a try, 300 tries make
            // about 3 seconds. Typing earlier could echo the secret into the output, or lose it if
            // the program flushes input when it changes the mode.
            termios mode{};
            if (::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ECHO)) break;
            ::usleep(10'000);
        }
        if (::write(master, typed.constData(), static_cast<size_t>(typed.size())) != typed.size())
            ADD_FAILURE() << "cannot type on the terminal";
    }
    char buffer[4096];
    while (true) {
        // Reading comes before waitpid, as a child with much to print would block on a full
        // terminal buffer and never exit.
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            // Both output streams share the terminal, so everything lands in out and err stays
            // empty.
            result.out.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break; // EIO once the child's side is closed
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that could not execute the CLI shows up as exit code 127, and one ended by a signal
    // as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void CliMachine::login(const Tokens& tokens) const {
    QStringList args{QStringLiteral("login"), QStringLiteral("--with-token"), QStringLiteral("--expires-in"),
                     QStringLiteral("3600")};
    // Without a service address the option is left out, and the CLI falls back on its own choice
    // of service.
    if (!tokens.apiBase.isEmpty()) args << QStringLiteral("--api-base") << tokens.apiBase;
    const ProcessResult result =
        run(args,
            (tokens.access + QLatin1Char('\n') + tokens.refresh + QLatin1Char('\n')).toUtf8());
    if (result.exitCode != 0) ADD_FAILURE() << "login refused: " << result.describe().toStdString();
}

QJsonObject CliMachine::records() const {
    const ProcessResult result = run({QStringLiteral("records"), QStringLiteral("--json")});
    if (result.exitCode != 0) ADD_FAILURE() << "records failed: " << result.describe().toStdString();
    return result.json();
}

// ---- helpers -------------------------------------------------------------------------------------

PageAnswer fetchPage(const QString& url, const std::optional<QMap<QString, QString>>& form) {
    const QUrl parsed(url);
    httplib::Client client(parsed.host().toStdString(), parsed.port(80));
    // A redirect is thus seen as it was sent, with its own status and Location header.
    client.set_follow_location(false);
    const std::string path = parsed.path(QUrl::FullyEncoded).toStdString();
    httplib::Params params;
    if (form)
        for (auto it = form->cbegin(); it != form->cend(); ++it)
            params.emplace(it.key().toStdString(), it.value().toStdString());
    // The presence of the form decides, not its content: an empty map still makes a POST.
    const httplib::Result answer = form ? client.Post(path, params) : client.Get(path);
    PageAnswer page;
    // This is a transport failure, reported with status 0. A 404 or 500 is an answer like any
    // other and is left to the test to judge.
    if (!answer) {
        ADD_FAILURE() << "no answer from " << url.toStdString();
        return page;
    }
    page.status = answer->status;
    page.body = QByteArray::fromStdString(answer->body);
    // Lower-casing lets tests look names up without regard to the server's spelling. The map holds
    // one value per name, so of a repeated header only one remains.
    for (const auto& [name, value] : answer->headers)
        page.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
    return page;
}

QMap<QString, QByteArray> filesUnder(const QString& folder) {
    QMap<QString, QByteArray> files;
    // Hidden entries are included so that a search for leaked bytes also covers dot files and dot
    // folders.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // An unreadable file fails the test but does not hide the others. It is missing from
            // the map, whose keys are paths that begin with the folder as given.
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        files.insert(path, file.readAll());
    }
    return files;
}

QByteArray randomBytes(int size) {
    // The memory can stay uninitialized because the loop below sets every byte, each from 0 to
    // 255.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::global();
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random->bounded(256));
    return bytes;
}

QString writeFile(const QString& folder, const QString& name, const QByteArray& bytes) {
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    // An existing file is replaced, and a short write counts as a failure. The path is returned
    // either way; the file is closed on return, so the caller can hand it straight to another
    // process.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

} // namespace norv::test
