import QtQuick
import QtQuick.Controls.Basic

// A panel of a page: the panel colour, a border and the corner radius around its content.
Control {
    padding: Theme.spacingL
    background: Rectangle {
        color: Theme.panel
        radius: Theme.radius
        border.width: 1
        border.color: Theme.border
    }
}
