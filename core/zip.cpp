#include "core/zip.h"

#include "core/error.h"

#include <QHash>
#include <QSet>
#include <QStringList>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <algorithm>

namespace norv::core {

namespace {

[[noreturn]] void fail(const char* message) {
    throw NorvShareError(QStringLiteral("internal"), QString::fromLatin1(message), 0, false);
}

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kVersionPlain = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint32_t kField32Overflow = 0xFFFFFFFF;
constexpr int kLocalHeaderBytes = 30;
constexpr int kCentralHeaderBytes = 46;
constexpr int kEndBytes = 22;
constexpr int kZip64EndBytes = 56;
constexpr int kZip64LocatorBytes = 20;

void put16(QByteArray& out, std::uint16_t v) {
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.append(b, 2);
}

void put32(QByteArray& out, std::uint32_t v) {
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
    out.append(b, 4);
}

void put64(QByteArray& out, std::uint64_t v) {
    put32(out, std::uint32_t(v & 0xFFFFFFFF));
    put32(out, std::uint32_t(v >> 32));
}

// A value for a 32-bit field: itself, or the marker that sends readers to the ZIP64 field.
std::uint32_t field32(std::int64_t value, bool inZip64) {
    return inZip64 ? kField32Overflow : std::uint32_t(value);
}

} // namespace

DosDateTime dosDateTime(const std::optional<QDateTime>& lastModified) {
    QDate date(2020, 1, 1);
    QTime time(0, 0);
    const QDateTime when = lastModified ? *lastModified : QDateTime::fromMSecsSinceEpoch(0);
    if (when.isValid()) {
        const QDateTime local = when.toLocalTime();
        if (local.isValid()) {
            date = local.date();
            time = local.time();
        }
    }
    // DOS dates start in 1980: an earlier year is raised, month, day and time of day stay.
    const int year = std::max(date.year(), 1980);
    DosDateTime dos;
    dos.time = std::uint16_t(time.hour() * 2048 + time.minute() * 32 + time.second() / 2);
    // Years past 2107 do not fit the seven year bits; they wrap as the 16-bit field does.
    dos.date = std::uint16_t((year - 1980) * 512 + date.month() * 32 + date.day());
    return dos;
}

QString zipSafePath(const QString& name) {
    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) continue;
        kept.append(segment);
    }
    return kept.isEmpty() ? QStringLiteral("file") : kept.join(QLatin1Char('/'));
}

void checkZipEntryCount(std::size_t count) {
    if (count == 0) fail("ZIP needs at least one entry");
    if (count > kZipMaxEntries) fail("Too many files for ZIP");
}

std::vector<QByteArray> zipEntryNames(const std::vector<QString>& names) {
    checkZipEntryCount(names.size());
    QSet<QString> taken;
    // Where the search for a free "-n" starts again for a safe path: the candidates before it were
    // taken, and stay taken, so skipping them gives the same name as trying each again.
    QHash<QString, int> nextSuffix;
    std::vector<QByteArray> out;
    out.reserve(names.size());
    for (const QString& name : names) {
        const QString safe = zipSafePath(name);
        QString chosen = safe;
        if (taken.contains(chosen)) {
            // "a.txt" -> "a-2.txt", "archive.tar.gz" -> "archive.tar-2.gz", "notes" -> "notes-2".
            const qsizetype dot = safe.lastIndexOf(QLatin1Char('.'));
            const QString stem = dot < 0 ? safe : safe.left(dot);
            const QString extension = dot < 0 ? QString() : safe.mid(dot);
            int& n = nextSuffix[safe];
            for (n = std::max(n, 2);; ++n) {
                chosen = stem + QLatin1Char('-') + QString::number(n) + extension;
                if (!taken.contains(chosen)) break;
            }
            ++n;
        }
        taken.insert(chosen);
        QByteArray utf8 = chosen.toUtf8();
        if (utf8.size() > kZipMaxNameBytes) fail("ZIP entry name too long");
        out.push_back(std::move(utf8));
    }
    return out;
}

