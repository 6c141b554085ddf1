#pragma once
// The application-wide status the window shows (signed in, queue badge, platform) and the one toast.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace norv::app {

class StatusStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY loggedInChanged)
    Q_PROPERTY(int queueSize READ queueSize NOTIFY queueSizeChanged)
    Q_PROPERTY(int extensionPendingSize READ extensionPendingSize NOTIFY extensionPendingSizeChanged)
    Q_PROPERTY(QString platform READ platform NOTIFY platformChanged)
    Q_PROPERTY(bool hasToast READ hasToast NOTIFY toastChanged)
    Q_PROPERTY(QString toastKind READ toastKind NOTIFY toastChanged)
    Q_PROPERTY(QString toastText READ toastText NOTIFY toastChanged)
    Q_PROPERTY(bool statusKnown READ statusKnown NOTIFY statusKnownChanged)

public:
    static constexpr int kToastMs = 3600;

    struct Sources {
        std::function<QCoro::Task<bool>()> isLoggedIn;
        std::function<int()> queuedCount;
        std::function<int()> extensionPendingCount;
        std::function<QString()> platform;
    };

    explicit StatusStore(Sources sources, QObject* parent = nullptr);

    bool loggedIn() const { return m_loggedIn; }
    int queueSize() const { return m_queueSize; }
    int extensionPendingSize() const { return m_extensionPendingSize; }
    QString platform() const { return m_platform; }
    bool hasToast() const { return !m_toastKind.isEmpty(); }
    QString toastKind() const { return m_toastKind; }
    QString toastText() const { return m_toastText; }
    // False until the first refresh has finished: the footer shows signed out until then.
    bool statusKnown() const { return m_statusKnown; }

    // kind is "info", "success" or "error". Replaces any toast and clears it kToastMs later.
    Q_INVOKABLE void notify(const QString& kind, const QString& text);
    Q_INVOKABLE void dismissToast();
    // Holds the clear while the toast is hovered or focused; the full period runs again afterwards.
    Q_INVOKABLE void holdToast(bool held);

    // Only the newest call's results are applied: a refresh started before a sign-out cannot set
    // loggedIn back.
    QCoro::Task<> refreshStatus();
    void refreshQueueSize();
    void refreshExtensionPending();

Q_SIGNALS:
    void loggedInChanged(bool loggedIn);
    void queueSizeChanged();
    void extensionPendingSizeChanged();
    void platformChanged();
    void toastChanged();
    void statusKnownChanged();
    // The Settings page wrote new settings: pages that show a stored default follow them.
    void settingsSaved();

private:
    void setLoggedIn(bool value);

    Sources m_sources;
    bool m_loggedIn = false;
    int m_queueSize = 0;
    int m_extensionPendingSize = 0;
    QString m_platform = QStringLiteral("linux");
    QString m_toastKind;
    QString m_toastText;
    bool m_statusKnown = false;
    bool m_toastHeld = false;
    quint64 m_generation = 0;
    QTimer m_toastTimer;
};

} // namespace norv::app
