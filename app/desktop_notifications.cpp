#include "app/desktop_notifications.h"

#include "app/i18n.h"
#include "app/queue_view_model.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace norv::app {

DesktopNotifications::DesktopNotifications(Deps deps, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    m_bus.connect(kNotificationsService, kNotificationsPath, kNotificationsInterface, QStringLiteral("ActionInvoked"),
                  this, SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kNotificationsService, kNotificationsPath, kNotificationsInterface,
                  QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

QString DesktopNotifications::text(const QString& key) const {
    return t(m_deps.locale ? m_deps.locale() : DEFAULT_UI_LOCALE, key);
}

bool DesktopNotifications::allowed() const {
    if (!m_bus.isConnected()) return false;
    if (m_deps.enabled && !m_deps.enabled()) return false;
    // In front of the user the window's own toast says it already.
    return !m_deps.windowInBackground || m_deps.windowInBackground();
}

bool DesktopNotifications::replayFinished(const QueueFlushResult& result) {
    // A pass that neither published nor failed anything changed nothing worth a notification.
    if (result.succeeded == 0 && result.failed == 0 && result.removalErrors.isEmpty() && result.writeErrors.isEmpty())
        return false;
    if (!allowed()) return false;
    const QString lang = m_deps.locale ? m_deps.locale() : DEFAULT_UI_LOCALE;
    return send(t(lang, QStringLiteral("queue.title")), replayOutcome(lang, result).text, {}, QString());
}

bool DesktopNotifications::published(const QString& shortUrl, const QString& heading) {
    if (shortUrl.isEmpty() || !allowed()) return false;
    return send(heading.isEmpty() ? text(QStringLiteral("notify.publishedTitle")) : heading, shortUrl,
                {kNotifyCopyAction, text(QStringLiteral("compose.copyLink")), kNotifyOpenAction,
                 text(QStringLiteral("notify.open"))},
                shortUrl);
}

bool DesktopNotifications::signedIn() {
    if (!allowed()) return false;
    return send(text(QStringLiteral("notify.signedInTitle")), text(QStringLiteral("notify.signedInBody")), {}, QString());
}

bool DesktopNotifications::send(const QString& summary, const QString& body, const QStringList& actions,
                                const QString& url) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath, kNotificationsInterface, QStringLiteral("Notify"));
    // Bodies are plain text to us; services that read markup in them would otherwise take "<" from a
    // title as the start of a tag.
    QString plain = body;
    plain.replace(QLatin1Char('&'), QStringLiteral("&amp;")).replace(QLatin1Char('<'), QStringLiteral("&lt;")).replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    const QString lang = m_deps.locale ? m_deps.locale() : DEFAULT_UI_LOCALE;
    call << appName(lang) << uint(0) << QString() << summary << plain << actions << QVariantMap() << int(-1);
    // Asynchronous: a bus without the service answers with an error that is simply dropped, and a
    // service that hangs holds up nothing.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, url] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) return;
        const uint id = reply.value();
        if (!url.isEmpty()) m_links.insert(id, url);
        Q_EMIT shown(id);
    });
    return true;
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
    const auto found = m_links.constFind(id);
    if (found == m_links.constEnd()) return; // another program's notification, or an expired one of ours
    const QString url = *found;
    if (actionKey == kNotifyCopyAction) {
        const bool copied = m_deps.copy && m_deps.copy(url);
        Q_EMIT actionDone(actionKey, url, copied);
    } else if (actionKey == kNotifyOpenAction) {
        if (m_deps.open) m_deps.open(url);
        Q_EMIT actionDone(actionKey, url, bool(m_deps.open));
    }
}

void DesktopNotifications::onClosed(uint id, uint) { m_links.remove(id); }

} // namespace norv::app
