import QtQuick
import QtQuick.Controls.Basic

// A small pill: plain, ok, warning or danger.
Rectangle {
    id: badge
    property string text: ""
    property string tone: "plain"

    implicitWidth: Math.min(label.implicitWidth + 14, maxWidth)
    implicitHeight: label.implicitHeight + 4
    property real maxWidth: 10000
    radius: height / 2
    color: tone === "ok" ? ManageTheme.accentSoft : tone === "warning" ? ManageTheme.warningSoft
         : tone === "danger" ? ManageTheme.dangerSoft : ManageTheme.badge
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, badge.maxWidth - 14)
        text: badge.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: ManageTheme.smallFont
        color: badge.tone === "ok" ? ManageTheme.accent : badge.tone === "warning" ? ManageTheme.warning
             : badge.tone === "danger" ? ManageTheme.danger : ManageTheme.dimText
    }
}
