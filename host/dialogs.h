#pragma once
// The desktop app's Qt Widgets dialogs (file choosers, confirmations) as parts of its window: in the
// window's colours, kept above it by the window manager, and file choosers that start where the user
// last chose a file (the home folder at first), not in the process's working folder.
#include <QString>

class QWidget;
class QWindow;

namespace norv::host {

// Colours the dialog like the window and makes it the window's transient (the window may be null).
void prepareDialog(QWidget* dialog, QWindow* window);
// Where the next file chooser starts: the folder of the last file chosen in this run, else home.
QString dialogStartFolder();
// Remembers the folder of a chosen file (or a chosen folder itself) for the next chooser.
void rememberDialogFolder(const QString& path);

} // namespace norv::host
