// The in-memory ZIP writer: exact bytes, names, DOS times, failures, ZIP64 layout, and archives
// checked by Info-ZIP unzip as a peer.
#include "core/error.h"
#include "core/zip.h"

#include "tests/support/time_zone.h"
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <ctime>
#include <map>

using namespace norv::core;

namespace {

// The cast to std::uint8_t comes first because char may be signed: a byte such as C2 would
// otherwise extend to a negative int and set the upper bits of the result. The caller must keep at
// + 1 inside the array.
std::uint16_t u16(const QByteArray& b, qsizetype at) {
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}
// Little-endian, built from two halves: the bytes C2 41 24 35 give 0x41C2 and 0x3524, so
// 0x352441C2. The upper half is widened before the shift, since a 16-bit value promotes to signed
// int and 0x8000 or more would not fit there once shifted by 16.
std::uint32_t u32(const QByteArray& b, qsizetype at) {
    return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16;
}
// Widened to 64 bits before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t u64(const QByteArray& b, qsizetype at) {
    return u32(b, at) | std::uint64_t(u32(b, at + 4)) << 32;
}

// One entry as an independent reading of the archive sees it.
struct ParsedEntry {
    QByteArray name;
    std::uint32_t crc = 0;
    // The resolved value: taken from the ZIP64 field when the 32-bit one holds the marker
    // 0xFFFFFFFF.
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    // Set when the central header carries an extra field, whether for the size, the offset or
    // both.
    bool centralZip64 = false;
};

struct ParsedTrailer {
    std::vector<ParsedEntry> entries;
    // Counted from the start of the archive, not from the start of the trailer bytes.
    std::uint64_t directoryOffset = 0;
    std::uint64_t directorySize = 0;
    // True when the ZIP64 end record and its locator had to be read to find the directory.
    bool zip64End = false;
};

