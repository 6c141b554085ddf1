#pragma once
// The file side of the host commands: path resolution, examining a file, ranged reads and saving.
// Every failure is a core::NorvShareError with code app::kHostErrorCode and the host's fixed text.
#include "app/host_commands.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace norv::host {

// Throws the host failure with the given text.
[[noreturn]] void failHost(const QString& text);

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
