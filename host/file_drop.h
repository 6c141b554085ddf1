#pragma once
// Files dropped on the main window. An event filter on the window takes drags that carry local files
// away from the window's content and reports the local paths of a drop, in order, and whether such a
// drag is over the window (for the highlight).
#include <QObject>
#include <QPointF>
#include <QStringList>

class QWindow;

namespace norv::host {

class FileDropFilter : public QObject {
    Q_OBJECT
public:
    // Installs itself on the window and lives as long as it does.
    explicit FileDropFilter(QWindow* window);

    // The local file paths among dropped URLs, in order; other URLs are left out.
    static QStringList localPaths(const QList<QUrl>& urls);

Q_SIGNALS:
    // At least one local file was dropped at position (window coordinates).
    void filesDropped(const QStringList& paths, QPointF position);
    // A drag that carries local files entered the window (true), or left it or was dropped (false).
    void dragActiveChanged(bool active);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setDragActive(bool active);
    bool m_dragActive = false;
};

} // namespace norv::host