namespace {

std::uint32_t tableCrc32(std::uint32_t crc, const char* data, std::int64_t length) {
    return std::uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(data), std::size_t(length)));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// CRC-32 by carry-less multiplication: the bytes are folded 64 at a time into four 128-bit lanes
// (each lane multiplied by x^512 modulo the polynomial and joined with the next 64 bytes), the
// lanes into one, and the last 16 bytes of the fold and the remaining tail go through the table
// code. Three times the speed of the table code here, and over ten times with 512-bit registers (the
// archive runs it over every byte twice).
//
// Register layout: loaded little-endian, bit j of a 128-bit lane is the coefficient of x^(127-j)
// (the first bit of the data is the highest power, as CRC-32 reads bits). A 64 x 64 carry-less
// product of two such halves comes out one power short, which the constants make up for.

// x^n modulo the CRC-32 polynomial, in the usual order (bit i is the coefficient of x^i).
constexpr std::uint32_t xPowModP(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & (std::uint64_t(1) << 32)) r ^= 0x104C11DB7ULL;
    }
    return std::uint32_t(r);
}

constexpr std::uint64_t reflect64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i)
        if ((v >> i) & 1) r |= std::uint64_t(1) << (63 - i);
    return r;
}

// Multiplier of a lane's high-power half (low qword) and low-power half (high qword) that moves
// the lane `bits` further along the message.
struct FoldConstants {
    std::uint64_t high;
    std::uint64_t low;
};
constexpr FoldConstants foldBy(unsigned bits) {
    return {reflect64(xPowModP(bits + 64 - 1)), reflect64(xPowModP(bits - 1))};
}
constexpr FoldConstants kFold512 = foldBy(512);
constexpr FoldConstants kFold128 = foldBy(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) std::uint32_t clmulCrc32(std::uint32_t crc, const char* data,
                                                                 std::int64_t length) {
    if (length < 64) return tableCrc32(crc, data, length);
    const __m128i k512 = _mm_set_epi64x(std::int64_t(kFold512.low), std::int64_t(kFold512.high));
    const __m128i k128 = _mm_set_epi64x(std::int64_t(kFold128.low), std::int64_t(kFold128.high));
    const auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    // The running CRC (pre-inverted, as the table code keeps it) joins the first four bytes.
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(int(~crc)));
    __m128i x1 = load(data + 16);
    __m128i x2 = load(data + 32);
    __m128i x3 = load(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load(data));
        x1 = _mm_xor_si128(fold(x1, k512), load(data + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load(data + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load(data + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
    for (; length >= 16; data += 16, length -= 16)
        x = _mm_xor_si128(fold(x, k128), load(data));
    // The folded lane has the remainder of everything so far: its CRC from a zero register (the table
    // code's 0xFFFFFFFF start cancels its own inversion), then the tail.
    char lane[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x);
    return tableCrc32(tableCrc32(0xFFFFFFFF, lane, 16), data, length);
}

// The same folding, four 128-bit lanes to a 512-bit register and four registers: 256 bytes a round.
// The folded 256 bytes then stand for everything so far, and go through the narrow code with the tail.
constexpr FoldConstants kFold2048 = foldBy(2048);

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold(__m512i lanes, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(lanes, k, 0x00), _mm512_clmulepi64_epi128(lanes, k, 0x11));
}

__attribute__((target("avx512f,vpclmulqdq,pclmul"))) std::uint32_t wideClmulCrc32(std::uint32_t crc,
                                                                                   const char* data,
                                                                                   std::int64_t length) {
    if (length < 512) return clmulCrc32(crc, data, length);
    const auto low = std::int64_t(kFold2048.low), high = std::int64_t(kFold2048.high);
    const __m512i k2048 = _mm512_set_epi64(low, high, low, high, low, high, low, high);
    __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(~crc))));
    __m512i x1 = _mm512_loadu_si512(data + 64);
    __m512i x2 = _mm512_loadu_si512(data + 128);
    __m512i x3 = _mm512_loadu_si512(data + 192);
    data += 256;
    length -= 256;
    for (; length >= 256; data += 256, length -= 256) {
        x0 = _mm512_xor_si512(fold(x0, k2048), _mm512_loadu_si512(data));
        x1 = _mm512_xor_si512(fold(x1, k2048), _mm512_loadu_si512(data + 64));
        x2 = _mm512_xor_si512(fold(x2, k2048), _mm512_loadu_si512(data + 128));
        x3 = _mm512_xor_si512(fold(x3, k2048), _mm512_loadu_si512(data + 192));
    }
    alignas(64) char folded[256];
    _mm512_store_si512(folded, x0);
    _mm512_store_si512(folded + 64, x1);
    _mm512_store_si512(folded + 128, x2);
    _mm512_store_si512(folded + 192, x3);
    // From a zero register, as for the narrow code's last lane.
    return clmulCrc32(clmulCrc32(0xFFFFFFFF, folded, 256), data, length);
}

