import QtQuick
import QtQuick.Controls.Basic

// One sidebar entry: a button with its label and an optional count badge.
AbstractButton {
    id: entry
    property bool current: false
    property int badge: 0
    property bool compact: false

    activeFocusOnTab: true
    hoverEnabled: true
    padding: 0
    leftPadding: Theme.spacingM
    rightPadding: Theme.spacingM
    topPadding: 9
    bottomPadding: 9
    Accessible.role: Accessible.Button
    Accessible.name: badge > 0 ? text + " (" + badge + ")" : text
    // A screen reader's Press does what a click does (the control gives its own action no handler).
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        id: content
        readonly property Item badgeItem: badgeLoader.visible ? badgeLoader.item : null
        readonly property real badgeSpace: badgeItem ? badgeItem.implicitWidth + Theme.spacingS : 0
        implicitWidth: label.implicitWidth + badgeSpace
        implicitHeight: Math.max(label.implicitHeight, badgeItem ? badgeItem.implicitHeight : 0)
        Label {
            id: label
            // Full width beside the badge in the sidebar; its own width in the compact bar.
            width: entry.compact ? Math.min(implicitWidth, content.width - content.badgeSpace)
                                 : content.width - content.badgeSpace
            anchors.verticalCenter: parent.verticalCenter
            text: entry.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: entry.current ? Theme.accent : (entry.hovered ? Theme.text : Theme.dimText)
            font.pixelSize: Theme.fontSize
        }
        // Only the entries that ever count something make their badge.
        Loader {
            id: badgeLoader
            visible: entry.badge > 0
            active: visible || item !== null
            x: entry.compact ? label.width + Theme.spacingS : content.width - width
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: Component {
                Rectangle {
                    implicitWidth: Math.max(20, badgeText.implicitWidth + 12)
                    implicitHeight: badgeText.implicitHeight + 4
                    radius: height / 2
                    color: Theme.badge
                    Label {
                        id: badgeText
                        anchors.centerIn: parent
                        text: entry.badge
                        color: Theme.dimText
                        font.pixelSize: Theme.smallFont
                    }
                }
            }
        }
    }
    background: Rectangle {
        radius: Theme.entryRadius
        color: entry.current ? Theme.accentSoft : (entry.hovered ? Theme.hover : "transparent")
        border.width: entry.visualFocus ? 2 : 0
        border.color: Theme.accent
    }
}
