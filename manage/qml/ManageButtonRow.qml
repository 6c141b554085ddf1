import QtQuick

// Buttons beside a labelled field in a wrapping row: they sit on the field's baseline (their bottom
// level with the field's), not level with its label.
Item {
    id: group
    property Item alignTo: null
    default property alias buttons: row.data

    visible: row.implicitWidth > 0
    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(row.implicitHeight, group.alignTo ? group.alignTo.height : 0)

    Row {
        id: row
        anchors.bottom: parent.bottom
        spacing: ManageTheme.spacingS
    }
}
