#pragma once
// Streamed store-only ZIP: the archive of files of any size, without holding any of them whole.
//
// A first pass reads every source once to learn its CRC-32 and to confirm its size; the result is
// an upload source whose bytes are the archive (each local header followed by the entry's bytes,
// read from its file or source when asked for, then the central directory). Its size is known at
// once, and its bytes are exactly what createZip gives for the same entries. It is meant to be
// read in sequential ranges: the range after the one asked for is read ahead.
#include "core/cancel.h"
#include "core/content.h"
#include "core/zip.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <functional>
#include <optional>
#include <vector>

namespace norv::core {

struct ZipStreamEntry {
    QString name;
    UploadSourcePtr source;
    std::optional<QDateTime> lastModified;
};

// Progress of the first pass, in bytes of entry content read so far (a few reports per second).
using ZipProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Reads every entry once (files on the worker pool, in parallel) and returns the archive as an
// upload source of MIME type "application/zip". Fails as createZip does for the entry list, with
// the source's error when a read fails, when a file's size no longer matches its source, and
// with the cancellation error as soon as the token is cancelled. Reads of the returned source
// fail when a file changed size since the first pass, and when any of the bytes they would hand out
// differ from what the first pass read (checked by blocks of 64 KiB, in whatever order and however
// often ranges are read); once one read failed, every later read fails too. A file rewritten while
// it is sent never yields an archive whose bytes disagree with its checksums.
QCoro::Task<UploadSourcePtr> buildZipStream(std::vector<ZipStreamEntry> entries, ZipProgress onProgress = {},
                                            CancelToken cancel = {}, ZipOptions options = {});

} // namespace norv::core
