/*
 * Text rules that work on the UTF-16 units of a QString: classifying and escaping characters,
 * trimming, measuring as UTF-8, shortening, and building titles, file names and size labels. The
 * functions keep no state and return new values. Shortening goes through safeCut(), so that a cut
 * does not split a surrogate pair. makeTitle() shows how they combine: clean the whitespace, take
 * the first line with content, trim it, shorten it.
 */
#include "core/text.h"

#include "core/error.h"

#include <QStringList>
#include <cmath>

namespace norv::core {

// The same set that JavaScript's trim() removes. Qt's own space test differs, for it accepts
// U+0085, so replacing this with QString::trimmed() would change results.
bool isProtocolSpace(char16_t c) {
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Besides the C0 and C1 controls and DEL, this covers the line and paragraph separators and the
// bidirectional marks, which are invisible yet can break or reorder displayed text.
bool isControlCharacter(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString escapeControls(const QString& text) {
    qsizetype first = 0;
    while (first < text.size() && !isControlCharacter(text.at(first).unicode()))
        ++first;
    if (first == text.size()) return text;
    QString out = text.left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isControlCharacter(c)) {
            out += QChar(c);
        } else if (c == '\n') {
            out += QStringLiteral("\\n");
        } else if (c == '\r') {
            out += QStringLiteral("\\r");
        } else if (c == '\t') {
            out += QStringLiteral("\\t");
        } else if (c < 0x100) {
            out += QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString trimmed(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && isProtocolSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isProtocolSpace(text.at(end - 1).unicode()))
        --end;
    if (begin == 0 && end == text.size()) return text;
    return text.mid(begin, end - begin);
}

bool isBlank(const QString& text) {
    return trimmed(text).isEmpty();
}

namespace {
// Counts without encoding: é takes 2 bytes, € takes 3, and an emoji stored as a surrogate pair
// takes 4. Pointer and length let truncateUtf8() measure a prefix without copying it.
std::int64_t utf8BytesOf(const QChar* data, qsizetype n) {
    std::int64_t bytes = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = data[i].unicode();
        if (c < 0x80)
            bytes += 1;
        else if (c < 0x800)
            bytes += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(data[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else
            bytes += 3; // BMP character, or a lone surrogate written as U+FFFD
    }
    return bytes;
}
} // namespace

std::int64_t utf8Bytes(const QString& text) {
    return utf8BytesOf(text.constData(), text.size());
}

// Moves a cut back by one when it would fall after a high surrogate. For "a" followed by an emoji
// (3 units), a cut at 2 becomes 1.
qsizetype safeCut(const QString& text, qsizetype length) {
    if (length <= 0) return 0;
    if (length >= text.size()) return text.size();
    if (QChar::isHighSurrogate(text.at(length - 1).unicode())) return length - 1;
    return length;
}

QString truncateUtf8(const QString& text, std::int64_t maxBytes, const QString& ellipsis) {
    if (maxBytes <= 0) return QString();
    if (utf8Bytes(text) <= maxBytes) return text;
    // The ellipsis is paid for out of the limit: "abcdef" with 5 bytes and a 3-byte "…" leaves 2
    // bytes and gives "ab…".
    const std::int64_t budget = std::max<std::int64_t>(0, maxBytes - utf8Bytes(ellipsis));
    qsizetype low = 0, high = text.size();
    while (low < high) {
        // Binary search for the longest prefix within the budget; the prefix at low fits
        // throughout. Rounding up is needed for it to end: with low 0 and high 1, rounding down
        // would test 0 forever.
        const qsizetype mid = (low + high + 1) / 2;
        const qsizetype cut = safeCut(text, mid);
        if (utf8BytesOf(text.constData(), cut) <= budget)
            low = mid;
        else
            high = mid - 1;
    }
    return text.left(safeCut(text, low)) + ellipsis;
}

// The limit counts UTF-16 units, so an emoji outside the BMP uses two.
QString truncateChars(const QString& text, std::int64_t maxChars, const QString& ellipsis) {
    if (maxChars <= 0) return QString();
    if (text.size() <= maxChars) return text;
    const qsizetype keep = std::max<std::int64_t>(0, maxChars - ellipsis.size());
    // A cut between the halves of a surrogate pair drops the lone half: it cannot be encoded.
    return text.left(safeCut(text, keep)) + ellipsis;
}

QString normalizeWhitespace(const QString& input) {
    // 1. CR LF and lone CR become LF; 2. control characters go (TAB and LF stay).
    QString text;
    text.reserve(input.size());
    for (qsizetype i = 0; i < input.size(); ++i) {
        const char16_t c = input.at(i).unicode();
        if (c == u'\r') {
            text.append(QLatin1Char('\n'));
            if (i + 1 < input.size() && input.at(i + 1) == QLatin1Char('\n')) ++i;
            continue;
        }
        if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) continue;
        text.append(QChar(c));
    }
    // 3. spaces and tabs before an LF go; 4. three or more LFs become two, blank lines between them counted.
    QString out;
    out.reserve(text.size());
    qsizetype newlines = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n')) {
            // Runs for dropped line feeds as well, so the spaces of a blank line vanish with it.
            // "a\n \n\nb" becomes "a\n\nb": the space is chopped at the second LF and the third LF
            // is not added.
            while (!out.isEmpty() && (out.back() == QLatin1Char(' ') || out.back() == QLatin1Char('\t')))
                out.chop(1);
            ++newlines;
            if (newlines <= 2) out.append(c);
            continue;
        }
        // A line of spaces and tabs is blank: it goes with its LF and does not end a run of them.
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            out.append(c);
            continue;
        }
        newlines = 0;
        out.append(c);
    }
    // 5. trim.
    return trimmed(out);
}

