import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The details of the open link and its visit statistics: label and value pairs, period buttons, the
// figures, a bar per day and the top lists.
ColumnLayout {
    id: details
    required property var manager
    required property string lang
    required property bool narrow
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    spacing: ManageTheme.spacingS

    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: ManageTheme.border }
    ManageLabel {
        Layout.fillWidth: true
        text: details.tr("links.detail.title")
        font.weight: Font.DemiBold
    }
    ManageLabel {
        objectName: "links.detail.error"
        Layout.fillWidth: true
        visible: text !== ""
        text: details.manager.detailError
        color: ManageTheme.danger
    }
    ManageLabel {
        Layout.fillWidth: true
        visible: details.manager.detailLoading && details.manager.detailError === ""
        text: details.tr("links.detail.loading")
        color: ManageTheme.dimText
    }
    // Label and value pairs: side by side, or the label above its value when the window is narrow.
    // In a positioner: Qt Quick Layouts 6.4 can lay out a repeated item after a model change destroyed it.
    Column {
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: ManageTheme.spacingS
        Repeater {
            model: details.manager.detailRows
            delegate: Item {
                id: pair
                required property var modelData
                width: parent.width
                readonly property real labelWidth: details.narrow ? width : 170
                implicitHeight: details.narrow ? pairLabel.implicitHeight + pairValue.implicitHeight
                                               : Math.max(pairLabel.implicitHeight, pairValue.implicitHeight)
                ManageLabel {
                    id: pairLabel
                    width: pair.labelWidth
                    text: pair.modelData.label
                    color: ManageTheme.dimText
                    font.pixelSize: ManageTheme.smallFont
                }
                ManageLabel {
                    id: pairValue
                    objectName: "links.detail.value"
                    x: details.narrow ? 0 : pair.labelWidth + ManageTheme.spacingM
                    y: details.narrow ? pairLabel.implicitHeight : 0
                    width: pair.width - x
                    text: pair.modelData.value
                    font.family: pair.modelData.mono ? ManageTheme.monoFamily : Qt.application.font.family
                    wrapMode: Text.WrapAnywhere
                }
            }
        }
    }

    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: ManageTheme.border }
    ManageLabel {
        Layout.fillWidth: true
        text: details.tr("links.stats.title")
        font.weight: Font.DemiBold
    }
    Flow {
        Layout.fillWidth: true
        spacing: ManageTheme.spacingXS
        Repeater {
            model: ["7d", "30d", "90d", "all"]
            delegate: ManageButton {
                required property string modelData
                objectName: "links.stats.period." + modelData
                small: true
                kind: details.manager.statsPeriod === modelData ? "selected" : "plain"
                text: details.tr("links.stats.period." + modelData)
                Accessible.checkable: true
                Accessible.checked: details.manager.statsPeriod === modelData
                onClicked: details.manager.selectPeriod(modelData)
            }
        }
    }
    ManageLabel {
        objectName: "links.stats.uidRequired"
        Layout.fillWidth: true
        visible: details.manager.needsAdminUid
        text: details.tr("admin.uidRequired")
        color: ManageTheme.warning
    }
    ManageLabel {
        Layout.fillWidth: true
        visible: !details.manager.needsAdminUid && details.manager.statsLoading
        text: details.tr("links.stats.loading")
        color: ManageTheme.dimText
    }
    ManageLabel {
        objectName: "links.stats.error"
        Layout.fillWidth: true
        visible: !details.manager.needsAdminUid && !details.manager.statsLoading && text !== ""
        text: details.manager.statsError
        color: ManageTheme.danger
    }
    LinksStats {
        objectName: "links.stats"
        visible: !details.manager.needsAdminUid && !details.manager.statsLoading && details.manager.statsLoaded
        Layout.fillWidth: true
        manager: details.manager
        lang: details.lang
        narrow: details.narrow
    }
}
