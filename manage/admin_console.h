#pragma once
// The administration page's view-model: the role check (status refresh, fresh clients, GET /me) and the
// two consoles in administrator mode. The consoles are told they are signed in only while the account
// is an administrator, so a regular account never sends an administrator request from here.
#include "manage/links_manager.h"
#include "manage/mem_manager.h"
#include "manage/role_gate.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>

namespace norv::manage {

class AdminConsole : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)       // "loading" or "ready"
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged) // "links" or "mem"
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accessChanged)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY accessChanged)
    Q_PROPERTY(bool consolesShown READ consolesShown NOTIFY accessChanged)
    Q_PROPERTY(QObject* linksManager READ linksManager CONSTANT)
    Q_PROPERTY(QObject* memManager READ memManager CONSTANT)
public:
    struct Deps {
        RoleGate* gate = nullptr;
        // Refreshes the status store; yields whether the account is signed in.
        std::function<QCoro::Task<bool>()> refreshStatus;
        // Drops the cached clients so the next ones follow the settings as they are now.
        std::function<void()> resetClients;
    };
    // Takes ownership of both managers and puts them in administrator mode.
    AdminConsole(Deps deps, LinksManager* links, MemManager* mem, QObject* parent = nullptr);

    QString state() const { return m_state; }
    QString tab() const { return m_tab; }
    void setTab(const QString& tab);
    bool signedIn() const { return m_signedIn; }
    bool isAdmin() const { return m_deps.gate && m_deps.gate->isAdmin(); }
    bool consolesShown() const { return m_state == QLatin1String("ready") && m_signedIn && isAdmin(); }
    QObject* linksManager() const { return m_links; }
    QObject* memManager() const { return m_mem; }

    // The signed-in flag of the status store, as it changes.
    void setSignedIn(bool signedIn);
    Q_INVOKABLE void recheck();
    QCoro::Task<> doRecheck();

Q_SIGNALS:
    void stateChanged();
    void tabChanged();
    void accessChanged();

private:
    void applyAccess();

    Deps m_deps;
    QPointer<LinksManager> m_links;
    QPointer<MemManager> m_mem;
    QString m_state = QStringLiteral("loading");
    QString m_tab = QStringLiteral("links");
    bool m_signedIn = false;
    quint64 m_check = 0;
};

} // namespace norv::manage