// Reads the central directory, the ZIP64 records and the end record from the trailer of an
// archive, the trailer starting at trailerOffset. Every fixed field is checked on the way.
ParsedTrailer parseTrailer(const QByteArray& t, std::uint64_t trailerOffset) {
    ParsedTrailer out;
    // The end record is 22 bytes when it has no comment, so it can be found from the end without a
    // search. The comment length is checked below, which confirms that assumption.
    const qsizetype end = t.size() - 22;
    EXPECT_GE(end, 0);
    // EXPECT does not stop the function, so this return keeps the reads below from using a
    // negative index.
    if (end < 0) return out;
    EXPECT_EQ(u32(t, end), 0x06054B50u);
    EXPECT_EQ(u32(t, end + 4), 0u); // disk numbers
    const std::uint16_t count = u16(t, end + 8);
    EXPECT_EQ(u16(t, end + 10), count);
    EXPECT_EQ(u16(t, end + 20), 0); // comment
    out.directorySize = u32(t, end + 12);
    out.directoryOffset = u32(t, end + 16);
    std::uint64_t entries = count;
    // The count is left out of this test on purpose of the format: 65,535 is both its marker and
    // the largest count accepted here, so the marker in the offset or the size decides alone.
    if (out.directoryOffset == 0xFFFFFFFF || out.directorySize == 0xFFFFFFFF) {
        out.zip64End = true;
        // The locator is 20 bytes and sits directly before the end record.
        const qsizetype locator = end - 20;
        EXPECT_EQ(u32(t, locator), 0x07064B50u);
        EXPECT_EQ(u32(t, locator + 4), 0u);
        EXPECT_EQ(u32(t, locator + 16), 1u);
        // The locator stores an offset from the start of the archive. Subtracting trailerOffset
        // turns it into an index into t, which holds the trailer alone.
        const qsizetype record = qsizetype(u64(t, locator + 8) - trailerOffset);
        // The ZIP64 end record is 56 bytes and must touch the locator, with no gap between them.
        EXPECT_EQ(record, locator - 56);
        EXPECT_EQ(u32(t, record), 0x06064B50u);
        // The record's own size field leaves out the signature and itself: 56 - 12 = 44.
        EXPECT_EQ(u64(t, record + 4), 44u);
        EXPECT_EQ(u16(t, record + 12), 45);
        EXPECT_EQ(u16(t, record + 14), 45);
        entries = u64(t, record + 24);
        EXPECT_EQ(u64(t, record + 32), entries);
        EXPECT_EQ(count, entries); // the 16-bit counts stay exact below 65,535 entries
        out.directorySize = u64(t, record + 40);
        out.directoryOffset = u64(t, record + 48);
    }
    EXPECT_EQ(out.directoryOffset, trailerOffset);
    // The directory is the first thing in the trailer, so its headers start at index 0.
    qsizetype at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        ParsedEntry e;
        EXPECT_EQ(u32(t, at), 0x02014B50u);
        const std::uint16_t madeBy = u16(t, at + 4);
        e.versionNeeded = u16(t, at + 6);
        // The upper byte of "made by" names the host system. Equality with the plain version
        // number means that byte is 0, MS-DOS.
        EXPECT_EQ(madeBy, e.versionNeeded);
        // Bit 11 alone: names are UTF-8. Bit 3 being clear means the sizes and CRC stand in the
        // local header itself, not in a descriptor after the data.
        EXPECT_EQ(u16(t, at + 8), 0x0800);
        // Method 0, stored. This is why the compressed size must equal the plain size further
        // down.
        EXPECT_EQ(u16(t, at + 10), 0);
        e.time = u16(t, at + 12);
        e.date = u16(t, at + 14);
        e.crc = u32(t, at + 16);
        std::uint64_t compressed = u32(t, at + 20);
        e.size = u32(t, at + 24);
        const std::uint16_t nameLength = u16(t, at + 28);
        const std::uint16_t extraLength = u16(t, at + 30);
        EXPECT_EQ(u16(t, at + 32), 0);
        EXPECT_EQ(u16(t, at + 34), 0);
        EXPECT_EQ(u16(t, at + 36), 0);
        EXPECT_EQ(u32(t, at + 38), 0u);
        e.localOffset = u32(t, at + 42);
        e.name = t.mid(at + 46, nameLength);
        if (extraLength) {
            e.centralZip64 = true;
            // The extra field begins with a 2-byte id, 1 for ZIP64, and a 2-byte length that does
            // not count these four bytes.
            qsizetype x = at + 46 + nameLength;
            EXPECT_EQ(u16(t, x), 1);
            EXPECT_EQ(u16(t, x + 2) + 4, extraLength);
            x += 4;
            // The values have a fixed order, sizes before offset, and one that fits its 32-bit
            // field is absent. Both sizes are read together because stored data has equal sizes,
            // so they overflow together.
            if (e.size == 0xFFFFFFFF) {
                e.size = u64(t, x);
                compressed = u64(t, x + 8);
                x += 16;
            }
            if (e.localOffset == 0xFFFFFFFF) {
                e.localOffset = u64(t, x);
                x += 8;
            }
            // With its 4-byte head the field is 20 bytes for sizes alone, 12 for an offset alone
            // and 28 for both. Ending anywhere else means a value was written that did not
            // overflow, or one is missing.
            EXPECT_EQ(x, at + 46 + nameLength + extraLength)
                << "ZIP64 field holds more than the overflowing values";
        }
        // Decided by this header's own extra field. An entry that is small but lies past 4 GiB
        // needs 45 here and still has 20 in its local header.
        EXPECT_EQ(e.versionNeeded, e.centralZip64 ? 45 : 20);
        EXPECT_EQ(compressed, e.size);
        at += 46 + nameLength + extraLength;
        out.entries.push_back(e);
    }
    // The headers walked must fill exactly the size given by the end record, so stray bytes after
    // the last one are caught.
    EXPECT_EQ(std::uint64_t(at), out.directorySize);
    return out;
}

struct ParsedLocal {
    // Distance from the start of the header to the first data byte: 30 fixed bytes, the name and
    // the extra field.
    qsizetype headerBytes = 0;
    std::uint64_t size = 0;
};

// Reads one local header and checks it against the central one.
ParsedLocal parseLocal(const QByteArray& b, qsizetype at, const ParsedEntry& central) {
    ParsedLocal out;
    EXPECT_EQ(u32(b, at), 0x04034B50u);
    const std::uint16_t version = u16(b, at + 4);
    EXPECT_EQ(u16(b, at + 6), 0x0800);
    EXPECT_EQ(u16(b, at + 8), 0);
    EXPECT_EQ(u16(b, at + 10), central.time);
    EXPECT_EQ(u16(b, at + 12), central.date);
    EXPECT_EQ(u32(b, at + 14), central.crc);
    std::uint64_t compressed = u32(b, at + 18);
    out.size = u32(b, at + 22);
    const std::uint16_t nameLength = u16(b, at + 26);
    const std::uint16_t extraLength = u16(b, at + 28);
    EXPECT_EQ(b.mid(at + 30, nameLength), central.name);
    // A local ZIP64 field holds both sizes and no offset, so its length is fixed: 4 + 8 + 8 = 20.
    // Both 32-bit sizes must then hold the marker.
    if (extraLength) {
        EXPECT_EQ(extraLength, 20);
        EXPECT_EQ(u16(b, at + 30 + nameLength), 1);
        EXPECT_EQ(u16(b, at + 32 + nameLength), 16);
        EXPECT_EQ(out.size, 0xFFFFFFFFu);
        EXPECT_EQ(compressed, 0xFFFFFFFFu);
        out.size = u64(b, at + 34 + nameLength);
        compressed = u64(b, at + 42 + nameLength);
    }
    EXPECT_EQ(version, extraLength ? 45 : 20);
    EXPECT_EQ(compressed, out.size);
    // Compared after both sides have resolved their ZIP64 fields, so a size kept in 32 bits on one
    // side and 64 on the other would still match.
    EXPECT_EQ(out.size, central.size);
    out.headerBytes = 30 + nameLength + extraLength;
    return out;
}

