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

// dataDirPath(), created when missing. Throws NorvShareError ("internal") when it cannot be created,
// and as ensureDataDir does when it is not the user's own.
QString dataDir();

// Creates a folder (and its parents) when missing; the folder itself gets owner-only permissions
// (0700) when this call creates it. Returns its absolute path. Throws NorvShareError ("internal").
// A folder that already exists is used only when it is the user's own (requireOwnedByUser), and so are
// the store and the key file in it: another user who owns them or may change them could plant a key
// of their own, read what is sealed with it, or hand the app a store of their making.
QString ensureDataDir(const QString& path);

// Throws NorvShareError ("internal", reason unsafeLocation with the path and cause notOwned or
// writableByOthers) when what is at path belongs to another user or its group or others may write to
// it. Nothing there is fine: what the program creates is the user's own. Does nothing on Windows.
void requireOwnedByUser(const QString& path);

} // namespace norv::core
