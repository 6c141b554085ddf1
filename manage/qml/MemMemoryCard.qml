import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One memory: badges, content (preview or whole), importance bar, meta line, actions with the inline
// delete confirmation, and its version history when open.
Rectangle {
    id: card
    required property var manager
    required property string memoryId
    required property string content
    required property string preview
    required property bool isLong
    required property string typeText
    required property string ttlText
    required property bool superseded
    required property string ownerText
    required property int importancePercent
    required property string importanceText
    required property string metaLine
    readonly property string lang: manager.locale
    readonly property bool expanded: manager.expandedMemoryId === memoryId
    readonly property bool confirming: manager.confirmMemoryId === memoryId
    readonly property bool versionsOpen: manager.versionsForId === memoryId
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    objectName: "mem.card." + memoryId
    implicitHeight: column.implicitHeight + 2 * ManageTheme.spacingM
    radius: ManageTheme.radius
    color: ManageTheme.panel
    border.color: ManageTheme.border

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: ManageTheme.spacingM
        spacing: ManageTheme.spacingS

        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageBadge { text: card.typeText; tone: "ok"; maxWidth: parent.width }
            ManageBadge { text: card.ttlText; maxWidth: parent.width }
            ManageBadge { visible: card.superseded; text: card.tr("mem.memory.superseded"); tone: "warning"; maxWidth: parent.width }
            ManageBadge { visible: card.ownerText !== ""; text: card.ownerText; maxWidth: parent.width }
        }
        ManageLabel {
            objectName: "mem.card.content"
            Layout.fillWidth: true
            text: card.expanded ? card.content : card.preview
            maximumLineCount: card.expanded ? 100000 : 3
            elide: card.expanded ? Text.ElideNone : Text.ElideRight
        }
        ManageButton {
            visible: card.isLong
            small: true
            text: card.expanded ? card.tr("common.showLess") : card.tr("common.showMore")
            onClicked: card.manager.toggleExpanded(card.memoryId)
        }
        Rectangle {
            objectName: "mem.card.importance"
            Layout.fillWidth: true
            implicitHeight: 6
            radius: 3
            color: ManageTheme.badge
            ToolTip.visible: barHover.hovered
            ToolTip.text: card.importanceText
            HoverHandler { id: barHover }
            Rectangle {
                width: parent.width * card.importancePercent / 100
                height: parent.height
                radius: 3
                color: ManageTheme.accent
            }
        }
        ManageLabel {
            objectName: "mem.card.meta"
            Layout.fillWidth: true
            text: card.metaLine
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
        ManageLabel {
            visible: card.confirming
            Layout.fillWidth: true
            text: card.tr("mem.memory.deleteConfirm")
            color: ManageTheme.danger
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageButton {
                objectName: "mem.card.versions"
                small: true
                kind: card.versionsOpen ? "selected" : "plain"
                text: card.tr("mem.memory.versions")
                onClicked: card.manager.toggleVersions(card.memoryId)
            }
            ManageButton {
                objectName: "mem.card.edit"
                visible: !card.manager.adminMode
                small: true
                text: card.tr("mem.memory.edit")
                onClicked: card.manager.openEditMemory(card.memoryId)
            }
            ManageButton {
                objectName: "mem.card.delete"
                visible: !card.confirming
                small: true
                kind: "danger"
                text: card.tr("mem.memory.delete")
                onClicked: card.manager.askDeleteMemory(card.memoryId)
            }
            ManageButton {
                objectName: "mem.card.deleteYes"
                visible: card.confirming
                small: true
                kind: "danger"
                text: card.tr("mem.memory.deleteYes")
                onClicked: card.manager.confirmDeleteMemory()
            }
            ManageButton {
                visible: card.confirming
                small: true
                text: card.tr("common.cancel")
                onClicked: card.manager.cancelDelete()
            }
        }

        // Version history.
        ColumnLayout {
            objectName: "mem.card.history"
            visible: card.versionsOpen
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageLabel {
                Layout.fillWidth: true
                text: card.manager.versionsTitle
                font.weight: Font.DemiBold
            }
            ManageLabel {
                visible: card.manager.versionsLoading
                Layout.fillWidth: true
                text: card.tr("mem.memory.versionsLoading")
                color: ManageTheme.dimText
            }
            ManageLabel {
                visible: !card.manager.versionsLoading && card.manager.versionsError !== ""
                Layout.fillWidth: true
                text: card.manager.versionsError
                color: ManageTheme.danger
            }
            ManageLabel {
                visible: !card.manager.versionsLoading && card.manager.versionsError === ""
                         && card.manager.versions.length === 0
                Layout.fillWidth: true
                text: card.tr("mem.memory.versionsEmpty")
                color: ManageTheme.dimText
            }
            // In a positioner: Qt Quick Layouts 6.4 can lay out a repeated item after a model change destroyed it.
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: ManageTheme.spacingS
                Repeater {
                    model: card.versionsOpen ? card.manager.versions : []
                    delegate: Rectangle {
                        required property var modelData
                        width: parent.width
                        implicitHeight: versionColumn.implicitHeight + 2 * ManageTheme.spacingS
                        radius: ManageTheme.smallRadius
                        color: ManageTheme.panelInner
                        ColumnLayout {
                            id: versionColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: ManageTheme.spacingS
                            spacing: ManageTheme.spacingXS
                            Flow {
                                Layout.fillWidth: true
                                spacing: ManageTheme.spacingS
                                ManageBadge {
                                    visible: modelData.isCurrent
                                    text: card.tr("mem.memory.versionCurrent")
                                    tone: "ok"
                                    maxWidth: parent.width
                                }
                                ManageLabel {
                                    width: Math.min(implicitWidth, parent.width)
                                    text: modelData.line
                                    color: ManageTheme.dimText
                                    font.pixelSize: ManageTheme.smallFont
                                }
                            }
                            ManageLabel {
                                Layout.fillWidth: true
                                text: modelData.preview
                            }
                        }
                    }
                }
            }
        }
    }
}
