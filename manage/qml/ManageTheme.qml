pragma Singleton
import QtQuick

// Colours and sizes of the management views. They match the window's theme; the views live in their own
// module so they carry their own copy instead of reaching back into the application's.
QtObject {
    readonly property color panel: "#161d26"
    readonly property color panelInner: "#121821"
    readonly property color border: "#263140"
    readonly property color text: "#e6edf3"
    readonly property color dimText: "#8b98a5"
    readonly property color accent: "#2dd4bf"
    readonly property color accentStrong: "#14b8a6"
    readonly property color accentSoft: "#242dd4bf"
    readonly property color danger: "#f87171"
    readonly property color dangerSoft: "#24f87171"
    readonly property color dangerBorder: "#73f87171"
    readonly property color warning: "#fbbf24"
    readonly property color warningSoft: "#24fbbf24"
    readonly property color hover: "#1b2431"
    readonly property color badge: "#24303f"
    readonly property color markText: "#04121a"
    readonly property color field: "#0f141b"

    readonly property int radius: 12
    readonly property int smallRadius: 8
    readonly property int narrowWidth: 760
    readonly property int fontSize: 14
    readonly property int smallFont: 12
    readonly property int titleFont: 22
    readonly property int headingFont: 16
    readonly property int spacingXS: 4
    readonly property int spacingS: 8
    readonly property int spacingM: 12
    readonly property int spacingL: 18
    readonly property string monoFamily: "monospace"
}
