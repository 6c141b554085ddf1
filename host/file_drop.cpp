/*
 * Watches the window's drag events and turns them into signals. Enter and move events are claimed
 * only when their URLs yield a local path, and a drop passes the same test again before its paths
 * are emitted. Whatever is not claimed goes on to the base filter, so the window still handles it.
 */
#include "host/file_drop.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWindow>

namespace norv::host {

FileDropFilter::FileDropFilter(QWindow* window) : QObject(window) {
    window->installEventFilter(this);
}

QStringList FileDropFilter::localPaths(const QList<QUrl>& urls) {
    QStringList paths;
    for (const QUrl& url : urls) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths.append(url.toLocalFile());
    }
    return paths;
}

bool FileDropFilter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (!drag->mimeData() || localPaths(drag->mimeData()->urls()).isEmpty()) break;
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        setDragActive(true);
        return true;
    }
    case QEvent::DragLeave:
        setDragActive(false);
        break;
    // The highlight ends before the paths are checked, so a drop without local files clears it
    // too.
    case QEvent::Drop: {
        setDragActive(false);
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = drop->mimeData() ? localPaths(drop->mimeData()->urls()) : QStringList();
        if (paths.isEmpty()) break;
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        Q_EMIT filesDropped(paths, drop->position());
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// DragMove repeats while the pointer moves; the comparison keeps that to one signal per change.
void FileDropFilter::setDragActive(bool active) {
    if (m_dragActive == active) return;
    m_dragActive = active;
    Q_EMIT dragActiveChanged(active);
}

} // namespace norv::host
