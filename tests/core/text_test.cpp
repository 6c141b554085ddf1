// Text, MIME and identifier helpers of the share core.
#include "core/content.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/text.h"

#include "tests/support/run_task.h"
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace norv::core;

namespace {
QString repeat(const QString& s, int n) { return s.repeated(n); }
} // namespace

TEST(TruncateUtf8, Cases) {
    // The ellipsis takes 3 bytes and comes out of the budget: "abcdef" at 4 keeps 4 - 3 = 1
    // letter. A positive budget below 3 still yields the ellipsis, while zero or less yields an
    // empty string.
    const QString emoji = QStringLiteral("\U0001F600"); // 4 bytes, 2 code units
    struct Case {
        QString text;
        std::int64_t max;
        QString expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 0, ""},
        {"abcd", -5, ""},
        {"abcdef", 2, QStringLiteral("\u2026")},
        {"abcdef", 4, QStringLiteral("a\u2026")},
        {repeat(emoji, 3), 8, emoji + QStringLiteral("\u2026")},   // 4 + 3 = 7 ≤ 8, never half a pair
        {repeat(emoji, 3), 6, QStringLiteral("\u2026")},           // no room for a whole emoji
        {QStringLiteral("\u00e9\u00e9\u00e9"), 5, QStringLiteral("\u00e9\u2026")}, // é is 2 bytes; 2+3 = 5
        {QStringLiteral("\u00e9\u00e9\u00e9"), 4, QStringLiteral("\u2026")},
        {QStringLiteral("\u00e9\u00e9\u00e9\u00e9"), 7, QStringLiteral("\u00e9\u00e9\u2026")},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateUtf8(c.text, c.max), c.expected) << c.text.toStdString() << " " << c.max;
}

TEST(TruncateUtf8, LongTextFitsBudgetWithEllipsis) {
    // One byte per letter, so 16381 letters and the 3-byte ellipsis fill the budget exactly.
    const QString text = repeat(QStringLiteral("x"), 17000);
    const QString out = truncateUtf8(text, 16384);
    EXPECT_TRUE(out.endsWith(QStringLiteral("\u2026")));
    EXPECT_EQ(utf8Bytes(out), 16384);
    // Mixed widths: never longer than the budget, never a broken pair.
    const QString mixed = repeat(QStringLiteral("a\u4e2d\U0001F600"), 3000);
    // Less the ellipsis, 10 to 13 leave 7, 8, 9 and 10 bytes: inside the emoji, at the end of a
    // group, after the next letter and inside the three-byte character.
    for (int max : {10, 11, 12, 13, 100, 16384}) {
        const QString cut = truncateUtf8(mixed, max);
        EXPECT_LE(utf8Bytes(cut), max);
        EXPECT_EQ(cut.toUtf8().count("\xef\xbf\xbd"), 0) << max; // no U+FFFD from a lone surrogate
    }
}

// Counts UTF-16 code units, and the ellipsis is one of them, so a limit of 200 keeps 199 letters.
TEST(TruncateChars, Cases) {
    EXPECT_EQ(truncateChars(repeat("t", 201), 200).size(), 200);
    EXPECT_TRUE(truncateChars(repeat("t", 201), 200).endsWith(QStringLiteral("\u2026")));
    EXPECT_EQ(truncateChars("abc", 3), "abc");
    EXPECT_EQ(truncateChars("abc", 0), "");
    EXPECT_EQ(truncateChars("abcdef", 1), QStringLiteral("\u2026"));
    // A cut between the halves of a pair drops the lone half.
    const QString s = QStringLiteral("a\U0001F600bc");
    // Two units remain beside the ellipsis, the letter and the first half of the emoji. That half
    // is dropped, so the result has 2 units and not 3.
    EXPECT_EQ(truncateChars(s, 3), QStringLiteral("a\u2026"));
}

