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

    ColumnLayout {
        id: column
        anchors.fill: parent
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
            Repeater {
                model: [
                    { key: "compose.resultShortUrl", value: panel.model.resultShortUrl, mono: true },
                    { key: "compose.resultKind", value: panel.model.resultKindText, mono: false },
                    { key: "compose.resultExpires", value: panel.model.resultExpiresText, mono: false },
                    { key: "compose.resultOwner", value: panel.model.resultOwnerText, mono: false }
                ]
                // The label beside its value, or above it in a narrow window.
                delegate: GridLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    columns: panel.narrow ? 1 : 2
                    columnSpacing: Theme.spacingM
                    rowSpacing: 0
                    NLabel {
                        Layout.preferredWidth: panel.narrow ? -1 : 130
                        Layout.fillWidth: panel.narrow
                        Layout.alignment: Qt.AlignTop
                        text: panel.tr(modelData.key)
                        color: Theme.dimText
                        font.pixelSize: Theme.toastFont
                    }
                    NLabel {
                        objectName: "compose.resultValue." + index
                        Layout.fillWidth: true
                        text: modelData.value
                        wrapMode: modelData.mono ? Text.WrapAnywhere : Text.Wrap
                        font.family: modelData.mono ? "monospace" : Qt.application.font.family
                    }
                }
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