struct ParsedZip {
    ParsedTrailer trailer;
    // Parallel to trailer.entries: data[i] is the content of entries[i].
    std::vector<QByteArray> data;
};

// A whole archive, read from its end as unzip tools do; each entry's data is taken from the
// place its local header points to, and the entries must tile the archive without gaps.
ParsedZip parseZip(const QByteArray& zip) {
    ParsedZip out;
    // The directory offset is found from the end record first, then the trailer read from there.
    const qsizetype end = zip.size() - 22;
    std::uint64_t directoryOffset = u32(zip, end + 16);
    // The same two markers that parseTrailer tests. The locator, 20 bytes before the end record,
    // gives the place of the ZIP64 end record at its byte 8, and that record holds the directory
    // offset at its byte 48.
    if (directoryOffset == 0xFFFFFFFF || u32(zip, end + 12) == 0xFFFFFFFF)
        directoryOffset = u64(zip, qsizetype(u64(zip, end - 20 + 8)) + 48);
    out.trailer = parseTrailer(zip.mid(qsizetype(directoryOffset)), directoryOffset);
    // Where the next local header must begin. For a.txt holding "abc" it moves from 0 to 30 + 5 +
    // 3 = 38.
    std::uint64_t expectedOffset = 0;
    for (const ParsedEntry& e : out.trailer.entries) {
        EXPECT_EQ(e.localOffset, expectedOffset);
        const ParsedLocal local = parseLocal(zip, qsizetype(e.localOffset), e);
        const QByteArray data = zip.mid(qsizetype(e.localOffset) + local.headerBytes, qsizetype(e.size));
        // mid() shortens a range that runs past the end of the archive, so cut-off data shows up
        // here as a wrong CRC instead of an invalid read.
        EXPECT_EQ(zipCrc32(0, data.constData(), data.size()), e.crc) << e.name.toStdString();
        out.data.push_back(data);
        expectedOffset = e.localOffset + local.headerBytes + e.size;
    }
    // The directory must follow the last entry's data directly, which closes the check for gaps.
    EXPECT_EQ(expectedOffset, directoryOffset);
    return out;
}

// Passes when the action throws NorvShareError with exactly this message. Other exception types
// are not caught here and reach GoogleTest, which reports them as a failure of the test.
void expectZipError(const std::function<void()>& action, const char* message) {
    try {
        action();
        ADD_FAILURE() << "expected failure: " << message;
    } catch (const NorvShareError& e) {
        EXPECT_EQ(e.message(), QString::fromLatin1(message));
        // A refused archive is reported as an internal error with no HTTP-like status, and trying
        // again is not offered.
        EXPECT_EQ(e.code(), QStringLiteral("internal"));
        EXPECT_EQ(e.status(), 0);
        EXPECT_FALSE(e.retryable());
    }
}

struct ToolRun {
    // Stays -1 when the tool does not start, runs past the time limit or crashes, so a check for 0
    // fails in these cases too.
    int exitCode = -1;
    QString output;
};

