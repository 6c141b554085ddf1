// Percent-encode sets, UTF-8 encoding and decoding, percent-encoding and -decoding, and the
// application/x-www-form-urlencoded parser and serializer (URL Standard sections 1.3 and 5).
#include "core/url/internal.h"
#include "core/url/url.h"

#include <array>

namespace norv::core::url {
namespace detail {

namespace {

// For each ASCII code point, a bit mask of the sets (bit = EncodeSet value) that contain it.
constexpr std::array<std::uint8_t, 128> makeTable() {
    // Starts with no bits set. A character that no step below touches, such as a letter or '-', is
    // therefore written literally in all sets.
    std::array<std::uint8_t, 128> t{};
    auto bit = [](EncodeSet s) { return std::uint8_t(1u << unsigned(s)); };
    const std::uint8_t all = 0xFF;
    // Each "from" mask holds a set and the larger ones that include it, so a character is listed
    // once, at the smallest set it enters. Fragment is left out since it lies on a separate line
    // of inclusion and gets its own loop.
    const std::uint8_t fromQuery = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) |
                                   bit(EncodeSet::Path) | bit(EncodeSet::Userinfo) |
                                   bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
    const std::uint8_t fromPath = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo) |
                                  bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
    const std::uint8_t fromUserinfo =
        bit(EncodeSet::Userinfo) | bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
    const std::uint8_t fromComponent = bit(EncodeSet::Component) | bit(EncodeSet::FormUrlencoded);
    for (char32_t c = 0; c < 0x20; ++c)
        t[c] = all; // C0 controls are in every set
    // U+007F and above are handled outside the table. The string literals' terminating U+0000 is
    // a C0 control, already in every set.
    for (char32_t c : U" \"<>`")
        t[c] |= bit(EncodeSet::Fragment);
    for (char32_t c : U" \"#<>")
        t[c] |= fromQuery;
    // The apostrophe is in the special query set but not in the path, userinfo or component sets,
    // so it cannot use a "from" mask. Its form bit is added by the last loop.
    t[U'\''] |= bit(EncodeSet::SpecialQuery);
    // The backtick also appears in the fragment list above; the |= keeps both entries.
    for (char32_t c : U"?^`{}")
        t[c] |= fromPath;
    for (char32_t c : U"/:;=@[\\]|")
        t[c] |= fromUserinfo;
    // '%' enters only here, so the path, query and userinfo sets leave existing escapes such as
    // "%20" as they are instead of encoding them twice.
    for (char32_t c : U"$%&+,")
        t[c] |= fromComponent;
    for (char32_t c : U"!'()~")
        t[c] |= bit(EncodeSet::FormUrlencoded);
    return t;
}

// Built at compile time, so lookups depend on no initialization order.
constexpr std::array<std::uint8_t, 128> kTable = makeTable();

constexpr char kHexUpper[] = "0123456789ABCDEF";

} // namespace

// The range test must come first, since the table has just 128 entries. As an example, '?' has the
// mask 0xF0: shifted by 4 for Path the low bit is 1, shifted by 2 for Query it is 0, so a '?'
// stays literal in a query.
bool inEncodeSet(char32_t c, EncodeSet set) {
    if (c > 0x7E) return true;
    return (kTable[c] >> unsigned(set)) & 1u;
}

std::u32string toCodePoints(const QString& text) {
    std::u32string out;
    out.reserve(std::size_t(text.size()));
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i];
        // Both halves must be present and in order. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = U+1F600; any other unit, a lone surrogate included, is passed on by itself.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    // Must precede the range tests: surrogates have no UTF-8 form, and U+FFFD then takes the
    // three-byte branch as EF BF BD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top four bits go into the lead byte, then six
        // bits into each of the two that follow.
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string utf8Encode(std::u32string_view text) {
    std::string out;
    // One byte per code point is the minimum; the string grows by itself for non-ASCII text.
    out.reserve(text.size());
    for (char32_t c : text)
        appendUtf8(out, c);
    return out;
}

QString utf8DecodeWithoutBom(std::string_view bytes) {
    // The Encoding Standard's UTF-8 decoder, replacing each maximal invalid subpart with U+FFFD.
    QString out;
    out.reserve(qsizetype(bytes.size()));
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    // QString holds UTF-16, so a code point from U+10000 up is split into a surrogate pair, the
    // reverse of what toCodePoints() does.
    auto appendCodePoint = [&out](char32_t c) {
        if (c >= 0x10000) {
            out.append(QChar(char16_t(0xD800 + ((c - 0x10000) >> 10))));
            out.append(QChar(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF))));
        } else {
            out.append(QChar(char16_t(c)));
        }
    };
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.append(QChar(char16_t(b)));
            ++i;
            continue;
        }
        int needed = 0;
        char32_t cp = 0;
        // The range allowed for the next byte. Some lead bytes narrow it, which catches bad
        // sequences at their second byte without checking the finished code point.
        unsigned char lower = 0x80, upper = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // After E0 a byte below A0 would be overlong, and after ED a byte above 9F would give
            // a surrogate.
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;
            needed = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // After F0 a byte below 90 would be overlong, and after F4 a byte above 8F would
            // exceed U+10FFFF.
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;
            needed = 3;
            cp = b & 0x07;
        } else {
            // A stray continuation byte or an impossible lead byte is replaced on its own.
            out.append(QChar(char16_t(0xFFFD)));
            ++i;
            continue;
        }
        ++i;
        bool ok = true;
        for (int k = 0; k < needed; ++k) {
            // Input that ends inside a sequence gives one U+FFFD for all the bytes read so far.
            if (i >= n) {
                ok = false;
                break;
            }
            const unsigned char t = static_cast<unsigned char>(bytes[i]);
            // For E2 82 41 the 41 is out of range, so E2 82 becomes one U+FFFD and the 41 is then
            // decoded as "A".
            if (t < lower || t > upper) {
                ok = false; // the byte is not consumed: it starts the next sequence
                break;
            }
            // The narrowed range applies to the second byte alone; later bytes may be anything
            // from 80 to BF.
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (t & 0x3F);
            ++i;
        }
        if (ok)
            appendCodePoint(cp);
        else
            out.append(QChar(char16_t(0xFFFD)));
    }
    return out;
}

