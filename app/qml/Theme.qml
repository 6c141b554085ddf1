pragma Singleton
import QtQuick

QtObject {
    readonly property color pageBackground: "#0d1117"
    readonly property color sidebarBackground: "#151b23"
    readonly property color panel: "#161d26"
    readonly property color border: "#263140"
    readonly property color text: "#e6edf3"
    readonly property color dimText: "#8b98a5"
    readonly property color accent: "#2dd4bf"
    readonly property color accentStrong: "#14b8a6"
    readonly property color accentSoft: "#242dd4bf"
    readonly property color danger: "#f87171"
    readonly property color warning: "#fbbf24"
    readonly property color hover: "#1b2431"
    readonly property color badge: "#24303f"
    readonly property color markText: "#04121a"
    readonly property color markEnd: "#0ea5e9"
    readonly property color toastErrorBorder: "#73f87171"
    readonly property color toastErrorText: "#fecaca"
    readonly property color toastSuccessBorder: "#732dd4bf"
    readonly property color toastSuccessText: "#99f6e4"
    readonly property color dangerBorder: "#73f87171"

    readonly property int radius: 12
    readonly property int entryRadius: 10
    readonly property int sidebarWidth: 216
    readonly property int narrowWidth: 760
    readonly property int fontSize: 14
    readonly property int smallFont: 11
    readonly property int toastFont: 13
    readonly property int titleFont: 22
    readonly property int spacingXS: 4
    readonly property int spacingS: 8
    readonly property int spacingM: 12
    readonly property int spacingL: 18
    readonly property int markSize: 30
    readonly property int codeFont: 30
    readonly property string monoFamily: "monospace"
}
