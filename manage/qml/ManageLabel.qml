import QtQuick
import QtQuick.Controls.Basic

// Every text of the management views: never interpreted as markup (links, slugs, uids and referrers
// come from other people), and wrapped rather than cut.
Label {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: ManageTheme.text
    font.pixelSize: ManageTheme.fontSize
}
