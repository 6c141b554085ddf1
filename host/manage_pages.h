#pragma once
// The management consoles in the window: the host builds their view-models over the application's
// state (sign-in, language, settings, sign-in prompt, URL opener) and registers them with the shell.
// The application itself does not link the consoles.
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <memory>

namespace norv::app {
class AppContext;
}
namespace norv::manage {
class LinksApi;
class MemApi;
class RoleGate;
class MemFilePicker;
} // namespace norv::manage

namespace norv::host {

// The management clients for the current settings, one per API base, shared by the pages. A page's
// running operation keeps its own copy, so dropping them (resetManageClients) never pulls a client
// out from under a request.
class ManageClients : public QObject {
    Q_OBJECT
public:
    explicit ManageClients(app::AppContext& context, QObject* parent = nullptr);
    std::shared_ptr<manage::LinksApi> links();
    // The memory client: user calls on the settings' memApiBase, administrator calls on their apiBase.
    std::shared_ptr<manage::MemApi> mem();
    // The origin of short URLs for the current settings (the share page origin).
    QString shortOrigin();
    void resetManageClients();
    // Every management request goes out through this manager.
    QNetworkAccessManager& network() { return m_network; }

private:
    QString currentApiBase();
    QString currentMemApiBase();

    app::AppContext& m_context;
    QNetworkAccessManager m_network;
    std::shared_ptr<manage::LinksApi> m_links;
    QString m_linksBase;
    std::shared_ptr<manage::MemApi> m_mem;
    QString m_memBase, m_memAdminBase;
};

// Registers the consoles' page view-models (Links, Memory, Admin) with the application and starts the
// role gate that shows the Admin entry. Call before the window loads. `picker` chooses the text
// documents of the Memory page (a native dialog when empty).
void registerManagePages(app::AppContext& context, std::shared_ptr<manage::MemFilePicker> picker = nullptr);

// The role gate registered for the context, or nullptr before registerManagePages.
manage::RoleGate* roleGateOf(app::AppContext& context);

} // namespace norv::host
