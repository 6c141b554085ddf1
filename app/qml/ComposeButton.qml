import QtQuick
import QtQuick.Controls.Basic

// A button of the compose page: primary (accent), plain or dangerous, with an optional spinner. Its
// label elides rather than spilling out of a narrow window; the accessible name is the visible text.
Button {
    id: control
    property bool primary: false
    property bool danger: false
    property bool busy: false

    hoverEnabled: true
    leftPadding: 14
    rightPadding: 14
    topPadding: Theme.spacingS
    bottomPadding: Theme.spacingS
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A screen reader's Press does what a click does (the control gives its own action no handler).
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: ButtonContent {
        text: control.text
        busy: control.busy
        strong: control.primary
        color: !control.enabled ? Theme.dimText
               : control.primary ? Theme.markText
               : control.danger ? Theme.danger : Theme.text
    }
    background: Rectangle {
        implicitHeight: 36
        radius: Theme.entryRadius
        color: control.primary ? (control.enabled ? (control.down ? Theme.accentStrong : Theme.accent) : Theme.badge)
               : (control.hovered || control.down ? Theme.hover : Theme.panel)
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.text
                      : control.danger ? Theme.danger
                      : control.primary ? "transparent" : Theme.border
    }
}