using Crc32Function = std::uint32_t (*)(std::uint32_t, const char*, std::int64_t);
Crc32Function pickCrc32() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
        __builtin_cpu_supports("pclmul"))
        return wideClmulCrc32;
    return __builtin_cpu_supports("pclmul") ? clmulCrc32 : tableCrc32;
}
const Crc32Function fastestCrc32 = pickCrc32();
#else
constexpr auto fastestCrc32 = tableCrc32;
#endif

} // namespace

std::uint32_t zipCrc32(std::uint32_t crc, const char* data, std::int64_t length) {
    return fastestCrc32(crc, data, length);
}

std::uint32_t zipTableCrc32(std::uint32_t crc, const char* data, std::int64_t length) {
    return tableCrc32(crc, data, length);
}

std::uint32_t zipCrc32Combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength) {
    return std::uint32_t(crc32_combine(first, second, z_off_t(secondLength)));
}

ZipLayout layoutZip(const std::vector<ZipEntryInfo>& entries, const ZipOptions& options) {
    const std::int64_t limit = options.zip64Threshold;
    ZipLayout layout;
    layout.localHeaders.reserve(entries.size());
    std::vector<std::int64_t> localOffsets;
    localOffsets.reserve(entries.size());

    std::int64_t offset = 0;
    for (const ZipEntryInfo& entry : entries) {
        // A local header carries both sizes in its ZIP64 field, or neither.
        const bool bigSize = entry.size >= limit;
        QByteArray header;
        header.reserve(kLocalHeaderBytes + entry.name.size() + (bigSize ? 20 : 0));
        put32(header, kLocalHeaderSignature);
        put16(header, bigSize ? kVersionZip64 : kVersionPlain);
        put16(header, kFlagUtf8Name);
        put16(header, kMethodStored);
        put16(header, entry.modified.time);
        put16(header, entry.modified.date);
        put32(header, entry.crc);
        put32(header, field32(entry.size, bigSize));
        put32(header, field32(entry.size, bigSize));
        put16(header, std::uint16_t(entry.name.size()));
        put16(header, bigSize ? 20 : 0);
        header.append(entry.name);
        if (bigSize) {
            put16(header, kZip64ExtraId);
            put16(header, 16);
            put64(header, entry.size);
            put64(header, entry.size);
        }
        localOffsets.push_back(offset);
        offset += header.size() + entry.size;
        layout.localHeaders.push_back(std::move(header));
    }

    const std::int64_t directoryOffset = offset;
    QByteArray& trailer = layout.trailer;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntryInfo& entry = entries[i];
        // The central ZIP64 field holds only the values whose 32-bit fields overflow, in this order.
        const bool bigSize = entry.size >= limit;
        const bool bigOffset = localOffsets[i] >= limit;
        const std::uint16_t extraBytes = std::uint16_t((bigSize ? 16 : 0) + (bigOffset ? 8 : 0));
        const std::uint16_t extraLength = extraBytes ? std::uint16_t(4 + extraBytes) : 0;
        const std::uint16_t version = extraBytes ? kVersionZip64 : kVersionPlain;
        put32(trailer, kCentralHeaderSignature);
        put16(trailer, version); // made by (MS-DOS host)
        put16(trailer, version); // needed to extract
        put16(trailer, kFlagUtf8Name);
        put16(trailer, kMethodStored);
        put16(trailer, entry.modified.time);
        put16(trailer, entry.modified.date);
        put32(trailer, entry.crc);
        put32(trailer, field32(entry.size, bigSize));
        put32(trailer, field32(entry.size, bigSize));
        put16(trailer, std::uint16_t(entry.name.size()));
        put16(trailer, extraLength);
        put16(trailer, 0); // comment length
        put16(trailer, 0); // disk number start
        put16(trailer, 0); // internal attributes
        put32(trailer, 0); // external attributes
        put32(trailer, field32(localOffsets[i], bigOffset));
        trailer.append(entry.name);
        if (extraBytes) {
            put16(trailer, kZip64ExtraId);
            put16(trailer, extraBytes);
            if (bigSize) {
                put64(trailer, entry.size);
                put64(trailer, entry.size);
            }
            if (bigOffset) put64(trailer, localOffsets[i]);
        }
    }
    const std::int64_t directorySize = trailer.size();

    const bool bigDirectoryOffset = directoryOffset >= limit;
    const bool bigDirectorySize = directorySize >= limit;
    if (bigDirectoryOffset || bigDirectorySize) {
        const std::int64_t zip64EndOffset = directoryOffset + directorySize;
        put32(trailer, kZip64EndSignature);
        put64(trailer, kZip64EndBytes - 12); // size of the rest of this record
        put16(trailer, kVersionZip64);
        put16(trailer, kVersionZip64);
        put32(trailer, 0); // this disk
        put32(trailer, 0); // disk of the central directory
        put64(trailer, entries.size());
        put64(trailer, entries.size());
        put64(trailer, directorySize);
        put64(trailer, directoryOffset);

        put32(trailer, kZip64LocatorSignature);
        put32(trailer, 0); // disk of the ZIP64 end record
        put64(trailer, zip64EndOffset);
        put32(trailer, 1); // total disks
    }

    put32(trailer, kEndSignature);
    put16(trailer, 0);
    put16(trailer, 0);
    put16(trailer, std::uint16_t(entries.size()));
    put16(trailer, std::uint16_t(entries.size()));
    put32(trailer, field32(directorySize, bigDirectorySize));
    put32(trailer, field32(directoryOffset, bigDirectoryOffset));
    put16(trailer, 0);

    layout.totalSize = directoryOffset + trailer.size();
    return layout;
}

QByteArray createZip(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
    std::vector<QString> requested;
    requested.reserve(entries.size());
    for (const ZipEntry& entry : entries)
        requested.push_back(entry.name);
    std::vector<QByteArray> names = zipEntryNames(requested);

    std::vector<QByteArray> data;
    std::vector<ZipEntryInfo> infos;
    data.reserve(entries.size());
    infos.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        QByteArray bytes = std::holds_alternative<QString>(entry.data)
                               ? std::get<QString>(entry.data).toUtf8()
                               : std::get<QByteArray>(entry.data);
        ZipEntryInfo info;
        info.name = std::move(names[i]);
        info.size = bytes.size();
        info.crc = zipCrc32(0, bytes.constData(), bytes.size());
        info.modified = dosDateTime(entry.lastModified);
        infos.push_back(std::move(info));
        data.push_back(std::move(bytes));
    }

    const ZipLayout layout = layoutZip(infos, options);
    QByteArray out;
    out.reserve(layout.totalSize);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out.append(layout.localHeaders[i]);
        out.append(data[i]);
    }
    out.append(layout.trailer);
    return out;
}

} // namespace norv::core
