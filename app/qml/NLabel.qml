import QtQuick
import QtQuick.Controls.Basic

// Text that shows data is never interpreted as markup.
Label {
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: Theme.text
}
