import QtQuick
import QtQuick.Controls.Basic

// A page's push button: primary (accent), plain or danger. Its label wraps instead of being cut, and a
// busy button shows a spinner in place of nothing else changing.
Button {
    id: control
    property string kind: "plain"
    property bool busy: false

    hoverEnabled: true
    padding: 0
    leftPadding: 14
    rightPadding: 14
    topPadding: 8
    bottomPadding: 8
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    readonly property color labelColor: !enabled ? Theme.dimText
                                                 : kind === "primary" ? Theme.markText
                                                 : kind === "danger" ? Theme.danger : Theme.text

    contentItem: Item {
        readonly property real spinnerSpace: control.busy ? 16 + Theme.spacingS : 0
        implicitWidth: spinnerSpace + label.implicitWidth
        implicitHeight: Math.max(label.implicitHeight, 16)
        BusyIndicator {
            visible: control.busy
            running: control.busy
            width: 16
            height: 16
            padding: 0
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        Label {
            id: label
            x: parent.spinnerSpace
            width: parent.width - parent.spinnerSpace
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: control.labelColor
            font.pixelSize: Theme.fontSize
            font.weight: control.kind === "primary" ? Font.DemiBold : Font.Normal
        }
    }
    background: Rectangle {
        implicitHeight: 34
        radius: Theme.entryRadius
        opacity: control.enabled ? 1 : 0.6
        color: control.kind === "primary" ? (control.hovered ? Theme.accent : Theme.accentStrong)
                                          : (control.hovered ? Theme.hover : Theme.panel)
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.accent
                                          : control.kind === "danger" ? Theme.dangerBorder
                                          : control.kind === "primary" ? Theme.accentStrong : Theme.border
    }
}
