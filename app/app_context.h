#pragma once
// Everything of the application's state in one place, wired to the host's events. The window binds to
// the shell and the status store; nothing here touches the disk or the network until start().
#include "app/binding.h"
#include "app/desktop_notifications.h"
#include "app/browser_auth.h"
#include "app/host_commands.h"
#include "app/offline_queue.h"
#include "app/queue_replayer.h"
#include "app/session.h"
#include "app/shell.h"
#include "app/status_store.h"

#include <QHash>
#include <QObject>
#include <functional>
#include <memory>

namespace norv::app {

struct AppContextOptions {
    QString dataDir;                      // core::dataDir() when empty
    core::Clock now;                      // system clock when empty
    MonotonicClock monotonic;             // monotonicNowMs when empty
    SealerOpener openSealer;              // the system keychain when empty
    std::optional<QString> systemLanguage; // the system's languages when empty
    RequestLimits limits;                  // of the share client and the token renewal
    // The offline queue replays by itself (when the settings allow it). Tests that drive replays
    // themselves turn it off, so that no pass of its own runs beside theirs.
    bool autoReplay = true;
    int replayTickMs = QueueReplayer::kDefaultTickMs;
    // Where desktop notifications go: the session bus when empty.
    std::optional<QDBusConnection> notificationBus;
    // Whether the window is out of sight (hidden, minimised, unfocused): the application's focus when empty.
    std::function<bool()> windowInBackground;
};

class AppContext : public QObject {
    Q_OBJECT
public:
    AppContext(HostCommands& host, AppContextOptions options = {}, QObject* parent = nullptr);
    ~AppContext() override;

    AppSession& session() { return *m_session; }
    StatusStore* status() { return m_status; }
    Shell* shell() { return m_shell; }
    BrowserAuth* auth() { return m_auth; }
    Binding* binding() { return m_binding; }
    HostCommands& host() { return m_host; }
    // Nothing when the options turned automatic replay off.
    QueueReplayer* replayer() { return m_replayer; }
    // Made by start(); nothing before.
    DesktopNotifications* notifications() { return m_notifications; }
    // The offline queue; raises when the data folder could not be opened.
    OfflineQueue& queue();
    QString locale() const;

    // The start-up sequence (opens the data folder, refreshes the status, claims, delivers links).
    QCoro::Task<> start();

    // View-models of pages the application itself does not know (the management consoles): the host
    // registers a factory per route before the window loads; the shell calls it on the page's first
    // visit and owns what it returns.
    using PageModelFactory = std::function<QObject*(AppContext& context)>;
    void registerPageModel(const QString& route, PageModelFactory factory);

private:
    void startNotifications();

    HostCommands& m_host;
    AppContextOptions m_options;
    std::unique_ptr<AppSession> m_session;
    std::unique_ptr<OfflineQueue> m_queue;
    StatusStore* m_status = nullptr;
    BrowserAuth* m_auth = nullptr;
    Binding* m_binding = nullptr;
    Shell* m_shell = nullptr;
    QueueReplayer* m_replayer = nullptr;
    DesktopNotifications* m_notifications = nullptr;
    QHash<QString, PageModelFactory> m_pageFactories;
};

} // namespace norv::app
