#pragma once
// The host commands of the desktop app, answered with Qt: files on disk, the open and save dialogs, the
// yes/no prompt, the system browser and the tray's and window's language.
#include "app/host_commands.h"

#include <QPointer>
#include <QWindow>

namespace norv::host {

class FileDropFilter;
class Tray;

class DesktopHostCommands : public app::HostCommands {
    Q_OBJECT
public:
    explicit DesktopHostCommands(QObject* parent = nullptr);

    // The tray and the main window that set_app_locale relabels (either may be missing).
    void setTray(Tray* tray);
    void setMainWindow(QWindow* window);
    // Reports local files dropped on the window as filesDropped(paths, position).
    void watchFileDrops(QWindow* window);
    // The web console whose sign-in entry open_auth_url may open; the build's console by default.
    void setConsoleOrigin(const QString& origin) { m_consoleOrigin = origin; }
    QString consoleOrigin() const { return m_consoleOrigin; }

    QString getPlatform() override;
    app::FileMeta statFile(const QString& path) override;
    QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) override;
    QString saveFile(const QString& path, const QByteArray& contents) override;
    QCoro::Task<QList<app::PickedFile>> pickFiles() override;
    QCoro::Task<std::optional<QString>> pickSavePath(QString defaultName) override;
    QCoro::Task<bool> confirm(app::ConfirmRequest request) override;
    QCoro::Task<> openSharePage(QString url) override;
    QCoro::Task<> openAuthUrl(QString url) override;
    void setAppLocale(const QString& locale) override;

    app::ExtensionStorageStatus extensionStorageStatus() override;
    QList<app::ExtensionPendingEntry> extensionPendingScan() override;
    QString extensionAppGroupDir() override;
    std::optional<QString> extensionRecentUploads() override;
    void extensionPendingRemove(const QString& id) override;
    void extensionPendingFail(const QString& id, const QString& error, std::int64_t attempts) override;
    void extensionWriteToken(const app::ExtensionToken& token) override;
    void extensionMarkUploadsBound(const QList<app::ExtensionUploadBindUpdate>& updates) override;

private:
    QPointer<Tray> m_tray;
    QPointer<QWindow> m_window;
    QString m_consoleOrigin;
    // The interface language of the host's own texts (dialog titles): the last chosen, else the program's.
    QString language() const;

    // The language last chosen, for a tray made after it.
    QString m_locale;
};

} // namespace norv::host
