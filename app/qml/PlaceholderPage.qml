import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A page whose content is not built yet: its title and a short line.
ColumnLayout {
    id: page
    property string title: ""
    property string note: ""
    spacing: Theme.spacingM

    Label {
        Layout.fillWidth: true
        text: page.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
        font.pixelSize: Theme.titleFont
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
    }
    NLabel {
        Layout.fillWidth: true
        text: page.note
        color: Theme.dimText
    }
}