// The set differs from QChar::isSpace, which accepts U+0085 and not U+FEFF, so QString::trimmed
// could not replace this helper.
TEST(Whitespace, TrimUsesExactSet) {
    EXPECT_EQ(trimmed(QStringLiteral("\u3000\ufeff x \u00a0\u2028")), "x");
    EXPECT_EQ(trimmed(QStringLiteral("\u200bx")), QStringLiteral("\u200bx")); // zero-width space is not white space
    EXPECT_TRUE(isBlank(QStringLiteral(" \t\u2009")));
    EXPECT_FALSE(isBlank(QStringLiteral(" \u0085")));                         // NEL is not in the set
}

TEST(Whitespace, Normalize) {
    // In the first case four CRLF pairs become four line feeds, the blanks at line ends go and the
    // run is cut to two. Control characters vanish but tabs inside a line stay. The literal is
    // split before "b" because a hex escape would otherwise swallow that letter as a digit.
    struct Case {
        QString in, out;
    } cases[] = {
        {QStringLiteral("a \t\r\n\r\n\r\n\r\nb  "), QStringLiteral("a\n\nb")},
        {QStringLiteral("a\rb"), QStringLiteral("a\nb")},
        {QStringLiteral("a\x01\x7f\x0b\x0c" "b\tc"), QStringLiteral("ab\tc")},
        {QStringLiteral("a\n\n\nb"), QStringLiteral("a\n\nb")},
        {QStringLiteral("  \x01\x02  "), QString()},
        // Blank lines of spaces and tabs count as blank: four breaks become two.
        {QStringLiteral("a\n \n \n \nb"), QStringLiteral("a\n\nb")},
        {QStringLiteral("a\n\t\n  \t\n\nb"), QStringLiteral("a\n\nb")},
        // Indentation after a break is kept.
        {QStringLiteral("a\n  b\n\n\tc"), QStringLiteral("a\n  b\n\n\tc")},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeWhitespace(c.in), c.out);
}

TEST(MakeTitle, Cases) {
    // Leading blank lines are skipped and the first line with text is trimmed; later lines play no
    // part.
    EXPECT_EQ(makeTitle(QStringLiteral("\n\n  Hello world  \nsecond")), "Hello world");
    const QString t = makeTitle(repeat("h", 100));
    EXPECT_EQ(t.size(), 80);
    // 79 letters and the ellipsis make up the limit of 80.
    EXPECT_EQ(t, repeat("h", 79) + QStringLiteral("\u2026"));
    EXPECT_EQ(makeTitle("   "), "");
}

