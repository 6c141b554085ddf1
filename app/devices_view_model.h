#pragma once
// The devices page: the account's receiving devices, a pairing code with its countdown, revocation.
// Every call needs a signed-in account; signed out the page shows nothing and asks for nothing.
#include "core/api.h"
#include "core/queue_storage.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <optional>

namespace norv::app {

class AppContext;

// The name the pairing request gives this application: the same in every interface language.
QString pairingDeviceName();
// Seconds left until expiresAtMs, rounded up; 0 at and after it.
int remainingSeconds(std::int64_t expiresAtMs, std::int64_t nowMs);

class DevicesViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString pairCode READ pairCode NOTIFY pairCodeChanged)
    Q_PROPERTY(bool hasCode READ hasCode NOTIFY pairCodeChanged)
    Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY countdownChanged)
    Q_PROPERTY(bool codeExpired READ codeExpired NOTIFY countdownChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        PlatformRole,
        MetaRole,         // "Bound … · last seen …" in the current language
        CapabilitiesRole, // "Capabilities: …" in the current language
        RevokingRole,
    };
    Q_ENUM(Role)

    struct Options {
        core::Clock now; // the session's clock when empty
    };

    explicit DevicesViewModel(AppContext& context, Options options = {}, QObject* parent = nullptr);
    ~DevicesViewModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loading() const { return m_loading; }
    bool starting() const { return m_starting; }
    QString error() const { return m_error; }
    bool hasError() const { return !m_error.isEmpty(); }
    int count() const { return static_cast<int>(m_devices.size()); }
    QString pairCode() const { return m_code; }
    bool hasCode() const { return !m_code.isEmpty(); }
    int remainingSeconds() const;
    bool codeExpired() const { return hasCode() && remainingSeconds() == 0; }
    // The page is the current route.
    bool active() const { return m_active; }
    // The one-second countdown tick is running.
    bool ticking() const { return m_tick.isActive(); }
    const QList<core::DeviceInfo>& devices() const { return m_devices; }
    std::int64_t expiresAt() const { return m_expiresAt; }
    // What the one-second timer does: reads the clock and redraws the countdown.
    void tick();

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void generateCode();
    Q_INVOKABLE void revoke(const QString& id);

    // The awaitable forms of the actions (the invokables start these).
    QCoro::Task<> load();
    QCoro::Task<> doGenerateCode();
    QCoro::Task<> doRevoke(QString id);
    // While a live code is shown: the device list read quietly, so a device that used the code appears
    // (and the code, now spent, goes) without a Refresh.
    QCoro::Task<> watchPairing();

Q_SIGNALS:
    void loadingChanged();
    void startingChanged();
    void errorChanged();
    void countChanged();
    void pairCodeChanged();
    void countdownChanged();
    void activeChanged();
    void tickingChanged();

private:
    void setActive(bool active);
    void onShown();
    void onSignInChanged(bool signedIn);
    void setLoading(bool value);
    void setStarting(bool value);
    void setError(const QString& error);
    void setDevices(const QList<core::DeviceInfo>& devices);
    void clearCode();
    void updateTimers();
    std::int64_t now() const;
    QString locale() const;

    AppContext& m_context;
    Options m_options;
    QList<core::DeviceInfo> m_devices;
    QSet<QString> m_revoking;
    bool m_active = false;
    bool m_loading = false;
    bool m_starting = false;
    QString m_error;
    QString m_code;
    std::int64_t m_expiresAt = 0;
    std::int64_t m_now = 0;
    // Answers of a load started before a sign-out (or before a newer load) are dropped.
    quint64 m_loadGeneration = 0;
    QTimer m_tick;       // once a second while a live code is shown
    QTimer m_minuteTick; // relative "last seen" times while the page is shown
    QTimer m_pairingWatch; // every few seconds while a live code is shown
    QSet<QString> m_devicesAtCode; // the devices there were when the code was made
    bool m_haveDevicesAtCode = false;
    bool m_watching = false;
};

} // namespace norv::app
