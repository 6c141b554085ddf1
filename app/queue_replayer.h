#pragma once
// Replays the offline queue by itself: while drafts wait and someone is signed in, it looks at the
// queue when the earliest draft falls due (and when the network comes back), asks the service's
// health route once, and then replays the due drafts as the page's "Retry due" does, under the same
// lock as norv-share-cli. A health check that fails counts as the failed replay it stands for, so the
// drafts move along their backoff and nothing is asked more often than the backoff allows.
#include "app/offline_queue.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace norv::app {

class AppSession;
class StatusStore;
class Shell;

class QueueReplayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    // The longest the replayer sleeps before looking at the queue again: the wall clock can jump
    // (a suspended laptop), and a timer set for hours would miss that.
    static constexpr int kDefaultTickMs = 30'000;
    // A health check that has not answered by then counts as the service being unreachable.
    static constexpr int kProbeTimeoutMs = 15'000;

    struct Deps {
        AppSession* session = nullptr;
        StatusStore* status = nullptr;
        Shell* shell = nullptr;
        // The queue, or nothing while the data folder is not open.
        std::function<OfflineQueue*()> queue;
        int tickMs = kDefaultTickMs;
        // Follow the system's network reachability where Qt has a backend for it.
        bool watchNetwork = true;
    };

    explicit QueueReplayer(Deps deps, QObject* parent = nullptr);
    ~QueueReplayer() override;

    bool running() const { return m_running; }
    int progressCurrent() const { return m_progressCurrent; }
    int progressTotal() const { return m_progressTotal; }
    // Whether the settings allow replaying by itself (the last stored copy; on when none could be read).
    bool enabled() const;

    // Looks at the queue now and replays when a draft is due; otherwise sleeps until one will be.
    void check();
    // The awaitable form.
    QCoro::Task<> checkNow();
    // Ends the running pass after the draft being sent.
    void stop();
    // The time the replayer will look again (ms since the epoch), or nothing while it waits for a change.
    std::optional<std::int64_t> nextCheckAt() const { return m_nextCheckAt; }

Q_SIGNALS:
    void runningChanged();
    void progressChanged();
    // A pass that published, failed or settled something has ended.
    void replayed(const norv::app::QueueFlushResult& result);

private:
    void setRunning(bool value);
    void sleepUntil(std::optional<std::int64_t> at);
    std::int64_t now() const;
    bool networkKnownDown() const;

    Deps m_deps;
    QTimer m_timer;
    bool m_running = false;
    bool m_stopRequested = false;
    bool m_checkAgain = false;
    bool m_networkWatched = false;
    std::optional<std::int64_t> m_lastPassEnd;
    int m_progressCurrent = 0;
    int m_progressTotal = 0;
    std::optional<std::int64_t> m_nextCheckAt;
};

} // namespace norv::app
