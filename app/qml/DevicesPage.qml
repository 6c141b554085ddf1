import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The devices page: pairing code with its countdown, the account's devices, revocation. One ListView,
// with the page header and the pairing panel as its header. The view-model holds every state.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    readonly property bool signedIn: status.loggedIn
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        enabled: page.visible && page.signedIn && !page.model.loading
        onActivated: page.model.refresh()
    }

    ListView {
        id: list
        objectName: "devices.list"
        anchors.fill: parent
        anchors.leftMargin: page.narrow ? 14 : 30
        anchors.rightMargin: page.narrow ? 14 : 30
        topMargin: page.narrow ? 18 : 26
        bottomMargin: page.narrow ? 32 : 40
        clip: true
        spacing: Theme.spacingM
        boundsBehavior: Flickable.StopAtBounds
        model: page.model
        activeFocusOnTab: false
        Accessible.role: Accessible.List
        Accessible.name: page.tr("devices.title")
        ScrollBar.vertical: ScrollBar {}

        // The header's height follows the window's width and language; a view the user has not scrolled
        // stays at its top instead of showing the header half-way.
        property bool pinnedTop: true
        onMovementEnded: pinnedTop = atYBeginning
        function keepTop() { if (pinnedTop) positionViewAtBeginning() }
        onHeightChanged: keepTop()
        Connections {
            target: list.headerItem
            function onHeightChanged() { list.keepTop() }
        }

        header: ColumnLayout {
            width: ListView.view.width
            spacing: Theme.spacingM

            GridLayout {
                Layout.fillWidth: true
                columns: page.narrow ? 1 : 2
                columnSpacing: Theme.spacingL
                rowSpacing: Theme.spacingS
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("devices.title")
                        font.pixelSize: Theme.titleFont
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("devices.desc")
                        color: Theme.dimText
                    }
                }
                ActionButton {
                    objectName: "devices.refresh"
                    Layout.alignment: Qt.AlignTop
                    text: page.tr("common.refresh")
                    busy: page.model.loading
                    enabled: page.signedIn && !page.model.loading
                    onClicked: page.model.refresh()
                }
            }

            PanelCard {
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.spacingXS
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacingM
                        ActionButton {
                            id: generate
                            objectName: "devices.generate"
                            Layout.alignment: Qt.AlignTop
                            kind: "primary"
                            text: page.tr("devices.generateCode")
                            busy: page.model.starting
                            enabled: page.signedIn && !page.model.starting
                            onClicked: page.model.generateCode()
                        }
                        NLabel {
                            objectName: "devices.loginHint"
                            Layout.fillWidth: true
                            Layout.minimumHeight: generate.height
                            visible: !page.signedIn
                            verticalAlignment: Text.AlignVCenter
                            text: page.tr("devices.loginHint")
                            color: Theme.dimText
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        visible: page.model.hasCode
                        spacing: Theme.spacingL
                        NLabel {
                            id: code
                            objectName: "devices.code"
                            Layout.maximumWidth: parent.width / 2
                            text: page.model.pairCode
                            wrapMode: Text.WrapAnywhere
                            font.family: Theme.monoFamily
                            font.pixelSize: Theme.codeFont
                            font.weight: Font.DemiBold
                            font.letterSpacing: 4
                            color: page.model.codeExpired ? Theme.dimText : Theme.accent
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        NLabel {
                            objectName: "devices.countdown"
                            Layout.fillWidth: true
                            text: page.model.codeExpired ? page.tr("devices.codeExpired")
                                                         : page.tr("devices.codeRemaining", { seconds: page.model.remainingSeconds })
                            color: page.model.codeExpired ? Theme.warning : Theme.text
                        }
                    }
                }
            }

            PanelCard {
                objectName: "devices.errorPanel"
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.spacingXS
                visible: page.model.hasError
                contentItem: RowLayout {
                    spacing: Theme.spacingM
                    NLabel {
                        objectName: "devices.error"
                        Layout.fillWidth: true
                        text: page.model.error
                        color: Theme.danger
                    }
                    ActionButton {
                        objectName: "devices.retry"
                        text: page.tr("common.retry")
                        busy: page.model.loading
                        enabled: !page.model.loading
                        onClicked: page.model.refresh()
                    }
                }
            }
        }

        delegate: PanelCard {
            id: row
            required property int index
            required property string deviceId
            required property string name
            required property string platform
            required property string meta
            required property string capabilities
            required property bool revoking
            width: ListView.view.width
            contentItem: RowLayout {
                spacing: Theme.spacingM
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingXS
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacingS
                        NLabel {
                            Layout.fillWidth: true
                            text: row.name
                            font.weight: Font.DemiBold
                        }
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            Layout.maximumWidth: 160
                            implicitWidth: tag.implicitWidth + 16
                            implicitHeight: tag.implicitHeight + 4
                            radius: height / 2
                            color: Theme.accentSoft
                            Label {
                                id: tag
                                anchors.centerIn: parent
                                width: parent.width - 16
                                horizontalAlignment: Text.AlignHCenter
                                text: row.platform
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.accent
                                font.pixelSize: Theme.smallFont
                            }
                        }
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: row.meta
                        color: Theme.dimText
                        font.pixelSize: Theme.smallFont + 1
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: row.capabilities
                        color: Theme.dimText
                        font.pixelSize: Theme.smallFont + 1
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: row.deviceId
                        wrapMode: Text.WrapAnywhere
                        color: Theme.dimText
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.smallFont
                    }
                }
                ActionButton {
                    objectName: "devices.revoke." + row.index
                    Layout.alignment: Qt.AlignTop
                    kind: "danger"
                    text: page.tr("devices.revoke")
                    Accessible.name: page.tr("devices.revoke") + " " + row.name
                    busy: row.revoking
                    enabled: !row.revoking
                    onClicked: page.model.revoke(row.deviceId)
                }
            }
        }

        footer: Item {
            width: ListView.view.width
            implicitHeight: empty.visible ? empty.implicitHeight + Theme.spacingM : 0
            NLabel {
                id: empty
                objectName: "devices.empty"
                width: parent.width
                visible: list.count === 0 && !page.model.hasError && !page.model.loading
                text: page.signedIn ? page.tr("devices.emptySignedIn") : page.tr("devices.emptySignedOut")
                color: Theme.dimText
                horizontalAlignment: Text.AlignHCenter
                topPadding: Theme.spacingL
            }
        }
    }
}
