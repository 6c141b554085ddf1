/*
 * Keeps the account's role up to date through a single request that concurrent callers share. A
 * caller starts the request if none runs, waits for the settled signal and then reads the stored
 * role. The request fetches a token, asks the service for the account and stores what it learns. A
 * generation number ties each request to the session it began in, so clearing can release the
 * waiting callers at once while the late answer changes nothing.
 */
#include "manage/role_gate.h"

#include "core/error.h"
#include "manage/log.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

namespace norv::manage {

bool isAdminRole(const QString& value) { return value == QLatin1String("admin"); }

RoleGate::RoleGate(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {}

void RoleGate::setRole(const QString& role) {
    if (m_role == role) return;
    m_role = role;
    Q_EMIT roleChanged();
}

void RoleGate::clearRole() {
    // The number moves first, so the running request is already outdated when the signals below
    // reach their listeners. The role is emptied before settled, so released callers read "".
    ++m_generation;
    setRole(QString());
    if (m_inFlight) {
        m_inFlight = false;
        Q_EMIT settled();
    }
}

void RoleGate::syncRole(bool signedIn) {
    if (!signedIn) {
        clearRole();
        return;
    }
    loadRole();
}

QCoro::Task<QString> RoleGate::loadRole() {
    QPointer<RoleGate> self(this);
    if (!m_inFlight) {
        m_inFlight = true;
        runRequest(m_generation);
    }
    // The request may have ended before its first suspension, for instance without a token
    // provider. Its settled signal is then already past, and waiting for it would hang.
    if (m_inFlight) {
        auto settledTask = qCoro(this, &RoleGate::settled);
        co_await settledTask;
    }
    // The gate may have been destroyed during the wait, so no member is read before this check.
    if (!self) co_return QString();
    const QString role = m_role;
    co_return role;
}

QCoro::Task<> RoleGate::runRequest(quint64 generation) {
    QPointer<RoleGate> self(this);
    const auto finish = [&] {
        // An outdated request must leave the marker alone: it may by now belong to a newer
        // request.
        if (!self || generation != m_generation) return;
        m_inFlight = false;
        Q_EMIT settled();
    };
    std::optional<QString> token;
    try {
        if (m_deps.token) {
            auto tokenTask = m_deps.token();
            token = co_await tokenTask;
        }
    } catch (...) {
        qCInfo(lcAdmin).noquote() << "no sign-in for the role check:"
                                  << core::logText(core::toError(std::current_exception()).message());
        token.reset();
    }
    if (!self || generation != m_generation) co_return;
    if (!token || token->isEmpty()) {
        // No sign-in: no request, no role. Dropping the marker ends it for the waiting callers.
        ++m_generation;
        setRole(QString());
        m_inFlight = false;
        Q_EMIT settled();
        co_return;
    }
    try {
        std::shared_ptr<LinksApi> client = m_deps.api ? m_deps.api() : nullptr;
        if (!client) throw core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("no client"));
        auto meTask = client->me();
        const QJsonObject me = co_await meTask;
        // An answer for a session that has ended since (sign-out, another account) is not applied.
        if (!self || generation != m_generation) co_return;
        // Any role other than the exact text "admin", a missing one included, counts as "user".
        setRole(isAdminRole(me.value(QLatin1String("role")).toString()) ? QStringLiteral("admin")
                                                                        : QStringLiteral("user"));
    } catch (...) {
        // The last known role stays; the user is not told, the log is.
        qCInfo(lcAdmin).noquote() << "the role could not be read:"
                                  << core::logText(core::toError(std::current_exception()).message());
    }
    finish();
}

} // namespace norv::manage
