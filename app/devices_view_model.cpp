/*
 * Drives the devices page: it lists the account's bound devices, hands out a pairing code with a
 * countdown, and revokes a device after a confirmation. The shell's route decides whether the page
 * is active, and updateTimers() derives the timers from that, the code and the list. Requests run
 * as coroutines that hold a QPointer to the model and test it after an await before touching
 * members, since the model may be gone by then. m_loadGeneration, raised by a load and by a
 * sign-in change, lets a late answer be recognised and dropped. The countdown and the relative
 * times are worked out from the stored clock reading m_now.
 */
#include "app/devices_view_model.h"

#include "app/app_context.h"
#include "app/format.h"
#include "app/i18n.h"
#include "core/share_client.h"

#include <QPointer>
#include <cmath>

namespace norv::app {

namespace {
constexpr int kTickMs = 1000;
constexpr int kMinuteMs = 60'000;
constexpr int kPairingWatchMs = 3000;
const QString kRoute = QStringLiteral("devices");
} // namespace

QString pairingDeviceName() { return APP_CANONICAL_NAME + QStringLiteral(" Desktop"); }

// Rounds up, so a code shows 0 only once it has really expired: 1001 ms left give (1001 + 999) /
// 1000 = 2, and 1 ms left still gives 1. An expiry of zero or less counts as no code.
int remainingSeconds(std::int64_t expiresAtMs, std::int64_t nowMs) {
    if (expiresAtMs <= 0 || expiresAtMs <= nowMs) return 0;
    const std::int64_t left = expiresAtMs - nowMs;
    return static_cast<int>((left + 999) / 1000);
}

DevicesViewModel::DevicesViewModel(AppContext& context, Options options, QObject* parent)
    : QAbstractListModel(parent), m_context(context), m_options(std::move(options)) {
    m_now = now();
    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &DevicesViewModel::tick);
    m_pairingWatch.setInterval(kPairingWatchMs);
    connect(&m_pairingWatch, &QTimer::timeout, this, [this] { watchPairing(); });
    m_minuteTick.setInterval(kMinuteMs);
    connect(&m_minuteTick, &QTimer::timeout, this, [this] {
        m_now = now();
        // The bound and seen times are formatted inside data(), so the rows are announced as
        // changed for their text to move on. An empty list has no first and last index to report.
        if (!m_devices.isEmpty()) Q_EMIT dataChanged(index(0), index(count() - 1), {MetaRole});
    });

    Shell* shell = m_context.shell();
    connect(shell, &Shell::routeChanged, this, [this, shell] { setActive(shell->route() == kRoute); });
    connect(shell, &Shell::uiLocaleChanged, this, [this] {
        if (!m_devices.isEmpty()) Q_EMIT dataChanged(index(0), index(count() - 1), {MetaRole, CapabilitiesRole});
        Q_EMIT countdownChanged();
    });
    connect(m_context.status(), &StatusStore::loggedInChanged, this, &DevicesViewModel::onSignInChanged);
    // Made on the page's first visit: it is shown now.
    setActive(shell->route() == kRoute);
}

DevicesViewModel::~DevicesViewModel() = default;

std::int64_t DevicesViewModel::now() const {
    // A clock given in the options replaces the session's, for the countdown as well as for the
    // relative times.
    return m_options.now ? m_options.now() : m_context.session().now();
}

QString DevicesViewModel::locale() const { return m_context.locale(); }

int DevicesViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant DevicesViewModel::data(const QModelIndex& index, int role) const {
    // A stale row, or an index below another item, yields an empty value instead of reading past
    // the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const core::DeviceInfo& device = m_devices.at(index.row());
    switch (role) {
    case IdRole:
        return device.id;
    case Qt::DisplayRole:
    case NameRole:
        return device.name;
    case PlatformRole:
        return device.platform;
    case MetaRole: {
        const QString seen = device.lastSeenAt
                                 ? formatRelative(locale(), static_cast<double>(*device.lastSeenAt), m_now)
                                 : kNoValue;
        return t(locale(), QStringLiteral("devices.meta"),
                 {{QStringLiteral("bound"), formatDateTime(static_cast<double>(device.createdAt))},
                  {QStringLiteral("seen"), seen}});
    }
    case CapabilitiesRole: {
        const QString caps = device.capabilities.isEmpty() ? kNoValue : device.capabilities.join(QStringLiteral(", "));
        return t(locale(), QStringLiteral("devices.capabilities"), {{QStringLiteral("caps"), caps}});
    }
    case RevokingRole:
        return m_revoking.contains(device.id);
    default:
        return {};
    }
}

