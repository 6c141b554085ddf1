#include "host/manage_pages.h"

#include "app/app_context.h"
#include "core/constants.h"
#include "core/endpoints.h"
#include "manage/links_api.h"
#include "manage/links_manager.h"
#include "manage/links_state.h"

#include <cstdio>

namespace norv::host {

namespace {

// The signed-in account's current access token (renewed first when it is about to expire).
QCoro::Task<std::optional<QString>> currentAccessToken(app::AppSession* session) {
    auto authTask = session->getAuth();
    const std::shared_ptr<core::NorvAuth> auth = co_await authTask;
    auto tokenTask = auth->getAccessToken();
    const std::optional<QString> token = co_await tokenTask;
    co_return token;
}

} // namespace

ManageClients::ManageClients(app::AppContext& context, QObject* parent) : QObject(parent), m_context(context) {}

QString ManageClients::currentApiBase() {
    app::AppSession& session = m_context.session();
    if (!session.isOpen()) return core::defaultApiBase();
    try {
        const QString base = session.settings().load().apiBase;
        return base.isEmpty() ? core::defaultApiBase() : base;
    } catch (...) {
        return core::defaultApiBase();
    }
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

QString ManageClients::shortOrigin() {
    try {
        return core::endpointsFor(currentApiBase()).sharePageBase;
    } catch (...) {
        return manage::linkShortOrigin();
    }
}

void ManageClients::resetManageClients() {
    m_links.reset();
    m_linksBase.clear();
}

void registerManagePages(app::AppContext& context) {
    auto* clients = new ManageClients(context, &context);
    context.registerPageModel(QStringLiteral("links"), [clients](app::AppContext& ctx) -> QObject* {
        manage::LinksManagerDeps deps;
        deps.api = [clients] { return clients->links(); };
        app::HostCommands* host = &ctx.host();
        deps.openUrl = [host](QString url) { return host->openSharePage(url); };
        app::Shell* shell = ctx.shell();
        deps.signIn = [shell] { shell->beginSignIn(); };
        deps.shortOrigin = clients->shortOrigin();
        auto* manager = new manage::LinksManager(std::move(deps));
        manager->setLocale(shell->uiLocale());
        QObject::connect(shell, &app::Shell::uiLocaleChanged, manager, [manager, shell] { manager->setLocale(shell->uiLocale()); });
        QObject::connect(ctx.status(), &app::StatusStore::loggedInChanged, manager,
                         [manager](bool loggedIn) { manager->setSignedIn(loggedIn); });
        // Signing in starts the manager; signed out it shows its sign-in prompt.
        manager->setSignedIn(ctx.status()->loggedIn());
        if (!manager->signedIn()) manager->boot();
        return manager;
    });
}

} // namespace norv::host
