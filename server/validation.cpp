/*
 * Validates text taken from requests and hands it back in the form to be stored. A refused body
 * field ends in an exception that names the field, while a refused email just gives none. The link
 * check works from the outside in: validateTargetUrl trims and bounds the text, isValidHttpUrl
 * cuts it into authority, path, query and fragment, isValidHost chooses between the IPv6, IPv4 and
 * domain rules, and urlUnitsUntil walks what follows the host. The functions share no state, so
 * they can be called in any order.
 */
#include "server/validation.h"

#include "server/plans.h"
#include "server/share_service.h"

#include <QUrl>

namespace norv::server {

namespace {
// Comparing single UTF-16 units is enough: the highest code point listed is U+FEFF, so no
// surrogate pair is involved.
bool isSpace(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F ||
           u == 0x3000 || u == 0xFEFF;
}

// ---- link URLs ---------------------------------------------------------------------------------
// A link is taken only as an http(s) URL with a host written as a valid URL string (no validation
// error in the URL Standard's sense). The client checks the same rule with its own URL parser; the
// shared cases are in tests/data/link_urls.json.

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool isAsciiHex(QChar c) {
    return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}
bool isAsciiAlnum(QChar c) {
    return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Length of the URL unit at `i` (a URL code point or a percent-encoded byte), or 0.
int urlUnitAt(const QString& s, qsizetype i) {
    // The caller must keep `i` below s.size(). The result is the number of UTF-16 units to skip:
    // "%2F" gives 3 and "a" gives 1, while "%2", "%zz" and a space give 0.
    const char16_t u = s.at(i).unicode();
    if (u == '%') return i + 2 < s.size() && isAsciiHex(s.at(i + 1)) && isAsciiHex(s.at(i + 2)) ? 3 : 0;
    if (u < 0x80) return isAsciiAlnum(s.at(i)) || QStringLiteral("!$&'()*+,-./:;=?@_~").contains(s.at(i)) ? 1 : 0;
    if (u < 0xA0) return 0;
    char32_t cp = u;
    int length = 1;
    // A character above U+FFFF takes two units. Half a pair on its own is refused, also at the
    // very end of the string.
    if (QChar::isHighSurrogate(u)) {
        if (i + 1 >= s.size() || !QChar::isLowSurrogate(s.at(i + 1).unicode())) return 0;
        cp = QChar::surrogateToUcs4(u, s.at(i + 1).unicode());
        length = 2;
    } else if (QChar::isLowSurrogate(u)) {
        return 0;
    }
    // These are noncharacters. The mask drops the plane and the lowest bit, so U+1FFFE and U+1FFFF
    // both become 0xFFFE, as do the last two code points of the other planes.
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return 0;
    return length;
}

// Returns the index of the first stop character, s.size() when there is none, or -1 at the first
// malformed unit. Moving by whole units means that an escape or a surrogate pair is never split.
qsizetype urlUnitsUntil(const QString& s, qsizetype from, const QString& stops) {
    qsizetype i = from;
    while (i < s.size() && !stops.contains(s.at(i))) {
        const int n = urlUnitAt(s, i);
        if (n == 0) return -1;
        i += n;
    }
    return i;
}

// Takes exactly four decimal parts from 0 to 255. Short forms such as "127.1" are refused, and so
// are leading zeros such as "010", which some parsers read as octal.
bool isValidIpv4(const QString& host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0')))) return false;
        for (const QChar c : part)
            if (!isAsciiDigit(c)) return false;
        if (part.toInt() > 255) return false;
    }
    return true;
}

// Expects the text between the brackets. Eight pieces of one to four hex digits are needed, or at
// most seven beside a "::", which has to stand for at least one piece itself.
bool isValidIpv6(QString body) {
    int pieces = 0;
    const qsizetype lastColon = body.lastIndexOf(QLatin1Char(':'));
    if (lastColon >= 0 && body.indexOf(QLatin1Char('.'), lastColon) >= 0) {
        if (!isValidIpv4(body.mid(lastColon + 1))) return false;
        body = body.left(lastColon + 1) + QStringLiteral("0:0");
    }
    const qsizetype compressed = body.indexOf(QStringLiteral("::"));
    // Searching again from compressed + 1 lets the matches overlap, so ":::" is refused as well as
    // "1::2::3".
    if (compressed >= 0 && body.indexOf(QStringLiteral("::"), compressed + 1) >= 0) return false;
    const auto countPieces = [&pieces](const QString& side) {
        if (side.isEmpty()) return true;
        for (const QString& piece : side.split(QLatin1Char(':'))) {
            if (piece.isEmpty() || piece.size() > 4) return false;
            for (const QChar c : piece)
                if (!isAsciiHex(c)) return false;
            ++pieces;
        }
        return true;
    };
    if (compressed >= 0)
        return countPieces(body.left(compressed)) && countPieces(body.mid(compressed + 2)) && pieces <= 7;
    return countPieces(body) && pieces == 8;
}

// Tells whether the host has to be an IPv4 address. "example.123" ends in a number, so isValidHost
// sends it to isValidIpv4, which refuses it, instead of taking it as a domain name.
bool endsInNumber(const QString& host) {
    QStringList labels = host.split(QLatin1Char('.'));
    // The trailing dot is dropped for this test only. "1.2.3.4." still counts as a number, and
    // isValidIpv4 then refuses it for its fifth, empty part.
    if (labels.size() > 1 && labels.last().isEmpty()) labels.removeLast();
    const QString last = labels.last();
    if (last.isEmpty()) return false;
    bool digits = true;
    for (const QChar c : last)
        digits = digits && isAsciiDigit(c);
    if (digits) return true;
    if (!last.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) return false;
    for (const QChar c : last.mid(2))
        if (!isAsciiHex(c)) return false;
    return true;
}

// Applies the DNS limits: 253 characters without the final dot and 63 for a label.
bool isAsciiDomainName(QString ascii) {
    if (ascii.endsWith(QLatin1Char('.'))) ascii.chop(1);
    if (ascii.isEmpty() || ascii.size() > 253) return false;
    for (const QString& label : ascii.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63) return false;
        for (const QChar c : label)
            if (!isAsciiAlnum(c) && c != QLatin1Char('-')) return false;
        // A punycode label must decode to something that encodes back to it.
        if (label.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive)) {
            // A lone label has no top-level domain for Qt's IDN list to match, so without this
            // option it would come back undecoded and be refused below.
            const QString decoded = QUrl::fromAce(label.toLatin1(), QUrl::IgnoreIDNWhitelist);
            if (decoded.compare(label, Qt::CaseInsensitive) == 0 ||
                QString::fromLatin1(QUrl::toAce(decoded)).compare(label, Qt::CaseInsensitive) != 0)
                return false;
        }
    }
    return true;
}