// Input without a visible line leaves the title empty; no substitute is chosen here.
QString makeTitle(const QString& input, int maxChars) {
    const QStringList lines = normalizeWhitespace(input).split(QLatin1Char('\n'));
    QString first;
    for (const QString& line : lines) {
        if (!isBlank(line)) {
            first = line;
            break;
        }
    }
    return truncateChars(trimmed(first), maxChars);
}

// Keeps what follows the last slash of either kind, then replaces reserved characters: "a/b:c.txt"
// becomes "b_c.txt". Names such as ".." or "dir/" end up empty and give the fallback, returned as
// it was passed.
QString sanitizeFileName(const QString& name, const QString& fallback) {
    qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = slash >= 0 ? name.mid(slash + 1) : name;
    for (QChar& c : base) {
        const char16_t u = c.unicode();
        if (u <= 0x1F || u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'/' || u == u'\\' ||
            u == u'|' || u == u'?' || u == u'*')
            c = QLatin1Char('_');
    }
    while (base.endsWith(QLatin1Char('.')))
        base.chop(1);
    base = trimmed(base);
    if (base.isEmpty()) return fallback;
    if (base.size() > 255) base = base.left(safeCut(base, 255));
    return base;
}

// Divides by 1024 up to unit 4, where larger values simply grow. 5767168 bytes become 5.5 with one
// decimal and unit 2; from 10 upward, and for plain bytes, the value is rounded to a whole number.
ByteSize byteSize(double bytes) {
    if (!std::isfinite(bytes) || bytes < 0) return {};
    int unit = 0;
    double value = bytes;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    if (value >= 10 || unit == 0) return {std::floor(value + 0.5), 0, unit};
    // One decimal, halves up.
    return {std::floor(value * 10 + 0.5) / 10, 1, unit};
}

// The table must cover units 0 to 4 of byteSize(). QString::number() ignores the locale, so the
// decimal mark is a point.
QString formatBytes(double bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    const ByteSize size = byteSize(bytes);
    return QString::number(size.value, 'f', size.decimals) + QLatin1Char(' ') +
           QLatin1String(units[size.unit]);
}

// Floating-point values take the JSON number form instead of QVariant's own. A type that QVariant
// cannot convert to a string yields empty text.
QString placeholderText(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Double:
    case QMetaType::Float:
        return jsonNumberText(value.toDouble());
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return value.toString();
    }
}

} // namespace norv::core
