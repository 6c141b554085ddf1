#include "host/tray.h"

#include "host/identity.h"
#include "host/log.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace norv::host {

namespace {
const char kItemId[] = "norvTrayItem";
} // namespace

QIcon appIcon() {
    QIcon icon;
    for (const int size : {32, 128, 256})
        icon.addFile(QStringLiteral(":/org/norv/share/icons/norv-share-%1.png").arg(size), QSize(size, size));
    return icon;
}

Tray::Tray(QObject* parent) : QObject(parent), m_quit([] { QCoreApplication::exit(0); }) {}

Tray::~Tray() = default;

std::unique_ptr<Tray> Tray::create(const app::TrayLabels& labels, QString* error, QObject* parent) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (error) *error = QStringLiteral("no system tray is available");
        return nullptr;
    }
    std::unique_ptr<Tray> tray(new Tray(parent));
    tray->m_icon = std::make_unique<QSystemTrayIcon>();
    tray->m_icon->setObjectName(QStringLiteral("norv-main-tray"));
    tray->m_icon->setIcon(appIcon());
    tray->m_icon->setToolTip(labels.appName);
    tray->m_menu = tray->buildMenu(labels);
    tray->m_icon->setContextMenu(tray->m_menu.get());
    // The menu opens through the system on a right click; only the left button's click (acted on when
    // it is released) brings the window forward. Double clicks, middle clicks and pointer moves do nothing.
    connect(tray->m_icon.get(), &QSystemTrayIcon::activated, tray.get(),
            [raw = tray.get()](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) raw->showWindow();
            });
    tray->m_icon->show();
    return tray;
}

std::unique_ptr<Tray> Tray::createOrLog(const app::TrayLabels& labels, QObject* parent) {
    QString error;
    auto tray = create(labels, &error, parent);
    if (!tray)
        qCWarning(lcTray).noquote() << "no tray (the main window is not affected):" << core::logText(error);
    return tray;
}

QString Tray::environmentLanguage() {
    // As the C library reads the language of messages: the first of these that is set and not empty.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) return value;
    }
    return {};
}

std::unique_ptr<QMenu> Tray::buildMenu(const app::TrayLabels& labels) {
    auto menu = std::make_unique<QMenu>();
    const QList<QPair<QString, QString>> items{{QStringLiteral("compose"), labels.compose},
                                               {QStringLiteral("show"), labels.show},
                                               {QStringLiteral("quit"), labels.quit}};
    for (const auto& [id, text] : items) {
        // The labels are plain text: an "&" in a translation must not turn into an accelerator.
        QString shown = text;
        shown.replace(QLatin1Char('&'), QLatin1String("&&"));
        QAction* action = menu->addAction(shown);
        action->setProperty(kItemId, id);
        connect(action, &QAction::triggered, this, [this, id = id] { activate(id); });
    }
    return menu;
}

void Tray::relabel(const app::TrayLabels& labels) {
    if (!m_icon) return;
    m_icon->setToolTip(labels.appName);
    auto menu = buildMenu(labels);
    m_icon->setContextMenu(menu.get());
    // The old menu may still be on its way out (closing animation, pending events): delete it later.
    if (m_menu) m_menu.release()->deleteLater();
    m_menu = std::move(menu);
}

QAction* Tray::action(const QString& id) const {
    if (!m_menu) return nullptr;
    for (QAction* action : m_menu->actions()) {
        if (action->property(kItemId).toString() == id) return action;
    }
    return nullptr;
}

void Tray::activate(const QString& id) {
    if (id == QLatin1String("show")) {
        showWindow();
    } else if (id == QLatin1String("compose")) {
        showWindow();
        Q_EMIT composeRequested();
    } else if (id == QLatin1String("quit")) {
        if (m_quit) m_quit();
    }
}

void Tray::showWindow() {
    // Shown and focused, not un-minimized: only a second start restores a minimized window.
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->requestActivate();
    }
    Q_EMIT windowShown();
}

} // namespace norv::host
