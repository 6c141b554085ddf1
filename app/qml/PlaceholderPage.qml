import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A page whose content is not built yet: its title and its description, with the page area's padding.
Item {
    id: page
    property string title: ""
    property string note: ""
    readonly property bool narrow: Window.width <= Theme.narrowWidth

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: page.narrow ? 18 : 26
        anchors.leftMargin: page.narrow ? 14 : 30
        anchors.rightMargin: page.narrow ? 14 : 30
        anchors.bottomMargin: page.narrow ? 32 : 40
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
            Accessible.name: text
        }
        NLabel {
            Layout.fillWidth: true
            text: page.note
            color: Theme.dimText
        }
        Item { Layout.fillHeight: true }
    }
}
