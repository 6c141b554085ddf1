import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One label and value of the result panel: side by side, or the label above in a narrow window.
GridLayout {
    id: row
    property bool narrow: false
    property string label: ""
    property string value: ""
    property bool mono: false
    readonly property alias valueText: valueLabel.text

    Layout.fillWidth: true
    columns: narrow ? 1 : 2
    columnSpacing: Theme.spacingM
    rowSpacing: 0
    NLabel {
        Layout.preferredWidth: row.narrow ? -1 : 130
        Layout.fillWidth: row.narrow
        Layout.alignment: Qt.AlignTop
        text: row.label
        color: Theme.dimText
        font.pixelSize: Theme.toastFont
    }
    NLabel {
        id: valueLabel
        Layout.fillWidth: true
        text: row.value
        wrapMode: row.mono ? Text.WrapAnywhere : Text.Wrap
        font.family: row.mono ? "monospace" : Qt.application.font.family
    }
}
