// Whether an http(s) address is a valid URL string: the form the URL Standard asks writers to use,
// which parses without a single validation error. Links are published only in that form, and the
// service applies the same rule (server/validation.cpp), so that the two never disagree on a link.
#include "core/url/url.h"

namespace norv::core::url {

namespace {

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool isAsciiHex(QChar c) {
    return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}
bool isAsciiAlnum(QChar c) {
    return isAsciiDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// Length of the URL unit at `i` (a URL code point or a percent-encoded byte), or 0 when there is none.
int urlUnitAt(const QString& s, qsizetype i) {
    const QChar c = s.at(i);
    const char16_t u = c.unicode();
    if (u == '%') return i + 2 < s.size() && isAsciiHex(s.at(i + 1)) && isAsciiHex(s.at(i + 2)) ? 3 : 0;
    if (u < 0x80) return isAsciiAlnum(c) || QStringLiteral("!$&'()*+,-./:;=?@_~").contains(c) ? 1 : 0;
    if (u < 0xA0) return 0;
    char32_t cp = u;
    int length = 1;
    if (QChar::isHighSurrogate(u)) {
        if (i + 1 >= s.size() || !QChar::isLowSurrogate(s.at(i + 1).unicode())) return 0;
        cp = QChar::surrogateToUcs4(u, s.at(i + 1).unicode());
        length = 2;
    } else if (QChar::isLowSurrogate(u)) {
        return 0;
    }
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return 0; // noncharacters
    return length;
}

// URL units from `from` up to the first of `stops` (or the end); returns where it stopped, -1 on a
// character that is no URL unit.
qsizetype urlUnitsUntil(const QString& s, qsizetype from, const QString& stops) {
    qsizetype i = from;
    while (i < s.size() && !stops.contains(s.at(i))) {
        const int n = urlUnitAt(s, i);
        if (n == 0) return -1;
        i += n;
    }
    return i;
}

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

bool isValidIpv6(const QString& text) {
    QString body = text;
    int pieces = 0;
    // A trailing dotted IPv4 address stands for the last two pieces.
    const qsizetype lastColon = body.lastIndexOf(QLatin1Char(':'));
    if (lastColon >= 0 && body.indexOf(QLatin1Char('.'), lastColon) >= 0) {
        if (!isValidIpv4(body.mid(lastColon + 1))) return false;
        body = body.left(lastColon + 1) + QStringLiteral("0:0");
    }
    const qsizetype compressed = body.indexOf(QStringLiteral("::"));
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
    if (compressed >= 0) {
        if (!countPieces(body.left(compressed)) || !countPieces(body.mid(compressed + 2))) return false;
        return pieces <= 7;
    }
    return countPieces(body) && pieces == 8;
}

// The host's last label is a number: the host must then be an IPv4 address.
bool endsInNumber(const QString& host) {
    QStringList labels = host.split(QLatin1Char('.'));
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

// A DNS name in ASCII: labels of 1 to 63 letters, digits and hyphens, 253 characters at most, and
// one final dot allowed.
bool isAsciiDomainName(QString ascii) {
    if (ascii.endsWith(QLatin1Char('.'))) ascii.chop(1);
    if (ascii.isEmpty() || ascii.size() > 253) return false;
    for (const QString& label : ascii.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63) return false;
        for (const QChar c : label)
            if (!isAsciiAlnum(c) && c != QLatin1Char('-')) return false;
    }
    return true;
}

bool isValidHost(const QString& host) {
    if (host.startsWith(QLatin1Char('['))) return host.endsWith(QLatin1Char(']')) && isValidIpv6(host.mid(1, host.size() - 2));
    if (host.isEmpty()) return false;
    if (endsInNumber(host)) return isValidIpv4(host);
    const std::optional<QString> ascii = domainToAscii(host, true);
    return ascii && isAsciiDomainName(*ascii);
}

} // namespace

bool isValidHttpUrl(const QString& input) {
    qsizetype at = 0;
    if (input.startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        at = 7;
    else if (input.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        at = 8;
    else
        return false;
    // Authority: a host and an optional port; credentials have no place in a valid URL string.
    qsizetype end = at;
    while (end < input.size() && !QStringLiteral("/?#").contains(input.at(end)))
        ++end;
    const QString authority = input.mid(at, end - at);
    QString host = authority;
    QString port;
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
    if (port.size() > 5 || (!port.isEmpty() && port.toInt() > 65535)) return false;
    for (const QChar c : host)
        if (c == QLatin1Char('@') || c == QLatin1Char('\\') || c == QLatin1Char('%') || c.unicode() <= 0x20)
            return false;
    if (!isValidHost(host)) return false;
    // Path ("/" segments, not beginning with "//"), query and fragment: URL units only.
    at = end;
    if (at < input.size() && input.at(at) == QLatin1Char('/')) {
        if (input.mid(at, 2) == QLatin1String("//")) return false;
        at = urlUnitsUntil(input, at, QStringLiteral("?#"));
        if (at < 0) return false;
    }
    if (at < input.size() && input.at(at) == QLatin1Char('?')) {
        at = urlUnitsUntil(input, at + 1, QStringLiteral("#"));
        if (at < 0) return false;
    }
    if (at < input.size() && input.at(at) == QLatin1Char('#')) {
        at = urlUnitsUntil(input, at + 1, QString());
        if (at < 0) return false;
    }
    // Whatever the URL parser makes of it must be an http(s) URL with that host.
    return at == input.size() && parse(input).has_value();
}

} // namespace norv::core::url
