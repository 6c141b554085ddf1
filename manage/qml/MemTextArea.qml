import QtQuick
import QtQuick.Controls.Basic

// A labelled multi-line field of the memory views, lines tall, with an optional hint.
Column {
    id: field
    property string label: ""
    property string hint: ""
    property int lines: 4
    property alias text: area.text
    property alias placeholder: area.placeholderText
    property alias area: area
    spacing: ManageTheme.spacingXS

    ManageLabel {
        width: field.width
        visible: field.label !== ""
        text: field.label
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
    ScrollView {
        width: field.width
        height: field.lines * 20 + 16
        TextArea {
            id: area
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: ManageTheme.text
            placeholderTextColor: ManageTheme.dimText
            selectByMouse: true
            Accessible.name: field.label
            background: Rectangle {
                radius: ManageTheme.smallRadius
                color: ManageTheme.field
                border.width: area.activeFocus ? 2 : 1
                border.color: area.activeFocus ? ManageTheme.accent : ManageTheme.border
            }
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