ToolRun runTool(const QString& program, const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The output is decoded as UTF-8 below, so the tools must print non-ASCII names that way
    // whatever the locale of the machine.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    // Error text joins the normal output, so one string is enough for the failure messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // Also false when the program could not be started, for example because it is not installed.
    // On a timeout the QProcess destructor kills the tool.
    if (!process.waitForFinished(60000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The file is closed, and so flushed, when the function returns, before a tool opens it. The
// directory object must outlive the path, as QTemporaryDir removes its contents when destroyed.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Info-ZIP unzip -t checks the directory and every CRC. Names are read with 7-Zip: Info-ZIP
// unzip 6.0 runs names from an MS-DOS host through its code-page conversion even when bit 11
// marks them as UTF-8, so it cannot tell whether a non-ASCII name was stored right.
void expectArchiveVerifies(const QString& path, const QStringList& names) {
    const ToolRun test = runTool(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    EXPECT_TRUE(test.output.contains(QStringLiteral("No errors detected"))) << test.output.toStdString();
    // With -slt each property is printed on its own line, and -ba leaves out the heading, whose
    // own "Path = " line would name the archive itself.
    const ToolRun list = runTool(QStringLiteral("7z"),
                                 {QStringLiteral("l"), QStringLiteral("-ba"), QStringLiteral("-slt"), path});
    EXPECT_EQ(list.exitCode, 0) << list.output.toStdString();
    QStringList listed;
    for (const QString& line : list.output.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("Path = "))) listed.append(line.mid(7));
    // Lists are compared in order, so the names must be given in the order of the entries.
    EXPECT_EQ(listed, names);
}

} // namespace

TEST(CreateZip, OneSmallEntryIsExactly111KnownBytes) {
    // An entry without a time gets the epoch in local time, so the expected bytes hold for a fixed
    // zone only. In UTC that is time 0 and date 0x0021, 1 January 1980, stored as 21 00.
    norv::test::TimeZoneGuard zone("UTC");
    const QByteArray zip = createZip({{QStringLiteral("a.txt"), QStringLiteral("abc"), std::nullopt}});
    const QByteArray expected = QByteArray::fromHex(
        // local header, name, data
        "504B0304 1400 0008 0000 0000 2100 C2412435 03000000 03000000 0500 0000"
        "612E747874 616263"
        // central header, name
        "504B0102 1400 1400 0008 0000 0000 2100 C2412435 03000000 03000000 0500 0000 0000 0000 0000 00000000"
        "00000000 612E747874"
        // end record: one entry, directory of 51 bytes at offset 38
        "504B0506 0000 0000 0100 0100 33000000 26000000 0000");
    // 38 bytes of local header, name and data, 51 of directory and 22 of end record.
    EXPECT_EQ(zip.size(), 111);
    // Compared as spaced hex so that a failure shows which bytes differ.
    EXPECT_EQ(zip.toHex(' '), expected.toHex(' '));
}

TEST(CreateZip, TextAndBytesAreStoredAsTheirUtf8AndCrc) {
    norv::test::TimeZoneGuard zone("UTC");
    const QByteArray zip = createZip({
        {QStringLiteral("t.txt"), QStringLiteral("héllo 世界"), std::nullopt},
        {QStringLiteral("abc.bin"), QByteArray("abc"), std::nullopt},
        {QStringLiteral("empty.bin"), QByteArray(), std::nullopt},
    });
    const ParsedZip parsed = parseZip(zip);
    // ASSERT, because the lines below index into the three entries.
    ASSERT_EQ(parsed.data.size(), 3u);
    EXPECT_EQ(parsed.data[0], QStringLiteral("héllo 世界").toUtf8());
    EXPECT_EQ(parsed.trailer.entries[1].crc, 0x352441C2u);
    EXPECT_EQ(parsed.trailer.entries[2].crc, 0u);
    EXPECT_EQ(parsed.trailer.entries[2].size, 0u);
    EXPECT_FALSE(parsed.trailer.zip64End);
}

TEST(ZipCrc, MatchesTheStandardValuesAndJoinsPieces) {
    // The same CRC appears in the exact-bytes test as C2 41 24 35, its little-endian form.
    EXPECT_EQ(zipCrc32(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(zipCrc32(0, "", 0), 0u);
    EXPECT_EQ(zipCrc32(0, "123456789", 9), 0xCBF43926u);
    // The last argument is the length of the second piece. Combining "1234" with the 5 bytes of
    // "56789" must equal the CRC of the nine digits taken at once.
    EXPECT_EQ(zipCrc32Combine(zipCrc32(0, "1234", 4), zipCrc32(0, "56789", 5), 5), 0xCBF43926u);
}

TEST(ZipCrc, FastPathGivesTheTableValuesForEveryLengthAlignmentAndStart) {
    // The folding paths take 256 or 64 bytes at a time, then 16, then the tail: lengths around each
    // step, every alignment, and running values other than 0 (a CRC continued from an earlier piece).
    QByteArray bytes((1 << 20) + 64, Qt::Uninitialized);
    // A fixed seed makes the bytes the same on each run, so a failure can be repeated. The top
    // byte is taken because the low bits of such a generator repeat after short periods.
    std::uint32_t x = 0x12345678;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x352441C2u}) {
        // Sixteen consecutive start addresses meet each 16-byte alignment, wherever the buffer
        // itself begins.
        for (int offset = 0; offset < 16; ++offset) {
            // Steps of 1 up to 300 pass the 256-byte block and the tails after it one by one. From
            // there steps of 7 keep the run short while still changing the length modulo 16.
            for (std::int64_t length = 0; length <= 1100; length += length < 300 ? 1 : 7) {
                const char* data = bytes.constData() + offset;
                // ASSERT stops at the first mismatch; one wrong path could otherwise report
                // thousands of lines.
                ASSERT_EQ(zipCrc32(start, data, length), zipTableCrc32(start, data, length))
                    << "start " << start << " offset " << offset << " length " << length;
            }
        }
        // From offset 1, the longest length ends exactly on the last byte of the buffer: 1 + (1 <<
        // 20) + 63 = (1 << 20) + 64.
        for (const std::int64_t length : {std::int64_t(4095), std::int64_t(1 << 20), std::int64_t((1 << 20) + 63)})
            EXPECT_EQ(zipCrc32(start, bytes.constData() + 1, length), zipTableCrc32(start, bytes.constData() + 1, length))
                << length;
    }
    // A value from another implementation, past the folding threshold: "123456789" eight times.
    const QByteArray repeated = QByteArray("123456789").repeated(8);
    EXPECT_EQ(zipCrc32(0, repeated.constData(), repeated.size()), 0x8811A440u);
    // The 72 bytes are split into 40 and 32, both under the 64-byte step, so the short path and
    // the combination are checked against the folded result.
    EXPECT_EQ(zipCrc32Combine(zipCrc32(0, repeated.constData(), 40), zipCrc32(0, repeated.constData() + 40, 32), 32),
              zipCrc32(0, repeated.constData(), repeated.size()));
}

struct DosCase {
    // A POSIX zone string, where the sign is reversed: "CST-8" is eight hours ahead of UTC and
    // "EST5" five hours behind.
    const char* tz;
    // Absent and present but invalid are two different cases with different results.
    std::optional<QDateTime> lastModified;
    // Packed as hour * 2048 + minute * 32 + second / 2.
    std::uint16_t time;
    // Packed as (year - 1980) * 512 + month * 32 + day.
    std::uint16_t date;
};

TEST(ZipDosTime, FollowsTheLocalZoneAndStartsIn1980) {
    const QDateTime instant(QDate(2023, 11, 14), QTime(22, 13, 21, 999), QTimeZone::utc());
    const QDateTime early(QDate(1975, 6, 15), QTime(12, 0, 1), QTimeZone::utc());
    // The "EST5" case without a time shows the rule best: the epoch is 31 December 1969, 19:00
    // there, so the time is 19 * 2048 = 0x9800, and with the year raised to 1980 the date is 12 *
    // 32 + 31 = 0x019F. Month and day stay as they were.
    const std::vector<DosCase> cases = {
        // No time: the epoch in local time, year raised to 1980.
        {"UTC0", std::nullopt, 0x0000, 0x0021},
        {"CST-8", std::nullopt, 0x4000, 0x0021},
        {"EST5", std::nullopt, 0x9800, 0x019F},
        // Not a valid time: 2020-01-01 00:00 local, whatever the zone.
        {"UTC0", QDateTime(), 0x0000, 0x5021},
        {"EST5", QDateTime(), 0x0000, 0x5021},
        // 22:13:21 UTC; seconds are halved, rounding down.
        {"UTC0", instant, 22 * 2048 + 13 * 32 + 10, 43 * 512 + 11 * 32 + 14},
        {"CST-8", instant, 6 * 2048 + 13 * 32 + 10, 43 * 512 + 11 * 32 + 15},
        {"EST5", instant, 17 * 2048 + 13 * 32 + 10, 43 * 512 + 11 * 32 + 14},
        // Before 1980: only the year changes.
        {"UTC0", early, 12 * 2048 + 0, 0 * 512 + 6 * 32 + 15},
        // Unix milliseconds work the same way.
        {"CST-8", QDateTime::fromMSecsSinceEpoch(1700000000000, QTimeZone::utc()), 6 * 2048 + 13 * 32 + 10,
         43 * 512 + 11 * 32 + 15},
    };
    for (const DosCase& c : cases) {
        // Made anew for each case and kept alive until the conversion is done, since the result
        // depends on the zone in force at the call.
        norv::test::TimeZoneGuard zone(c.tz);
        const DosDateTime dos = dosDateTime(c.lastModified);
        const QString when =
            c.lastModified ? c.lastModified->toString(Qt::ISODateWithMs) : QStringLiteral("absent");
        EXPECT_EQ(dos.time, c.time) << c.tz << " " << when.toStdString();
        EXPECT_EQ(dos.date, c.date) << c.tz << " " << when.toStdString();
    }
}

TEST(ZipDosTime, IsWrittenIntoBothHeaders) {
    // A zone other than UTC gives a time that is not zero, 8 * 2048 = 0x4000, so a time field left
    // unwritten would be noticed.
    norv::test::TimeZoneGuard zone("CST-8");
    const QByteArray zip = createZip({{QStringLiteral("a"), QByteArray("x"), std::nullopt}});
    const ParsedZip parsed = parseZip(zip); // also checks that the local header agrees
    ASSERT_EQ(parsed.trailer.entries.size(), 1u);
    EXPECT_EQ(parsed.trailer.entries[0].time, 0x4000);
    EXPECT_EQ(parsed.trailer.entries[0].date, 0x0021);
}

TEST(ZipNames, AreSafeAndUnique) {
    // Rules shown by the pairs: ".." is dropped and does not remove the folder before it, so
    // dir/sub/../sub/c.txt becomes dir/sub/sub/c.txt. A path with nothing left becomes "file". The
    // number goes before the last extension, and names that differ in case count as different.
    const std::vector<std::pair<std::vector<QString>, std::vector<QString>>> cases = {
        {{"../x", "a//b", ""}, {"x", "a/b", "file"}},
        {{"photo.jpg", "photo.jpg", "photo.jpg"}, {"photo.jpg", "photo-2.jpg", "photo-3.jpg"}},
        {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar-2.gz"}},
        {{"notes", "notes", "notes"}, {"notes", "notes-2", "notes-3"}},
        {{"message.md", "message.md"}, {"message.md", "message-2.md"}},
        {{"dir\\sub\\c.txt", "./dir/sub/../sub/c.txt", "/dir/sub/c.txt/"},
         {"dir/sub/c.txt", "dir/sub/sub/c.txt", "dir/sub/c-2.txt"}},
        // A taken candidate is skipped, and each attempt starts again from the safe path.
        {{"a-2.txt", "a.txt", "a.txt"}, {"a-2.txt", "a.txt", "a-3.txt"}},
        {{"..", ".", "file"}, {"file", "file-2", "file-3"}},
        {{"Photo.JPG", "photo.jpg"}, {"Photo.JPG", "photo.jpg"}},
        {{"報告.pdf", "報告.pdf"}, {"報告.pdf", "報告-2.pdf"}},
    };
    for (const auto& [input, expected] : cases) {
        std::vector<QString> got;
        // The names come back as UTF-8 bytes, one for each input in the same order, and are
        // decoded for comparison.
        for (const QByteArray& name : zipEntryNames(input))
            got.push_back(QString::fromUtf8(name));
        EXPECT_EQ(got, expected) << input.front().toStdString();
    }
}

TEST(CreateZip, RefusesWhatTheFormatCannotHold) {
    expectZipError([] { createZip({}); }, "ZIP needs at least one entry");
    // One more than the 16-bit entry count can express; 65,535 is accepted by the next test.
    std::vector<ZipEntry> tooMany(65536, ZipEntry{QStringLiteral("f"), QByteArray(), std::nullopt});
    expectZipError([&] { createZip(tooMany); }, "Too many files for ZIP");
    // The name limit counts UTF-8 bytes: 21,846 three-byte characters are 65,538 bytes.
    expectZipError(
        [] {
            // One character fewer would fit exactly: 21,845 * 3 = 65,535. Counting characters
            // instead of bytes would let this name through.
            createZip({{QString(21846, QChar(0x3042)), QByteArray(), std::nullopt}});
        },
        "ZIP entry name too long");
    expectZipError(
        [] {
            createZip({{QString(65536, QLatin1Char('n')), QByteArray(), std::nullopt}});
        },
        "ZIP entry name too long");
}

TEST(CreateZip, AcceptsTheLargestEntryCountAndNameLength) {
    // 65,535 is also the ZIP64 marker for the count, but it is valid as a plain number here. The
    // numbers serve as distinct names, so no renaming is involved.
    std::vector<ZipEntry> many;
    for (int i = 0; i < 65535; ++i)
        many.push_back({QString::number(i), QByteArray(), std::nullopt});
    EXPECT_EQ(parseZip(createZip(many)).trailer.entries.size(), 65535u);
    const QString longName(65535, QLatin1Char('n'));
    const ParsedZip parsed = parseZip(createZip({{longName, QByteArray("x"), std::nullopt}}));
    ASSERT_EQ(parsed.trailer.entries.size(), 1u);
    EXPECT_EQ(parsed.trailer.entries[0].name.size(), 65535);
}

TEST(CreateZip, PeersVerifyListAndExtractTheArchive) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Longer than 65,535 bytes, so a length cut to 16 bits would be noticed. The largest product
    // below is about 554 million and fits an int.
    QByteArray binary(70000, Qt::Uninitialized);
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) >> 3);
    // The mix covers a repeated name, non-ASCII folders and files, empty data, an invalid time and
    // a backslash path with "..". The first time has no zone given and is therefore local, so it
    // reads back unchanged in the zone of the machine.
    const std::vector<ZipEntry> entries = {
        {QStringLiteral("photo.jpg"), binary, QDateTime(QDate(2024, 2, 29), QTime(13, 45, 58))},
        {QStringLiteral("photo.jpg"), QByteArray("second"), std::nullopt},
        {QStringLiteral("文档/报告 été.txt"), QStringLiteral("内容"), std::nullopt},
        {QStringLiteral("empty"), QByteArray(), QDateTime()},
        {QStringLiteral("..\\message.md"), QStringLiteral("# Title\n"), std::nullopt},
    };
    const QString path = writeFile(dir, QStringLiteral("out.zip"), createZip(entries));
    expectArchiveVerifies(path, {QStringLiteral("photo.jpg"), QStringLiteral("photo-2.jpg"),
                                 QStringLiteral("文档/报告 été.txt"), QStringLiteral("empty"),
                                 QStringLiteral("message.md")});

    // Extracted, every entry holds exactly its bytes.
    const QString target = dir.filePath(QStringLiteral("x"));
    // 7-Zip takes the target folder joined to -o, without a space.
    const ToolRun extract =
        runTool(QStringLiteral("7z"), {QStringLiteral("x"), QStringLiteral("-o") + target, path});
    ASSERT_EQ(extract.exitCode, 0) << extract.output.toStdString();
    const std::map<QString, QByteArray> expected = {
        {QStringLiteral("photo.jpg"), binary},
        {QStringLiteral("photo-2.jpg"), "second"},
        {QStringLiteral("文档/报告 été.txt"), QStringLiteral("内容").toUtf8()},
        {QStringLiteral("empty"), QByteArray()},
        {QStringLiteral("message.md"), "# Title\n"},
    };
    for (const auto& [name, bytes] : expected) {
        QFile file(QDir(target).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(file.readAll(), bytes) << name.toStdString();
    }
    // zipinfo reads the DOS time of the first entry back (two-second steps).
    const ToolRun info =
        runTool(QStringLiteral("zipinfo"), {QStringLiteral("-T"), path, QStringLiteral("photo.jpg")});
    // 58 seconds is even, so halving to 29 and doubling again loses nothing.
    EXPECT_TRUE(info.output.contains(QStringLiteral("20240229.134558"))) << info.output.toStdString();
}

// Sizes and offsets of 4 GiB and more, laid out for real values without any data.
TEST(ZipLayout, UsesZip64FieldsOnlyWhereAValueOverflows) {
    // 64-bit from the start, as 5 * GiB does not fit a 32-bit int.
    constexpr std::int64_t GiB = std::int64_t(1) << 30;
    struct Case {
        ZipEntryInfo info;
        qsizetype localHeaderBytes; // 30 + name, plus 20 for a ZIP64 field
        bool centralZip64;
    };
    const std::vector<Case> cases = {
        {{"first.txt", 3, 0x352441C2, {}}, 39, false},
        {{"big.bin", 5 * GiB, 0x11111111, {}}, 57, true},       // size
        {{"after.txt", 3, 0x352441C2, {}}, 39, true},           // offset only
        {{"edge.bin", 0xFFFFFFFE, 0x22222222, {}}, 38, true},   // offset only; the size still fits
        {{"marker.bin", 0xFFFFFFFF, 0x33333333, {}}, 60, true}, // the marker value itself is ZIP64
    };
    std::vector<ZipEntryInfo> infos;
    for (const Case& c : cases)
        infos.push_back(c.info);
    // The layout needs sizes and CRCs but no content, which lets entries of several GiB be tested
    // without memory for them.
    const ZipLayout layout = layoutZip(infos);
    ASSERT_EQ(layout.localHeaders.size(), cases.size());

    std::vector<std::uint64_t> offsets;
    // Rebuilds the offsets independently of the layout: first.txt takes 39 + 3, so big.bin starts
    // at 42, and after.txt at 42 + 57 + 5 GiB, past what 32 bits hold.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const QByteArray& header = layout.localHeaders[i];
        EXPECT_EQ(header.size(), cases[i].localHeaderBytes) << i;
        // Stands in for the central header, which has not been parsed yet. Time and date stay 0,
        // matching the empty times in the cases.
        ParsedEntry central;
        central.name = infos[i].name;
        central.crc = infos[i].crc;
        central.size = std::uint64_t(infos[i].size);
        // No data follows a header here, so the parsed length must use up the whole array.
        EXPECT_EQ(parseLocal(header, 0, central).headerBytes, header.size());
        offsets.push_back(offset);
        offset += header.size() + infos[i].size;
    }

    // The central ZIP64 field holds only the overflowing values (checked by the parser); the
    // directory past 4 GiB is found through the ZIP64 end record and its locator.
    const ParsedTrailer trailer = parseTrailer(layout.trailer, offset);
    EXPECT_TRUE(trailer.zip64End);
    ASSERT_EQ(trailer.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(trailer.entries[i].name, infos[i].name);
        EXPECT_EQ(trailer.entries[i].size, std::uint64_t(infos[i].size));
        EXPECT_EQ(trailer.entries[i].localOffset, offsets[i]);
        EXPECT_EQ(trailer.entries[i].crc, infos[i].crc);
        EXPECT_EQ(trailer.entries[i].centralZip64, cases[i].centralZip64) << i;
    }
    // The total covers headers, data and trailer, although the data is not present.
    EXPECT_EQ(layout.totalSize, std::int64_t(offset) + layout.trailer.size());
}

