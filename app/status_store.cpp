/*
 * Collects the sign-in state, two counts and the platform from functions handed in as Sources, and
 * raises a signal only when a value has changed. refreshStatus() waits just once, for the sign-in
 * check, then applies everything in one go, so its results belong together. Apart from that the
 * store keeps one toast, where a non-empty kind means that a toast is showing and a one-shot timer
 * clears it.
 */
#include "app/status_store.h"

#include <QPointer>

namespace norv::app {

StatusStore::StatusStore(Sources sources, QObject* parent) : QObject(parent), m_sources(std::move(sources)) {
    m_toastTimer.setSingleShot(true);
    m_toastTimer.setInterval(kToastMs);
    connect(&m_toastTimer, &QTimer::timeout, this, &StatusStore::dismissToast);
}

void StatusStore::notify(const QString& kind, const QString& text) {
    // An empty kind would mean no toast: hasToast() would be false and dismissToast() would skip
    // it.
    m_toastKind = kind.isEmpty() ? QStringLiteral("info") : kind;
    m_toastText = text;
    // Restarted, so a toast that replaces one shown for 3,000 ms still gets its full 3,600. While
    // held, the timer waits for holdToast(false).
    m_toastTimer.stop();
    if (!m_toastHeld) m_toastTimer.start();
    Q_EMIT toastChanged();
}

void StatusStore::dismissToast() {
    m_toastTimer.stop();
    if (m_toastKind.isEmpty()) return;
    m_toastKind.clear();
    m_toastText.clear();
    Q_EMIT toastChanged();
}

void StatusStore::holdToast(bool held) {
    if (m_toastHeld == held) return;
    m_toastHeld = held;
    if (held)
        m_toastTimer.stop();
    else if (hasToast())
        m_toastTimer.start();
}

void StatusStore::setLoggedIn(bool value) {
    if (m_loggedIn == value) return;
    m_loggedIn = value;
    Q_EMIT loggedInChanged(value);
}

QCoro::Task<> StatusStore::refreshStatus() {
    // If call 1 answers after call 2 has begun, its number 1 no longer equals 2 and its result is
    // dropped.
    const quint64 generation = ++m_generation;
    QPointer<StatusStore> self(this);
    bool signedIn = false;
    if (m_sources.isLoggedIn) {
        try {
            auto checking = m_sources.isLoggedIn();
            signedIn = co_await checking;
        } catch (...) {
            // A failed check counts as signed out, as does a missing source.
            signedIn = false;
        }
    }
    // self is tested first, because m_generation is itself a member.
    if (!self || generation != m_generation) co_return;
    setLoggedIn(signedIn);
    refreshQueueSize();
    refreshExtensionPending();
    QString platform = QStringLiteral("linux");
    if (m_sources.platform) {
        try {
            platform = m_sources.platform();
        } catch (...) {
        }
    }
    // Any other name is shown as "linux", which is also the value when the source is missing or
    // throws.
    if (platform != QLatin1String("windows") && platform != QLatin1String("macos")) platform = QStringLiteral("linux");
    if (platform != m_platform) {
        m_platform = platform;
        Q_EMIT platformChanged();
    }
    // Set last, so whoever reacts to this signal finds the other values filled in.
    if (!m_statusKnown) {
        m_statusKnown = true;
        Q_EMIT statusKnownChanged();
    }
}

void StatusStore::refreshQueueSize() {
    int size = 0;
    if (m_sources.queuedCount) {
        try {
            size = m_sources.queuedCount();
        } catch (...) {
            // A queue that cannot be read keeps the badge it had.
            return;
        }
    }
    if (size == m_queueSize) return;
    m_queueSize = size;
    Q_EMIT queueSizeChanged();
}

void StatusStore::refreshExtensionPending() {
    int size = 0;
    if (m_sources.extensionPendingCount) {
        try {
            size = m_sources.extensionPendingCount();
        } catch (...) {
            // Unlike the queue's badge, a count that cannot be read falls to 0.
            size = 0;
        }
    }
    if (size == m_extensionPendingSize) return;
    m_extensionPendingSize = size;
    Q_EMIT extensionPendingSizeChanged();
}

} // namespace norv::app
