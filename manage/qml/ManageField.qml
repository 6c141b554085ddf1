import QtQuick
import QtQuick.Controls.Basic

// A labelled text field with an optional hint and its own message line; the label names the field for
// assistive technology. A plain column: its wrapped texts take their height from the width it is given.
// The message takes the hint's place (or a line kept free for it with `reserveMessage`), so that a
// message appearing under the field does not move the buttons below it. A password field can be
// revealed with its Show/Hide toggle (`revealable`, with the toggle's two texts).
Column {
    id: field
    property string label: ""
    property string hint: ""
    property string error: ""
    property bool reserveMessage: false
    property bool revealable: false
    property string showText: ""
    property string hideText: ""
    property bool revealed: false
    property alias text: input.text
    property alias placeholder: input.placeholderText
    property int echoMode: TextInput.Normal
    property alias inputMethodHints: input.inputMethodHints
    property alias validator: input.validator
    property alias input: input
    signal accepted()

    spacing: ManageTheme.spacingXS

    ManageLabel {
        width: field.width
        visible: field.label !== ""
        text: field.label
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
    Item {
        width: field.width
        height: input.height
        TextField {
            id: input
            width: field.revealable ? parent.width - reveal.width - ManageTheme.spacingXS : parent.width
            color: ManageTheme.text
            placeholderTextColor: ManageTheme.dimText
            selectByMouse: true
            echoMode: field.revealable && field.revealed ? TextInput.Normal : field.echoMode
            Accessible.name: field.label
            Accessible.description: field.error
            onAccepted: field.accepted()
            background: Rectangle {
                implicitHeight: 34
                radius: ManageTheme.smallRadius
                color: ManageTheme.field
                border.width: input.activeFocus || field.error !== "" ? 2 : 1
                border.color: field.error !== "" ? ManageTheme.danger
                            : input.activeFocus ? ManageTheme.accent : ManageTheme.border
            }
        }
        ManageButton {
            id: reveal
            objectName: field.objectName + ".reveal"
            visible: field.revealable
            anchors.right: parent.right
            anchors.verticalCenter: input.verticalCenter
            // As wide as the longer of its two texts, so that it keeps its place when it flips.
            width: visible ? Math.max(revealMetrics.advanceWidth, hideMetrics.advanceWidth) + leftPadding + rightPadding + 2 : 0
            small: true
            text: field.revealed ? field.hideText : field.showText
            Accessible.checkable: true
            Accessible.checked: field.revealed
            onClicked: field.revealed = !field.revealed
            TextMetrics { id: revealMetrics; font: reveal.font; text: field.showText }
            TextMetrics { id: hideMetrics; font: reveal.font; text: field.hideText }
        }
    }
    ManageLabel {
        objectName: field.objectName + ".message"
        width: field.width
        visible: field.error !== "" || field.hint !== "" || field.reserveMessage
        text: field.error !== "" ? field.error : field.hint
        color: field.error !== "" ? ManageTheme.danger : ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
        Accessible.role: field.error !== "" ? Accessible.AlertMessage : Accessible.StaticText
    }
}