TEST(ZipLayout, DirectoryAt0xFFFFFFFEStillFitsThePlainEndRecord) {
    // 0xFFFFFFFE is the largest offset the plain record can hold. One more equals the marker and
    // needs the ZIP64 records.
    for (const std::int64_t past : {0, 1}) {
        const std::int64_t directoryOffset = 0xFFFFFFFE + past;
        // The local header for "a" is 30 + 1 = 31 bytes, so this size puts the directory exactly
        // at directoryOffset.
        const ZipLayout layout = layoutZip({{"a", directoryOffset - 31, 0, {}}});
        EXPECT_EQ(layout.localHeaders[0].size(), 31);
        const ParsedTrailer trailer = parseTrailer(layout.trailer, std::uint64_t(directoryOffset));
        EXPECT_EQ(trailer.zip64End, past == 1);
        ASSERT_EQ(trailer.entries.size(), 1u);
        // The entry's size is still 31 below the directory offset and its own offset is 0, so the
        // end record alone changes form.
        EXPECT_FALSE(trailer.entries[0].centralZip64);
        // 69 bytes in the plain form, 145 with the 56-byte ZIP64 record and the 20-byte locator.
        EXPECT_EQ(layout.trailer.size(), 46 + 1 + (past ? 56 + 20 : 0) + 22);
    }
}

