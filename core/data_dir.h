#pragma once
// The application-data folder shared by the desktop app and norv-share-cli.
#include <QString>

namespace norv::core {

inline constexpr char kDataDirEnv[] = "NORV_SHARE_DATA_DIR";
inline constexpr char kOrganizationName[] = "Norv";
inline constexpr char kApplicationName[] = "Norv Share";

// The folder's path without creating it: NORV_SHARE_DATA_DIR when set and not empty (made absolute),
// otherwise the platform's application-data location for organization "Norv" and application
// "Norv Share" (e.g. ~/.local/share/Norv/Norv Share). The location does not depend on the names the
// running program gave its QCoreApplication, so the desktop app and the CLI always agree.
// Throws NorvShareError ("internal") when the platform has no such location.
QString dataDirPath();

// dataDirPath(), created when missing. Throws NorvShareError ("internal") when it cannot be created.
QString dataDir();

// Creates a folder (and its parents) when missing; the folder itself gets owner-only permissions
// (0700) when this call creates it. Returns its absolute path. Throws NorvShareError ("internal").
QString ensureDataDir(const QString& path);

} // namespace norv::core
