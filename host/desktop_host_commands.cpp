/*
 * Answers the desktop program's host commands. File commands pass straight to the functions of
 * host/file_commands, prompts are coroutines that suspend until a Qt dialog finishes, and browser
 * commands check an address before handing it over. The tray, the main window and the chosen
 * locale are shared state: the locale is kept for dialog titles and for a tray that arrives later,
 * while the window gets its title only when a locale is set.
 */
#include "host/desktop_host_commands.h"

#include "host/dialogs.h"
#include "app/i18n.h"
#include "app/tray_labels.h"
#include "core/constants.h"
#include "host/file_commands.h"
#include "host/file_drop.h"
#include "host/log.h"
#include "host/openers.h"
#include "host/tray.h"

#include <QCoro/QCoroSignal>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

namespace norv::host {

namespace {

// Dialogs are top-level widgets without a parent (the main window is a QWindow, not a widget). They are
// opened with open() and awaited, never exec()'d: a nested event loop would run deep links and other
// coroutines inside the prompt.
struct DialogDeleter {
    // The coroutine can be resumed from inside the dialog's own finished signal, so deleting at
    // once could destroy the dialog while it is still emitting. deleteLater() leaves that to the
    // event loop.
    void operator()(QDialog* dialog) const {
        if (dialog) dialog->deleteLater();
    }
};

// The browser did not take the address: the user is told why in their words, the log keeps the launcher's.
[[noreturn]] void failOpening(const QString& reason, const BrowserFailure& failure) {
    qCWarning(lcBrowser).noquote() << "the browser did not open an address:" << core::logText(failure.detail);
    failHost(reason, QStringLiteral("opening the address failed: ") + failure.detail,
             {{QStringLiteral("cause"), failure.cause}});
}

} // namespace

DesktopHostCommands::DesktopHostCommands(QObject* parent)
    : app::HostCommands(parent), m_consoleOrigin(core::consoleBase()) {}

void DesktopHostCommands::setTray(Tray* tray) {
    m_tray = tray;
    // Before the first setAppLocale there is no locale, and the tray keeps the labels it was made
    // with.
    if (m_tray && !m_locale.isEmpty()) m_tray->relabel(app::trayLabels(m_locale));
}
// The title is not set here: a window given after setAppLocale keeps its own until the next call
// of it.
void DesktopHostCommands::setMainWindow(QWindow* window) {
    m_window = window;
}

// Leaves m_window alone, so setMainWindow is still needed for the title and for the dialogs'
// parent.
void DesktopHostCommands::watchFileDrops(QWindow* window) {
    auto* filter = new FileDropFilter(window);
    connect(filter, &FileDropFilter::filesDropped, this,
            [this](const QStringList& paths, QPointF position) { Q_EMIT filesDropped(paths, position); });
    connect(filter, &FileDropFilter::dragActiveChanged, this, &HostCommands::fileDragChanged);
}

QString DesktopHostCommands::getPlatform() { return app::builtPlatform(); }

app::FileMeta DesktopHostCommands::statFile(const QString& path) {
    return host::statFile(path);
}

QByteArray DesktopHostCommands::readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end) {
    return host::readFileChunk(path, start, end);
}

QString DesktopHostCommands::saveFile(const QString& path, const QByteArray& contents) {
    return host::saveFile(path, contents);
}

QCoro::Task<QList<app::PickedFile>> DesktopHostCommands::pickFiles() {
    std::unique_ptr<QFileDialog, DialogDeleter> dialog(
        new QFileDialog(nullptr, app::t(language(), QStringLiteral("host.pickFilesTitle"))));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setObjectName(QStringLiteral("norv-pick-files"));
    dialog->setDirectory(dialogStartFolder());
    // Comes before open(), so that the dialog has its colours and parent window when it first
    // shows.
    prepareDialog(dialog.get(), m_window);
    dialog->open();
    auto finishedTask = qCoro(dialog.get(), &QDialog::finished);
    const int result = co_await finishedTask;
    // Cancelling gives the same empty list as a choice with no usable file, so callers cannot tell
    // the two apart.
    if (result != QDialog::Accepted) co_return QList<app::PickedFile>{};
    QList<app::PickedFile> picked = pickedFilesFrom(dialog->selectedUrls());
    // Choices may have been left out, so the folder is that of the first one kept; with none kept,
    // the remembered folder stays.
    if (!picked.isEmpty()) rememberDialogFolder(picked.first().path);
    co_return picked;
}

