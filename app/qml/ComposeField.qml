import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A labelled one-line input of the compose page. The text is pushed to the view-model as it is typed
// and follows it when the view-model changes it (cleared after a publication).
ColumnLayout {
    id: field
    property string label: ""
    property string placeholder: ""
    property string value: ""
    property bool password: false
    property alias input: input
    signal edited(string text)

    spacing: Theme.spacingXS
    NLabel {
        Layout.fillWidth: true
        text: field.label
        color: Theme.dimText
        font.pixelSize: Theme.toastFont
    }
    TextField {
        id: input
        Layout.fillWidth: true
        text: field.value
        placeholderText: field.placeholder
        echoMode: field.password ? TextInput.Password : TextInput.Normal
        color: Theme.text
        placeholderTextColor: Theme.dimText
        selectByMouse: true
        Accessible.name: field.label
        Accessible.description: field.placeholder
        onTextEdited: field.edited(text)
        background: FieldFrame {
            implicitHeight: 36
            focused: input.activeFocus
        }
    }
}
