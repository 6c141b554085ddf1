import QtQuick
import QtQuick.Controls.Basic

// A button of the management views: plain, primary, danger or a selected toggle; small in cards. Its
// label is plain text and its accessible name is that text.
Button {
    id: control
    property string kind: "plain" // "plain", "primary", "danger" or "selected"
    property bool small: false

    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 0
    leftPadding: small ? 10 : 14
    rightPadding: small ? 10 : 14
    topPadding: small ? 5 : 8
    bottomPadding: small ? 5 : 8
    font.pixelSize: small ? ManageTheme.smallFont : ManageTheme.fontSize
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A screen reader's Press does what a click does (the control gives its own action no handler).
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Label {
        text: control.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font: control.font
        color: !control.enabled ? ManageTheme.dimText
             : control.kind === "primary" ? ManageTheme.markText
             : control.kind === "danger" ? ManageTheme.danger
             : control.kind === "selected" ? ManageTheme.accent : ManageTheme.text
    }
    background: Rectangle {
        implicitHeight: control.small ? 26 : 34
        radius: control.small ? ManageTheme.smallRadius : 10
        opacity: control.enabled ? 1 : 0.55
        color: control.kind === "primary" ? (control.hovered ? ManageTheme.accent : ManageTheme.accentStrong)
             : control.kind === "selected" ? ManageTheme.accentSoft
             : (control.hovered ? ManageTheme.hover : ManageTheme.panel)
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? ManageTheme.accent
                    : control.kind === "danger" ? ManageTheme.dangerBorder
                    : control.kind === "selected" ? ManageTheme.accent
                    : control.kind === "primary" ? "transparent" : ManageTheme.border
    }
}
