import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The "New share" page. Its view-model (ComposeViewModel) comes from the shell and lives as long as the
// window, so the draft, a running upload and the last result survive leaving the page. This file only
// binds and calls.
Item {
    id: page
    objectName: "compose.page"
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    readonly property bool busy: model.sending
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    // Keeps the item that has the keyboard focus in view while tabbing through the page.
    function ensureVisible(item) {
        if (!item || !page.visible) return
        let inside = false
        for (let p = item; p; p = p.parent) {
            if (p === flick.contentItem) { inside = true; break }
        }
        if (!inside) return
        const pos = item.mapToItem(flick.contentItem, 0, 0)
        const margin = Theme.spacingM
        if (pos.y < flick.contentY)
            flick.contentY = Math.max(0, pos.y - margin)
        else if (pos.y + item.height > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, pos.y + item.height - flick.height + margin))
    }

    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: page.visible && page.model.canSend
        onActivated: page.model.publish()
    }
    Shortcut {
        sequence: "Ctrl+O"
        enabled: page.visible && !page.busy
        onActivated: page.model.chooseFiles()
    }
    // A new result is brought into view whole (its top first when it is taller than the page), and its
    // Copy link takes the focus. The panel is laid out after the signal, so the scroll follows its
    // geometry until it settles.
    property bool revealingResult: false
    function revealResult() {
        if (!resultPanel.item) return
        const top = resultPanel.mapToItem(flick.contentItem, 0, 0).y - Theme.spacingM
        const bottom = top + resultPanel.height + 2 * Theme.spacingM
        const limit = Math.max(0, flick.contentHeight - flick.height)
        const target = Math.max(0, Math.min(limit, Math.min(top, bottom - flick.height)))
        if (top < flick.contentY || bottom > flick.contentY + flick.height) flick.contentY = target
    }
    Timer { id: revealSettle; interval: 800; onTriggered: page.revealingResult = false }
    Connections {
        target: page.model
        function onPublished() {
            page.revealingResult = true
            revealSettle.restart()
            page.revealResult()
            if (resultPanel.item) resultPanel.item.copyButton.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() { page.ensureVisible(page.Window.activeFocusItem) }
    }
    Component.onCompleted: bodyArea.forceActiveFocus()

    Flickable {
        id: flick
        objectName: "compose.scroll"
        // In the accessibility tree as the page's scrolled area: what lies outside it is scrolled away.
        Accessible.role: Accessible.Pane
        Accessible.name: page.tr("compose.title")
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: content.implicitHeight + content.anchors.topMargin + content.anchors.bottomMargin
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        onContentHeightChanged: if (page.revealingResult) page.revealResult()

        ColumnLayout {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: page.narrow ? 18 : 26
            anchors.leftMargin: page.narrow ? 14 : 30
            anchors.rightMargin: page.narrow ? 14 : 30
            anchors.bottomMargin: page.narrow ? 32 : 40
            spacing: Theme.spacingM

            // Header: title, description, retention badge.
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingM
                Label {
                    width: Math.min(implicitWidth, parent.width)
                    text: page.tr("compose.title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: Theme.titleFont
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Rectangle {
                    objectName: "compose.expiresBadge"
                    width: Math.min(badgeText.implicitWidth + 2 * Theme.spacingM, parent.width)
                    height: badgeText.implicitHeight + Theme.spacingS
                    radius: height / 2
                    color: Theme.accentSoft
                    NLabel {
                        id: badgeText
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 2 * Theme.spacingM)
                        text: page.model.expiresBadge
                        color: Theme.accent
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        font.pixelSize: Theme.toastFont
                    }
                }
            }
            NLabel {
                objectName: "compose.desc"
                Layout.fillWidth: true
                text: page.tr("compose.desc") + (page.model.anonymous ? " " + page.tr("compose.anonSuffix") : "")
                color: Theme.dimText
            }

            // Body.
            NLabel {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingXS
                text: page.tr("compose.body")
                color: Theme.dimText
                font.pixelSize: Theme.toastFont
            }
            TextArea {
                id: bodyArea
                objectName: "compose.body"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(page.narrow ? 96 : 130, implicitHeight)
                text: page.model.text
                placeholderText: page.tr("compose.bodyPlaceholder")
                placeholderTextColor: Theme.dimText
                color: Theme.text
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                enabled: !page.busy
                textFormat: TextEdit.PlainText
                Accessible.name: page.tr("compose.body")
                Accessible.description: placeholderText
                KeyNavigation.priority: KeyNavigation.BeforeItem
                KeyNavigation.tab: urlField.input
                onTextChanged: if (text !== page.model.text) page.model.text = text
                background: FieldFrame { focused: bodyArea.activeFocus }
            }

            ComposeField {
                id: urlField
                objectName: "compose.url"
                Layout.fillWidth: true
                label: page.tr("compose.url")
                placeholder: "https://…"
                value: page.model.url
                enabled: !page.busy
                onEdited: text => page.model.url = text
            }

            // Title and retention: one row, or a column in a narrow window.
            GridLayout {
                Layout.fillWidth: true
                columns: page.narrow ? 1 : 2
                columnSpacing: Theme.spacingM
                rowSpacing: Theme.spacingM
                ComposeField {
                    objectName: "compose.titleField"
                    Layout.fillWidth: true
                    label: page.tr("compose.titleLabel")
                    placeholder: page.tr("compose.titlePlaceholder")
                    value: page.model.title
                    enabled: !page.busy
                    onEdited: text => page.model.title = text
                }
                ColumnLayout {
                    Layout.fillWidth: page.narrow
                    Layout.preferredWidth: page.narrow ? -1 : 300
                    Layout.alignment: Qt.AlignTop
                    spacing: Theme.spacingXS
                    NLabel {
                        Layout.fillWidth: true
                        text: page.tr("compose.expires")
                        color: Theme.dimText
                        font.pixelSize: Theme.toastFont
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacingS
                        // Signed out, the retention is fixed: a plain disabled field, with no list to
                        // open. Signed in, the full choice.
                        Loader {
                            Layout.fillWidth: !page.model.anonymous
                            Layout.preferredWidth: page.model.anonymous ? 120 : -1
                            sourceComponent: page.model.anonymous ? fixedRetention : retentionChoice
                        }
                        Component {
                            id: fixedRetention
                            FieldFrame {
                                objectName: "compose.expires"
                                readonly property string displayText: page.model.expiresLabels[0] || ""
                                enabled: false
                                implicitHeight: 36
                                Accessible.role: Accessible.ComboBox
                                Accessible.name: page.tr("compose.expires")
                                Accessible.description: displayText
                                NLabel {
                                    anchors.fill: parent
                                    anchors.leftMargin: Theme.spacingM
                                    anchors.rightMargin: Theme.spacingS
                                    verticalAlignment: Text.AlignVCenter
                                    text: parent.displayText
                                    color: Theme.dimText
                                    wrapMode: Text.NoWrap
                                    elide: Text.ElideRight
                                }
                            }
                        }
                        Component {
                            id: retentionChoice
                            ComboBox {
                                id: retention
                                objectName: "compose.expires"
                                implicitHeight: 36
                                model: page.model.expiresLabels
                                currentIndex: page.model.expiresIndex
                                // A new list of labels (language switch) resets the box's own index, so
                                // the shown text comes from the view-model's choice.
                                displayText: page.model.expiresLabels[page.model.expiresIndex] || ""
                                enabled: !page.busy
                                Accessible.name: page.tr("compose.expires")
                                onActivated: index => page.model.expiresIndex = index
                                background: FieldFrame { focused: retention.visualFocus }
                            }
                        }
                        NLabel {
                            objectName: "compose.expiresAnonHint"
                            visible: page.model.anonymous
                            Layout.fillWidth: true
                            text: page.tr("compose.expiresAnonHint")
                            color: Theme.dimText
                            font.pixelSize: Theme.smallFont
                        }
                    }
                }
            }

            // The parts below that a start (signed out, nothing sent) does not show are made when first
            // needed, then kept: the first frame spends nothing on them.
            Loader {
                Layout.fillWidth: true
                visible: !page.model.anonymous
                active: visible || item !== null
                sourceComponent: Component {
                    ComposeField {
                        objectName: "compose.password"
                        label: page.tr("compose.password")
                        placeholder: page.tr("compose.passwordPlaceholder")
                        password: true
                        value: page.model.password
                        enabled: !page.busy
                        onEdited: text => page.model.password = text
                    }
                }
            }

            ComposeDropZone {
                objectName: "compose.dropzone"
                Layout.fillWidth: true
                label: page.tr("compose.dropzone")
                hint: page.model.dropzoneHint
                onActivated: page.model.chooseFiles()
            }

            // Attached files, in a positioner: rows come and go while the page's layout may be laid out
            // (Qt Quick Layouts 6.4 can then reach a destroyed row).
            Column {
                Layout.fillWidth: true
                Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                visible: page.model.fileCount > 0
                spacing: Theme.spacingM
                Repeater {
                model: page.model.files
                delegate: Rectangle {
                    required property int index
                    required property string name
                    required property string path
                    required property string sizeText
                    objectName: "compose.file." + index
                    width: parent.width
                    implicitHeight: fileRow.implicitHeight + 2 * Theme.spacingS
                    radius: Theme.entryRadius
                    color: Theme.panel
                    border.width: 1
                    border.color: Theme.border
                    RowLayout {
                        id: fileRow
                        anchors.fill: parent
                        anchors.leftMargin: Theme.spacingM
                        anchors.rightMargin: Theme.spacingS
                        spacing: Theme.spacingS
                        NLabel {
                            id: fileName
                            Layout.fillWidth: true
                            text: name
                            wrapMode: Text.NoWrap
                            elide: Text.ElideMiddle
                            ToolTip.visible: fileHover.hovered
                            ToolTip.text: path
                            HoverHandler { id: fileHover }
                        }
                        NLabel {
                            text: sizeText
                            wrapMode: Text.NoWrap
                            color: Theme.dimText
                            font.pixelSize: Theme.toastFont
                        }
                        ComposeButton {
                            objectName: "compose.remove." + index
                            danger: true
                            enabled: !page.busy
                            text: page.tr("common.remove")
                            Accessible.name: page.tr("common.remove") + " " + name
                            onClicked: page.model.removeFile(index)
                        }
                    }
                }
                }
            }
            NLabel {
                objectName: "compose.filesSummary"
                visible: page.model.fileCount > 0
                Layout.fillWidth: true
                text: page.model.filesSummary
                color: Theme.dimText
                font.pixelSize: Theme.toastFont
            }

            // Progress while publishing, and nothing once done: indeterminate while the files are read
            // for their checksums and while the service stores the share after the last byte; between
            // them the bytes sent, with the speed and the time left on the line below.
            Loader {
                Layout.fillWidth: true
                visible: page.busy
                active: visible || item !== null
                sourceComponent: Component {
                    ColumnLayout {
                        spacing: Theme.spacingXS
                        ProgressBar {
                            objectName: "compose.progress"
                            Layout.fillWidth: true
                            from: 0
                            to: 1
                            value: page.model.progress
                            indeterminate: page.model.preparing || page.model.processing
                            palette.dark: Theme.accent
                            palette.midlight: Theme.border
                            Accessible.role: Accessible.ProgressBar
                            Accessible.name: page.model.createLabel
                            Accessible.description: page.model.progressDetail !== "" ? page.model.progressDetail
                                                                                     : page.model.createLabel
                        }
                        NLabel {
                            objectName: "compose.progressDetail"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: page.model.progressDetail
                            color: Theme.dimText
                            font.pixelSize: Theme.toastFont
                        }
                    }
                }
            }

            // Actions.
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                ComposeButton {
                    id: createButton
                    objectName: "compose.create"
                    width: Math.min(implicitWidth, parent.width)
                    primary: true
                    busy: page.busy
                    enabled: page.model.canSend
                    text: page.model.createLabel
                    onClicked: page.model.publish()
                }
                Loader {
                    visible: page.busy
                    active: visible || item !== null
                    width: item ? Math.min(item.implicitWidth, parent.width) : 0
                    sourceComponent: Component {
                        ComposeButton {
                            objectName: "compose.cancel"
                            text: page.tr("compose.cancel")
                            onClicked: page.model.cancel()
                        }
                    }
                }
                ComposeButton {
                    objectName: "compose.queueOnly"
                    width: Math.min(implicitWidth, parent.width)
                    enabled: !page.busy
                    text: page.tr("compose.queueOnly")
                    onClicked: page.model.queueDraft()
                }
                Loader {
                    visible: page.model.lastError !== "" && page.model.failureQueueable
                    active: visible || item !== null
                    width: item ? Math.min(item.implicitWidth, parent.width) : 0
                    sourceComponent: Component {
                        ComposeButton {
                            objectName: "compose.retryQueue"
                            enabled: !page.busy
                            text: page.tr("compose.retryQueue")
                            onClicked: page.model.queueDraft()
                        }
                    }
                }
            }

            Loader {
                Layout.fillWidth: true
                visible: page.model.lastError !== ""
                active: visible || item !== null
                sourceComponent: Component {
                    NLabel {
                        objectName: "compose.lastError"
                        text: page.model.lastError
                        color: Theme.danger
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                }
            }
            Loader {
                Layout.maximumWidth: parent.width
                visible: page.model.needsLogin
                active: visible || item !== null
                sourceComponent: Component {
                    ComposeButton {
                        objectName: "compose.loginContinue"
                        primary: true
                        text: page.tr("compose.loginContinue")
                        onClicked: page.model.signIn()
                    }
                }
            }

            // Made only while there is a result (a hidden panel of wrapped texts would still be laid
            // out), and its file is read at the first result, not at start.
            Loader {
                id: resultPanel
                visible: item !== null
                onYChanged: if (page.revealingResult) page.revealResult()
                onHeightChanged: if (page.revealingResult) page.revealResult()
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingS
                function sync() {
                    if (page.model.hasResult && status === Loader.Null)
                        setSource("ComposeResultPanel.qml", {
                            objectName: "compose.result",
                            shell: page.shell,
                            model: page.model,
                            lang: Qt.binding(() => page.lang),
                            narrow: Qt.binding(() => page.narrow)
                        })
                    else if (!page.model.hasResult && status !== Loader.Null)
                        source = ""
                }
                Component.onCompleted: sync()
                Connections {
                    target: page.model
                    function onResultChanged() { resultPanel.sync() }
                }
            }
        }
    }
}
