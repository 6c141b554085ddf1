import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The Memories tab: header, statistics, toolbar (type filter, search, New memory), search summary,
// memory form and the body state, then the memory cards and Load more.
ListView {
    id: view
    // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
    Accessible.role: Accessible.List
    Accessible.name: title !== "" ? title : tr("mem.title")
    required property var manager
    property string title: ""
    readonly property string lang: manager.locale
    readonly property bool narrow: Window.width <= ManageTheme.narrowWidth
    readonly property real sidePadding: narrow ? 14 : 30
    readonly property real contentW: width - 2 * sidePadding
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    objectName: "mem.memoryList"
    clip: true
    spacing: ManageTheme.spacingM
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    model: view.manager.showSignIn ? null : view.manager.memories
    bottomMargin: narrow ? 32 : 40

    header: ColumnLayout {
        x: view.sidePadding
        width: view.contentW
        spacing: ManageTheme.spacingM
        Item { Layout.preferredHeight: view.narrow ? 18 - ManageTheme.spacingM : 26 - ManageTheme.spacingM }
        MemHeader { Layout.fillWidth: true; manager: view.manager; title: view.title }

        // Statistics.
        Rectangle {
            objectName: "mem.stats"
            visible: !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: statsColumn.implicitHeight + 2 * ManageTheme.spacingM
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.border
            ColumnLayout {
                id: statsColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingM
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.manager.statsLoading ? view.tr("mem.stats.title") + " · " + view.tr("mem.stats.loading")
                                                    : view.tr("mem.stats.title")
                    font.weight: Font.DemiBold
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingL
                    Repeater {
                        model: view.manager.statsFigures
                        delegate: Column {
                            required property var modelData
                            width: Math.min(implicitWidth, view.contentW - 2 * ManageTheme.spacingM)
                            ManageLabel {
                                width: Math.min(implicitWidth, view.contentW - 2 * ManageTheme.spacingM)
                                text: modelData.value
                                font.pixelSize: ManageTheme.headingFont
                                font.weight: Font.DemiBold
                            }
                            ManageLabel {
                                width: Math.min(implicitWidth, view.contentW - 2 * ManageTheme.spacingM)
                                text: modelData.label
                                color: ManageTheme.dimText
                                font.pixelSize: ManageTheme.smallFont
                            }
                        }
                    }
                }
                // Fixed rows: new statistics change what the rows show, never the rows themselves
                // (Qt Quick Layouts 6.4 can lay out a repeated item a model change destroyed).
                Repeater {
                    model: ["mem.stats.byType", "mem.stats.byTtl"]
                    delegate: Flow {
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: ManageTheme.spacingS
                        ManageLabel {
                            width: Math.min(implicitWidth, parent.width)
                            text: view.tr(modelData)
                            color: ManageTheme.dimText
                            font.pixelSize: ManageTheme.smallFont
                        }
                        Repeater {
                            model: modelData === "mem.stats.byType" ? view.manager.statsTypeRow : view.manager.statsTtlRow
                            delegate: ManageBadge {
                                required property var modelData
                                text: modelData.label + " " + modelData.value
                                maxWidth: view.contentW
                            }
                        }
                    }
                }
            }
        }

        // Toolbar.
        Flow {
            visible: !view.manager.showSignIn
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            MemChoice {
                objectName: "mem.filter"
                width: 180
                label: view.tr("mem.filter.type")
                options: view.manager.filterOptions
                value: view.manager.memoryFilter
                onPicked: v => view.manager.memoryFilter = v
            }
            ManageField {
                id: memorySearchField
                objectName: "mem.search"
                visible: !view.manager.adminMode
                width: Math.min(parent.width, 300)
                label: view.tr("common.search")
                placeholder: view.tr("mem.search.placeholder")
                text: view.manager.memoryQuery
                input.onTextEdited: view.manager.memoryQuery = input.text
                onAccepted: view.manager.submitSearch()
            }
            ManageButtonRow {
                alignTo: memorySearchField
                ManageButton {
                    objectName: "mem.searchSubmit"
                    visible: !view.manager.adminMode
                    text: view.tr("mem.search.submit")
                    onClicked: view.manager.submitSearch()
                }
                ManageButton {
                    objectName: "mem.searchClear"
                    visible: !view.manager.adminMode && view.manager.activeQuery !== ""
                    text: view.tr("mem.search.clear")
                    onClicked: view.manager.clearSearch()
                }
                ManageButton {
                    objectName: "mem.new"
                    visible: !view.manager.adminMode
                    kind: "primary"
                    text: view.tr("mem.memory.new")
                    onClicked: view.manager.openNewMemory()
                }
            }
        }
        ManageLabel {
            objectName: "mem.searchSummary"
            visible: !view.manager.showSignIn && view.manager.searchingMemories
            Layout.fillWidth: true
            text: view.manager.searchSummary
            color: ManageTheme.dimText
        }

        // Memory form.
        Rectangle {
            objectName: "mem.form"
            visible: view.manager.formOpen && !view.manager.adminMode && !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: formColumn.implicitHeight + 2 * ManageTheme.spacingL
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.border
            ColumnLayout {
                id: formColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingL
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.manager.formMode === "edit" ? view.tr("mem.memory.edit") : view.tr("mem.memory.new")
                    font.pixelSize: ManageTheme.headingFont
                    font.weight: Font.DemiBold
                }
                MemTextArea {
                    objectName: "mem.form.content"
                    Layout.fillWidth: true
                    lines: 4
                    label: view.tr("mem.memory.content") + " · " + view.tr("common.required")
                    placeholder: view.tr("mem.memory.contentPlaceholder")
                    text: view.manager.formContent
                    area.onTextChanged: if (area.text !== view.manager.formContent) view.manager.formContent = area.text
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    MemChoice {
                        objectName: "mem.form.type"
                        width: 180
                        enabled: view.manager.formMode !== "edit"
                        label: view.tr("mem.memory.type")
                        options: view.manager.typeOptions
                        value: view.manager.formType
                        onPicked: v => view.manager.formType = v
                    }
                    MemChoice {
                        objectName: "mem.form.ttl"
                        width: 180
                        label: view.tr("mem.memory.ttl")
                        options: view.manager.ttlOptions
                        value: view.manager.formTtl
                        onPicked: v => view.manager.formTtl = v
                    }
                    ManageField {
                        objectName: "mem.form.importance"
                        width: 180
                        label: view.tr("mem.memory.importance")
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        text: view.manager.formImportance
                        input.onTextEdited: view.manager.formImportance = input.text
                    }
                }
                ManageLabel {
                    objectName: "mem.form.error"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: view.manager.formError
                    color: ManageTheme.danger
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "mem.form.submit"
                        kind: "primary"
                        enabled: !view.manager.formBusy
                        text: view.manager.formBusy ? view.tr("common.saving")
                            : view.manager.formMode === "edit" ? view.tr("mem.memory.save") : view.tr("mem.memory.create")
                        onClicked: view.manager.submitForm()
                    }
                    ManageButton {
                        objectName: "mem.form.cancel"
                        text: view.tr("common.cancel")
                        onClicked: view.manager.closeForm()
                    }
                }
            }
        }

        // Body state: loading, error with Retry, empty.
        ManageLabel {
            objectName: "mem.loading"
            visible: !view.manager.showSignIn && view.manager.memoriesLoading && view.count === 0
            Layout.fillWidth: true
            text: view.manager.searchingMemories ? view.tr("mem.search.loading") : view.tr("mem.memory.loading")
            color: ManageTheme.dimText
        }
        ColumnLayout {
            visible: !view.manager.showSignIn && !view.manager.memoriesLoading && view.manager.memoryError !== ""
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "mem.stale"
                visible: view.manager.memoriesStale
                Layout.fillWidth: true
                text: view.tr("mem.error.stale")
                color: ManageTheme.warning
                font.weight: Font.DemiBold
            }
            ManageLabel {
                objectName: "mem.error"
                Layout.fillWidth: true
                text: view.manager.memoryError
                color: view.manager.memoriesStale ? ManageTheme.warning : ManageTheme.danger
                Accessible.role: Accessible.AlertMessage
            }
            ManageButton {
                objectName: "mem.retry"
                small: true
                text: view.tr("common.retry")
                onClicked: view.manager.retryMemories()
            }
        }
        ColumnLayout {
            objectName: "mem.empty"
            visible: !view.manager.showSignIn && !view.manager.memoriesLoading && view.manager.memoryError === ""
                     && view.count === 0
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageLabel {
                Layout.fillWidth: true
                text: view.manager.searchingMemories ? view.tr("mem.search.empty") : view.tr("mem.memory.empty")
            }
            ManageLabel {
                visible: !view.manager.searchingMemories
                Layout.fillWidth: true
                text: view.tr("mem.memory.emptyHint")
                color: ManageTheme.dimText
            }
        }
        Item { Layout.preferredHeight: 1 }
    }

    delegate: MemMemoryCard {
        x: view.sidePadding
        width: view.contentW
        manager: view.manager
    }

    footer: Item {
        x: view.sidePadding
        width: view.contentW
        implicitHeight: moreButton.visible ? moreButton.implicitHeight + ManageTheme.spacingM : 0
        ManageButton {
            id: moreButton
            objectName: "mem.loadMore"
            y: ManageTheme.spacingM
            visible: view.manager.hasMoreMemories || view.manager.memoriesMore
            enabled: !view.manager.memoriesMore
            text: view.manager.memoriesMore ? view.tr("common.loading") : view.tr("mem.memory.loadMore")
            onClicked: view.manager.loadMoreMemories()
        }
    }
}
