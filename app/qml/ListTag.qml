import QtQuick
import QtQuick.Controls.Basic

// A small pill beside a list item's title: plain, accent or warning.
Rectangle {
    id: tag
    property string text: ""
    property string tone: "plain" // "plain", "accent" or "warning"

    implicitWidth: label.implicitWidth + 14
    implicitHeight: label.implicitHeight + 4
    radius: height / 2
    color: tone === "accent" ? Theme.accentSoft : tone === "warning" ? "#24fbbf24" : Theme.badge
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Label {
        id: label
        anchors.centerIn: parent
        text: tag.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.smallFont
        color: tag.tone === "accent" ? Theme.accent : tag.tone === "warning" ? Theme.warning : Theme.dimText
    }
}
