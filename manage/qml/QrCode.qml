import QtQuick
import QtQuick.Layouts
import org.norv.share.manage

// The QR code of a short URL at size × size pixels, with a caption; the text itself when it cannot be
// encoded, and an empty box while there is nothing to encode.
ColumnLayout {
    id: root
    property string value: ""
    property int size: 168
    property string alt: "QR code"
    property string label: ""

    spacing: ManageTheme.spacingXS

    Rectangle {
        Layout.preferredWidth: root.size
        Layout.preferredHeight: code.failed ? fallback.implicitHeight + 16 : root.size
        color: code.failed ? ManageTheme.panelInner : "#ffffff"
        radius: 4
        Accessible.role: Accessible.Graphic
        Accessible.name: root.alt

        QrCodeItem {
            id: code
            objectName: "qrItem"
            anchors.fill: parent
            visible: !failed
            value: root.value
        }
        ManageLabel {
            id: fallback
            anchors.fill: parent
            anchors.margins: 8
            visible: code.failed
            text: root.value
            font.family: ManageTheme.monoFamily
            wrapMode: Text.WrapAnywhere
        }
    }
    ManageLabel {
        Layout.preferredWidth: Math.max(root.size, implicitWidth > 0 ? Math.min(implicitWidth, 360) : 0)
        Layout.maximumWidth: root.parent ? root.parent.width : 360
        visible: root.label !== ""
        text: root.label
        color: ManageTheme.dimText
        font.pixelSize: ManageTheme.smallFont
        wrapMode: Text.WrapAnywhere
    }
}