bool isValidHost(const QString& host) {
    if (host.startsWith(QLatin1Char('[')))
        return host.endsWith(QLatin1Char(']')) && isValidIpv6(host.mid(1, host.size() - 2));
    if (host.isEmpty()) return false;
    if (endsInNumber(host)) return isValidIpv4(host);
    bool ascii = true;
    for (const QChar c : host)
        ascii = ascii && c.unicode() < 0x80;
    // Internationalized names go through IDNA to their ASCII form, which then meets the same rule.
    const QString name = ascii ? host.toLower() : QString::fromLatin1(QUrl::toAce(host));
    return !name.isEmpty() && isAsciiDomainName(name);
}

bool isValidHttpUrl(const QString& input) {
    qsizetype at = 0;
    if (input.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        at = 7;
    else if (input.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        at = 8;
    else
        return false;
    qsizetype end = at;
    while (end < input.size() && !QStringLiteral("/?#").contains(input.at(end)))
        ++end;
    const QString authority = input.mid(at, end - at);
    QString host = authority;
    QString port;
    // Brackets are handled first because an IPv6 address has colons of its own: in "[::1]:8080"
    // the port begins after the "]".
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        host = authority.left(close + 1);
        const QString rest = authority.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) return false;
            port = rest.mid(1);
        }
    } else if (const qsizetype colon = authority.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = authority.left(colon);
        port = authority.mid(colon + 1);
    }
    for (const QChar c : port)
        if (!isAsciiDigit(c)) return false;
    // An empty port, as in "host:", is accepted. Testing for five digits first keeps toInt from
    // overflowing.
    if (port.size() > 5 || (!port.isEmpty() && port.toInt() > 65535)) return false;
    for (const QChar c : host)
        if (c == QLatin1Char('@') || c == QLatin1Char('\\') || c == QLatin1Char('%') || c.unicode() <= 0x20)
            return false;
    if (!isValidHost(host)) return false;
    at = end;
    if (at < input.size() && input.at(at) == QLatin1Char('/')) {
        // The path may not open with "//", though a later one, as in "/a//b", passes.
        if (input.mid(at, 2) == QLatin1String("//")) return false;
        at = urlUnitsUntil(input, at, QStringLiteral("?#"));
        if (at < 0) return false;
    }
    if (at < input.size() && input.at(at) == QLatin1Char('?')) {
        at = urlUnitsUntil(input, at + 1, QStringLiteral("#"));
        if (at < 0) return false;
    }
    if (at < input.size() && input.at(at) == QLatin1Char('#')) {
        // The fragment has no stop character and runs to the end. A second "#" makes it fail,
        // because urlUnitAt does not accept one.
        at = urlUnitsUntil(input, at + 1, QString());
        if (at < 0) return false;
    }
    return at == input.size();
}

} // namespace

