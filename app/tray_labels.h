#pragma once
// Texts of the tray icon and its menu, in the seven interface languages.
#include <QString>

namespace norv::app {

struct TrayLabels {
    QString appName; // tooltip; equals the localized application name
    QString compose; // "New share"
    QString show;    // "Open main window"
    QString quit;    // "Quit Norv Share"
};

// The label set for any language text: an environment value such as de_DE.UTF-8 or a UI code such as zh.
// Only the two-letter code before the first "-" or "_" counts; anything unknown gets English.
TrayLabels trayLabels(const QString& language);

} // namespace norv::app
