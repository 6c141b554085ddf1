#include "app/queue_replayer.h"

#include "app/i18n.h"
#include "app/session.h"
#include "app/shell.h"
#include "app/status_store.h"
#include "core/error.h"

#include <QHostAddress>
#include <QNetworkInformation>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <cstdio>

namespace norv::app {

namespace {

// One GET /health, bounded in time; the failure in the words the entries will show.
QCoro::Task<std::optional<QString>> probeHealth(std::shared_ptr<core::NorvShareClient> client) {
    core::CancelToken cancel = core::makeCancelToken();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, cancel.get(), [state = cancel.get()] { state->cancel(); });
    deadline.start(QueueReplayer::kProbeTimeoutMs);
    std::optional<QString> failure;
    try {
        auto checking = client->api().health(cancel);
        const core::HealthResult health = co_await checking;
        Q_UNUSED(health);
    } catch (const core::NorvShareError& e) {
        failure = errorText(interfaceLanguage(), e);
    } catch (const std::exception&) {
        failure = errorText(interfaceLanguage(), std::current_exception());
    }
    co_return failure;
}

} // namespace

QueueReplayer::QueueReplayer(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &QueueReplayer::check);
}

QueueReplayer::~QueueReplayer() = default;

std::int64_t QueueReplayer::now() const { return m_deps.session->now(); }

bool QueueReplayer::enabled() const {
    if (!m_deps.session->isOpen()) return false;
    try {
        return m_deps.session->settings().load().autoReplay;
    } catch (const core::NorvShareError&) {
        return true;
    }
}

bool QueueReplayer::networkKnownDown() const {
    const QNetworkInformation* info = m_deps.watchNetwork ? QNetworkInformation::instance() : nullptr;
    if (!info || info->reachability() != QNetworkInformation::Reachability::Disconnected) return false;
    // A service on this machine (the stand-in) is reachable without any network, and a machine without
    // a default route reads as disconnected.
    try {
        const QString name = QUrl(m_deps.session->settings().load().apiBase).host();
        const QHostAddress host(name);
        if (host.isLoopback() || name == QLatin1String("localhost")) return false;
    } catch (const core::NorvShareError&) {
    }
    return true;
}

void QueueReplayer::setRunning(bool value) {
    if (m_running == value) return;
    m_running = value;
    Q_EMIT runningChanged();
}

void QueueReplayer::sleepUntil(std::optional<std::int64_t> at) {
    if (!at) {
        m_timer.stop();
        m_nextCheckAt.reset();
        return;
    }
    const std::int64_t wake = std::min(*at, now() + m_deps.tickMs);
    m_nextCheckAt = wake;
    m_timer.start(static_cast<int>(std::clamp<std::int64_t>(wake - now(), 0, m_deps.tickMs)));
}

void QueueReplayer::stop() {
    if (m_running) m_stopRequested = true;
}

void QueueReplayer::check() { checkNow(); }

QCoro::Task<> QueueReplayer::checkNow() {
    if (m_running) {
        m_checkAgain = true;
        co_return;
    }
    if (m_deps.watchNetwork && !m_networkWatched) {
        // Loaded on the first look rather than at construction: the first frame waits for nothing.
        m_networkWatched = true;
        if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance())
            connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
                    [this](QNetworkInformation::Reachability reachability) {
                        if (reachability != QNetworkInformation::Reachability::Disconnected) check();
                    });
    }
    // Every draft needs an account (a replay never publishes anonymously): signed out, nothing is
    // asked of the service at all; signing in wakes the replayer.
    if (!enabled() || !m_deps.status->loggedIn()) {
        sleepUntil(std::nullopt);
        co_return;
    }
    OfflineQueue* queue = m_deps.queue ? m_deps.queue() : nullptr;
    if (!queue) {
        sleepUntil(std::nullopt);
        co_return;
    }
    std::optional<std::int64_t> earliest;
    try {
        for (const QueuedEntry& entry : queue->listQueued())
            earliest = std::min(earliest.value_or(entry.nextAttemptAt), entry.nextAttemptAt);
    } catch (const core::NorvShareError&) {
        sleepUntil(now() + m_deps.tickMs); // the store is busy (the CLI writing): look again later
        co_return;
    }
    if (!earliest) {
        sleepUntil(std::nullopt); // a new draft wakes the replayer
        co_return;
    }
    // A pass whose backoff could not be written leaves its drafts due: they wait a tick all the same.
    if (m_lastPassEnd && now() < *m_lastPassEnd + m_deps.tickMs) earliest = std::max(*earliest, *m_lastPassEnd + m_deps.tickMs);
    if (*earliest > now()) {
        sleepUntil(earliest);
        co_return;
    }
    // Known to be offline: asking would fail and cost the drafts a step of their backoff for nothing;
    // the network coming back wakes the replayer.
    if (networkKnownDown()) {
        sleepUntil(now() + m_deps.tickMs);
        co_return;
    }

    QPointer<QueueReplayer> self(this);
    m_stopRequested = false;
    m_checkAgain = false;
    m_progressCurrent = 0;
    m_progressTotal = 0;
    setRunning(true);
    QueueFlushOptions options;
    options.force = false;
    options.probe = [](std::shared_ptr<core::NorvShareClient> client) { return probeHealth(std::move(client)); };
    options.onProgress = [self](const QString&, int index, int total) {
        if (!self) return;
        self->m_progressCurrent = index + 1;
        self->m_progressTotal = total;
        Q_EMIT self->progressChanged();
    };
    options.stopRequested = [self] { return !self || self->m_stopRequested || !self->enabled(); };
    options.signedOut = [self] { return !self || !self->m_deps.status->loggedIn(); };
    // The badge follows each draft as it goes out, not only the end of the pass.
    options.onPublished = [self](const QueuedEntry&, const core::PublishResult&) {
        if (self) self->m_deps.status->refreshQueueSize();
    };
    AppSession* session = m_deps.session;
    try {
        auto flushing = queue->flushQueue([session] { return session->getClient(); }, options);
        const QueueFlushResult result = co_await flushing;
        if (!self) co_return;
        if (result.attempted > 0 || result.settled > 0 || !result.removalErrors.isEmpty()) Q_EMIT replayed(result);
    } catch (const core::NorvShareError& e) {
        // Another replay holds the lock (the page's, or the CLI's): it does the work; look again later.
        if (e.code() != kReplayBusyCode)
            std::fprintf(stderr, "[norv-share] automatic replay failed: %s\n", e.message().toUtf8().constData());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[norv-share] automatic replay failed: %s\n", e.what());
    }
    if (!self) co_return;
    m_lastPassEnd = now();
    m_progressCurrent = 0;
    m_progressTotal = 0;
    Q_EMIT progressChanged();
    setRunning(false);
    m_deps.status->refreshQueueSize();
    if (m_deps.shell) Q_EMIT m_deps.shell->queueChanged();
    check();
}

} // namespace norv::app
