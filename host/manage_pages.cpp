/*
 * Connects the management consoles to the application's state. Registration creates one client
 * cache and one role gate, both children of the context, and a factory for each page; the
 * factories build managers that fetch their clients from the shared cache through a function. The
 * cache compares the current settings with those its clients were built for and rebuilds on a
 * difference. Sign-in changes flow from the status store and the browser sign-in to the gate and
 * the managers, and navigation carries address parameters to a page's model. The callbacks hold
 * raw pointers, so the context's objects must outlive their use.
 */
#include "host/manage_pages.h"

#include "app/app_context.h"
#include "app/settings.h"
#include "core/constants.h"
#include "core/endpoints.h"
#include "host/log.h"
#include "host/mem_file_picker.h"
#include "manage/admin_console.h"
#include "manage/links_api.h"
#include "manage/links_manager.h"
#include "manage/links_state.h"
#include "manage/mem_api.h"
#include "manage/mem_manager.h"
#include "manage/role_gate.h"

#include <cstdio>

namespace norv::host {

namespace {

// The signed-in account's current access token (renewed first when it is about to expire).
QCoro::Task<std::optional<QString>> currentAccessToken(app::AppSession* session) {
    auto authTask = session->getAuth();
    // The local shared pointer keeps the auth object alive in the coroutine frame while the token
    // is awaited.
    const std::shared_ptr<core::NorvAuth> auth = co_await authTask;
    auto tokenTask = auth->getAccessToken();
    const std::optional<QString> token = co_await tokenTask;
    co_return token;
}

} // namespace

ManageClients::ManageClients(app::AppContext& context, QObject* parent) : QObject(parent), m_context(context) {}

// Read afresh on every call, which is how links() and mem() notice a changed setting. A closed
// session, an empty value and a failed read all end at the built-in base, so callers need no error
// path.
QString ManageClients::currentApiBase() {
    app::AppSession& session = m_context.session();
    if (!session.isOpen()) return core::defaultApiBase();
    try {
        const QString base = session.settings().load().apiBase;
        return base.isEmpty() ? core::defaultApiBase() : base;
    } catch (...) {
        qCWarning(lcPages).noquote()
            << "the settings could not be read; the consoles use the built-in service:"
            << core::logText(core::toError(std::current_exception()).message());
        return core::defaultApiBase();
    }
}

QString ManageClients::currentMemApiBase() {
    app::AppSession& session = m_context.session();
    if (!session.isOpen()) return app::DEFAULT_MEM_API_BASE();
    try {
        const QString base = session.settings().load().memApiBase;
        return base.isEmpty() ? app::DEFAULT_MEM_API_BASE() : base;
    } catch (...) {
        qCWarning(lcPages).noquote()
            << "the settings could not be read; the memory console uses the built-in service:"
            << core::logText(core::toError(std::current_exception()).message());
        return app::DEFAULT_MEM_API_BASE();
    }
}

// Either base changing replaces the client: a new apiBase rebuilds this client and the links
// client, while a new memApiBase rebuilds only this one. Callers that still hold the old shared
// pointer keep the old client with its old bases.
std::shared_ptr<manage::MemApi> ManageClients::mem() {
    const QString base = currentMemApiBase();
    const QString adminBase = currentApiBase();
    if (!m_mem || m_memBase != base || m_memAdminBase != adminBase) {
        manage::ManageClientOptions options;
        options.apiBase = base;
        options.adminBase = adminBase;
        app::AppSession* session = &m_context.session();
        // A function instead of a token: each call asks the session again, so a cached client is
        // not tied to the token of the moment it was built.
        options.tokenProvider = [session] { return currentAccessToken(session); };
        options.network = &m_network;
        m_mem = std::make_shared<manage::MemApi>(options);
        m_memBase = base;
        m_memAdminBase = adminBase;
    }
    return m_mem;
}

std::shared_ptr<manage::LinksApi> ManageClients::links() {
    const QString base = currentApiBase();
    if (!m_links || m_linksBase != base) {
        manage::ManageClientOptions options;
        options.apiBase = base;
        app::AppSession* session = &m_context.session();
        options.tokenProvider = [session] { return currentAccessToken(session); };
        options.network = &m_network;
        m_links = std::make_shared<manage::LinksApi>(std::move(options));
        m_linksBase = base;
    }
    return m_links;
}

// Deriving the origin can throw for a base that endpointsFor does not accept; the fallback keeps
// the exception from reaching the managers' callbacks.
QString ManageClients::shortOrigin() {
    try {
        return core::endpointsFor(currentApiBase()).sharePageBase;
    } catch (...) {
        qCWarning(lcPages).noquote()
            << "no share page origin for the API base; short links use the built-in one:"
            << core::logText(core::toError(std::current_exception()).message());
        return manage::linkShortOrigin();
    }
}

// Forces the next links() or mem() to build a new client even when the settings have not changed.
void ManageClients::resetManageClients() {
    m_links.reset();
    m_linksBase.clear();
    m_mem.reset();
    m_memBase.clear();
    m_memAdminBase.clear();
}

namespace {

manage::LinksManager* makeLinksManager(app::AppContext& ctx, ManageClients* clients) {
    manage::LinksManagerDeps deps;
    deps.api = [clients] { return clients->links(); };
    app::HostCommands* host = &ctx.host();
    deps.openUrl = [host](QString url) { return host->openSharePage(url); };
    app::Shell* shell = ctx.shell();
    deps.signIn = [shell] { shell->beginSignIn(); };
    // A value taken once, when the manager is built; the function below is evaluated anew at each
    // call.
    deps.shortOrigin = clients->shortOrigin();
    // Copy, Open and the QR code follow a change of service in Settings.
    deps.currentShortOrigin = [clients] { return clients->shortOrigin(); };
    auto* manager = new manage::LinksManager(std::move(deps));
    manager->setLocale(shell->uiLocale());
    // The manager is the connection's context object, so Qt drops the connection when the manager
    // is destroyed and the captured pointer is not used afterwards.
    QObject::connect(shell, &app::Shell::uiLocaleChanged, manager, [manager, shell] { manager->setLocale(shell->uiLocale()); });
    return manager;
}

manage::MemManager* makeMemManager(app::AppContext& ctx, ManageClients* clients,
                                   std::shared_ptr<manage::MemFilePicker> picker) {
    manage::MemManagerDeps deps;
    deps.api = [clients] { return clients->mem(); };
    app::Shell* shell = ctx.shell();
    // The same as the links console's Sign in: the browser sign-in starts at once.
    deps.signIn = [shell] { shell->beginSignIn(); };
    // Without a given picker each memory manager gets a dialog picker of its own; a given one is
    // shared by the Memory page and the Admin console.
    deps.picker = picker ? std::move(picker) : std::make_shared<DialogMemFilePicker>();
    auto* manager = new manage::MemManager(std::move(deps));
    manager->setLocale(shell->uiLocale());
    QObject::connect(shell, &app::Shell::uiLocaleChanged, manager, [manager, shell] { manager->setLocale(shell->uiLocale()); });
    return manager;
}

// Follows the status store's signed-in flag; a completed sign-in (maybe as another account) starts over.
template <typename Manager> void followSignIn(app::AppContext& ctx, Manager* manager) {
    QObject::connect(ctx.status(), &app::StatusStore::loggedInChanged, manager,
                     [manager](bool loggedIn) { manager->setSignedIn(loggedIn); });
    // Switching from one account to another can leave the flag true throughout, so loggedInChanged
    // alone would not reload the page. A manager already signed in is therefore booted again; one
    // that is not takes the store's flag.
    QObject::connect(ctx.auth(), &app::BrowserAuth::signedIn, manager, [manager, status = ctx.status()] {
        if (manager->signedIn()) manager->boot();
        else manager->setSignedIn(status->loggedIn());
    });
    manager->setSignedIn(ctx.status()->loggedIn());
    // A manager that starts signed out is booted here explicitly, since no sign-in will do it for
    // now.
    if (!manager->signedIn()) manager->boot();
}

} // namespace

manage::RoleGate* roleGateOf(app::AppContext& context) {
    // Finds the gate by type, name and direct parentage, so the name must match the one set in
    // registerManagePages, and the gate must stay a direct child of the context.
    return context.findChild<manage::RoleGate*>(QStringLiteral("norv-role-gate"), Qt::FindDirectChildrenOnly);
}

void registerManagePages(app::AppContext& context, std::shared_ptr<manage::MemFilePicker> picker) {
    auto* clients = new ManageClients(context, &context);
    app::AppSession* session = &context.session();
    manage::RoleGate::Deps gateDeps;
    gateDeps.api = [clients] { return clients->links(); };
    gateDeps.token = [session] { return currentAccessToken(session); };
    auto* gate = new manage::RoleGate(std::move(gateDeps), &context);
    gate->setObjectName(QStringLiteral("norv-role-gate"));

    // The Admin entry: signed in and known to be an administrator.
    app::Shell* shell = context.shell();
    app::StatusStore* status = context.status();
    // Both conditions count: with a role still known as administrator but the flag false, the
    // entry is hidden.
    const auto showEntry = [shell, status, gate] { shell->setAdminEntry(status->loggedIn() && gate->isAdmin()); };
    QObject::connect(gate, &manage::RoleGate::roleChanged, shell, showEntry);
    QObject::connect(status, &app::StatusStore::loggedInChanged, gate, [gate, showEntry](bool loggedIn) {
        // The entry is updated from the flag first, so signing out hides it without waiting for
        // the role to be synchronised.
        showEntry();
        gate->syncRole(loggedIn);
    });
    // Another sign-in may be another account: its role is read afresh.
    QObject::connect(context.auth(), &app::BrowserAuth::signedIn, gate, [gate] {
        // Clearing comes first so that the previous account's role does not stand while the new
        // one is read.
        gate->clearRole();
        gate->syncRole(true);
    });

    // Every visit of a management page refreshes the status store (so the signed-in flag is current)
    // and applies the parameters of its address: `slug` opens a link's details, `tab` picks the memory
    // tab. A visit without parameters keeps what the page shows.
    QObject::connect(shell, &app::Shell::navigated, gate, [shell, status, gate](const QString& route, const QVariantMap& query) {
        if (route != QLatin1String("links") && route != QLatin1String("mem") && route != QLatin1String("admin")) return;
        // The refresh is not awaited, so the check below may still see the earlier flag; a later
        // change arrives through loggedInChanged.
        status->refreshStatus();
        if (route == QLatin1String("admin")) {
            // The role may have changed on the service since the last visit; a failure keeps it.
            if (status->loggedIn()) gate->loadRole();
            return;
        }
        // With no model for the route both casts give null and the parameters are dropped.
        QObject* model = shell->pageModel(route);
        if (auto* links = qobject_cast<manage::LinksManager*>(model)) {
            const QString slug = query.value(QStringLiteral("slug")).toString();
            if (!slug.isEmpty()) links->showSlug(slug);
        } else if (auto* mem = qobject_cast<manage::MemManager*>(model); mem && query.contains(QStringLiteral("tab"))) {
            // Any value other than "documents" selects the memories, so "tab=other" and an empty
            // "tab" do the same.
            mem->setTab(query.value(QStringLiteral("tab")).toString() == QLatin1String("documents")
                            ? QStringLiteral("documents")
                            : QStringLiteral("memories"));
        }
    });

    context.registerPageModel(QStringLiteral("links"), [clients](app::AppContext& ctx) -> QObject* {
        manage::LinksManager* manager = makeLinksManager(ctx, clients);
        followSignIn(ctx, manager);
        return manager;
    });
    context.registerPageModel(QStringLiteral("mem"), [clients, picker](app::AppContext& ctx) -> QObject* {
        manage::MemManager* manager = makeMemManager(ctx, clients, picker);
        followSignIn(ctx, manager);
        return manager;
    });
    // The console gets managers of its own, separate from those of the Links and Memory pages, so
    // what is open there stays independent. They skip followSignIn; the console receives the flag
    // instead. The gate is the one behind the Admin entry.
    context.registerPageModel(QStringLiteral("admin"), [clients, gate, picker](app::AppContext& ctx) -> QObject* {
        manage::AdminConsole::Deps deps;
        deps.gate = gate;
        app::StatusStore* status = ctx.status();
        // Unlike the navigation handler, this waits for the refresh before reading the flag, so
        // the console gets the state after it.
        deps.refreshStatus = [status]() -> QCoro::Task<bool> {
            auto refreshTask = status->refreshStatus();
            co_await refreshTask;
            const bool loggedIn = status->loggedIn();
            co_return loggedIn;
        };
        // The cache is shared, so a reset from the console also makes the Links and Memory pages
        // fetch new clients.
        deps.resetClients = [clients] { clients->resetManageClients(); };
        auto* console =
            new manage::AdminConsole(std::move(deps), makeLinksManager(ctx, clients), makeMemManager(ctx, clients, picker));
        QObject::connect(status, &app::StatusStore::loggedInChanged, console,
                         [console](bool loggedIn) { console->setSignedIn(loggedIn); });
        // The current flag is handed over before the recheck, because the connection above reports
        // only later changes.
        console->setSignedIn(status->loggedIn());
        console->recheck();
        return console;
    });
}

} // namespace norv::host
