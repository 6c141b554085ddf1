/*
 * Runs a file dialog inside a coroutine that owns it until the end, and answers the chosen local
 * path, or nothing on a cancel or a non-local choice.
 */
#include "host/mem_file_picker.h"

#include "host/dialogs.h"
#include <QCoro/QCoroSignal>
#include <QFileDialog>
#include <QUrl>
#include <memory>

namespace norv::host {

namespace {
// Deletion waits for the event loop, since the coroutine may resume and end while the dialog is
// still emitting finished.
struct DialogDeleter {
    void operator()(QDialog* dialog) const {
        if (dialog) dialog->deleteLater();
    }
};
} // namespace

QCoro::Task<std::optional<QString>> DialogMemFilePicker::pickTextDocument() {
    std::unique_ptr<QFileDialog, DialogDeleter> dialog(new QFileDialog(nullptr));
    dialog->setObjectName(QStringLiteral("norv-pick-text-document"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters({QStringLiteral("*.txt *.md *.json *.csv")});
    dialog->setDirectory(dialogStartFolder());
    prepareDialog(dialog.get(), nullptr);
    // Opened and awaited: a nested event loop would run other coroutines inside the dialog.
    dialog->open();
    auto finishedTask = qCoro(dialog.get(), &QDialog::finished);
    const int result = co_await finishedTask;
    if (result != QDialog::Accepted) co_return std::nullopt;
    const QList<QUrl> urls = dialog->selectedUrls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) co_return std::nullopt;
    std::optional<QString> path = urls.first().toLocalFile();
    // Reached only with a local file, so a cancelled dialog leaves the remembered folder alone.
    rememberDialogFolder(*path);
    co_return path;
}

} // namespace norv::host