// With a lowered limit the ZIP64 layout is small enough to hand to unzip.
TEST(CreateZip, Zip64ArchivesVerifyWithInfoZip) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Values past 64 are laid out as if they did not fit 32 bits. Their 32-bit fields still hold
    // 0xFFFFFFFF, so an ordinary reader follows them.
    const ZipOptions options{64};
    const std::vector<ZipEntry> entries = {
        {QStringLiteral("small.txt"), QByteArray("tiny"), std::nullopt},
        {QStringLiteral("big.bin"), QByteArray(100, 'b'), std::nullopt},
        {QStringLiteral("late.txt"), QByteArray("after the limit"), std::nullopt},
        {QStringLiteral("empty"), QByteArray(), std::nullopt},
    };
    const QByteArray zip = createZip(entries, options);
    const ParsedZip parsed = parseZip(zip);
    ASSERT_EQ(parsed.trailer.entries.size(), 4u);
    EXPECT_TRUE(parsed.trailer.zip64End);
    // Size 4 at offset 0. The next entry starts at 30 + 9 + 4 = 43, so its size of 100 is what
    // exceeds the limit there.
    EXPECT_FALSE(parsed.trailer.entries[0].centralZip64);
    EXPECT_TRUE(parsed.trailer.entries[1].centralZip64); // size 100
    // It starts at 43 + 30 + 7 + 20 + 100 = 200, while its 15 bytes are under the limit.
    EXPECT_TRUE(parsed.trailer.entries[2].centralZip64); // offset past 64
    EXPECT_EQ(parsed.data[2], QByteArray("after the limit"));
    expectArchiveVerifies(writeFile(dir, QStringLiteral("z64.zip"), zip),
                          {QStringLiteral("small.txt"), QStringLiteral("big.bin"), QStringLiteral("late.txt"),
                           QStringLiteral("empty")});
}