// The name is taken by value because the coroutine suspends while the dialog is open, and a
// reference could outlive the caller's string.
QCoro::Task<std::optional<QString>> DesktopHostCommands::pickSavePath(QString defaultName) {
    std::unique_ptr<QFileDialog, DialogDeleter> dialog(
        new QFileDialog(nullptr, app::t(language(), QStringLiteral("host.saveResultTitle"))));
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setObjectName(QStringLiteral("norv-pick-save-path"));
    dialog->setDirectory(dialogStartFolder());
    dialog->selectFile(defaultName);
    prepareDialog(dialog.get(), m_window);
    dialog->open();
    auto finishedTask = qCoro(dialog.get(), &QDialog::finished);
    const int result = co_await finishedTask;
    if (result != QDialog::Accepted) co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    // The answer must be a path on disk, so a remote address counts as no choice, like Cancel.
    if (urls.isEmpty() || !urls.first().isLocalFile()) co_return std::nullopt;
    std::optional<QString> path = urls.first().toLocalFile();
    rememberDialogFolder(*path);
    co_return path;
}

QCoro::Task<bool> DesktopHostCommands::confirm(app::ConfirmRequest request) {
    std::unique_ptr<QMessageBox, DialogDeleter> box(new QMessageBox());
    box->setObjectName(QStringLiteral("norv-confirm"));
    box->setIcon(QMessageBox::Question);
    // Qt's default, AutoText, would render a text that looks like HTML as markup instead of
    // showing it as written.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(request.title);
    box->setText(request.text);
    QPushButton* ok = box->addButton(QMessageBox::Ok);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    if (!request.okText.isEmpty()) ok->setText(request.okText);
    if (!request.cancelText.isEmpty()) cancel->setText(request.cancelText);
    // A stray Enter must not delete anything: Cancel is the default, and Escape answers it too.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    prepareDialog(box.get(), m_window);
    box->open();
    auto finishedTask = qCoro(box.get(), &QDialog::finished);
    co_await finishedTask;
    // Compares buttons rather than reading the dialog's result code: anything but a press of OK,
    // closing the box included, gives false.
    const bool accepted = box->clickedButton() == ok;
    co_return accepted;
}

QCoro::Task<> DesktopHostCommands::openSharePage(QString url) {
    // The browser gets the string the check returns, not the one passed in. If the launcher then
    // reports a failure, failOpening throws and the error reaches whoever awaits this task.
    const QString address = checkSharePageUrl(url);
    auto openTask = openInBrowser(address);
    const std::optional<BrowserFailure> failure = co_await openTask;
    if (failure) failOpening(host_reason::openLinkFailed, *failure);
}

QCoro::Task<> DesktopHostCommands::openAuthUrl(QString url) {
    // The check uses the console origin set at this moment, so setConsoleOrigin has to come before
    // the call.
    const QString address = checkAuthUrl(url, m_consoleOrigin);
    auto openTask = openInBrowser(address);
    const std::optional<BrowserFailure> failure = co_await openTask;
    if (failure) failOpening(host_reason::openAuthFailed, *failure);
}

QString DesktopHostCommands::language() const {
    return app::uiLocaleFromTag(m_locale).value_or(app::interfaceLanguage());
}

void DesktopHostCommands::setAppLocale(const QString& locale) {
    // Kept as given, even if it maps to no interface locale: language() and setTray work from the
    // raw tag again.
    m_locale = locale;
    // What the program words without a page of its own (failures shown in the window, what its shares
    // carry) follows the interface language too.
    app::setInterfaceLanguage(app::uiLocaleFromTag(locale).value_or(app::DEFAULT_UI_LOCALE));
    const app::TrayLabels labels = app::trayLabels(locale);
    // Both are QPointers, which turn null when their object is destroyed, so a tray or window that
    // is gone is skipped.
    if (m_tray) m_tray->relabel(labels);
    if (m_window) m_window->setTitle(labels.appName);
}

// The share-extension container belongs to the macOS share extension; this host answers as one
// without it.
app::ExtensionStorageStatus DesktopHostCommands::extensionStorageStatus() {
    return app::ExtensionStorageStatus{false, std::nullopt,
                                       app::t(language(), QStringLiteral("host.extensionUnavailable"))};
}

QList<app::ExtensionPendingEntry> DesktopHostCommands::extensionPendingScan() {
    return {};
}

QString DesktopHostCommands::extensionAppGroupDir() {
    failHost(host_reason::extensionMacOnly,
             QStringLiteral("the share extension's container exists only on macOS"));
}

std::optional<QString> DesktopHostCommands::extensionRecentUploads() {
    return std::nullopt;
}
// extensionPendingScan reports no entries, so these have nothing to update and accept the call
// without an error.
void DesktopHostCommands::extensionPendingRemove(const QString&) {}
void DesktopHostCommands::extensionPendingFail(const QString&, const QString&, std::int64_t) {}
void DesktopHostCommands::extensionWriteToken(const app::ExtensionToken&) {}
void DesktopHostCommands::extensionMarkUploadsBound(const QList<app::ExtensionUploadBindUpdate>&) {}

} // namespace norv::host
