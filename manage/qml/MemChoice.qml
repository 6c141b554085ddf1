import QtQuick
import QtQuick.Controls.Basic

// A labelled choice among {value, text} options; `value` is the chosen option's value.
Column {
    id: choice
    property string label: ""
    property var options: []
    property string value: ""
    signal picked(string value)
    spacing: ManageTheme.spacingXS

    function indexOfValue(v) {
        for (let i = 0; i < options.length; ++i) if (options[i].value === v) return i
        return -1
    }

    ManageLabel {
        width: choice.width
        visible: choice.label !== ""
        text: choice.label
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
    }
    ComboBox {
        id: box
        width: choice.width
        model: choice.options
        textRole: "text"
        valueRole: "value"
        currentIndex: choice.indexOfValue(choice.value)
        Accessible.name: choice.label
        onActivated: index => choice.picked(choice.options[index].value)
    }
}
