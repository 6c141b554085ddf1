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
    // A screen reader's Press does what a click does (the control gives its own action no handler).
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    readonly property color labelColor: !enabled ? Theme.dimText
                                                 : kind === "primary" ? Theme.markText
                                                 : kind === "danger" ? Theme.danger : Theme.text

    contentItem: ButtonContent {
        text: control.text
        busy: control.busy
        wrap: true
        color: control.labelColor
        strong: control.kind === "primary"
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
