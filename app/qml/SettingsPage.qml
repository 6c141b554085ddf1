import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The settings page. Its own view-model comes from the shell (pageModel("settings")) and lives as long as the window.
PlaceholderPage {
    id: page
    required property var shell
    required property var status
    required property var model
    readonly property string lang: shell.uiLocale

    title: shell.tr("settings.title", {}, lang)
    note: shell.tr("settings.desc", {}, lang)
}
