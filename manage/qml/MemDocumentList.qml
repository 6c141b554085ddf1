import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The Documents tab: header, toolbar (count, search, Upload), upload form, search results and the body
// state, then the document cards and Load more.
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

    objectName: "mem.documentList"
    clip: true
    spacing: ManageTheme.spacingM
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    model: view.manager.showSignIn ? null : view.manager.documents
    bottomMargin: narrow ? 32 : 40

    header: ColumnLayout {
        x: view.sidePadding
        width: view.contentW
        spacing: ManageTheme.spacingM
        Item { Layout.preferredHeight: view.narrow ? 18 - ManageTheme.spacingM : 26 - ManageTheme.spacingM }
        MemHeader { Layout.fillWidth: true; manager: view.manager; title: view.title }

        Flow {
            visible: !view.manager.showSignIn
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                width: Math.min(implicitWidth, parent.width)
                text: view.tr("mem.doc.listTitle")
                font.pixelSize: ManageTheme.headingFont
                font.weight: Font.DemiBold
            }
            ManageBadge {
                objectName: "mem.doc.count"
                visible: view.manager.documentTotal !== 0
                text: view.tr("mem.doc.count", { count: view.manager.documentTotal })
                maxWidth: parent.width
            }
        }
        Flow {
            visible: !view.manager.showSignIn && !view.manager.adminMode
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageField {
                id: docSearchField
                objectName: "mem.doc.search"
                width: Math.min(parent.width, 300)
                label: view.tr("common.search")
                placeholder: view.tr("mem.doc.search.placeholder")
                text: view.manager.docQuery
                input.onTextEdited: view.manager.docQuery = input.text
                onAccepted: view.manager.submitDocSearch()
            }
            ManageButtonRow {
                alignTo: docSearchField
                ManageButton {
                    objectName: "mem.doc.searchSubmit"
                    text: view.tr("mem.doc.search.submit")
                    onClicked: view.manager.submitDocSearch()
                }
                ManageButton {
                    objectName: "mem.doc.searchClear"
                    visible: view.manager.activeDocQuery !== ""
                    text: view.tr("mem.doc.search.clear")
                    onClicked: view.manager.clearDocSearch()
                }
                ManageButton {
                    objectName: "mem.doc.upload"
                    kind: "primary"
                    text: view.tr("mem.doc.upload")
                    onClicked: view.manager.openUpload()
                }
            }
        }

        // Upload form.
        Rectangle {
            objectName: "mem.doc.uploadForm"
            visible: view.manager.uploadOpen && !view.manager.adminMode && !view.manager.showSignIn
            Layout.fillWidth: true
            implicitHeight: uploadColumn.implicitHeight + 2 * ManageTheme.spacingL
            radius: ManageTheme.radius
            color: ManageTheme.panel
            border.color: ManageTheme.border
            ColumnLayout {
                id: uploadColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingL
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    text: view.tr("mem.doc.uploadTitle")
                    font.pixelSize: ManageTheme.headingFont
                    font.weight: Font.DemiBold
                }
                ManageField {
                    objectName: "mem.doc.filename"
                    Layout.fillWidth: true
                    label: view.tr("mem.doc.filename") + " · " + view.tr("common.required")
                    // An example, said as one: a bare "notes.md" read as a value already filled in.
                    placeholder: view.tr("mem.doc.filenameExample")
                    hint: view.tr("mem.doc.fileHint")
                    text: view.manager.uploadFilename
                    input.onTextEdited: view.manager.uploadFilename = input.text
                }
                MemTextArea {
                    objectName: "mem.doc.content"
                    Layout.fillWidth: true
                    lines: 6
                    label: view.tr("mem.doc.content") + " · " + view.tr("common.required")
                    placeholder: view.tr("mem.doc.contentPlaceholder")
                    hint: view.tr("mem.doc.contentHint", { max: 500000 }) // formatted by the manager
                    text: view.manager.uploadContent
                    area.onTextChanged: if (area.text !== view.manager.uploadContent) view.manager.uploadContent = area.text
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "mem.doc.chooseFile"
                        text: view.tr("mem.doc.chooseFile")
                        onClicked: view.manager.chooseFile()
                    }
                }
                ManageLabel {
                    objectName: "mem.doc.fileInfo"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: view.manager.uploadInfo
                    color: ManageTheme.dimText
                }
                ManageLabel {
                    objectName: "mem.doc.uploadError"
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: view.manager.uploadError
                    color: ManageTheme.danger
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "mem.doc.uploadSubmit"
                        kind: "primary"
                        enabled: !view.manager.uploadBusy
                        text: view.manager.uploadBusy ? view.tr("mem.doc.uploading") : view.tr("mem.doc.upload")
                        onClicked: view.manager.submitUpload()
                    }
                    ManageButton {
                        text: view.tr("common.cancel")
                        onClicked: view.manager.closeUpload()
                    }
                }
            }
        }

        // Search results.
        ColumnLayout {
            objectName: "mem.doc.results"
            visible: !view.manager.showSignIn && !view.manager.adminMode && view.manager.activeDocQuery !== ""
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "mem.doc.searchSummary"
                Layout.fillWidth: true
                text: view.manager.docSearchSummary
                color: ManageTheme.dimText
            }
            ManageLabel {
                visible: view.manager.docSearchLoading
                Layout.fillWidth: true
                text: view.tr("mem.doc.search.loading")
                color: ManageTheme.dimText
            }
            ManageLabel {
                visible: !view.manager.docSearchLoading && view.manager.docSearchError !== ""
                Layout.fillWidth: true
                text: view.manager.docSearchError
                color: ManageTheme.danger
            }
            ManageLabel {
                visible: !view.manager.docSearchLoading && view.manager.docSearchError === ""
                         && view.manager.docHits.length === 0
                Layout.fillWidth: true
                text: view.tr("mem.doc.search.empty")
            }
            // In a positioner: Qt Quick Layouts 6.4 can lay out a repeated item after a model change destroyed it.
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: ManageTheme.spacingS
                Repeater {
                    model: view.manager.docHits
                    delegate: Rectangle {
                        required property var modelData
                        objectName: "mem.doc.hit"
                        width: parent.width
                        implicitHeight: hitColumn.implicitHeight + 2 * ManageTheme.spacingS
                        radius: ManageTheme.smallRadius
                        color: ManageTheme.panelInner
                        border.color: ManageTheme.border
                        ColumnLayout {
                            id: hitColumn
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: ManageTheme.spacingS
                            spacing: ManageTheme.spacingXS
                            ManageLabel {
                                Layout.fillWidth: true
                                text: modelData.filename
                                font.weight: Font.DemiBold
                            }
                            Flow {
                                Layout.fillWidth: true
                                spacing: ManageTheme.spacingS
                                ManageBadge { text: modelData.chunkText; maxWidth: parent.width }
                                ManageBadge { text: modelData.scoreText; tone: "ok"; maxWidth: parent.width }
                            }
                            ManageLabel {
                                Layout.fillWidth: true
                                text: modelData.content
                                maximumLineCount: 6
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }
        }

        ManageLabel {
            objectName: "mem.doc.loading"
            visible: !view.manager.showSignIn && view.manager.documentsLoading && view.count === 0
            Layout.fillWidth: true
            text: view.tr("mem.doc.loading")
            color: ManageTheme.dimText
        }
        ColumnLayout {
            visible: !view.manager.showSignIn && !view.manager.documentsLoading && view.manager.documentError !== ""
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                objectName: "mem.doc.error"
                Layout.fillWidth: true
                text: view.manager.documentError
                color: ManageTheme.danger
            }
            ManageButton {
                small: true
                text: view.tr("common.retry")
                onClicked: view.manager.retryDocuments()
            }
        }
        ColumnLayout {
            objectName: "mem.doc.empty"
            visible: !view.manager.showSignIn && !view.manager.documentsLoading && view.manager.documentError === ""
                     && view.count === 0
            Layout.fillWidth: true
            spacing: ManageTheme.spacingXS
            ManageLabel {
                Layout.fillWidth: true
                text: view.manager.adminMode ? view.tr("mem.doc.emptyAdmin") : view.tr("mem.doc.empty")
            }
            ManageLabel {
                visible: !view.manager.adminMode
                Layout.fillWidth: true
                text: view.tr("mem.doc.emptyHint")
                color: ManageTheme.dimText
            }
        }
        Item { Layout.preferredHeight: 1 }
    }

    delegate: MemDocumentCard {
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
            objectName: "mem.doc.loadMore"
            y: ManageTheme.spacingM
            visible: view.manager.hasMoreDocuments || view.manager.documentsMore
            enabled: !view.manager.documentsMore
            text: view.manager.documentsMore ? view.tr("common.loading") : view.tr("mem.doc.loadMore")
            onClicked: view.manager.loadMoreDocuments()
        }
    }
}
