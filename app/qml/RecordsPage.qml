import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The records page. Its own view-model comes from the shell (pageModel("records")) and lives as long as the window.
PlaceholderPage {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale

    title: shell.tr("records.title", {}, lang)
    note: shell.tr("records.desc", {}, lang)
}
