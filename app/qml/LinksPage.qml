import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import org.norv.share.manage

// The links page: the short-link manager's view over the view-model the host registered for this
// route (user mode). Without one, the page says what it is for.
Item {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale

    Loader {
        anchors.fill: parent
        active: page.model !== null
        sourceComponent: Component {
            // The heading is the page's own name, the sidebar's word for it (the application catalog).
            LinksView { manager: page.model; title: page.shell.tr("links.title", {}, page.lang) }
        }
    }
    PlaceholderPage {
        anchors.fill: parent
        visible: page.model === null
        title: page.shell.tr("links.title", {}, page.lang)
        note: page.shell.tr("links.desc", {}, page.lang)
    }
}
