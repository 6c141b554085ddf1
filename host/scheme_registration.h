#pragma once
// Registration of the app's URL scheme with the desktop, so that opening a norvshare:// link starts the
// app (which hands the link to the running instance). Done at every start; writing the same entries
// again changes nothing.
//
// Linux: $XDG_DATA_HOME/applications/<app id>.desktop (hidden from menus; Exec = the running binary
// with the link as its argument; offered for any file under "Open with") and the scheme's default in
// $XDG_CONFIG_HOME/mimeapps.list, edited line by line so every other entry stays as it was. A binary
// whose path needs quoting (a space) is started through $XDG_DATA_HOME/<app id>/open-link, a small
// script at a path without one, since xdg-open takes the Exec line's first word as the program.
// Never registered: a binary in a folder other users can change (writable by others, /tmp included, or
// owned by another user), which also removes a registration of ours naming such a binary or one that
// is gone. Left alone: an entry of that name without kRunTimeMarker (the user's own), and a default in
// mimeapps.list that names another program's existing entry.
// An installed copy (its desktop entry shipped in <prefix>/share/applications beside <prefix>/bin) writes
// nothing: the shipped entry declares the scheme, and a per-user entry of the same name would hide it.
// It removes such an entry left by an unpacked build, recognised by kRunTimeMarker.
// Windows: HKCU\Software\Classes\<scheme>. macOS: the scheme is declared in the bundle's Info.plist, so
// nothing is written at run time.
#include <QByteArray>
#include <QString>

namespace norv::host {

struct SchemeRegistration {
    QString appId;          // names the desktop entry: <appId>.desktop
    QString scheme;         // "norvshare"
    QString executablePath; // absolute path of the binary links should start
    QString applicationName = QStringLiteral("Norv Share");
};

// The key every entry written at run time carries, so that an installed copy only ever removes ours.
inline constexpr char kRunTimeMarker[] = "X-Norv-Share-Run-Time-Registration=true";

// The desktop entry an installed copy ships for the program at executablePath: <appId>.desktop in the
// applications folder of the same install prefix, if it exists. Empty for a build tree or an unpacked
// folder, which have no such entry beside them.
QString installedDesktopEntry(const QString& executablePath, const QString& appId);

// Writes the registration; throws std::runtime_error with a readable description on failure or refusal.
void registerUrlScheme(const SchemeRegistration& registration);

// As registerUrlScheme(); a failure is logged as a warning of norv.host.scheme and the app goes on.
// Returns whether it succeeded.
bool registerUrlSchemeOrLog(const SchemeRegistration& registration);

// The desktop entry's Exec value for a binary: the path as one argument followed by " %u". A path with
// characters the Desktop Entry format reserves (spaces, quotes, "$", backslashes, ...) is quoted and
// escaped as the format wants; a plain one is written as it is.
QString desktopExecLine(const QString& executablePath);

// mimeapps.list with "<mimeType>=<desktopId>" set in [Default Applications]: an existing line for the
// type is replaced, otherwise the line is added to the group (created at the end when missing). Every
// other line is kept byte for byte.
QByteArray withDefaultApplication(const QByteArray& mimeapps, const QByteArray& mimeType,
                                  const QByteArray& desktopId);

} // namespace norv::host
