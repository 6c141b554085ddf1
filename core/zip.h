#pragma once
// Store-only ZIP archives: entries are stored without compression, names are UTF-8.
//
// Archives are plain 2.0-level ZIP files. Only when an entry or an offset reaches 4 GiB do the
// affected headers switch to ZIP64 fields (and the archive gets a ZIP64 end record), so every
// archive below that size stays byte for byte what the plain format gives.
//
// The in-memory writer (createZip) and the streamed writer (zip_stream.h) share the pieces below,
// so that both produce the same bytes for the same entries.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace norv::core {

struct ZipEntry {
    // Path inside the archive; made safe and unique when written.
    QString name;
    // A text is stored as its UTF-8 encoding.
    std::variant<QString, QByteArray> data;
    // Absent: the Unix epoch. An invalid QDateTime does not denote a time: 2020-01-01 00:00 local.
    std::optional<QDateTime> lastModified;
};

// Most entries one archive may hold.
inline constexpr std::size_t kZipMaxEntries = 65535;
// Most UTF-8 bytes of one entry name.
inline constexpr std::int64_t kZipMaxNameBytes = 65535;
// A size or offset at or above this value does not fit a 32-bit field (0xFFFFFFFF itself marks
// "see the ZIP64 field").
inline constexpr std::int64_t kZip64Threshold = 0xFFFFFFFF;

struct ZipOptions {
    // Sizes and offsets at or above this value are written as ZIP64 fields. Only tests lower it,
    // to see the ZIP64 layout without writing gigabytes.
    std::int64_t zip64Threshold = kZip64Threshold;
};

// The complete archive, built in memory. Throws NorvShareError ("internal") when there is no
// entry, more than 65,535 entries, or a name longer than 65,535 UTF-8 bytes.
QByteArray createZip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

// ---- Pieces shared with the streamed writer -------------------------------------------------

struct DosDateTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// DOS time and date of a modification time, in the machine's local time zone; years before
// 1980 are raised to 1980.
DosDateTime dosDateTime(const std::optional<QDateTime>& lastModified);

// Backslashes become slashes; empty, "." and ".." segments are dropped; nothing left is "file".
QString zipSafePath(const QString& name);

// Final UTF-8 names of the entries, in order: safe paths, made unique by inserting "-2", "-3", …
// before the extension. Throws when there are no names, too many, or one is too long.
std::vector<QByteArray> zipEntryNames(const std::vector<QString>& names);

// Throws unless 1 to 65,535 entries.
void checkZipEntryCount(std::size_t count);

// CRC-32 (ISO 3309) of a buffer, continuing from crc (0 to start). Uses carry-less multiplication
// where the processor has it.
std::uint32_t zipCrc32(std::uint32_t crc, const char* data, std::int64_t length);
// The same value from the table code alone, to check the fast path against.
std::uint32_t zipTableCrc32(std::uint32_t crc, const char* data, std::int64_t length);
// CRC-32 of two pieces joined, from the CRC of each and the length of the second (below 2 GiB).
std::uint32_t zipCrc32Combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength);

// One entry as its headers describe it.
struct ZipEntryInfo {
    QByteArray name; // final UTF-8 name
    std::int64_t size = 0;
    std::uint32_t crc = 0;
    DosDateTime modified;
};

// Every byte of an archive except the entries' data: entry i is localHeaders[i] followed by its
// data; the trailer (central directory, ZIP64 records when needed, end record) comes last.
struct ZipLayout {
    std::vector<QByteArray> localHeaders;
    QByteArray trailer;
    std::int64_t totalSize = 0;
};

ZipLayout layoutZip(const std::vector<ZipEntryInfo>& entries, const ZipOptions& options = {});

} // namespace norv::core
