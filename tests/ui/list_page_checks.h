#pragma once
// Checks shared by the list pages' window tests: every visible control has an accessible name.
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace norv::test {

// Visible buttons (anything that inherits QQuickAbstractButton) whose Accessible.name is empty, by
// objectName or text.
inline QStringList unnamedControls(QQuickItem* root) {
    QStringList unnamed;
    if (!root || !root->isVisible()) return unnamed;
    if (root->inherits("QQuickAbstractButton")) {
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
