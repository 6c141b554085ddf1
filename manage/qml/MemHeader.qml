import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The top of both tabs: title with the administrator's badges, subtitle, tab bar, sign-in prompt,
// administrator filter and the notice.
ColumnLayout {
    id: head
    required property var manager
    property string title: ""
    readonly property string lang: manager.locale
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }
    spacing: ManageTheme.spacingM

    Flow {
        Layout.fillWidth: true
        spacing: ManageTheme.spacingS
        ManageLabel {
            objectName: "mem.title"
            width: Math.min(implicitWidth, parent.width)
            text: head.title !== "" ? head.title : head.tr("mem.title")
            font.pixelSize: ManageTheme.titleFont
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        ManageBadge {
            visible: head.manager.adminMode
            text: head.tr("admin.badge")
            tone: "warning"
            maxWidth: parent.width
        }
        ManageBadge {
            objectName: "mem.scope"
            visible: head.manager.adminMode
            text: head.manager.scopeText
            maxWidth: parent.width
        }
    }
    ManageLabel {
        Layout.fillWidth: true
        text: head.tr("mem.subtitle")
        color: ManageTheme.dimText
    }
    Flow {
        Layout.fillWidth: true
        spacing: ManageTheme.spacingS
        ManageButton {
            objectName: "mem.tab.memories"
            kind: head.manager.tab === "memories" ? "selected" : "plain"
            text: head.tr("mem.tabs.memories")
            onClicked: head.manager.tab = "memories"
        }
        ManageButton {
            objectName: "mem.tab.documents"
            kind: head.manager.tab === "documents" ? "selected" : "plain"
            text: head.tr("mem.tabs.documents")
            onClicked: head.manager.tab = "documents"
        }
    }

    Rectangle {
        objectName: "mem.signIn"
        visible: head.manager.showSignIn
        Layout.fillWidth: true
        implicitHeight: signInColumn.implicitHeight + 2 * ManageTheme.spacingL
        radius: ManageTheme.radius
        color: ManageTheme.panel
        border.color: ManageTheme.border
        ColumnLayout {
            id: signInColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: ManageTheme.spacingL
            spacing: ManageTheme.spacingS
            ManageLabel {
                Layout.fillWidth: true
                text: head.tr("login.title")
                font.pixelSize: ManageTheme.headingFont
                font.weight: Font.DemiBold
            }
            ManageLabel {
                Layout.fillWidth: true
                text: head.tr("mem.loginRequired")
                color: ManageTheme.dimText
            }
            ManageButton {
                objectName: "mem.signInButton"
                kind: "primary"
                text: head.tr("common.login")
                onClicked: head.manager.signIn()
            }
        }
    }

    ColumnLayout {
        visible: head.manager.adminMode && !head.manager.showSignIn
        Layout.fillWidth: true
        spacing: ManageTheme.spacingS
        ManageLabel {
            Layout.fillWidth: true
            text: head.tr("mem.adminHint")
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageField {
                id: adminUidField
                objectName: "mem.adminUid"
                width: Math.min(parent.width, 360)
                label: head.tr("admin.uid")
                placeholder: head.tr("admin.uidPlaceholder")
                inputMethodHints: Qt.ImhDigitsOnly
                text: head.manager.adminUidInput
                input.onTextEdited: head.manager.adminUidInput = input.text
                onAccepted: head.manager.applyAdminUid()
            }
            ManageButtonRow {
                alignTo: adminUidField
                ManageButton {
                    objectName: "mem.adminApply"
                    text: head.tr("admin.uidApply")
                    onClicked: head.manager.applyAdminUid()
                }
                ManageButton {
                    objectName: "mem.adminClear"
                    visible: head.manager.adminUid !== ""
                    text: head.tr("admin.uidClear")
                    onClicked: head.manager.clearAdminUid()
                }
            }
        }
    }

    Rectangle {
        objectName: "mem.notice"
        visible: !head.manager.showSignIn && head.manager.noticeText !== ""
        Layout.fillWidth: true
        implicitHeight: noticeLabel.implicitHeight + 2 * ManageTheme.spacingS
        radius: ManageTheme.smallRadius
        color: head.manager.noticeTone === "danger" ? ManageTheme.dangerSoft : ManageTheme.accentSoft
        ManageLabel {
            id: noticeLabel
            anchors.fill: parent
            anchors.margins: ManageTheme.spacingS
            text: head.manager.noticeText
            color: head.manager.noticeTone === "danger" ? ManageTheme.danger : ManageTheme.accent
            Accessible.role: Accessible.AlertMessage
        }
    }
}
