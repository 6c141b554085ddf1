#pragma once
// Checks shared by the page tests: controls without an accessible name, and driving a control.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

namespace norv::test {

// Every visible button, text field and drop-down under root whose Accessible.name is empty.
inline QStringList controlsWithoutAccessibleName(QQuickItem* root) {
    QStringList out;
    if (!root || !root->isVisible()) return out;
    if (root->inherits("QQuickAbstractButton") || root->inherits("QQuickTextField") || root->inherits("QQuickComboBox")) {
        const QString name = QQmlProperty::read(root, QStringLiteral("Accessible.name"), qmlContext(root)).toString();
        if (name.trimmed().isEmpty())
            out.append(QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(root->metaObject()->className()), root->objectName()));
    }
    // A drop-down's own editor is part of it, not a control of its own.
    if (root->inherits("QQuickComboBox")) return out;
    for (QQuickItem* child : root->childItems())
        out += controlsWithoutAccessibleName(child);
    return out;
}

inline void clickItem(QQuickWindow& window, QQuickItem* item) {
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Replaces what a text input holds as a person does: click into it, select all, delete, type.
inline void replaceText(QQuickWindow& window, QQuickItem* input, const QString& text) {
    clickItem(window, input);
    QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Delete);
    for (const QChar c : text)
        QTest::keyClick(&window, c.toLatin1());
}

// A text item showing exactly text, or nullptr.
inline QQuickItem* findText(QQuickItem* root, const QString& text) {
    if (!root || !root->isVisible()) return nullptr;
    if (root->inherits("QQuickText") && root->property("text").toString() == text) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findText(child, text)) return found;
    return nullptr;
}

} // namespace norv::test

namespace norv::test {

// Text items under root that reach past the window's right edge (a vertical scroll area clips them
// instead of letting the user reach them).
inline QStringList textsPastTheRightEdge(QQuickWindow& window, QQuickItem* root) {
    QStringList out;
    if (!root || !root->isVisible() || root->opacity() == 0) return out;
    if (root->inherits("QQuickText") && !root->property("text").toString().isEmpty()) {
        const QRectF onWindow = root->mapRectToScene(QRectF(0, 0, root->width(), root->height()));
        if (onWindow.right() > window.width() + 1)
            out.append(QStringLiteral("\"%1\" ends at %2").arg(root->property("text").toString()).arg(onWindow.right()));
    }
    for (QQuickItem* child : root->childItems())
        out += textsPastTheRightEdge(window, child);
    return out;
}

} // namespace norv::test
