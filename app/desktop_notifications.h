#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus), for work that ends while the window is out of sight: a replay of the offline queue,
// a publication (with "Copy link" and "Open" that act from the notification itself) and a sign-in
// finished in the browser. Without a bus or a service that answers, nothing is shown and nothing fails.
#include "app/offline_queue.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace norv::app {

inline const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
inline const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");
// The action keys a publication's notification carries.
inline const QString kNotifyCopyAction = QStringLiteral("copy-link");
inline const QString kNotifyOpenAction = QStringLiteral("open");

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    struct Deps {
        std::function<QString()> locale;
        // The settings' switch (on when unknown).
        std::function<bool()> enabled;
        // True while the window is hidden, minimised or without the focus.
        std::function<bool()> windowInBackground;
        // Copies to the clipboard; false when the clipboard did not take the text.
        std::function<bool(const QString& text)> copy;
        std::function<void(const QString& url)> open;
    };

    // The session bus unless another connection is given (tests bring a private bus).
    DesktopNotifications(Deps deps, QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // Each says whether a notification was asked for (the service may still not answer).
    bool replayFinished(const QueueFlushResult& result);
    // heading: what the window's result says ("Link created"); a generic one when empty.
    bool published(const QString& shortUrl, const QString& heading);
    bool signedIn();

Q_SIGNALS:
    // The service answered a notification with its id (tests wait for it).
    void shown(uint id);
    // An action of one of our notifications was carried out (after the copy or the opening).
    void actionDone(const QString& action, const QString& url, bool ok);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& actionKey);
    void onClosed(uint id, uint reason);

private:
    bool send(const QString& summary, const QString& body, const QStringList& actions, const QString& url);
    bool allowed() const;
    QString text(const QString& key) const;

    Deps m_deps;
    QDBusConnection m_bus;
    // The short URL each of our open notifications with actions carries.
    QHash<uint, QString> m_links;
};

} // namespace norv::app
