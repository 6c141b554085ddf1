import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The last publication: heading, short URL, kind and title, expiry, owner, and its four actions.
Rectangle {
    id: panel
    required property var shell
    required property var model
    required property string lang
    required property bool narrow
    property alias copyButton: copyButton
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    implicitHeight: column.implicitHeight + 2 * Theme.spacingL
    radius: Theme.radius
    color: Theme.panel
    border.width: 1
    border.color: Theme.toastSuccessBorder

    // Anchored at the top only: the panel's height follows the column, never the other way round
    // (filling both ways would make wrapped texts loop between width and height).
    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.spacingL
        spacing: Theme.spacingM

        NLabel {
            objectName: "compose.resultHeading"
            Layout.fillWidth: true
            text: panel.model.resultHeading
            color: Theme.toastSuccessText
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: panel.narrow ? Theme.spacingS : Theme.spacingXS
            ComposeResultRow {
                objectName: "compose.resultValue.0"
                narrow: panel.narrow
                label: panel.tr("compose.resultShortUrl")
                value: panel.model.resultShortUrl
                mono: true
            }
            ComposeResultRow {
                objectName: "compose.resultValue.1"
                narrow: panel.narrow
                label: panel.tr("compose.resultKind")
                value: panel.model.resultKindText
            }
            ComposeResultRow {
                objectName: "compose.resultValue.2"
                narrow: panel.narrow
                label: panel.tr("compose.resultExpires")
                value: panel.model.resultExpiresText
            }
            ComposeResultRow {
                objectName: "compose.resultValue.3"
                narrow: panel.narrow
                label: panel.tr("compose.resultOwner")
                value: panel.model.resultOwnerText
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: Theme.spacingS
            ComposeButton {
                id: copyButton
                objectName: "compose.copyLink"
                width: Math.min(implicitWidth, parent.width)
                primary: true
                text: panel.tr("compose.copyLink")
                onClicked: panel.model.copyLink()
            }
            ComposeButton {
                objectName: "compose.open"
                width: Math.min(implicitWidth, parent.width)
                text: panel.tr("common.open")
                onClicked: panel.model.openResult()
            }
            ComposeButton {
                objectName: "compose.console"
                width: Math.min(implicitWidth, parent.width)
                text: panel.model.consoleButtonText
                onClicked: panel.model.openConsole()
            }
            ComposeButton {
                objectName: "compose.exportJson"
                width: Math.min(implicitWidth, parent.width)
                text: panel.tr("compose.exportJson")
                onClicked: panel.model.exportResult()
            }
        }
    }
}
