/*
 * Decides when the two administration consoles may send requests by feeding both the same flag:
 * check finished, signed in and administrator. A recheck first closes them, reads the sign-in
 * state, drops old clients, loads the role and then reports ready. Sign-in and role changes from
 * outside pass through the same applyAccess().
 */
#include "manage/admin_console.h"

#include "core/error.h"
#include "manage/log.h"

namespace norv::manage {

AdminConsole::AdminConsole(Deps deps, LinksManager* links, MemManager* mem, QObject* parent)
    : QObject(parent), m_deps(std::move(deps)), m_links(links), m_mem(mem) {
    if (m_links) {
        m_links->setParent(this);
        m_links->setAdminMode(true);
    }
    if (m_mem) {
        m_mem->setParent(this);
        m_mem->setAdminMode(true);
    }
    if (m_deps.gate) connect(m_deps.gate, &RoleGate::roleChanged, this, &AdminConsole::applyAccess);
}

void AdminConsole::setTab(const QString& tab) {
    // An unknown tab name falls back to "links".
    const QString next = tab == QLatin1String("mem") ? tab : QStringLiteral("links");
    if (m_tab == next) return;
    m_tab = next;
    Q_EMIT tabChanged();
}

void AdminConsole::setSignedIn(bool signedIn) {
    if (m_signedIn == signedIn) return;
    m_signedIn = signedIn;
    applyAccess();
}

// Both consoles start together as soon as the account is known to be an administrator, and stop
// (emptied) as soon as it is not.
void AdminConsole::applyAccess() {
    const bool open = consolesShown();
    if (m_links) m_links->setSignedIn(open);
    if (m_mem) m_mem->setSignedIn(open);
    Q_EMIT accessChanged();
}

void AdminConsole::recheck() { doRecheck(); }

QCoro::Task<> AdminConsole::doRecheck() {
    QPointer<AdminConsole> self(this);
    // A newer recheck raises this number, so an older one still waiting stops after its await and
    // leaves the state to the newer.
    const quint64 check = ++m_check;
    m_state = QStringLiteral("loading");
    Q_EMIT stateChanged();
    // With the state at "loading", consolesShown() is false, so both consoles are signed out
    // before anything is awaited.
    applyAccess();
    bool signedIn = false;
    try {
        if (m_deps.refreshStatus) {
            auto statusTask = m_deps.refreshStatus();
            signedIn = co_await statusTask;
        }
    } catch (...) {
        // Read as signed out: the console asks for a sign-in.
        qCInfo(lcAdmin).noquote() << "the sign-in state could not be read:"
                                  << core::logText(core::toError(std::current_exception()).message());
        signedIn = false;
    }
    if (!self || check != m_check) co_return;
    m_signedIn = signedIn;
    if (signedIn) {
        if (m_deps.resetClients) m_deps.resetClients();
        if (m_deps.gate) {
            auto roleTask = m_deps.gate->loadRole();
            co_await roleTask;
            if (!self || check != m_check) co_return;
        }
    }
    m_state = QStringLiteral("ready");
    Q_EMIT stateChanged();
    applyAccess();
}

} // namespace norv::manage
