import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import org.norv.share.manage

// The administration page: title, description, role tag and Re-check, then exactly one of: checking,
// signed out, not an administrator, or both consoles (short links, memory) in administrator mode behind
// a tab bar. The role check and the consoles live in the view-model the host registered for this route.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale
    readonly property bool narrow: Window.width <= Theme.narrowWidth
    readonly property real sidePadding: narrow ? 14 : 30
    function tr(key, vars) { return shell.tr(key, vars === undefined ? {} : vars, lang) }

    PlaceholderPage {
        anchors.fill: parent
        visible: page.model === null
        title: page.tr("admin.title")
        note: page.tr("admin.desc")
    }

    ColumnLayout {
        visible: page.model !== null
        anchors.fill: parent
        spacing: Theme.spacingM

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: page.narrow ? 18 : 26
            Layout.leftMargin: page.sidePadding
            Layout.rightMargin: page.sidePadding
            spacing: Theme.spacingS
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                Label {
                    objectName: "admin.title"
                    width: Math.min(implicitWidth, parent.width)
                    text: page.tr("admin.title")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: Theme.titleFont
                    font.weight: Font.DemiBold
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                ListTag {
                    objectName: "admin.roleTag"
                    text: !page.status.loggedIn ? page.tr("admin.roleSignedOut")
                        : page.model && page.model.isAdmin ? page.tr("admin.roleAdmin") : page.tr("admin.roleUser")
                    tone: page.status.loggedIn && page.model !== null && page.model.isAdmin ? "accent" : "plain"
                }
                ActionButton {
                    objectName: "admin.recheck"
                    text: page.tr("admin.recheck")
                    busy: page.model !== null && page.model.state === "loading"
                    enabled: page.model !== null && page.model.state !== "loading"
                    onClicked: page.model.recheck()
                }
            }
            NLabel {
                objectName: "admin.desc"
                Layout.fillWidth: true
                text: page.tr("admin.desc")
                color: Theme.dimText
                font.pixelSize: Theme.smallFont
            }
        }

        // Checking, signed out, or not an administrator.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: page.sidePadding
            Layout.rightMargin: page.sidePadding
            visible: page.model !== null && !page.model.consolesShown
            spacing: Theme.spacingS
            NLabel {
                objectName: "admin.checking"
                visible: page.model !== null && page.model.state === "loading"
                Layout.fillWidth: true
                text: page.tr("admin.checking")
                color: Theme.dimText
            }
            ColumnLayout {
                objectName: "admin.signedOut"
                visible: page.model !== null && page.model.state === "ready" && !page.status.loggedIn
                Layout.fillWidth: true
                spacing: Theme.spacingS
                NLabel { Layout.fillWidth: true; text: page.tr("admin.loginRequired") }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    ActionButton {
                        objectName: "admin.goLogin"
                        kind: "primary"
                        text: page.tr("admin.goLogin")
                        onClicked: page.shell.navigate("/settings")
                    }
                    ActionButton {
                        text: page.tr("admin.backLinks")
                        onClicked: page.shell.navigate("/links")
                    }
                }
            }
            ColumnLayout {
                objectName: "admin.needsAdmin"
                visible: page.model !== null && page.model.state === "ready" && page.status.loggedIn && !page.model.isAdmin
                Layout.fillWidth: true
                spacing: Theme.spacingS
                NLabel {
                    Layout.fillWidth: true
                    text: page.tr("admin.needsAdminTitle")
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                }
                NLabel { Layout.fillWidth: true; text: page.tr("admin.needsAdminHint"); color: Theme.dimText }
                Flow {
                    Layout.fillWidth: true
                    spacing: Theme.spacingS
                    ActionButton {
                        objectName: "admin.backLinks"
                        text: page.tr("admin.backLinks")
                        onClicked: page.shell.navigate("/links")
                    }
                    ActionButton {
                        text: page.tr("admin.viewAccount")
                        onClicked: page.shell.navigate("/settings")
                    }
                }
            }
        }
        Item {
            visible: page.model !== null && !page.model.consolesShown
            Layout.fillHeight: true
        }

        // The consoles.
        Flow {
            visible: page.model !== null && page.model.consolesShown
            Layout.fillWidth: true
            Layout.leftMargin: page.sidePadding
            Layout.rightMargin: page.sidePadding
            spacing: Theme.spacingS
            ActionButton {
                objectName: "admin.tab.links"
                kind: page.model !== null && page.model.tab === "links" ? "primary" : "plain"
                text: page.tr("admin.tabLinks")
                onClicked: page.model.tab = "links"
            }
            ActionButton {
                objectName: "admin.tab.mem"
                kind: page.model !== null && page.model.tab === "mem" ? "primary" : "plain"
                text: page.tr("admin.tabMem")
                onClicked: page.model.tab = "mem"
            }
        }
        StackLayout {
            visible: page.model !== null && page.model.consolesShown
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: page.model !== null && page.model.tab === "mem" ? 1 : 0
            Loader {
                active: page.model !== null && page.model.consolesShown
                sourceComponent: Component { LinksView { manager: page.model.linksManager; title: page.shell.tr("links.title", {}, page.lang) } }
            }
            Loader {
                active: page.model !== null && page.model.consolesShown
                sourceComponent: Component { MemView { manager: page.model.memManager; title: page.shell.tr("mem.title", {}, page.lang) } }
            }
        }
    }
}
