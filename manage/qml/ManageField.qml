import QtQuick
import QtQuick.Controls.Basic

// A labelled text field with an optional hint; the label names the field for assistive technology. A
// plain column: its wrapped texts take their height from the width it is given.
Column {
    id: field
    property string label: ""
    property string hint: ""
    property alias text: input.text
    property alias placeholder: input.placeholderText
    property alias echoMode: input.echoMode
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
    TextField {
        id: input
        width: field.width
        color: ManageTheme.text
        placeholderTextColor: ManageTheme.dimText
        selectByMouse: true
        Accessible.name: field.label
        onAccepted: field.accepted()
        background: Rectangle {
            implicitHeight: 34
            radius: ManageTheme.smallRadius
            color: ManageTheme.field
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? ManageTheme.accent : ManageTheme.border
        }
    }
    ManageLabel {
        width: field.width
        visible: field.hint !== ""
        text: field.hint
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
}
