import QtQuick
import QtQuick.Controls.Basic

// A button of the list pages (records, offline queue): plain, primary or dangerous, in two sizes, with
// a spinner while its action runs. Its accessible name is its visible text.
Button {
    id: control
    property string kind: "plain" // "plain", "primary" or "danger"
    property bool small: false
    property bool busy: false

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 0
    leftPadding: small ? 10 : 14
    rightPadding: small ? 10 : 14
    topPadding: small ? 5 : 8
    bottomPadding: small ? 5 : 8
    font.pixelSize: small ? 12 : Theme.fontSize
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A screen reader's Press does what a click does (the control gives its own action no handler).
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: ButtonContent {
        text: control.text
        busy: control.busy
        pixelSize: control.font.pixelSize
        spinnerSize: 14
        spacing: 6
        color: !control.enabled ? Theme.dimText
             : control.kind === "primary" ? Theme.markText
             : control.kind === "danger" ? Theme.danger : Theme.text
    }
    background: Rectangle {
        implicitHeight: control.small ? 26 : 34
        radius: control.small ? 8 : Theme.entryRadius
        opacity: control.enabled ? 1 : 0.55
        color: control.kind === "primary" ? (control.hovered ? Theme.accent : Theme.accentStrong)
             : (control.hovered ? Theme.hover : Theme.panel)
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.accent
                    : control.kind === "danger" ? Theme.toastErrorBorder
                    : control.kind === "primary" ? "transparent" : Theme.border
    }
}
