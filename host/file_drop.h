#pragma once
// Files dropped on the main window. An event filter on the window takes drags that carry local files
// away from the window's content and reports the local paths of a drop, in order.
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

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace norv::host
