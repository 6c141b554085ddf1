import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The window's frame: sidebar (brand, entries, status footer), the page area and the toast. All state
// comes from the shell and the status store; this file only binds and calls.
ApplicationWindow {
    id: window
    required property var shell
    required property var status

    readonly property string lang: shell.uiLocale
    readonly property bool narrow: width <= Theme.narrowWidth
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    width: 1080
    height: 760
    minimumWidth: 760
    minimumHeight: 520
    visible: true
    title: shell.appTitle
    color: Theme.pageBackground
    font.pixelSize: Theme.fontSize
    palette.window: Theme.pageBackground
    palette.windowText: Theme.text
    palette.base: Theme.panel
    palette.text: Theme.text
    palette.button: Theme.panel
    palette.buttonText: Theme.text
    palette.highlight: Theme.accentStrong
    palette.highlightedText: Theme.markText
    palette.placeholderText: Theme.dimText

    readonly property var routes: ["compose", "records", "links", "mem", "devices", "queue", "admin", "settings"]
    // The shortcuts keep their numbers whatever the role: the Admin entry, shown only to an
    // administrator, sits before Settings and answers Ctrl+8.
    readonly property var baseEntries: [
        { route: "compose", key: "nav.compose", shortcut: "Ctrl+1" },
        { route: "records", key: "nav.records", shortcut: "Ctrl+2" },
        { route: "links", key: "nav.links", shortcut: "Ctrl+3" },
        { route: "mem", key: "nav.mem", shortcut: "Ctrl+4" },
        { route: "devices", key: "nav.devices", shortcut: "Ctrl+5" },
        { route: "queue", key: "nav.queue", shortcut: "Ctrl+6" }
    ]
    readonly property var adminEntry: { "route": "admin", "key": "nav.admin", "shortcut": "Ctrl+8" }
    readonly property var settingsEntry: { "route": "settings", "key": "nav.settings", "shortcut": "Ctrl+7" }
    readonly property var entries: shell.adminEntry ? baseEntries.concat([adminEntry, settingsEntry])
                                                    : baseEntries.concat([settingsEntry])

    // Closing while a share or the offline queue is being sent asks first; otherwise it closes at once.
    property bool closeAllowed: false
    onClosing: (close) => {
        if (window.closeAllowed) {
            window.closeAllowed = false
            return
        }
        if (window.shell.busyWork() === "") return
        close.accepted = false
        window.shell.confirmClose()
    }
    Connections {
        target: window.shell
        function onCloseConfirmed() {
            window.closeAllowed = true
            window.close()
        }
    }

    Shortcut { sequence: "Ctrl+N"; onActivated: window.shell.navigate("/compose") }
    Shortcut { sequence: "Escape"; enabled: window.status.hasToast; onActivated: window.status.dismissToast() }
    Repeater {
        model: window.entries.length
        delegate: Item {
            required property int index
            Shortcut {
                sequence: window.entries[index].shortcut
                onActivated: window.shell.navigate("/" + window.entries[index].route)
            }
        }
    }

    GridLayout {
        anchors.fill: parent
        columns: window.narrow ? 1 : 2
        rowSpacing: 0
        columnSpacing: 0

        // Sidebar, or a bar across the top when the window is narrow.
        Rectangle {
            id: sidebar
            Layout.preferredWidth: window.narrow ? -1 : Theme.sidebarWidth
            Layout.fillWidth: window.narrow
            Layout.fillHeight: !window.narrow
            implicitHeight: window.narrow && barLoader.item ? barLoader.item.implicitHeight + 2 * Theme.spacingS : 0
            color: Theme.sidebarBackground

            Rectangle {
                width: window.narrow ? parent.width : 1
                height: window.narrow ? 1 : parent.height
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                color: Theme.border
            }

            // Each form of the bar is made the first time it is needed (and kept), so a start spends
            // nothing on the one that is not shown.
            Loader {
                id: sideLoader
                objectName: "sidebar"
                visible: !window.narrow
                active: !window.narrow || item !== null
                anchors.fill: parent
                anchors.margins: Theme.spacingM
                anchors.topMargin: Theme.spacingL
                anchors.bottomMargin: Theme.spacingL
                sourceComponent: Component {
                    ColumnLayout {
                        id: sideLayout
                        spacing: Theme.spacingXS

                        RowLayout {
                            Layout.bottomMargin: Theme.spacingM
                            spacing: 10
                            BrandMark {}
                            ColumnLayout {
                                spacing: 0
                                Layout.fillWidth: true
                                Label {
                                    Layout.fillWidth: true
                                    text: window.shell.appTitle
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: Theme.text
                                    font.weight: Font.DemiBold
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: window.tr("app.platform." + window.status.platform)
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: Theme.dimText
                                    font.pixelSize: Theme.smallFont
                                }
                            }
                        }

                        // A positioner, not the layout, holds the entries: Qt Quick Layouts 6.4 can lay out
                        // a repeated item after it was destroyed when the list changes (the Admin entry).
                        Column {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1 // the layout gives the width; the rows follow it
                            spacing: Theme.spacingXS
                            Repeater {
                            model: window.entries
                            delegate: NavEntry {
                                required property var modelData
                                width: parent.width
                                objectName: "nav." + modelData.route
                                text: window.tr(modelData.key)
                                current: window.shell.route === modelData.route
                                badge: modelData.route === "queue" ? window.status.queueSize + window.status.extensionPendingSize : 0
                                onClicked: window.shell.navigate("/" + modelData.route)
                            }
                            }
                        }

                        Item { Layout.fillHeight: true }

                        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.border }
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: Theme.spacingS
                            spacing: Theme.spacingS
                            Rectangle {
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 5
                                implicitWidth: 7
                                implicitHeight: 7
                                radius: 3.5
                                color: window.status.loggedIn ? Theme.accent : Theme.dimText
                            }
                            NLabel {
                                objectName: "footer.status"
                                Layout.fillWidth: true
                                text: window.status.loggedIn ? window.tr("app.signedIn") : window.tr("app.signedOutAnon")
                                color: Theme.dimText
                                font.pixelSize: Theme.smallFont
                            }
                        }
                        NLabel {
                            Layout.fillWidth: true
                            text: window.tr("app.versionMeta", { version: window.shell.version })
                            color: Theme.dimText
                            font.pixelSize: Theme.smallFont
                    }
                    }
                }
            }

            // The narrow bar wraps onto a second row rather than hiding entries past the edge.
            Loader {
                id: barLoader
                visible: window.narrow
                active: window.narrow || item !== null
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.leftMargin: Theme.spacingM
                anchors.rightMargin: Theme.spacingM
                anchors.topMargin: Theme.spacingS
                sourceComponent: Component {
                    Flow {
                        id: barLayout
                        spacing: Theme.spacingXS
                        Item {
                            implicitWidth: barMark.implicitWidth + Theme.spacingS + 8
                            implicitHeight: barEntryHeight.implicitHeight
                            BrandMark { id: barMark; anchors.verticalCenter: parent.verticalCenter }
                            // Signed in or not, as the wide sidebar's footer says it: a dot beside the mark
                            // (the bar has no room for the words), named for a screen reader and on hover.
                            Rectangle {
                                objectName: "bar.status"
                                x: barMark.x + barMark.width + 3
                                y: barMark.y + barMark.height - height
                                width: 8
                                height: 8
                                radius: 4
                                color: window.status.loggedIn ? Theme.toastSuccessText : "transparent"
                                border.width: window.status.loggedIn ? 0 : 1
                                border.color: Theme.dimText
                                Accessible.role: Accessible.StaticText
                                Accessible.name: window.status.loggedIn ? window.tr("common.signedIn") : window.tr("common.signedOut")
                                HoverHandler { id: statusHover }
                                ToolTip.visible: statusHover.hovered
                                ToolTip.text: Accessible.name
                            }
                            // The height of one entry, for centring the mark in the first row.
                            NavEntry { id: barEntryHeight; visible: false; compact: true; text: "A" }
                        }
                        Repeater {
                            model: window.entries
                            delegate: NavEntry {
                                required property var modelData
                                objectName: "bar." + modelData.route
                                compact: true
                                text: window.tr(modelData.key)
                                current: window.shell.route === modelData.route
                                badge: modelData.route === "queue" ? window.status.queueSize + window.status.extensionPendingSize : 0
                                onClicked: window.shell.navigate("/" + modelData.route)
                            }
                        }
                    }
                }
            }
        }

        // Page area: one page per route, each made on its first visit and kept while the window lives,
        // so a draft, a running publish or a replay survives navigation.
        StackLayout {
            id: pages
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: window.routes.indexOf(window.shell.route)
            Repeater {
                model: window.routes
                delegate: Loader {
                    id: pageLoader
                    required property string modelData
                    objectName: "page." + modelData
                    function open() {
                        if (status !== Loader.Null) return
                        const file = modelData.charAt(0).toUpperCase() + modelData.slice(1) + "Page.qml"
                        setSource(file, { shell: window.shell, status: window.status, model: window.shell.pageModel(modelData) })
                    }
                    Component.onCompleted: if (modelData === "compose" || window.shell.route === modelData) open()
                    Connections {
                        target: window.shell
                        function onRouteChanged() { if (window.shell.route === pageLoader.modelData) pageLoader.open() }
                    }
                }
            }
        }
    }

    // While local files are dragged over the window: they will be attached to a new share.
    Rectangle {
        objectName: "dropOverlay"
        visible: window.shell.fileDragActive
        anchors.fill: parent
        z: 90
        color: "#e60d1117"
        Rectangle {
            anchors.fill: parent
            anchors.margins: Theme.spacingM
            radius: Theme.radius
            color: Theme.accentSoft
            border.color: Theme.accent
            border.width: 2
            // Made at the first drag, not at start.
            Loader {
                anchors.fill: parent
                active: window.shell.fileDragActive || item !== null
                sourceComponent: Component {
                    Item {
                        NLabel {
                            objectName: "dropOverlay.text"
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width - 4 * Theme.spacingL)
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            text: window.tr("app.dropToAttach")
                            color: Theme.accent
                            font.pixelSize: Theme.titleFont
                            font.weight: Font.DemiBold
                        }
                    }
                }
            }
        }
    }

    // The toast is made with the first message, then kept.
    Loader {
        visible: window.status.hasToast
        active: visible || item !== null
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        width: Math.min(420, implicitWidth, window.width - 40)
        z: 100
        sourceComponent: Component {
            Toast {
                objectName: "toast"
                kind: window.status.toastKind
                message: window.status.toastText
                onHoldChanged: held => window.status.holdToast(held)
            }
        }
    }
}
