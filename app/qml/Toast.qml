import QtQuick
import QtQuick.Controls.Basic

// The one notification: bottom right, above everything, announced to screen readers.
Control {
    id: toast
    property string kind: "info"
    property string message: ""
    signal holdChanged(bool held)

    padding: 0
    leftPadding: 15
    rightPadding: 15
    topPadding: 11
    bottomPadding: 11
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message
    onHoveredChanged: holdChanged(hovered || activeFocus)
    onActiveFocusChanged: holdChanged(hovered || activeFocus)

    contentItem: NLabel {
        text: toast.message
        font.pixelSize: Theme.toastFont
        color: toast.kind === "error" ? Theme.toastErrorText : (toast.kind === "success" ? Theme.toastSuccessText : Theme.text)
    }
    background: Rectangle {
        radius: Theme.entryRadius
        color: Theme.hover
        border.width: 1
        border.color: toast.kind === "error" ? Theme.toastErrorBorder : (toast.kind === "success" ? Theme.toastSuccessBorder : Theme.border)
    }
}
