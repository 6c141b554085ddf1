import QtQuick
import QtQuick.Controls.Basic

// The memory manager: two tabs, each one list (memories, documents) whose header carries the page's
// header, the tab bar and the tab's panels, so cards stay virtualised. Both read the same manager.
Item {
    id: root
    required property var manager
    // The page's own name, as the sidebar calls it; the host page gives it.
    property string title: ""
    objectName: "mem.view"

    MemMemoryList {
        anchors.fill: parent
        visible: root.manager.tab !== "documents"
        manager: root.manager
        title: root.title
    }
    MemDocumentList {
        anchors.fill: parent
        visible: root.manager.tab === "documents"
        manager: root.manager
        title: root.title
    }
}