QHash<int, QByteArray> DevicesViewModel::roleNames() const {
    return {{IdRole, "deviceId"},     {NameRole, "name"},       {PlatformRole, "platform"},
            {MetaRole, "meta"},       {CapabilitiesRole, "capabilities"}, {RevokingRole, "revoking"}};
}

// Measured against m_now rather than the live clock, so the value moves when m_now is refreshed,
// once a second while the countdown runs.
int DevicesViewModel::remainingSeconds() const { return m_code.isEmpty() ? 0 : app::remainingSeconds(m_expiresAt, m_now); }

void DevicesViewModel::setActive(bool active) {
    if (m_active == active) return;
    m_active = active;
    // A code is only for the moment it is shown: leaving the page forgets it.
    if (!active) clearCode();
    // Runs after m_active has changed, because the timers are decided from it, and before
    // activeChanged, so that listeners find them already settled.
    updateTimers();
    Q_EMIT activeChanged();
    if (active) onShown();
}

// Refreshes the sign-in state before loading, because load() returns at once while signed out.
// Nobody awaits this coroutine, so an exception ends here; if the refresh throws, the load is
// skipped.
void DevicesViewModel::onShown() {
    QPointer<DevicesViewModel> self(this);
    // The lambda captures nothing and takes parameters instead: those are copied into the
    // coroutine's frame, while captures would die with the temporary closure at the first
    // suspension.
    [](QPointer<DevicesViewModel> self, StatusStore* status) -> QCoro::Task<> {
        try {
            auto refreshing = status->refreshStatus();
            co_await refreshing;
            if (!self) co_return;
            auto loading = self->load();
            co_await loading;
        } catch (...) {
        }
    }(self, m_context.status());
}

void DevicesViewModel::onSignInChanged(bool signedIn) {
    // Answers still under way belong to the previous account.
    ++m_loadGeneration;
    // A load overtaken by the new generation returns without resetting the flag, so it has to be
    // cleared here.
    setLoading(false);
    if (!signedIn) {
        setDevices({});
        setError(QString());
        clearCode();
        return;
    }
    if (m_active) load();
}

void DevicesViewModel::setLoading(bool value) {
    if (m_loading == value) return;
    m_loading = value;
    Q_EMIT loadingChanged();
}

void DevicesViewModel::setStarting(bool value) {
    if (m_starting == value) return;
    m_starting = value;
    Q_EMIT startingChanged();
}

void DevicesViewModel::setError(const QString& error) {
    if (m_error == error) return;
    m_error = error;
    Q_EMIT errorChanged();
}

void DevicesViewModel::setDevices(const QList<core::DeviceInfo>& devices) {
    const int before = count();
    // Rows are removed and inserted as ranges, which must not be empty, hence the checks on both
    // sides. The revoking marks go with the old rows.
    if (before > 0) {
        beginRemoveRows({}, 0, before - 1);
        m_devices.clear();
        m_revoking.clear();
        endRemoveRows();
    }
    if (!devices.isEmpty()) {
        beginInsertRows({}, 0, static_cast<int>(devices.size()) - 1);
        m_devices = devices;
        endInsertRows();
    }
    m_now = now();
    // Replacing three devices with three others changes the rows but not the count, so
    // countChanged stays silent.
    if (before != count()) Q_EMIT countChanged();
    updateTimers();
}

void DevicesViewModel::clearCode() {
    // Does nothing without a code, so callers need not check and no needless signals go out.
    if (m_code.isEmpty() && m_expiresAt == 0) return;
    m_code.clear();
    m_expiresAt = 0;
    Q_EMIT pairCodeChanged();
    Q_EMIT countdownChanged();
    updateTimers();
}

void DevicesViewModel::tick() {
    m_now = now();
    Q_EMIT countdownChanged();
    // Once the code has expired nothing on the page changes any more until the next code.
    updateTimers();
}

