import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One document: name, status, owner, meta line, Details and Delete (confirmed inline), and its details
// with the chunks when open.
Rectangle {
    id: card
    required property var manager
    required property string documentId
    required property string filename
    required property string statusText
    required property string statusTone
    required property string ownerText
    required property string metaLine
    readonly property string lang: manager.locale
    readonly property bool confirming: manager.confirmDocId === documentId
    readonly property bool detailOpen: manager.docDetailId === documentId
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    objectName: "mem.docCard." + documentId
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

        ManageLabel {
            objectName: "mem.docCard.name"
            Layout.fillWidth: true
            text: card.filename
            font.weight: Font.DemiBold
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageBadge {
                text: card.statusText
                tone: card.statusTone === "neutral" ? "plain" : card.statusTone
                maxWidth: parent.width
            }
            ManageBadge { visible: card.ownerText !== ""; text: card.ownerText; maxWidth: parent.width }
        }
        ManageLabel {
            Layout.fillWidth: true
            text: card.metaLine
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
        ManageLabel {
            visible: card.confirming
            Layout.fillWidth: true
            text: card.tr("mem.doc.deleteConfirm", { name: card.filename })
            color: ManageTheme.danger
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageButton {
                objectName: "mem.docCard.detail"
                small: true
                kind: card.detailOpen ? "selected" : "plain"
                text: card.tr("mem.doc.detail")
                onClicked: card.manager.toggleDocDetail(card.documentId)
            }
            ManageButton {
                objectName: "mem.docCard.delete"
                visible: !card.confirming
                small: true
                kind: "danger"
                text: card.tr("mem.doc.delete")
                onClicked: card.manager.askDeleteDocument(card.documentId)
            }
            ManageButton {
                objectName: "mem.docCard.deleteYes"
                visible: card.confirming
                small: true
                kind: "danger"
                text: card.tr("mem.doc.deleteYes")
                onClicked: card.manager.confirmDeleteDocument()
            }
            ManageButton {
                visible: card.confirming
                small: true
                text: card.tr("common.cancel")
                onClicked: card.manager.cancelDelete()
            }
        }

        ColumnLayout {
            objectName: "mem.docCard.details"
            visible: card.detailOpen
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageLabel {
                Layout.fillWidth: true
                text: card.tr("mem.doc.detailTitle")
                font.weight: Font.DemiBold
            }
            ManageLabel {
                visible: card.manager.docDetailLoading
                Layout.fillWidth: true
                text: card.tr("mem.doc.detailLoading")
                color: ManageTheme.dimText
            }
            ManageLabel {
                visible: !card.manager.docDetailLoading && card.manager.docDetailError !== ""
                Layout.fillWidth: true
                text: card.manager.docDetailError
                color: ManageTheme.danger
            }
            // In a positioner: Qt Quick Layouts 6.4 can lay out a repeated item after a model change destroyed it.
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: ManageTheme.spacingXS
                Repeater {
                    model: card.detailOpen ? card.manager.docDetailRows : []
                    delegate: ManageLabel {
                        required property var modelData
                        width: parent.width
                        text: modelData.label + ": " + modelData.value
                    }
                }
            }
            ManageLabel {
                visible: card.detailOpen && card.manager.docDetailLoaded && card.manager.docDetailChunks.length === 0
                Layout.fillWidth: true
                text: card.tr("mem.doc.chunksEmpty")
                color: ManageTheme.dimText
            }
            // In a positioner: Qt Quick Layouts 6.4 can lay out a repeated item after a model change destroyed it.
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: ManageTheme.spacingS
                Repeater {
                    model: card.detailOpen ? card.manager.docDetailChunks : []
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "mem.docCard.chunk"
                        width: parent.width
                        implicitHeight: chunkColumn.implicitHeight + 2 * ManageTheme.spacingS
                        radius: ManageTheme.smallRadius
                        color: ManageTheme.panelInner
                        ColumnLayout {
                            id: chunkColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: ManageTheme.spacingS
                            spacing: ManageTheme.spacingXS
                            Flow {
                                Layout.fillWidth: true
                                spacing: ManageTheme.spacingS
                                ManageBadge { text: modelData.title; maxWidth: parent.width }
                                ManageLabel {
                                    width: Math.min(implicitWidth, parent.width)
                                    text: modelData.meta
                                    color: ManageTheme.dimText
                                    font.pixelSize: ManageTheme.smallFont
                                }
                            }
                            ManageLabel {
                                Layout.fillWidth: true
                                text: modelData.content
                            }
                        }
                    }
                }
            }
        }
    }
}
