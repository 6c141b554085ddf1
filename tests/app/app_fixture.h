#pragma once
// The application's state on a real data folder (SQLite file, test sealer), a host that answers like
// the Linux desktop except for what only a person can do (dialogs, the browser), and the stand-in
// service in-process on a free loopback port.
#include "app/app_context.h"
#include "app/host_commands.h"
#include "server/share_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norv::test {

class FakeHost : public app::HostCommands {
    Q_OBJECT
public:
    QString platform = QStringLiteral("linux");
    QStringList openedAuthUrls;
    QStringList openedPages;
    QStringList locales;
    std::optional<QString> openFailure; // the failure text both openers answer with
    bool confirmAnswer = true;
    QList<app::ConfirmRequest> confirmations;   // every prompt shown, in order
    QList<app::PickedFile> pickedFiles;         // what the file chooser answers
    std::optional<QString> savePath;            // what the save dialog answers (nothing: cancelled)
    QStringList offeredSaveNames;               // the default names the save dialog was offered

    QString getPlatform() override { return platform; }
    app::FileMeta statFile(const QString& path) override;
    QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) override;
    QString saveFile(const QString& path, const QByteArray& contents) override;
    QCoro::Task<QList<app::PickedFile>> pickFiles() override {
        const QList<app::PickedFile> picked = pickedFiles;
        co_return picked;
    }
    QCoro::Task<std::optional<QString>> pickSavePath(QString defaultName) override {
        offeredSaveNames.append(defaultName);
        const std::optional<QString> path = savePath;
        co_return path;
    }
    QCoro::Task<bool> confirm(app::ConfirmRequest request) override {
        confirmations.append(request);
        const bool answer = confirmAnswer;
        co_return answer;
    }
    QCoro::Task<> openSharePage(QString url) override;
    QCoro::Task<> openAuthUrl(QString url) override;
    void setAppLocale(const QString& locale) override { locales.append(locale); }
    app::ExtensionStorageStatus extensionStorageStatus() override {
        return {false, std::nullopt, QStringLiteral("扩展补传仅 macOS 支持")};
    }
    QList<app::ExtensionPendingEntry> extensionPendingScan() override { return {}; }
    QString extensionAppGroupDir() override;
    std::optional<QString> extensionRecentUploads() override { return std::nullopt; }
    void extensionPendingRemove(const QString&) override {}
    void extensionPendingFail(const QString&, const QString&, std::int64_t) override {}
    void extensionWriteToken(const app::ExtensionToken&) override {}
    void extensionMarkUploadsBound(const QList<app::ExtensionUploadBindUpdate>&) override {}
};

// The stand-in service in this process, with a clock the test can move.
class InProcessService {
public:
    InProcessService();
    // With the memory listener (its own free port); without an administrator key the share service
    // answers its /admin/mem/… routes with MEM_ADMIN_UNAVAILABLE.
    struct WithMemory {
        bool adminKey = true;
    };
    explicit InProcessService(WithMemory memory);
    ~InProcessService();
    // The memory API base; "" without the memory listener.
    QString memApiBase() const;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    QString apiBase() const { return QString::fromStdString(origin()) + QStringLiteral("/api/v1"); }
    int port() const { return m_port; }
    server::ShareService& service() { return m_server->service(); }
    void advance(std::int64_t seconds) { m_offsetMs += seconds * 1000; }
    void stop();
    void restart(); // on the same port and data folder
    // Every access log line of both listeners so far ("METHOD /path STATUS"; the memory listener's
    // lines start with "mem ").
    QStringList accessLog() const;

    struct Tokens {
        QString access;
        QString refresh;
        QString uid;
    };
    Tokens account(const std::string& email, const std::string& plan = "hobby", bool admin = false);

private:
    QTemporaryDir m_dir;
    std::atomic<std::int64_t> m_offsetMs{0};
    std::unique_ptr<server::ShareServer> m_server;
    int m_port = 0;
    std::optional<WithMemory> m_memory;
    int m_memPort = 0;
    mutable std::mutex m_logMutex;
    QStringList m_log;
};

// A data folder with the app's state over it, pointed at a service when one is given.
class AppEnv {
public:
    // Without the queue's automatic replay unless asked: most tests replay by hand and would race it.
    explicit AppEnv(const QString& apiBase = QString(), bool autoReplay = false);
    ~AppEnv();
    app::AppContext& app() { return *m_app; }
    // A new app over the same data folder, as after quitting and starting again.
    void restartApp();
    // The same, with options changed first (they stay changed for later restarts).
    void restartApp(const std::function<void(app::AppContextOptions&)>& adjust);
    app::AppSession& session() { return m_app->session(); }
    FakeHost& host() { return m_host; }
    QString dataDir() const { return m_dir.path(); }
    // Moves the monotonic clock (the sign-in window is measured on it) and the wall clock.
    void advanceMs(std::int64_t ms) {
        m_monotonic += ms;
        m_wallOffset += ms;
    }
    std::int64_t now() const;
    // Every key and value of the SQLite file and its write-ahead log, as raw text.
    QByteArray rawFiles() const;

private:
    QTemporaryDir m_dir;
    FakeHost m_host;
    std::int64_t m_monotonic = 5'000'000;
    std::int64_t m_wallOffset = 0;
    std::unique_ptr<app::AppContext> m_app;
    app::AppContextOptions m_options;
};

} // namespace norv::test