// Brings the three timers in line with the current state and can be called at any time. The
// countdown and the pairing check need an active page and an unexpired code; the minute timer
// needs an active page with devices on it.
void DevicesViewModel::updateTimers() {
    const bool wasTicking = m_tick.isActive();
    const bool live = m_active && hasCode() && remainingSeconds() > 0;
    if (live && !wasTicking)
        m_tick.start();
    else if (!live && wasTicking)
        m_tick.stop();
    if (wasTicking != m_tick.isActive()) Q_EMIT tickingChanged();

    // Started only when idle, because starting a running QTimer begins its interval anew. tick()
    // comes through here every 1000 ms, so a 3000 ms timer restarted each time would never fire.
    if (live && !m_pairingWatch.isActive())
        m_pairingWatch.start();
    else if (!live)
        m_pairingWatch.stop();

    const bool showsTimes = m_active && !m_devices.isEmpty();
    if (showsTimes && !m_minuteTick.isActive())
        m_minuteTick.start();
    else if (!showsTimes)
        m_minuteTick.stop();
}

void DevicesViewModel::refresh() { load(); }

// Replaces the list with the service's answer. The old rows stay visible until it arrives, and the
// latest call wins.
QCoro::Task<> DevicesViewModel::load() {
    QPointer<DevicesViewModel> self(this);
    if (!m_context.status()->loggedIn()) co_return;
    // With two loads under way, say 4 and 5, the first finds 4 != 5 when it resumes and leaves
    // list, error and loading flag to the second.
    const quint64 generation = ++m_loadGeneration;
    setLoading(true);
    setError(QString());
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self || generation != m_loadGeneration) co_return;
        auto listTask = client->listDevices();
        const QList<core::DeviceInfo> devices = co_await listTask;
        if (!self || generation != m_loadGeneration) co_return;
        setDevices(devices);
    } catch (...) {
        // A failure of an overtaken load must not wipe the list or show its error over the newer
        // one.
        if (!self || generation != m_loadGeneration) co_return;
        // The error panel replaces the list, even one that was loaded before.
        setDevices({});
        setError(errorMessage(std::current_exception()));
    }
    setLoading(false);
}

// Runs on each beat of the pairing timer and compares the service's devices with those known when
// the code was made; an id not among them means the code was used.
QCoro::Task<> DevicesViewModel::watchPairing() {
    // A request slower than the beat is still out when the next one comes; m_watching keeps the
    // two from overlapping.
    if (m_watching || !hasCode() || !m_context.status()->loggedIn()) co_return;
    QPointer<DevicesViewModel> self(this);
    m_watching = true;
    const QString code = m_code;
    // Read but not raised, so a check does not invalidate a load that is under way.
    const quint64 generation = m_loadGeneration;
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        auto listTask = client->listDevices();
        const QList<core::DeviceInfo> devices = co_await listTask;
        if (!self) co_return;
        // Reset before the checks below, so that none of their early returns blocks the next beat.
        m_watching = false;
        // A newer code, a load or a sign-out meanwhile has the last word.
        if (code != m_code || generation != m_loadGeneration || m_loading) co_return;
        // Without a trusted list from before the code, this first answer becomes the baseline and
        // announces nobody.
        if (!m_haveDevicesAtCode) {
            for (const core::DeviceInfo& device : devices)
                m_devicesAtCode.insert(device.id);
            m_haveDevicesAtCode = true;
            co_return;
        }
        QString paired;
        for (const core::DeviceInfo& device : devices)
            if (!m_devicesAtCode.contains(device.id)) paired = device.name;
        // With a and b as baseline, an answer of a, b and c yields the name of c. An answer that
        // merely lacks a device ends here and leaves the list alone.
        if (paired.isNull()) co_return;
        setDevices(devices);
        // The code is spent: counting it down further would invite a second device to try it.
        clearCode();
        m_context.status()->notify(QStringLiteral("success"),
                                   t(locale(), QStringLiteral("devices.paired"), {{QStringLiteral("name"), paired}}));
    } catch (...) {
        // A quiet check: a failure leaves the page as it is, and the next beat tries again.
        if (self) m_watching = false;
    }
}

void DevicesViewModel::generateCode() { doGenerateCode(); }

