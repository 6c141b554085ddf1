import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The admin page. Its own view-model comes from the shell (pageModel("admin")) and lives as long as the window.
PlaceholderPage {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale

    title: shell.tr("admin.title", {}, lang)
    note: shell.tr("admin.desc", {}, lang)
}
