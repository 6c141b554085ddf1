#include "host/dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QPalette>
#include <QWidget>
#include <QWindow>

namespace norv::host {

namespace {

// The window's dark colours (app/qml/Theme.qml): page, panel, border, text, dimmed text, accent.
QPalette windowPalette() {
    const QColor page(0x0d, 0x11, 0x17), panel(0x16, 0x1d, 0x26), hover(0x1b, 0x24, 0x31), border(0x26, 0x31, 0x40);
    const QColor text(0xe6, 0xed, 0xf3), dim(0x8b, 0x98, 0xa5), accent(0x14, 0xb8, 0xa6), onAccent(0x04, 0x12, 0x1a);
    QPalette palette;
    palette.setColor(QPalette::Window, panel);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, page);
    palette.setColor(QPalette::AlternateBase, hover);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, dim);
    palette.setColor(QPalette::Button, hover);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xf8, 0x71, 0x71));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, onAccent);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::ToolTipBase, panel);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Light, hover);
    palette.setColor(QPalette::Midlight, border);
    palette.setColor(QPalette::Mid, border);
    palette.setColor(QPalette::Dark, page);
    palette.setColor(QPalette::Shadow, Qt::black);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dim);
    return palette;
}

QString& lastFolder() {
    static QString folder;
    return folder;
}

} // namespace

void prepareDialog(QWidget* dialog, QWindow* window) {
    // The dialog's own palette reaches its children; the application's is left alone, since Qt Quick's
    // controls would take their defaults from it.
    dialog->setPalette(windowPalette());
    if (window) {
        dialog->winId(); // makes the dialog's native window, so it can name its parent window
        if (QWindow* handle = dialog->windowHandle()) handle->setTransientParent(window);
    }
}

QString dialogStartFolder() {
    const QString& folder = lastFolder();
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    return QDir::homePath();
}

void rememberDialogFolder(const QString& path) {
    if (path.isEmpty()) return;
    const QFileInfo info(path);
    lastFolder() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

} // namespace norv::host
