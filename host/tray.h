#pragma once
// The icon in the notification area: the application name as tooltip, a left click (on release) shows
// the main window, and a right click opens the menu "New share" / "Open main window" / "Quit".
#include "app/tray_labels.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace norv::host {

// The application icon (32, 128 and 256 px) from the library's resources.
QIcon appIcon();

class Tray : public QObject {
    Q_OBJECT
public:
    // Builds the tray with the given labels, or nothing with the reason in *error (no notification area).
    static std::unique_ptr<Tray> create(const app::TrayLabels& labels, QString* error,
                                        QObject* parent = nullptr);
    // As create(), logging the reason as a warning of norv.host.tray on failure; the application goes on
    // without a tray.
    static std::unique_ptr<Tray> createOrLog(const app::TrayLabels& labels, QObject* parent = nullptr);
    ~Tray() override;

    // The tray's language as the environment gives it at start: LANG when set, else LC_ALL, else "".
    static QString environmentLanguage();

    // The window that "Open main window", "New share" and a left click bring forward.
    void setWindow(QWindow* window) { m_window = window; }
    // New tooltip and a new menu with the same three items, installed in place of the old one.
    void relabel(const app::TrayLabels& labels);
    // What "Quit" does; by default the application exits with status 0.
    void setQuitHandler(std::function<void()> handler) { m_quit = std::move(handler); }

    QSystemTrayIcon* icon() const { return m_icon.get(); }
    QMenu* menu() const { return m_menu.get(); }
    // The menu's action with the given identifier ("compose", "show", "quit"), or nullptr.
    QAction* action(const QString& id) const;

Q_SIGNALS:
    // "New share": the window has been brought forward; the interface should open compose.
    void composeRequested();
    // A left click released on the icon, or "Open main window".
    void windowShown();

private:
    explicit Tray(QObject* parent);
    void activate(const QString& id);
    void showWindow();
    std::unique_ptr<QMenu> buildMenu(const app::TrayLabels& labels);

    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    QPointer<QWindow> m_window;
    std::function<void()> m_quit;
};

} // namespace norv::host
