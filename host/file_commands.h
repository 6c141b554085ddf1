#pragma once
// The file side of the host commands: path resolution, examining a file, ranged reads and saving.
// Every failure is a core::NorvShareError with code app::kHostErrorCode and a reason the catalog words.
#include "app/host_commands.h"
#include "core/error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace norv::host {

// The reasons of the host's failures besides the core's own (core::errorReasons()); each is worded by
// the catalog text "error.<reason>".
namespace host_reason {
inline const QString pathUnresolvable = QStringLiteral("pathUnresolvable");     // {path} {cause}
inline const QString readTooLarge = QStringLiteral("readTooLarge");             // {n} {limit}
inline const QString fileSizeUnreadable = QStringLiteral("fileSizeUnreadable"); // {path} {cause}
inline const QString savePathEmpty = QStringLiteral("savePathEmpty");
inline const QString saveTargetIsDirectory = QStringLiteral("saveTargetIsDirectory"); // {path}
inline const QString directoryCreateFailed = QStringLiteral("directoryCreateFailed"); // {path} {cause}
inline const QString writeFailed = QStringLiteral("writeFailed");                     // {path} {cause}
inline const QString openLinkRefused = QStringLiteral("openLinkRefused");
inline const QString openLinkFailed = QStringLiteral("openLinkFailed");   // {cause}
inline const QString openAuthRefused = QStringLiteral("openAuthRefused"); // {origin}
inline const QString openAuthFailed = QStringLiteral("openAuthFailed");   // {cause}
inline const QString extensionMacOnly = QStringLiteral("extensionMacOnly");
} // namespace host_reason
const QStringList& hostErrorReasons();
// Why the system browser did not take an address ("error.cause." + cause).
namespace host_cause {
inline const QString noLauncher = QStringLiteral("noLauncher");
inline const QString launcherFailed = QStringLiteral("launcherFailed");
} // namespace host_cause

// Throws the host failure (code app::kHostErrorCode): `reason` and `params` word it for the user,
// `message` says it in English for the log.
[[noreturn]] void failHost(const QString& reason, const QString& message, const core::Details& params = {});
// The same for a file the system refused: the path and the cause of the system's error for the user,
// the system's own text for the log.
[[noreturn]] void failHostFile(const QString& reason, const char* what, const QString& path,
                               const QString& cause, const QString& systemText);

// The canonical absolute form of an existing path (links and relative parts resolved).
QString resolvePath(const QString& path);
// Name and size of a regular file (links followed); the path is used as given.
app::FileMeta examineFile(const QString& path);
// stat_file: resolution, then examination of the resolved path.
app::FileMeta statFile(const QString& path);
// read_file_chunk: the bytes [start, end) clamped to the file; at most app::kMaxChunkBytes per call.
QByteArray readFileChunk(const QString& path, std::uint64_t start, std::uint64_t end);
// save_file: creates missing parents, then replaces the file atomically (a failed write leaves an
// existing file as it was). Answers the path as given.
QString saveFile(const QString& path, const QByteArray& contents);
// What pick_files answers for the dialog's choice: local files that can be examined, in order; the rest
// are skipped silently.
QList<app::PickedFile> pickedFilesFrom(const QList<QUrl>& chosen);

} // namespace norv::host
