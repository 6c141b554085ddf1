/*
 * Gives the app tests a scripted host, a real share service listening on loopback, and an
 * application context over a temporary folder. Host calls act on real files or append to lists
 * that tests read back, and host failures surface as thrown errors. The service and the app each
 * run on a movable clock of their own, so advancing one leaves the other alone. Both can be torn
 * down and rebuilt over the same folder, because ports, offsets and options live in the fixture
 * objects rather than in what gets rebuilt.
 */
#include "app_fixture.h"

#include "core/error.h"
#include "core/queue_storage.h"
#include "tests/core/sealer_fixture.h"
#include "tests/support/run_task.h"

#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <chrono>

namespace norv::test {

namespace {
// Being noreturn lets a function with a return type end in this call without a return statement.
[[noreturn]] void hostFail(const QString& text) { throw core::NorvShareError(app::kHostErrorCode, text); }
} // namespace

app::FileMeta FakeHost::statFile(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) hostFail(QStringLiteral("无法解析路径 %1: No such file or directory").arg(path));
    // A directory passes the existence check above, so it is refused here; the path exists by now,
    // so its canonical form is not empty.
    if (!info.isFile()) hostFail(QStringLiteral("不是普通文件：%1").arg(info.canonicalFilePath()));
    return {info.fileName(), static_cast<std::uint64_t>(info.size())};
}

// The end is exclusive: start 10 and end 30 ask for 20 bytes, and a file that ends sooner yields
// fewer.
QByteArray FakeHost::readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) hostFail(QStringLiteral("无法打开文件 %1: %2").arg(path, file.errorString()));
    file.seek(static_cast<qint64>(start));
    return file.read(static_cast<qint64>(end - start));
}

QString FakeHost::saveFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    // WriteOnly truncates, so an existing file at this path is replaced rather than appended to.
    if (!file.open(QIODevice::WriteOnly)) hostFail(QStringLiteral("写入失败 %1: %2").arg(path, file.errorString()));
    file.write(contents);
    return path;
}

QCoro::Task<> FakeHost::openSharePage(QString url) {
    // The check comes before the append, so a URL that failed to open never shows up in the
    // recorded list.
    if (openFailure) hostFail(*openFailure);
    openedPages.append(url);
    co_return;
}

QCoro::Task<> FakeHost::openAuthUrl(QString url) {
    if (openFailure) hostFail(*openFailure);
    openedAuthUrls.append(url);
    co_return;
}

QString FakeHost::extensionAppGroupDir() {
    hostFail(QStringLiteral("扩展补传仅 macOS 支持；Windows/Linux 请使用系统分享入口"));
}

InProcessService::InProcessService() {
    EXPECT_TRUE(m_dir.isValid());
    restart();
}

// The memory choice has to be stored before restart(), which reads it to decide whether to enable
// the second listener.
InProcessService::InProcessService(WithMemory memory) : m_memory(memory) {
    EXPECT_TRUE(m_dir.isValid());
    restart();
}

QString InProcessService::memApiBase() const {
    if (!m_memory || m_memPort == 0) return QString();
    return QStringLiteral("http://127.0.0.1:%1/api/v1").arg(m_memPort);
}

InProcessService::~InProcessService() { stop(); }

// Can be called repeatedly. Until the next restart() there is no server object, so service() must
// not be used in between.
void InProcessService::stop() {
    if (m_server) m_server->stop();
    m_server.reset();
}

void InProcessService::restart() {
    // The old server has to release its port before the new one binds the same number.
    stop();
    server::ServerOptions options;
    options.service.dataDir = m_dir.path().toStdString();
    options.service.adminEmails = {"admin@example.com"};
    // Reads the offset on each call, so advance(60) puts a running server 60,000 ms ahead; the
    // offset is atomic and outlives restarts.
    options.service.clock = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               m_offsetMs.load();
    };
    options.port = m_port;
    options.threads = 8;
    options.sweepInterval = std::chrono::hours(1);
    options.accessLog = true;
    options.accessLogSink = [this](const std::string& line) {
        // Shares a mutex with accessLog(), so a test can copy the lines while the server is still
        // adding some.
        const std::lock_guard lock(m_logMutex);
        m_log << QString::fromStdString(line);
    };
    if (m_memory) {
        options.mem.enabled = true;
        options.mem.port = m_memPort;
        options.mem.threads = 4;
        options.mem.adminKey = m_memory->adminKey ? std::string("in-process-mem-admin-key") : std::string();
    }
    m_server = std::make_unique<server::ShareServer>(options);
    // The first start passes port 0 and gets a free one; keeping the result makes later restarts
    // reuse it, so addresses already handed out stay valid.
    m_port = m_server->start();
    if (m_memory) m_memPort = m_server->memPort();
}

QStringList InProcessService::accessLog() const {
    const std::lock_guard lock(m_logMutex);
    return m_log;
}

InProcessService::Tokens InProcessService::account(const std::string& email, const std::string& plan, bool admin) {
    const server::Account a = service().store().ensureAccount(email, plan, false, service().nowSeconds());
    const server::TokenPair pair = service().issueTokens(a, admin);
    return {QString::fromStdString(pair.accessToken), QString::fromStdString(pair.refreshToken),
            QString::fromStdString(a.uid)};
}

AppEnv::AppEnv(const QString& apiBase, bool autoReplay) {
    EXPECT_TRUE(m_dir.isValid());
    app::AppContextOptions options;
    options.dataDir = m_dir.path();
    // Both clocks read the members at call time, so advanceMs() takes effect in an app that is
    // already running.
    options.now = [this] { return core::systemNowMs() + m_wallOffset; };
    options.monotonic = [this] { return m_monotonic; };
    options.openSealer = [](QString) -> QCoro::Task<std::shared_ptr<core::SecretSealer>> {
        co_return std::make_shared<TestSealer>();
    };
    options.systemLanguage = QStringLiteral("en-US");
    options.autoReplay = autoReplay;
    // A connection that was never made: no test tells the real desktop anything. Tests of the
    // notifications bring a private bus.
    options.notificationBus = QDBusConnection(QStringLiteral("norv-test-without-bus"));
    // Kept so that restartApp() can rebuild the app with the same folder, clocks and sealer.
    m_options = options;
    m_app = std::make_unique<app::AppContext>(m_host, options);
    if (!apiBase.isEmpty()) {
        runTask(session().open());
        // Loads, changes one field and saves, so the other settings keep their values. The session
        // is opened first.
        app::AppSettings settings = session().settings().load();
        settings.apiBase = apiBase;
        session().settings().save(settings);
    }
}

void AppEnv::restartApp() {
    // Assigning directly would build the new app while the old one still had the folder open.
    // References taken from app() or session() before this call dangle afterwards.
    m_app.reset();
    drainEvents(20);
    m_app = std::make_unique<app::AppContext>(m_host, m_options);
}

void AppEnv::restartApp(const std::function<void(app::AppContextOptions&)>& adjust) {
    adjust(m_options);
    restartApp();
}

AppEnv::~AppEnv() {
    // Destroys the app while the host, folder and clock members it uses still exist, then lets
    // queued events run.
    m_app.reset();
    drainEvents(20);
}

std::int64_t AppEnv::now() const { return core::systemNowMs() + m_wallOffset; }

QByteArray AppEnv::rawFiles() const {
    QByteArray all;
    QDirIterator it(m_dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all;
}

} // namespace norv::test
