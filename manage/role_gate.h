#pragma once
// The account's role, read from GET /me on the share service and kept for the process: it decides whether
// the window shows the Admin entry and whether the Admin page opens its consoles. It gates the interface
// only; the service checks the role on every administrator route.
//
// One request at a time: callers that arrive while it runs share its outcome. A failure keeps the last
// known role, so the entry neither flickers nor appears by mistake. Clearing the role (sign-out) drops the
// request in flight: its answer, when it comes, is discarded.
#include "manage/links_api.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace norv::manage {

// True exactly for the text "admin".
bool isAdminRole(const QString& value);

class RoleGate : public QObject {
    Q_OBJECT
    // "" (unknown), "user" or "admin".
    Q_PROPERTY(QString role READ role NOTIFY roleChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY roleChanged)
public:
    struct Deps {
        std::function<std::shared_ptr<LinksApi>()> api;
        // The signed-in account's access token, or nothing; may fail (counts as no token).
        TokenProvider token;
    };
    explicit RoleGate(Deps deps, QObject* parent = nullptr);

    QString role() const { return m_role; }
    bool isAdmin() const { return m_role == QLatin1String("admin"); }
    bool loading() const { return m_inFlight; }

    // The role after the request (or the shared one in flight); "" when unknown.
    QCoro::Task<QString> loadRole();
    void clearRole();
    // Signed out: clear; signed in: load (not awaited).
    void syncRole(bool signedIn);

Q_SIGNALS:
    void roleChanged();
    // The request in flight has ended (whatever its outcome) or was dropped.
    void settled();

private:
    QCoro::Task<> runRequest(quint64 generation);
    void setRole(const QString& role);

    Deps m_deps;
    QString m_role;
    bool m_inFlight = false;
    quint64 m_generation = 0; // every clearRole(); answers of an older generation are discarded
};

} // namespace norv::manage