QString trimmed(const QString& text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// One unit replaces one unit, so the name keeps its length, and surrogate pairs stay whole because
// no range touches them.
QString withVisibleCharacters(QString name) {
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F ||
            (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069))
            c = '_';
    }
    return name;
}

// Returns the trimmed text as written, without normalizing it. JSON null is a value and not
// undefined, so it is reported as not being a string rather than as missing.
std::string validateTargetUrl(const JsonBody& body, const char* field) {
    const QJsonValue value = body.object().value(QLatin1String(field));
    if (value.isUndefined() || (value.isString() && trimmed(value.toString()).isEmpty()))
        throw ApiError{400, "URL_REQUIRED", "A destination URL is required", QJsonObject{{"field", field}}};
    if (!value.isString()) throwInvalid(field, std::string("Field ") + field + " must be a string");
    const QString text = trimmed(value.toString());
    if (text.size() > 2048) throwInvalid(field, "The URL is longer than 2048 characters");
    if (!isValidHttpUrl(text))
        throwInvalid(field, "The URL must be an absolute http or https address written as a valid URL");
    return text.toStdString();
}

std::optional<std::string> validateSharePassword(const JsonBody& body, const char* field) {
    const auto value = body.optString(field, 0, 128);
    if (!value || value->isEmpty()) return std::nullopt;
    // Only the count uses the trimmed text; the password is returned with its spaces and has to be
    // typed with them later. So " abc " is refused, and blanks alone are refused rather than read
    // as no password.
    if (trimmed(*value).size() < 4) throwInvalid(field, "The password needs at least 4 characters");
    return value->toStdString();
}

std::optional<std::string> validateCustomSlug(const JsonBody& body, int minLength) {
    // The limit here is wider than the slug's own, so that surrounding white space can be trimmed
    // before the real length test.
    const auto value = body.optString("slug", 0, 256);
    if (!value) return std::nullopt;
    const QString slug = trimmed(*value);
    if (slug.isEmpty()) return std::nullopt;
    for (QChar c : slug) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        if (!ok) throwInvalid("slug", "A slug has only ASCII letters, digits and '-'");
    }
    if (slug.size() < minLength)
        throw ApiError{400, "SLUG_TOO_SHORT", "The slug is too short",
                       QJsonObject{{"field", "slug"}, {"min", minLength}}};
    if (slug.size() > kSlugMaxLength)
        throwInvalid("slug", "A slug has at most " + std::to_string(kSlugMaxLength) + " characters");
    if (isReservedSlug(slug.toStdString()))
        throw ApiError{400, "SLUG_RESERVED", "That slug is reserved", QJsonObject{{"field", "slug"}}};
    return slug.toStdString();
}

// Lower case makes "A@B" and "a@b" the same string, which matters because sign-in looks the
// account up by it. Exactly one "@" with text on both sides is needed, but no dot. The length is
// counted in UTF-8 bytes.
std::optional<std::string> normalizeEmail(const std::string& raw) {
    const std::string email = trimmed(QString::fromStdString(raw)).toLower().toStdString();
    const auto at = email.find('@');
    if (email.size() < 3 || email.size() > 254 || at == std::string::npos || at == 0 ||
        at + 1 >= email.size() || email.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    // The loop variable must be unsigned: as negative chars, the bytes of non-ASCII letters would
    // fall under the 0x20 test and be refused.
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\\')
            return std::nullopt;
    return email;
}

} // namespace norv::server
