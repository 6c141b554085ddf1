import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "My records": the shares published from this device that the current account may see. The list,
// its states and every action live in the view-model; this file binds and calls.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    // Relative times tick and claim passes reload the list only while the page is shown.
    Binding { target: page.model; property: "active"; value: page.visible }

    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        enabled: page.visible
        onActivated: page.model.reload()
    }

    ListView {
        id: list
        objectName: "records.list"
        // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
        Accessible.role: Accessible.List
        Accessible.name: page.tr("records.title")
        anchors.fill: parent
        anchors.leftMargin: page.narrow ? 14 : 30
        anchors.rightMargin: page.narrow ? 14 : 30
        clip: true
        spacing: Theme.spacingS
        model: page.model
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { onPressedChanged: if (!pressed) list.pinnedToTop = list.atYBeginning }

        // The header grows when the window narrows or the language changes; a list shown from its top
        // stays at its top instead of hiding the grown part of the header above the view.
        property bool pinnedToTop: true
        onMovementEnded: pinnedToTop = atYBeginning
        onOriginYChanged: if (pinnedToTop) contentY = originY

        header: ColumnLayout {
            width: list.width
            spacing: Theme.spacingM

            Item { implicitHeight: page.narrow ? 18 - Theme.spacingM : 26 - Theme.spacingM }

            GridLayout {
                Layout.fillWidth: true
                columns: page.narrow ? 1 : 2
                columnSpacing: Theme.spacingL
                rowSpacing: Theme.spacingM
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: Theme.spacingS
                    Label {
                        objectName: "records.heading"
                        Layout.fillWidth: true
                        text: page.tr("records.title")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: Theme.text
                        font.pixelSize: Theme.titleFont
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("records.desc")
                        color: Theme.dimText
                    }
                }
                Flow {
                    id: actions
                    Layout.alignment: Qt.AlignTop
                    Layout.fillWidth: page.narrow
                    Layout.preferredWidth: page.narrow ? -1 : Math.min(claimButton.visibleWidth + refreshButton.implicitWidth, list.width * 0.5)
                    spacing: Theme.spacingS
                    ListButton {
                        id: claimButton
                        readonly property real visibleWidth: visible ? implicitWidth + actions.spacing : 0
                        objectName: "records.claim"
                        visible: page.model.canClaim
                        kind: "primary"
                        busy: page.model.bindLoading
                        enabled: !page.model.bindLoading
                        text: page.tr("records.claim")
                        onClicked: page.model.claim()
                    }
                    ListButton {
                        id: refreshButton
                        objectName: "records.refresh"
                        busy: page.model.loading
                        enabled: !page.model.loading
                        text: page.tr("common.refresh")
                        onClicked: page.model.reload()
                    }
                }
            }

            ListPanel {
                objectName: "records.anonHint"
                Layout.fillWidth: true
                visible: !page.model.loggedIn
                NLabel {
                    Layout.fillWidth: true
                    text: page.tr("records.anonHint")
                    color: Theme.dimText
                }
            }

            ListPanel {
                objectName: "records.error"
                Layout.fillWidth: true
                visible: page.model.error !== ""
                NLabel {
                    Layout.fillWidth: true
                    text: page.tr("records.loadFailed")
                    font.weight: Font.DemiBold
                }
                NLabel {
                    objectName: "records.errorText"
                    Layout.fillWidth: true
                    text: page.model.error
                    color: Theme.danger
                    wrapMode: Text.WrapAnywhere
                }
                ListButton {
                    objectName: "records.retry"
                    text: page.tr("common.retry")
                    busy: page.model.loading
                    enabled: !page.model.loading
                    onClicked: page.model.reload()
                }
            }

            ListPanel {
                objectName: "records.state"
                Layout.fillWidth: true
                visible: page.model.error === "" && page.model.count === 0
                NLabel {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.dimText
                    text: page.model.loading || !page.model.loaded ? page.tr("common.loading") : page.tr("records.empty")
                }
            }

            Item { implicitHeight: 0 }
        }

        footer: Item { width: list.width; height: page.narrow ? 32 : 40 }

        delegate: ListPanel {
            id: item
            required property int index
            required property string title
            required property string kindText
            required property string shortUrl
            required property bool hasConsole
            required property string consoleText
            required property bool anonymous
            required property string claimState
            required property string claimText
            required property string meta

            objectName: "records.item." + index
            width: list.width
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                Label {
                    objectName: "records.itemTitle"
                    Layout.fillWidth: true
                    text: item.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                    font.weight: Font.DemiBold
                    HoverHandler { id: titleHover }
                    ToolTip.visible: titleHover.hovered && truncated
                    ToolTip.text: item.title
                    ToolTip.delay: 500
                }
                ListTag { text: item.kindText }
                // A claim concerns anonymous shares only; an expiry concerns every share. Claimed, the
                // share is the account's: it is no longer shown as anonymous.
                ListTag {
                    objectName: "records.claimState"
                    visible: item.anonymous || item.claimState === "expired"
                    text: item.claimText
                    tone: item.claimState === "bound" ? "accent"
                        : (item.claimState === "expired" || item.claimState === "failed") ? "warning" : "plain"
                }
                ListTag { visible: item.anonymous && item.claimState !== "bound"; text: page.tr("records.anonTag") }
            }
            NLabel {
                Layout.fillWidth: true
                text: item.meta
                color: Theme.dimText
                font.pixelSize: 12
            }
            NLabel {
                Layout.fillWidth: true
                text: item.shortUrl
                wrapMode: Text.WrapAnywhere
                font.family: "monospace"
                font.pixelSize: 12
                color: Theme.accent
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                ListButton {
                    objectName: "records.copy"
                    small: true
                    text: page.tr("compose.copyLink")
                    Accessible.description: item.title
                    onClicked: page.model.copy(item.index)
                }
                ListButton {
                    objectName: "records.open"
                    small: true
                    text: page.tr("common.open")
                    Accessible.description: item.title
                    onClicked: page.model.open(item.index)
                }
                ListButton {
                    objectName: "records.console"
                    small: true
                    visible: item.hasConsole
                    text: item.consoleText
                    Accessible.description: item.title
                    onClicked: page.model.openConsole(item.index)
                }
                ListButton {
                    objectName: "records.remove"
                    small: true
                    kind: "danger"
                    text: page.tr("common.remove")
                    Accessible.description: item.title
                    onClicked: page.model.remove(item.index)
                }
            }
        }
    }
}
