import QtQuick
import QtQuick.Controls.Basic

// A push button's content: its label, with a spinner on the left while the button is busy. The spinner
// is made the first time the button is busy; the label wraps or elides, never spills.
Item {
    id: content
    property string text: ""
    property bool busy: false
    property color color: Theme.text
    property bool strong: false
    property bool wrap: false
    property int pixelSize: Theme.fontSize
    property int spinnerSize: 16
    property int spacing: Theme.spacingS

    readonly property real spinnerSpace: busy ? spinnerSize + spacing : 0
    implicitWidth: spinnerSpace + label.implicitWidth
    implicitHeight: Math.max(label.implicitHeight, spinnerSize)

    Loader {
        visible: content.busy
        active: visible || item !== null
        width: content.spinnerSize
        height: content.spinnerSize
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: Component {
            BusyIndicator {
                running: content.busy
                padding: 0
                // Drawn in the label's colour, so it shows on every kind of button.
                palette.dark: content.color
                Accessible.ignored: true
            }
        }
    }
    Label {
        id: label
        x: content.spinnerSpace
        width: content.width - content.spinnerSpace
        anchors.verticalCenter: parent.verticalCenter
        text: content.text
        textFormat: Text.PlainText
        wrapMode: content.wrap ? Text.Wrap : Text.NoWrap
        elide: content.wrap ? Text.ElideNone : Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        color: content.color
        font.pixelSize: content.pixelSize
        font.weight: content.strong ? Font.DemiBold : Font.Normal
    }
}
