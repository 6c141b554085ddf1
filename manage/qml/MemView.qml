import QtQuick
import QtQuick.Controls.Basic

// The memory manager: two tabs, each one list (memories, documents) whose header carries the page's
// header, the tab bar and the tab's panels, so cards stay virtualised. Both read the same manager.
Item {
    id: root
    required property var manager
    objectName: "mem.view"

    MemMemoryList {
        anchors.fill: parent
        visible: root.manager.tab !== "documents"
        manager: root.manager
    }
    MemDocumentList {
        anchors.fill: parent
        visible: root.manager.tab === "documents"
        manager: root.manager
    }
}
