import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Visit statistics of one period: the degraded notice, three figures, the bar chart of the last days
// (each bar at least 4 % high, its day and visits as tooltip) and the top lists.
ColumnLayout {
    id: stats
    required property var manager
    required property string lang
    required property bool narrow
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    spacing: ManageTheme.spacingS

    ManageLabel {
        objectName: "links.stats.unavailable"
        Layout.fillWidth: true
        visible: stats.manager.statsUnavailable
        text: stats.tr("links.stats.unavailable")
        color: ManageTheme.warning
    }
    Flow {
        Layout.fillWidth: true
        spacing: ManageTheme.spacingS
        Repeater {
            model: stats.manager.statsFigures
            delegate: Rectangle {
                required property var modelData
                required property int index
                objectName: "links.stats.figure." + index
                width: stats.narrow ? parent.width : Math.max(140, Math.min(figureColumn.implicitWidth + 24, parent.width))
                implicitHeight: figureColumn.implicitHeight + 16
                radius: ManageTheme.smallRadius
                color: ManageTheme.panelInner
                border.color: ManageTheme.border
                ColumnLayout {
                    id: figureColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 8
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 2
                    ManageLabel {
                        Layout.fillWidth: true
                        text: modelData.label
                        color: ManageTheme.dimText
                        font.pixelSize: ManageTheme.smallFont
                    }
                    ManageLabel {
                        objectName: "links.stats.figureValue"
                        Layout.fillWidth: true
                        text: modelData.value
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }
    ManageLabel {
        objectName: "links.stats.caption"
        Layout.fillWidth: true
        visible: stats.manager.statsBars.length > 0
        text: stats.manager.statsCaption
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
    ManageLabel {
        objectName: "links.stats.scale"
        Layout.fillWidth: true
        visible: chart.visible && text !== ""
        text: stats.manager.statsScaleText
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
    Item {
        id: chart
        objectName: "links.stats.chart"
        visible: stats.manager.statsBars.length > 0
        Layout.fillWidth: true
        Layout.preferredHeight: 120
        readonly property int count: stats.manager.statsBars.length
        readonly property real gap: count > 40 ? 1 : 3
        readonly property real barWidth: count > 0 ? Math.max(1, (width - gap * (count - 1)) / count) : 0
        Rectangle { anchors.fill: parent; color: ManageTheme.panelInner; radius: 4 }
        Repeater {
            model: stats.manager.statsBars
            delegate: Rectangle {
                id: bar
                required property var modelData
                required property int index
                objectName: "links.stats.bar." + modelData.date
                x: index * (chart.barWidth + chart.gap)
                width: chart.barWidth
                height: chart.height * modelData.heightPercent / 100
                anchors.bottom: parent.bottom
                radius: Math.min(2, width / 2)
                color: barArea.containsMouse ? ManageTheme.accent : ManageTheme.accentStrong
                opacity: modelData.value > 0 ? 1 : 0.35
                Accessible.role: Accessible.Graphic
                Accessible.name: modelData.tooltip
                MouseArea {
                    id: barArea
                    anchors.fill: parent
                    hoverEnabled: true
                }
                // The day comes from the service: shown as plain text, never as markup (which would
                // also fetch images from wherever the markup says), in the views' colours.
                ToolTip {
                    id: barTip
                    objectName: "links.stats.barTip"
                    visible: barArea.containsMouse
                    text: bar.modelData.tooltip
                    contentItem: ManageLabel {
                        objectName: "links.stats.barTipText"
                        text: barTip.text
                        font.pixelSize: ManageTheme.smallFont
                    }
                    background: Rectangle {
                        radius: ManageTheme.smallRadius
                        color: ManageTheme.panelInner
                        border.color: ManageTheme.border
                    }
                }
            }
        }
    }
    RowLayout {
        visible: chart.visible
        Layout.fillWidth: true
        ManageLabel {
            Layout.fillWidth: true
            text: stats.manager.statsBars.length > 0 ? stats.manager.statsBars[0].label : ""
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
        ManageLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: stats.manager.statsBars.length > 0 ? stats.manager.statsBars[stats.manager.statsBars.length - 1].label : ""
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
    }
    ManageLabel {
        objectName: "links.stats.empty"
        Layout.fillWidth: true
        visible: stats.manager.statsBars.length === 0 && !stats.manager.statsUnavailable
        text: stats.tr("links.stats.empty")
        color: ManageTheme.dimText
    }
    Flow {
        id: tops
        Layout.fillWidth: true
        spacing: ManageTheme.spacingM
        readonly property real column: stats.narrow ? width : (width - 2 * spacing) / 3
        Repeater {
            model: stats.manager.statsTopLists
            delegate: Column {
                required property var modelData
                width: tops.column
                spacing: 2
                ManageLabel {
                    width: parent.width
                    text: modelData.title
                    font.weight: Font.DemiBold
                    font.pixelSize: ManageTheme.smallFont
                }
                Repeater {
                    model: modelData.rows
                    delegate: ManageLabel {
                        required property string modelData
                        objectName: "links.stats.row"
                        width: tops.column
                        text: modelData
                        font.pixelSize: ManageTheme.smallFont
                        // Between words first: a count keeps its bracket; only an overlong host breaks anywhere.
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    }
                }
            }
        }
    }
}
