#pragma once
// Checks shared by the list pages' window tests: every visible control has an accessible name.
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace norv::test {

// Buttons on screen (anything that inherits QQuickAbstractButton) whose Accessible.name is empty, by
// objectName or text. Delegates a list view is still making for its cache area lie off screen and
// are not asked about.
inline QStringList unnamedControls(QQuickItem* root) {
    QStringList unnamed;
    if (!root || !root->isVisible()) return unnamed;
    const QQuickWindow* window = root->window();
    const QRectF onWindow = root->mapRectToScene(QRectF(0, 0, root->width(), root->height()));
    const bool onScreen = window && onWindow.intersects(QRectF(0, 0, window->width(), window->height()));
    if (onScreen && root->inherits("QQuickAbstractButton")) {
        QString name;
        for (QObject* child : root->children())
            if (QLatin1String(child->metaObject()->className()) == QLatin1String("QQuickAccessibleAttached"))
                name = child->property("name").toString();
        if (name.isEmpty())
            unnamed.append(root->objectName().isEmpty() ? root->property("text").toString() : root->objectName());
    }
    for (QQuickItem* child : root->childItems())
        unnamed += unnamedControls(child);
    return unnamed;
}

} // namespace norv::test