void percentEncode(std::string& out, char32_t c, EncodeSet set, bool spaceAsPlus) {
    // Must come before the set test, because the form set contains the space and would turn it
    // into "%20".
    if (spaceAsPlus && c == U' ') {
        out.push_back('+');
        return;
    }
    // A character outside the set is at most U+007E, so the cast to char keeps its value.
    if (!inEncodeSet(c, set)) {
        out.push_back(char(c));
        return;
    }
    char bytes[4];
    int len;
    // Done after the set test, which is true for surrogates anyway. A lone surrogate comes out as
    // "%EF%BF%BD".
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
        bytes[0] = char(c);
        len = 1;
    } else if (c < 0x800) {
        bytes[0] = char(0xC0 | (c >> 6));
        bytes[1] = char(0x80 | (c & 0x3F));
        len = 2;
    } else if (c < 0x10000) {
        bytes[0] = char(0xE0 | (c >> 12));
        bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = char(0x80 | (c & 0x3F));
        len = 3;
    } else {
        bytes[0] = char(0xF0 | (c >> 18));
        bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = char(0x80 | (c & 0x3F));
        len = 4;
    }
    // Each UTF-8 byte gets its own escape, so U+00E9 with the bytes C3 A9 becomes "%C3%A9".
    for (int k = 0; k < len; ++k) {
        const auto byte = static_cast<unsigned char>(bytes[k]);
        out.push_back('%');
        out.push_back(kHexUpper[byte >> 4]);
        out.push_back(kHexUpper[byte & 0xF]);
    }
}

std::string percentDecode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char b = bytes[i];
        // Needs two more bytes after the '%'. A truncated or malformed escape such as "%4" or
        // "%zz" is not an error and is copied as it stands.
        if (b == '%' && i + 2 < bytes.size()) {
            const int hi = hexValue(static_cast<unsigned char>(bytes[i + 1]));
            const int lo = hexValue(static_cast<unsigned char>(bytes[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(char((hi << 4) | lo));
                // Skips the two digits, so decoded output is not scanned again: "%2541" gives
                // "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(b);
    }
    return out;
}

} // namespace detail

FormPairs parseFormUrlencoded(const QByteArray& input) {
    FormPairs output;
    const std::string_view all(input.constData(), std::size_t(input.size()));
    std::size_t start = 0;
    // The <= lets a position equal to the size through once, which ends the loop cleanly for empty
    // input and for a trailing '&'. Setting start to end + 1 then passes the size.
    while (start <= all.size()) {
        std::size_t end = all.find('&', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view bytes = all.substr(start, end - start);
        start = end + 1;
        // Empty pieces give no pair, so "a=1&&b=2" has two pairs. A piece "=" is not empty and
        // gives a pair of empty strings.
        if (bytes.empty()) continue;
        std::string name, value;
        // Splits at the first '=' alone: "a=b=c" has the value "b=c". Without one, the whole piece
        // is the name and the value is empty.
        const std::size_t eq = bytes.find('=');
        if (eq == std::string_view::npos) {
            name = std::string(bytes);
        } else {
            name = std::string(bytes.substr(0, eq));
            value = std::string(bytes.substr(eq + 1));
        }
        // Plus signs are replaced before percent-decoding, so that an escaped one survives:
        // "b+c%2Bd" becomes "b c+d".
        for (char& ch : name)
            if (ch == '+') ch = ' ';
        for (char& ch : value)
            if (ch == '+') ch = ' ';
        output.append({detail::utf8DecodeWithoutBom(detail::percentDecode(name)),
                       detail::utf8DecodeWithoutBom(detail::percentDecode(value))});
    }
    return output;
}

QString serializeFormUrlencoded(const FormPairs& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out.push_back('&');
        first = false;
        // '&', '=' and '+' are in the form set, so they cannot be mistaken for separators: the
        // pair "a b", "c&d" is written "a+b=c%26d".
        for (char32_t c : detail::toCodePoints(name))
            detail::percentEncode(out, c, detail::EncodeSet::FormUrlencoded, true);
        out.push_back('=');
        for (char32_t c : detail::toCodePoints(value))
            detail::percentEncode(out, c, detail::EncodeSet::FormUrlencoded, true);
    }
    // Non-ASCII characters were percent-encoded above, so the bytes are ASCII and Latin-1 reads
    // them unchanged.
    return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

} // namespace norv::core::url
