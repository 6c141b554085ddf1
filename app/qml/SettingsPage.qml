import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The settings page: language, account, plan entitlements, service addresses and share defaults.
// Bindings and calls only; the view-model holds the form, the states and the formatted texts.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    readonly property bool signedIn: status.loggedIn
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    component Heading: NLabel {
        Layout.fillWidth: true
        font.pixelSize: Theme.fontSize + 2
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    component Toggle: CheckBox {
        id: toggle
        Layout.fillWidth: true
        Accessible.name: text
        contentItem: NLabel {
            leftPadding: toggle.indicator.width + toggle.spacing
            verticalAlignment: Text.AlignVCenter
            text: toggle.text
        }
    }
    component Hint: NLabel {
        Layout.fillWidth: true
        color: Theme.dimText
        font.pixelSize: Theme.toastFont
    }
    component AddressField: ColumnLayout {
        id: field
        property string label
        property alias value: input.text
        property string placeholder
        property string name
        signal edited(string text)
        Layout.fillWidth: true
        spacing: Theme.spacingXS
        NLabel {
            Layout.fillWidth: true
            text: field.label
            color: Theme.dimText
        }
        TextField {
            id: input
            objectName: field.name
            Layout.fillWidth: true
            placeholderText: field.placeholder
            font.family: Theme.monoFamily
            color: Theme.text
            selectByMouse: true
            // What is typed while a save runs would be replaced by the stored values.
            readOnly: page.model.saving
            Accessible.name: field.label
            onTextEdited: field.edited(text)
            background: Rectangle {
                implicitHeight: 34
                radius: 8
                color: Theme.pageBackground
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? Theme.accent : Theme.border
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "settings.scroll"
        // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
        Accessible.role: Accessible.Pane
        Accessible.name: page.tr("settings.title")
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + column.anchors.topMargin + (page.narrow ? 32 : 40)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: page.narrow ? 18 : 26
            anchors.leftMargin: page.narrow ? 14 : 30
            anchors.rightMargin: page.narrow ? 14 : 30
            spacing: Theme.spacingL

            // Header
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
                        text: page.tr("settings.title")
                        font.pixelSize: Theme.titleFont
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("settings.desc")
                        color: Theme.dimText
                    }
                }
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.maximumWidth: page.narrow ? column.width : 240
                    implicitWidth: runtime.implicitWidth + 20
                    implicitHeight: runtime.implicitHeight + 8
                    radius: height / 2
                    color: Theme.accentSoft
                    NLabel {
                        id: runtime
                        objectName: "settings.runtime"
                        anchors.centerIn: parent
                        width: parent.width - 20
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        horizontalAlignment: Text.AlignHCenter
                        text: page.model.runtimeLabel
                        color: Theme.accent
                        font.pixelSize: Theme.smallFont + 1
                    }
                }
            }

            // Language
            PanelCard {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Heading { text: page.tr("settings.languageTitle") }
                    Flow {
                        Layout.fillWidth: true
                        spacing: Theme.spacingS
                        Repeater {
                            model: page.model.languages
                            delegate: ActionButton {
                                required property var modelData
                                objectName: "settings.lang." + modelData.code
                                text: modelData.name
                                kind: page.lang === modelData.code ? "primary" : "plain"
                                enabled: !page.model.languageBusy && !page.model.saving
                                onClicked: page.model.setLanguage(modelData.code)
                            }
                        }
                    }
                    Hint { text: page.tr("settings.languageHint") }
                }
            }

            // Account
            PanelCard {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Heading { text: page.tr("settings.account") }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: Theme.spacingM
                        NLabel {
                            Layout.alignment: Qt.AlignTop
                            text: page.tr("settings.status")
                            color: Theme.dimText
                            wrapMode: Text.NoWrap
                        }
                        NLabel {
                            objectName: "settings.accountStatus"
                            Layout.fillWidth: true
                            text: page.model.accountStatus
                        }
                    }
                    Hint { text: page.tr("settings.authHint") }
                    Flow {
                        Layout.fillWidth: true
                        spacing: Theme.spacingS
                        ActionButton {
                            objectName: "settings.login"
                            kind: "primary"
                            text: page.signedIn ? page.tr("settings.relogin") : page.tr("settings.login")
                            busy: page.model.loginBusy
                            enabled: !page.model.loginBusy
                            onClicked: page.model.signIn()
                        }
                        ActionButton {
                            objectName: "settings.logout"
                            kind: "danger"
                            text: page.tr("settings.logout")
                            busy: page.model.signingOut
                            enabled: page.signedIn && !page.model.signingOut
                            onClicked: page.model.signOut()
                        }
                    }
                }
            }

            // Plan
            PanelCard {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Heading { text: page.tr("settings.planTitle") }
                    Hint {
                        objectName: "settings.planHint"
                        visible: text !== ""
                        text: page.model.planState === "loggedOut" ? page.tr("settings.planLoggedOut")
                            : page.model.planState === "loading" ? page.tr("settings.planLoading")
                            : page.model.planState === "unavailable" ? page.tr("settings.planUnavailable") : ""
                    }
                    NLabel {
                        objectName: "settings.planError"
                        Layout.fillWidth: true
                        visible: page.model.planState === "error"
                        text: page.model.planError
                        color: Theme.danger
                    }
                    // A positioner: the rows arrive while the page may be hidden or narrowing, and a
                    // grid layout of Qt Quick Layouts 6.4 then drew them over one another.
                    Flow {
                        id: planGrid
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                        visible: page.model.planRows.length > 0
                        readonly property int columns: page.narrow ? 1 : 2
                        spacing: Theme.spacingXS
                        Repeater {
                            model: page.model.planRows
                            delegate: NLabel {
                                required property var modelData
                                required property int index
                                width: Math.floor((planGrid.width - (planGrid.columns - 1) * planGrid.spacing) / planGrid.columns)
                                // The gap between the two columns is wider than between the lines.
                                rightPadding: planGrid.columns > 1 && index % 2 === 0 ? Theme.spacingL - Theme.spacingXS : 0
                                text: modelData.label + ": " + modelData.value
                                Accessible.name: text
                            }
                        }
                    }
                    Hint {
                        visible: page.model.planState !== "loggedOut"
                        text: page.tr("settings.planQuotaNote")
                    }
                }
            }

            // Service and defaults
            PanelCard {
                Layout.fillWidth: true
                contentItem: ColumnLayout {
                    spacing: Theme.spacingM
                    Heading { text: page.tr("settings.serviceTitle") }
                    AddressField {
                        name: "settings.apiBase"
                        label: page.tr("settings.apiBase")
                        value: page.model.apiBase
                        placeholder: page.model.defaultApiBase
                        onEdited: text => page.model.apiBase = text
                    }
                    AddressField {
                        name: "settings.memApiBase"
                        label: page.tr("settings.memApiBase")
                        value: page.model.memApiBase
                        placeholder: page.model.defaultMemApiBase
                        onEdited: text => page.model.memApiBase = text
                    }
                    Hint { text: page.tr("settings.memApiHint") }
                    AddressField {
                        name: "settings.refreshUrl"
                        label: page.tr("settings.refreshUrl")
                        value: page.model.refreshUrl
                        placeholder: page.model.refreshPlaceholder
                        onEdited: text => page.model.refreshUrl = text
                    }
                    GridLayout {
                        Layout.fillWidth: true
                        columns: page.narrow ? 1 : 2
                        columnSpacing: Theme.spacingL
                        rowSpacing: Theme.spacingM
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: Theme.spacingXS
                            NLabel {
                                Layout.fillWidth: true
                                text: page.tr("settings.defaultExpires")
                                color: Theme.dimText
                            }
                            ComboBox {
                                id: expires
                                objectName: "settings.defaultExpires"
                                Layout.fillWidth: true
                                // The entries stay put when the language changes; only their texts follow.
                                model: page.model.expiresOptions.length
                                currentIndex: page.model.expiresIndex
                                displayText: currentIndex >= 0 && currentIndex < page.model.expiresOptions.length
                                             ? page.model.expiresOptions[currentIndex].label : ""
                                Accessible.name: page.tr("settings.defaultExpires")
                                onActivated: index => page.model.expiresIndex = index
                                delegate: ItemDelegate {
                                    required property int index
                                    width: expires.width
                                    text: page.model.expiresOptions[index].label
                                    highlighted: expires.highlightedIndex === index
                                    Accessible.name: text
                                }
                            }
                        }
                        AddressField {
                            Layout.preferredWidth: 1
                            name: "settings.appName"
                            label: page.tr("settings.sourceAppName")
                            value: page.model.appName
                            placeholder: "Norv Share"
                            onEdited: text => page.model.appName = text
                        }
                    }
                    Toggle {
                        objectName: "settings.autoReplay"
                        text: page.tr("settings.autoReplay")
                        checked: page.model.autoReplay
                        onToggled: page.model.autoReplay = checked
                    }
                    Toggle {
                        objectName: "settings.desktopNotifications"
                        text: page.tr("settings.desktopNotifications")
                        checked: page.model.desktopNotifications
                        onToggled: page.model.desktopNotifications = checked
                    }
                    Hint {
                        objectName: "settings.deviceId"
                        text: page.tr("settings.deviceId", { id: page.model.deviceId })
                    }
                    NLabel {
                        objectName: "settings.saveError"
                        Layout.fillWidth: true
                        visible: page.model.saveError !== ""
                        text: page.model.saveError
                        color: Theme.danger
                    }
                    ActionButton {
                        objectName: "settings.save"
                        Layout.maximumWidth: column.width
                        kind: "primary"
                        text: page.tr("settings.save")
                        busy: page.model.saving
                        enabled: !page.model.saving
                        onClicked: page.model.save()
                    }
                }
            }
        }
    }
}