TEST(SanitizeFileName, Cases) {
    // Only what follows the last slash or backslash survives, then reserved and control characters
    // each become an underscore. "trail..." loses its dots, while "report. " loses just the space.
    // A name with nothing left becomes "file".
    struct Case {
        QString in, out;
    } cases[] = {
        {"C:\\dir\\a?b.txt", "a_b.txt"}, {"..", "file"},         {"report. ", "report."},
        {"a/b/c<d>.txt", "c_d_.txt"},    {"x\x01y:z|w*\"", "x_y_z_w__"}, {"", "file"},
        {"trail...", "trail"},            {"   ", "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.in.toStdString();
    // 300 letters are cut to 255 with no error.
    EXPECT_EQ(sanitizeFileName(repeat("n", 300)).size(), 255);
    EXPECT_EQ(sanitizeFileName("", "fallback"), "fallback");
}

TEST(FormatBytes, Cases) {
    // The unit is chosen before rounding, so 1048575 is still shown in KB, as 1024. One decimal
    // appears below 10 and none from there on. TB is the largest unit, hence 5120 TB. Negative and
    // infinite sizes give "0 B".
    struct Case {
        double in;
        const char* out;
    } cases[] = {{-1, "0 B"}, {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {10240, "10 KB"},
                 {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1.0 / 0.0, "0 B"}, {5.0 * 1024 * 1024 * 1024 * 1024 * 1024, "5120 TB"}};
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.in), QString::fromLatin1(c.out)) << c.in;
}

TEST(Mime, GuessResolveClassify) {
    // The last extension decides, whatever its case. A name without a dot is itself looked up as
    // an extension, so "pdf" is recognized while "README" falls back to the generic type.
    struct Case {
        const char* name;
        const char* mime;
    } guesses[] = {{"photo.JPG", "image/jpeg"},       {"archive.tar.gz", "application/gzip"},
                   {"README", "application/octet-stream"}, {"pdf", "application/pdf"},
                   {"a.tif", "application/octet-stream"},   {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                   {"clip.m4v", "video/mp4"},          {"song.opus", "audio/opus"}};
    for (const auto& c : guesses) EXPECT_EQ(guessMimeFromName(c.name), QString::fromLatin1(c.mime)) << c.name;
    // A generic or blank declared type gives way to the guess from the name; a specific one wins
    // over it, trimmed and in lower case.
    EXPECT_EQ(resolveMime("x.png", "application/octet-stream"), "image/png");
    EXPECT_EQ(resolveMime("x.bin", " IMAGE/PNG "), "image/png");
    EXPECT_EQ(resolveMime("x.png", "  "), "image/png");
    EXPECT_EQ(classifyMime("Image/PNG; q=1"), "image");
    EXPECT_EQ(classifyMime("audio/mpeg"), "audio");
    EXPECT_EQ(classifyMime("video/mp4"), "video");
    EXPECT_EQ(classifyMime("application/pdf"), "file");
}

TEST(Mime, DocumentAllowList) {
    // Pins the length, so adding or removing an entry has to be matched here.
    EXPECT_EQ(docMimeAllowList().size(), 34); // the list the service accepts, as published
    EXPECT_TRUE(isDocMimeAllowed("text/plain; charset=utf-8"));
    EXPECT_TRUE(isDocMimeAllowed(" Application/PDF "));
    // The generic type is refused too, so a file whose type cannot be guessed is not on the list.
    for (const char* refused : {"application/msword", "image/heic", "video/quicktime", "application/octet-stream", ""})
        EXPECT_FALSE(isDocMimeAllowed(refused)) << refused;
}

TEST(Identifiers, ShapeAndUniqueness) {
    const QRegularExpression alphabet(QStringLiteral("^[1-9A-HJ-NP-Za-km-z]+$"));
    QSet<QString> seen;
    for (int i = 0; i < 500; ++i) {
        const QString id = randomId();
        EXPECT_EQ(id.size(), 16);
        EXPECT_TRUE(alphabet.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // A set drops duplicates, so a size of 500 means that no identifier came up twice. With 16
    // characters each, a chance repeat is negligible.
    EXPECT_EQ(seen.size(), 500);
    EXPECT_TRUE(QRegularExpression("^ci_[1-9A-HJ-NP-Za-km-z]{12}$").match(newClientItemId()).hasMatch());
    // The fixed 4 and the 8, 9, a or b are the version and variant marks of a random UUID.
    const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(uuid.match(newUuid()).hasMatch());
}

TEST(Content, SizesSourcesAndReads) {
    EXPECT_EQ(contentSize(Content(QByteArray("hello"))), 5);
    EXPECT_THROW(contentSize(Content()), NorvShareError);
    const UploadSourcePtr src = contentSource(Content(QByteArray("hello")), "text/plain", "h.txt");
    EXPECT_EQ(src->name(), "h.txt");
    // Ranges are half-open: 1 to 3 covers the bytes at 1 and 2.
    EXPECT_EQ(norv::test::runTask(src->read(1, 3)), QByteArray("el"));
    // An end beyond the content is cut to its size.
    EXPECT_EQ(norv::test::runTask(src->read(3, 99)), QByteArray("lo"));

    QTemporaryDir dir;
    const QString path = dir.filePath("f.bin");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("0123456789");
    f.close();
    auto file = FileSource::open(path, "application/octet-stream");
    EXPECT_EQ(file->size(), 10);
    EXPECT_EQ(file->name(), "f.bin");
    EXPECT_EQ(norv::test::runTask(file->read(2, 5)), QByteArray("234"));
    EXPECT_EQ(norv::test::runTask(file->read(8, 50)), QByteArray("89"));
    // A start beyond the end gives an empty result, unlike the inverted range below, which throws.
    EXPECT_EQ(norv::test::runTask(file->read(20, 30)), QByteArray());
    EXPECT_EQ(norv::test::runTask(contentBytes(Content(UploadSourcePtr(file)))), QByteArray("0123456789"));
    // A source keeps its own name and type.
    EXPECT_EQ(contentSource(Content(UploadSourcePtr(file)), "x/y", "other")->name(), "f.bin");

    try {
        norv::test::runTask(file->read(5, 2));
        FAIL() << "inverted range accepted";
    } catch (const NorvShareError& e) {
        EXPECT_EQ(e.reason(), reason::readRangeInvalid);
        EXPECT_EQ(e.details(), (Details{{"start", "5"}, {"end", "2"}}));
    }
    // The source was opened while the file existed. The next read reports a failed open, so a
    // source remains valid only as long as its path does.
    QFile::remove(path);
    try {
        norv::test::runTask(file->read(0, 4));
        FAIL() << "read of a removed file succeeded";
    } catch (const NorvShareError& e) {
        EXPECT_EQ(e.reason(), reason::fileOpenFailed) << e.message().toStdString();
        EXPECT_EQ(e.details()->value("path"), path);
        EXPECT_EQ(e.details()->value("cause"), cause::notFound);
    }
    // Open itself refuses a directory and a blank path, before any read.
    EXPECT_THROW(FileSource::open(dir.path()), NorvShareError);
    EXPECT_THROW(FileSource::open("  "), NorvShareError);
}

TEST(Content, ConcatSourceMapsRanges) {
    // The parts cover 0 to 2, 3 to 6 and 7. The empty one in between has no bytes, so a read from
    // 2 to 4 must step over it to return "cd".
    std::vector<UploadSourcePtr> parts{std::make_shared<BufferSource>("abc", "", ""),
                                       std::make_shared<BufferSource>("", "", ""),
                                       std::make_shared<BufferSource>("defg", "", ""),
                                       std::make_shared<BufferSource>("h", "", "")};
    ConcatSource all(parts, "application/zip", "x.zip");
    EXPECT_EQ(all.size(), 8);
    const QByteArray whole("abcdefgh");
    // Tries each start with each end up to one past the size. mid stops at the end of the string,
    // so it also gives the expected result for that excess.
    for (int s = 0; s <= 8; ++s)
        for (int e = s; e <= 9; ++e)
            EXPECT_EQ(norv::test::runTask(all.read(s, e)), whole.mid(s, e - s)) << s << "," << e;
}

TEST(Text, ControlCharactersAreEscapedVisibly) {
    // Line feed, tab and return get their short forms, other controls up to U+009F two hex digits,
    // and direction marks and line separators four. Ordinary non-ASCII text is untouched. U+009B
    // is added as a QChar because the digits of "31m" would otherwise join its hex escape.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("plain text, ünïcode ✓"), QStringLiteral("plain text, ünïcode ✓")},
        {QStringLiteral("a\nb\tc\rd"), QStringLiteral("a\\nb\\tc\\rd")},
        {QStringLiteral("\x1b]0;title\x07\x1b[2J"), QStringLiteral("\\x1b]0;title\\x07\\x1b[2J")},
        {QString(QChar(0x9B)) + QStringLiteral("31m") + QChar(0x7F), QStringLiteral("\\x9b31m\\x7f")},
        {QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("def") + QChar(0x2066) + QChar(0x2028),
         QStringLiteral("abc\\u202edef\\u2066\\u2028")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControls(c.in), c.out) << c.in.toStdString();
}
