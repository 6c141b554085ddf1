import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// "Offline queue": drafts that failed to send, their replay with progress, a stop and a report, and on
// macOS the share extension's leftovers. The state and every action live in the view-model.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    Binding { target: page.model; property: "active"; value: page.visible }

    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        enabled: page.visible && !page.model.flushing
        onActivated: page.model.reload()
    }

    ListView {
        id: list
        objectName: "queue.list"
        // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
        Accessible.role: Accessible.List
        Accessible.name: page.tr("queue.title")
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
                        objectName: "queue.heading"
                        Layout.fillWidth: true
                        text: page.tr("queue.title")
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
                        text: page.tr("queue.desc")
                        color: Theme.dimText
                    }
                }
                Flow {
                    id: actions
                    Layout.alignment: Qt.AlignTop
                    Layout.fillWidth: page.narrow
                    Layout.preferredWidth: page.narrow ? -1 : Math.min(retryAllButton.implicitWidth + retryDueButton.implicitWidth
                                                                        + clearButton.implicitWidth + 2 * spacing, list.width * 0.6)
                    spacing: Theme.spacingS
                    ListButton {
                        id: retryAllButton
                        objectName: "queue.retryAll"
                        kind: "primary"
                        busy: page.model.flushing
                        enabled: page.model.canReplay
                        text: page.tr("queue.retryAll")
                        onClicked: page.model.retryAll()
                    }
                    ListButton {
                        id: retryDueButton
                        objectName: "queue.retryDue"
                        enabled: page.model.canReplay
                        text: page.tr("queue.retryDue")
                        onClicked: page.model.retryDue()
                    }
                    ListButton {
                        id: clearButton
                        objectName: "queue.clear"
                        kind: "danger"
                        enabled: page.model.canClear
                        text: page.tr("queue.clear")
                        onClicked: page.model.clear()
                    }
                }
            }

            // A replay needs an account; signed out it would only fail every entry.
            ListPanel {
                objectName: "queue.signedOut"
                Layout.fillWidth: true
                visible: !page.model.loggedIn && page.model.count > 0
                NLabel {
                    Layout.fillWidth: true
                    text: page.tr("queue.signedOutHint")
                    color: Theme.dimText
                }
                ListButton {
                    objectName: "queue.signIn"
                    kind: "primary"
                    text: page.tr("queue.signIn")
                    onClicked: page.model.signIn()
                }
            }

            ListPanel {
                objectName: "queue.progress"
                Layout.fillWidth: true
                visible: page.model.flushing
                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spacingM
                    NLabel {
                        objectName: "queue.progressText"
                        Layout.fillWidth: true
                        text: page.model.stopping ? page.tr("queue.stopping") : page.model.progressText
                    }
                    ListButton {
                        objectName: "queue.stop"
                        small: true
                        enabled: !page.model.stopping
                        text: page.tr("queue.stop")
                        onClicked: page.model.stop()
                    }
                }
                ProgressBar {
                    Layout.fillWidth: true
                    from: 0
                    to: Math.max(1, page.model.progressTotal)
                    value: page.model.progressCurrent
                    indeterminate: page.model.progressTotal === 0
                    Accessible.name: page.model.progressText
                }
            }

            ListPanel {
                objectName: "queue.report"
                Layout.fillWidth: true
                visible: page.model.hasReport
                // A positioner with a fixed set of cells: a replay's report changes the numbers, never the
                // items (Qt Quick Layouts 6.4 crashed laying out cells a changed model had destroyed).
                Grid {
                    id: reportGrid
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                    columns: page.narrow ? 2 : 4
                    columnSpacing: Theme.spacingL
                    rowSpacing: Theme.spacingS
                    readonly property real cellWidth: (width - (columns - 1) * columnSpacing) / columns
                    function value(key) {
                        const v = key === "queue.reportAttempted" ? page.model.reportAttempted
                                : key === "queue.reportSucceeded" ? page.model.reportSucceeded
                                : key === "queue.reportFailed" ? page.model.reportFailed : page.model.reportRemaining
                        return v < 0 ? "—" : String(v)
                    }
                    Repeater {
                        model: ["queue.reportAttempted", "queue.reportSucceeded", "queue.reportFailed", "queue.reportRemaining"]
                        delegate: Column {
                            required property string modelData
                            width: reportGrid.cellWidth
                            spacing: 2
                            NLabel {
                                width: parent.width
                                text: page.tr(modelData)
                                color: Theme.dimText
                                font.pixelSize: Theme.smallFont
                            }
                            NLabel {
                                width: parent.width
                                objectName: "queue.report." + modelData.split(".")[1]
                                text: reportGrid.value(modelData)
                                font.pixelSize: 18
                                font.weight: Font.DemiBold
                                Accessible.name: page.tr(modelData) + ": " + text
                            }
                        }
                    }
                }
            }

            // The share extension exists only on macOS; elsewhere the host reports nothing to show.
            ListPanel {
                objectName: "queue.extUnavailable"
                Layout.fillWidth: true
                visible: page.model.macHost && page.model.extensionUnavailable
                NLabel { Layout.fillWidth: true; text: page.tr("queue.extUnavailableTitle"); font.weight: Font.DemiBold }
                NLabel { Layout.fillWidth: true; text: page.model.extensionReason; color: Theme.danger }
                NLabel { Layout.fillWidth: true; text: page.tr("queue.extUnavailableHint"); color: Theme.dimText }
            }

            ColumnLayout {
                objectName: "queue.extSection"
                Layout.fillWidth: true
                visible: page.model.extensionItems.length > 0
                spacing: Theme.spacingS
                RowLayout {
                    Layout.fillWidth: true
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("queue.extSectionTitle", { count: page.model.extensionItems.length })
                        font.weight: Font.DemiBold
                    }
                    ListButton {
                        kind: "primary"
                        busy: page.model.extensionBusy
                        enabled: !page.model.extensionBusy
                        text: page.tr("queue.extRetryAll")
                        onClicked: page.model.uploadExtensionItems()
                    }
                }
                NLabel { Layout.fillWidth: true; text: page.tr("queue.extDesc"); color: Theme.dimText }
                Column {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                    spacing: Theme.spacingS
                    Repeater {
                    model: page.model.extensionItems
                    delegate: ListPanel {
                        id: extItem
                        required property var modelData
                        width: parent.width
                        spacing: 6
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spacingS
                            Label {
                                Layout.fillWidth: true
                                text: extItem.modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: Theme.text
                                font.weight: Font.DemiBold
                                HoverHandler { id: extHover }
                                ToolTip.visible: extHover.hovered
                                ToolTip.text: extItem.modelData.fullTitle
                                ToolTip.delay: 500
                            }
                            ListTag { text: extItem.modelData.attachmentsText }
                            ListTag { text: extItem.modelData.stateText; tone: extItem.modelData.failed ? "warning" : "plain" }
                        }
                        NLabel { Layout.fillWidth: true; text: extItem.modelData.meta; color: Theme.dimText; font.pixelSize: 12 }
                        NLabel {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: extItem.modelData.lastError
                            color: Theme.danger
                            wrapMode: Text.WrapAnywhere
                        }
                        ListButton {
                            small: true
                            kind: "danger"
                            text: page.tr("common.remove")
                            Accessible.description: extItem.modelData.title
                            onClicked: page.model.removeExtensionItem(extItem.modelData.id)
                        }
                    }
                    }
                }
            }

            ListPanel {
                objectName: "queue.empty"
                Layout.fillWidth: true
                visible: page.model.count === 0 && page.model.extensionItems.length === 0
                NLabel {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.dimText
                    text: page.tr("queue.empty")
                }
            }

            Item { implicitHeight: 0 }
        }

        footer: Item { width: list.width; height: page.narrow ? 32 : 40 }

        delegate: ListPanel {
            id: entry
            required property int index
            required property string title
            required property string fullTitle
            required property string attachmentsText
            required property int attempts
            required property string attemptsText
            required property string meta
            required property var files
            required property string lastError

            objectName: "queue.item." + index
            width: list.width
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                // One line: the title is cut in the view-model and elided here; the tooltip has more.
                Label {
                    objectName: "queue.itemTitle"
                    Layout.fillWidth: true
                    text: entry.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Theme.text
                    font.weight: Font.DemiBold
                    Accessible.name: entry.fullTitle
                    HoverHandler { id: entryHover }
                    ToolTip.visible: entryHover.hovered
                    ToolTip.text: entry.fullTitle
                    ToolTip.delay: 500
                }
                ListTag { text: entry.attachmentsText }
                ListTag { text: entry.attemptsText; tone: entry.attempts > 0 ? "warning" : "plain" }
            }
            NLabel {
                Layout.fillWidth: true
                text: entry.meta
                color: Theme.dimText
                font.pixelSize: 12
            }
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                visible: entry.files.length > 0
                Repeater {
                model: entry.files
                delegate: NLabel {
                    required property string modelData
                    width: parent.width
                    text: modelData
                    wrapMode: Text.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: Theme.dimText
                }
                }
            }
            NLabel {
                Layout.fillWidth: true
                visible: entry.lastError !== ""
                text: entry.lastError
                color: Theme.danger
                wrapMode: Text.WrapAnywhere
            }
            ListButton {
                objectName: "queue.remove"
                small: true
                kind: "danger"
                text: page.tr("common.remove")
                Accessible.description: entry.title
                onClicked: page.model.remove(entry.index)
            }
        }
    }
}
