import QtQuick
import QtQuick.Layouts

// A framed block of a list page (hints, progress, reports, one list item). Children go into a column.
Rectangle {
    id: panel
    default property alias content: column.data
    property int padding: 14
    property alias spacing: column.spacing

    implicitHeight: column.implicitHeight + 2 * padding
    radius: Theme.radius
    color: Theme.panel
    border.width: 1
    border.color: Theme.border

    ColumnLayout {
        id: column
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        spacing: Theme.spacingS
    }
}