QCoro::Task<> DevicesViewModel::doGenerateCode() {
    QPointer<DevicesViewModel> self(this);
    // One request at a time: a second call while m_starting is set does nothing.
    if (m_starting || !m_context.status()->loggedIn()) co_return;
    const quint64 generation = m_loadGeneration;
    StatusStore* status = m_context.status();
    setStarting(true);
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        auto pairing = client->pairStart(pairingDeviceName());
        const core::PairStartResult result = co_await pairing;
        if (!self) co_return;
        // Cleared before the returns below, otherwise a dropped code would leave the page in its
        // starting state.
        setStarting(false);
        // A sign-out while the request ran: the code belongs to an account no longer here.
        if (generation != m_loadGeneration && !status->loggedIn()) co_return;
        // A page left meanwhile forgets the code, as it would have had it arrived sooner.
        if (!m_active) co_return;
        m_code = result.code;
        m_expiresAt = result.expiresAt;
        // The devices before the code, to tell the one that uses it; a list not read (yet) is read by
        // the first check instead.
        m_devicesAtCode.clear();
        // While a load runs or after one has failed, the rows may be incomplete, and a device
        // bound long ago would pass for a new one.
        m_haveDevicesAtCode = !m_loading && m_error.isEmpty();
        for (const core::DeviceInfo& device : m_devices)
            m_devicesAtCode.insert(device.id);
        // No countdown may have been running, so m_now can be old; it is refreshed before the
        // signals make the page read the remaining seconds.
        m_now = now();
        Q_EMIT pairCodeChanged();
        Q_EMIT countdownChanged();
        updateTimers();
        status->notify(QStringLiteral("info"), t(locale(), QStringLiteral("devices.pairCodeCreated")));
    } catch (...) {
        if (!self) co_return;
        setStarting(false);
        // An earlier code stays shown.
        status->notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
}

void DevicesViewModel::revoke(const QString& id) { doRevoke(id); }

// Takes the id by value, since the coroutine's frame must own it across the awaits.
QCoro::Task<> DevicesViewModel::doRevoke(QString id) {
    QPointer<DevicesViewModel> self(this);
    // Looked up anew on each use, because a reload during an await can move or drop the row.
    const auto rowOf = [this](const QString& deviceId) {
        for (int i = 0; i < count(); ++i)
            if (m_devices.at(i).id == deviceId) return i;
        return -1;
    };
    const int row = rowOf(id);
    if (row < 0 || m_revoking.contains(id)) co_return;
    StatusStore* status = m_context.status();
    const QString lang = locale();
    ConfirmRequest request;
    request.title = appName(lang);
    request.text = t(lang, QStringLiteral("devices.revokeConfirm"), {{QStringLiteral("name"), m_devices.at(row).name}});
    request.okText = t(lang, QStringLiteral("devices.revoke"));
    request.cancelText = t(lang, QStringLiteral("common.cancel"));
    const auto setRevoking = [this, &rowOf](const QString& deviceId, bool on) {
        if (on)
            m_revoking.insert(deviceId);
        else
            m_revoking.remove(deviceId);
        if (const int r = rowOf(deviceId); r >= 0) Q_EMIT dataChanged(index(r), index(r), {RevokingRole});
    };
    // Set before the question is asked, so a second call for the same device returns early while
    // the dialog is open.
    setRevoking(id, true);
    try {
        auto asking = m_context.host().confirm(request);
        const bool confirmed = co_await asking;
        if (!self) co_return;
        if (!confirmed) {
            setRevoking(id, false);
            co_return;
        }
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        auto revoking = client->revokeDevice(id);
        co_await revoking;
        if (!self) co_return;
        // The mark is taken off while the row still exists, so its change can be reported before
        // the row goes.
        setRevoking(id, false);
        // Only that device leaves the list; the rest is not reloaded.
        if (const int r = rowOf(id); r >= 0) {
            beginRemoveRows({}, r, r);
            m_devices.removeAt(r);
            endRemoveRows();
            Q_EMIT countChanged();
            updateTimers();
        }
        status->notify(QStringLiteral("success"), t(locale(), QStringLiteral("devices.revoked")));
    } catch (...) {
        if (!self) co_return;
        setRevoking(id, false);
        status->notify(QStringLiteral("error"), errorMessage(std::current_exception()));
    }
}

} // namespace norv::app
