import QtQuick

// The frame of an input field on the compose page: the panel colour with a thin border, the page colour
// when the field is disabled, and an accent border of two pixels while the field has the focus.
Rectangle {
    property bool focused: false
    radius: Theme.entryRadius
    color: enabled ? Theme.panel : Theme.pageBackground
    border.width: focused ? 2 : 1
    border.color: focused ? Theme.accent : Theme.border
}
