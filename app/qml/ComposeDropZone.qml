import QtQuick
import QtQuick.Controls.Basic

// The drop zone: a focusable area acting as a button that opens the file chooser (click, Enter or
// Space). Files dropped anywhere on the window are attached by the view-model.
Rectangle {
    id: zone
    property string label: ""
    property string hint: ""
    signal activated()

    activeFocusOnTab: true
    implicitHeight: column.implicitHeight + 2 * Theme.spacingL
    radius: Theme.radius
    color: mouse.containsMouse ? Theme.hover : Theme.panel
    border.width: zone.activeFocus ? 2 : 1
    border.color: zone.activeFocus ? Theme.accent : Theme.border

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.description: hint
    Accessible.onPressAction: zone.activated()
    Keys.onReturnPressed: zone.activated()
    Keys.onEnterPressed: zone.activated()
    Keys.onSpacePressed: zone.activated()

    Column {
        id: column
        x: Theme.spacingL
        width: zone.width - 2 * Theme.spacingL
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingXS
        NLabel {
            width: column.width
            horizontalAlignment: Text.AlignHCenter
            text: zone.label
        }
        NLabel {
            width: column.width
            horizontalAlignment: Text.AlignHCenter
            text: zone.hint
            color: Theme.dimText
            font.pixelSize: Theme.smallFont
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            zone.forceActiveFocus(Qt.MouseFocusReason)
            zone.activated()
        }
    }
}
