// The basic URL parser (URL Standard section 4.4), the URL serializer and the URL API's getters.
// Written from the URL Standard; the state names below are the standard's.
#include "core/url/url.h"
#include "core/url/internal.h"

#include <string>
#include <string_view>
#include <vector>

namespace norv::core::url {

using namespace detail;

namespace {

// The URL record the parser works on. All its strings are ASCII once parsed (every component is
// percent-encoded or, for hosts, ASCII by construction).
struct Record {
    // Lowercase and without the colon; Scheme state lowers each letter as it reads it.
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    // Absent when the URL names no port, and also when it names the default port of its scheme.
    std::optional<int> port;
    // The segments without their slashes. A final empty segment stands for a trailing slash, so
    // "/a/" is "a" and "".
    std::vector<std::string> path;
    // Set for URLs such as "mailto:x", whose path is one string without segments. When it is set,
    // path is not used.
    std::optional<std::string> opaquePath;
    // Absent and empty differ here as well as for the fragment: "x?" has an empty query, and the
    // serializer writes its '?' back.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The states of basicParse(). A state either consumes the current code point or steps back and
// hands the same one to the next state.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Special schemes treat '\' like '/' and need a host, except that the host of "file" may be empty.
// The scheme must already be lowercase.
bool isSpecial(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

int defaultPortOf(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // No parsed port equals -1, so an unknown scheme keeps whatever port was given.
    return -1;
}

// Accepts both "C:" and the older "C|"; the path state rewrites the second form to the first.
bool isWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool isNormalizedWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Whether the code points from position p on start with a Windows drive letter.
bool startsWithWindowsDriveLetter(std::u32string_view input, std::size_t p) {
    // The first comparison must come first, because the unsigned subtraction would wrap around for
    // a position past the end.
    if (p >= input.size() || input.size() - p < 2) return false;
    if (!isAsciiAlpha(input[p]) || (input[p + 1] != U':' && input[p + 1] != U'|')) return false;
    // The letter counts only if the segment ends right after it, so "C:" and "C:/x" match but
    // "C:x" does not.
    if (input.size() - p == 2) return true;
    const char32_t third = input[p + 2];
    return third == U'/' || third == U'\\' || third == U'?' || third == U'#';
}

// The second argument must already be lowercase, since only the first one is folded.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (char(asciiLower(static_cast<unsigned char>(a[i]))) != lowerB[i]) return false;
    return true;
}

// Segments are stored with their escapes, so an encoded dot has to be recognised by its spelling
// "%2e".
bool isSingleDotSegment(std::string_view s) {
    return s == "." || equalsIgnoringAsciiCase(s, "%2e");
}

bool isDoubleDotSegment(std::string_view s) {
    return s == ".." || equalsIgnoringAsciiCase(s, ".%2e") || equalsIgnoringAsciiCase(s, "%2e.") ||
           equalsIgnoringAsciiCase(s, "%2e%2e");
}

void shortenPath(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 && isNormalizedWindowsDriveLetter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

bool isC0ControlOrSpace(char32_t c) {
    return c <= 0x20;
}
bool isAsciiTabOrNewline(char32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D;
}

// The basic URL parser without state override and with UTF-8 as the encoding.
std::optional<Record> basicParse(const QString& text, const Record* base) {
    std::u32string input;
    {
        const std::u32string raw = toCodePoints(text);
        std::size_t begin = 0, end = raw.size();
        while (begin < end && isC0ControlOrSpace(raw[begin]))
            ++begin;
        while (end > begin && isC0ControlOrSpace(raw[end - 1]))
            --end;
        input.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i)
            if (!isAsciiTabOrNewline(raw[i])) input.push_back(raw[i]);
    }

    Record url;
    // Caches isSpecial(url.scheme) and has to be updated wherever the scheme is set.
    bool special = false;
    State state = State::SchemeStart;
    std::string schemeBuffer;
    std::u32string buffer; // authority, host, port and file host states
    std::string segment;   // path state: the current segment, already percent-encoded
    // atSignSeen and passwordTokenSeen last through the whole authority, since several '@' may
    // occur. insideBrackets keeps the colons of an IPv6 address from starting a port.
    bool atSignSeen = false, insideBrackets = false, passwordTokenSeen = false;

    // Signed, because the position is set back to -1 when parsing starts over.
    const std::ptrdiff_t n = std::ptrdiff_t(input.size());
    auto codePointAt = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[std::size_t(i)] : kEof; };

    // The loop advances after every step, so --p in a state makes the next one read the same code
    // point again. The end is visited too, as kEof at position n, which lets each state finish its
    // component.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = codePointAt(p);
        switch (state) {
        case State::SchemeStart:
            if (isAsciiAlpha(c)) {
                schemeBuffer.push_back(char(asciiLower(c)));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (isAsciiAlphanumeric(c) || c == U'+' || c == U'-' || c == U'.') {
                schemeBuffer.push_back(char(asciiLower(c)));
            } else if (c == U':') {
                url.scheme = std::move(schemeBuffer);
                schemeBuffer.clear();
                special = isSpecial(url.scheme);
                if (url.scheme == "file") {
                    state = State::File;
                } else if (special && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (codePointAt(p + 1) == U'/') {
                    state = State::PathOrAuthority;
                    // Skips the slash already seen, so PathOrAuthority looks at the code point
                    // after it.
                    ++p;
                } else {
                    // Anything else after the colon begins an opaque path, which must exist before
                    // the OpaquePath state appends to it.
                    url.opaquePath = std::string();
                    state = State::OpaquePath;
                }
            } else {
                schemeBuffer.clear();
                state = State::NoScheme;
                p = -1; // start over from the first code point
            }
            break;

        case State::NoScheme:
            // A relative reference needs a base, and against a base with an opaque path nothing
            // but a fragment can be resolved.
            if (!base || (base->opaquePath && c != U'#')) return std::nullopt;
            if (base->opaquePath && c == U'#') {
                url.scheme = base->scheme;
                special = isSpecial(url.scheme);
                url.opaquePath = base->opaquePath;
                url.query = base->query;
                url.fragment = std::string();
                state = State::Fragment;
            } else if (base->scheme != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // Two slashes start a new authority; a single slash or none leaves the reference
            // relative to the base.
            if (c == U'/' && codePointAt(p + 1) == U'/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == U'/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            // The base is not null here: NoScheme and SpecialRelativeOrAuthority lead to this
            // state only after checking it.
            url.scheme = base->scheme;
            special = isSpecial(url.scheme);
            if (c == U'/' || (special && c == U'\\')) {
                state = State::RelativeSlash;
            } else {
                // Starts from the whole base except its fragment. Empty input stops here and gives
                // the base URL without the fragment.
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == U'?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == U'#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // A path in the reference replaces the query and the last segment: "c" against
                    // "/a/b?q" gives "/a/c".
                    url.query.reset();
                    shortenPath(url);
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            // "//h" brings its own authority. Otherwise, as in "/x", the authority is taken from
            // the base and the path starts out empty.
            if (special && (c == U'/' || c == U'\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == U'/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == U'/' && codePointAt(p + 1) == U'/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != U'/' && c != U'\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            if (c == U'@') {
                // An earlier '@' turned out to belong to the credentials, so it is put back
                // encoded. In "a@b@h" the user name becomes "a" and then "a%40b". The '%' is not
                // in the userinfo set and is not encoded again.
                if (atSignSeen) buffer.insert(0, U"%40");
                atSignSeen = true;
                for (char32_t cp : buffer) {
                    // The first colon separates name and password and is dropped. Later ones
                    // belong to the password and are written as "%3A".
                    if (cp == U':' && !passwordTokenSeen) {
                        passwordTokenSeen = true;
                        continue;
                    }
                    percentEncode(passwordTokenSeen ? url.password : url.username, cp, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
                if (atSignSeen && buffer.empty()) return std::nullopt;
                // The text after the last '@' was only collected to look for another one. Going
                // back by its length plus one makes the loop's ++p land on its first code point,
                // and the Host state reads it again.
                p -= std::ptrdiff_t(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(c);
            }
            break;

        case State::Host:
            if (c == U':' && !insideBrackets) {
                // A port needs a host before it, for any scheme.
                if (buffer.empty()) return std::nullopt;
                auto host = parseHost(buffer, !special);
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
                // PathStart has to see the delimiter itself.
                --p;
                if (special && buffer.empty()) return std::nullopt;
                auto host = parseHost(buffer, !special);
                if (!host) return std::nullopt;
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == U'[') insideBrackets = true;
                if (c == U']') insideBrackets = false;
                buffer.push_back(c);
            }
            break;

        case State::Port:
            if (isAsciiDigit(c)) {
                buffer.push_back(c);
            } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || (special && c == U'\\')) {
                if (!buffer.empty()) {
                    int port = 0;
                    for (char32_t d : buffer) {
                        port = port * 10 + int(d - U'0');
                        // Checked after each digit, so the number stays small however many digits
                        // follow and the int cannot overflow.
                        if (port > 65535) return std::nullopt;
                    }
                    if (port == defaultPortOf(url.scheme))
                        url.port.reset();
                    else
                        url.port = port;
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return std::nullopt;
            }
            break;

        case State::File:
            url.scheme = "file";
            special = true;
            url.host = std::string();
            if (c == U'/' || c == U'\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == U'?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == U'#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    if (!startsWithWindowsDriveLetter(input, std::size_t(p)))
                        shortenPath(url);
                    else
                        url.path.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == U'/' || c == U'\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!startsWithWindowsDriveLetter(input, std::size_t(p)) && !base->path.empty() &&
                        isNormalizedWindowsDriveLetter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == U'/' || c == U'\\' || c == U'?' || c == U'#') {
                --p;
                if (buffer.size() == 2 && isAsciiAlpha(buffer[0]) &&
                    (buffer[1] == U':' || buffer[1] == U'|')) {
                    // The Windows drive letter quirk: the buffer goes on as the path state's.
                    segment.assign({char(buffer[0]), char(buffer[1])});
                    buffer.clear();
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parseHost(buffer, false);
                    if (!host) return std::nullopt;
                    if (*host == "localhost") host->clear();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(c);
            }
            break;

        case State::PathStart:
            if (special) {
                state = State::Path;
                // A leading slash is consumed here; otherwise the code point is the first one of
                // the first segment and must be read again.
                if (c != U'/' && c != U'\\') --p;
            } else if (c == U'?') {
                url.query = std::string();
                state = State::Query;
            } else if (c == U'#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != U'/') --p;
            }
            break;

        case State::Path:
            if (c == kEof || c == U'/' || (special && c == U'\\') || c == U'?' || c == U'#') {
                const bool slash = c == U'/' || (special && c == U'\\');
                // Dot segments are resolved as soon as each segment ends: "/a/../b" adds "a",
                // removes it and adds "b".
                if (isDoubleDotSegment(segment)) {
                    shortenPath(url);
                    // Without a following slash the result still ends in one, so "/a/b/.." gives
                    // "/a/" through an empty last segment.
                    if (!slash) url.path.emplace_back();
                } else if (isSingleDotSegment(segment)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    // Only the first segment of a file path can be a drive; "C|" is stored as
                    // "C:", the form shortenPath() and the file states look for.
                    if (url.scheme == "file" && url.path.empty() && isWindowsDriveLetter(segment))
                        segment[1] = ':';
                    url.path.push_back(std::move(segment));
                }
                // Needed on all branches: the dot segments were not moved out, and a moved-from
                // string has no guaranteed content.
                segment.clear();
                if (c == U'?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == U'#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                percentEncode(segment, c, EncodeSet::Path);
            }
            break;

        case State::OpaquePath:
            if (c == U'?') {
                url.query = std::string();
                state = State::Query;
            } else if (c == U'#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c == U' ') {
                // Spaces stay literal except one right before '?' or '#'. If the part after it
                // were left out of the serialized URL, a literal space would be at the end and be
                // trimmed by the next parse.
                const char32_t next = codePointAt(p + 1);
                if (next == U'?' || next == U'#')
                    url.opaquePath->append("%20");
                else
                    url.opaquePath->push_back(' ');
            } else if (c != kEof) {
                percentEncode(*url.opaquePath, c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == U'#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                // Special schemes encode the apostrophe as well. The query was set to an empty
                // string by whichever state switched here, so it can be dereferenced.
                percentEncode(*url.query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            }
            break;

        case State::Fragment:
            if (c != kEof) percentEncode(*url.fragment, c, EncodeSet::Fragment);
            break;
        }
        // Ends the loop once a state has consumed the end marker. If it stepped back instead, p is
        // n - 1 and the next state gets to see the end as well.
        if (p >= n) break;
    }
    return url;
}

QString fromAscii(const std::string& s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

// Keeps an absent component absent, so that it does not turn into an empty one.
std::optional<QString> fromAscii(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return fromAscii(*s);
}

std::optional<std::string> toStd(const std::optional<QString>& s) {
    if (!s) return std::nullopt;
    return s->toStdString();
}

// Converts the parser's record into the public type, filling either opaquePath or path but not
// both.
Url toUrl(Record&& r) {
    Url u;
    u.scheme = fromAscii(r.scheme);
    u.username = fromAscii(r.username);
    u.password = fromAscii(r.password);
    u.host = fromAscii(r.host);
    u.port = r.port;
    if (r.opaquePath) {
        u.opaquePath = fromAscii(*r.opaquePath);
    } else {
        u.path.reserve(qsizetype(r.path.size()));
        for (const auto& segment : r.path)
            u.path.append(fromAscii(segment));
    }
    u.query = fromAscii(r.query);
    u.fragment = fromAscii(r.fragment);
    return u;
}

// The reverse of toUrl(), used for the base. The components are taken as already parsed:
// basicParse() copies them into the result without encoding them again.
Record toRecord(const Url& u) {
    Record r;
    r.scheme = u.scheme.toStdString();
    r.username = u.username.toStdString();
    r.password = u.password.toStdString();
    r.host = toStd(u.host);
    r.port = u.port;
    if (u.opaquePath) {
        r.opaquePath = u.opaquePath->toStdString();
    } else {
        r.path.reserve(std::size_t(u.path.size()));
        for (const auto& segment : u.path)
            r.path.push_back(segment.toStdString());
    }
    r.query = toStd(u.query);
    r.fragment = toStd(u.fragment);
    return r;
}

} // namespace

// The QString counterpart of isSpecial() above; the two lists have to stay the same. The
// comparison is case-sensitive, which fits the lowercase schemes parse() produces.
bool isSpecialScheme(const QString& scheme) {
    return scheme == u"http" || scheme == u"https" || scheme == u"ws" || scheme == u"wss" ||
           scheme == u"ftp" || scheme == u"file";
}

// Must agree with defaultPortOf(), which the parser uses to drop default ports; here an unknown
// scheme gives nothing instead of -1.
std::optional<int> defaultPort(const QString& scheme) {
    if (scheme == u"http" || scheme == u"ws") return 80;
    if (scheme == u"https" || scheme == u"wss") return 443;
    if (scheme == u"ftp") return 21;
    return std::nullopt;
}

bool Url::isSpecial() const {
    return isSpecialScheme(scheme);
}

QString Url::serialize(bool excludeFragment) const {
    QString out = scheme;
    out.append(u':');
    if (host) {
        out.append(u"//");
        // A password without a user name is kept as ":p@"; an empty password leaves out its colon.
        if (!username.isEmpty() || !password.isEmpty()) {
            out.append(username);
            if (!password.isEmpty()) {
                out.append(u':');
                out.append(password);
            }
            out.append(u'@');
        }
        out.append(*host);
        if (port) {
            out.append(u':');
            out.append(QString::number(*port));
        }
    }
    if (!host && !opaquePath && path.size() > 1 && path.first().isEmpty()) out.append(u"/.");
    out.append(pathname());
    if (query) {
        out.append(u'?');
        out.append(*query);
    }
    if (!excludeFragment && fragment) {
        out.append(u'#');
        out.append(*fragment);
    }
    return out;
}

QString Url::href() const {
    return serialize(false);
}

QString Url::origin() const {
    if (scheme == u"blob") {
        // The origin of a blob: URL whose path parses as an http(s) URL is that URL's origin.
        const auto pathUrl = parse(pathname());
        // The recursion ends after one level, since it is entered only for an http or https URL.
        if (pathUrl && (pathUrl->scheme == u"http" || pathUrl->scheme == u"https")) return pathUrl->origin();
        return QStringLiteral("null");
    }
    if (scheme == u"http" || scheme == u"https" || scheme == u"ws" || scheme == u"wss" || scheme == u"ftp") {
        // Credentials and path are left out. The port shows only when it is not the default,
        // because the parser has dropped that one.
        QString out = scheme + QStringLiteral("://") + host.value_or(QString());
        if (port) out += u':' + QString::number(*port);
        return out;
    }
    // file: origins are left to the implementation; like browsers, an opaque origin.
    return QStringLiteral("null");
}

QString Url::protocol() const {
    return scheme + u':';
}

// Host and port as written in a URL, "h:8080" or just "h" when the port is absent.
QString Url::hostPort() const {
    if (!host) return QString();
    if (!port) return *host;
    return *host + u':' + QString::number(*port);
}

QString Url::hostname() const {
    return host.value_or(QString());
}

QString Url::portText() const {
    return port ? QString::number(*port) : QString();
}

// An opaque path is returned as it is. Otherwise a slash goes before each segment, so "a" and ""
// give "/a/" and an empty path gives an empty string.
QString Url::pathname() const {
    if (opaquePath) return *opaquePath;
    QString out;
    for (const auto& segment : path) {
        out.append(u'/');
        out.append(segment);
    }
    return out;
}

QString Url::search() const {
    // An empty query reads the same as none here, while serialize() still writes its '?'. hash()
    // treats the fragment the same way.
    if (!query || query->isEmpty()) return QString();
    return u'?' + *query;
}

QString Url::hash() const {
    if (!fragment || fragment->isEmpty()) return QString();
    return u'#' + *fragment;
}

// Parses against an optional base and returns nothing on failure. The base is converted to a
// record first and is not changed.
std::optional<Url> parse(const QString& input, const Url* base) {
    std::optional<Record> result;
    if (base) {
        const Record baseRecord = toRecord(*base);
        result = basicParse(input, &baseRecord);
    } else {
        result = basicParse(input, nullptr);
    }
    if (!result) return std::nullopt;
    return toUrl(std::move(*result));
}

std::optional<Url> parse(const QString& input, const QString& base) {
    const auto baseUrl = parse(base, nullptr);
    // A base that does not parse fails the call, even when the input is a complete URL that would
    // not need it.
    if (!baseUrl) return std::nullopt;
    return parse(input, &*baseUrl);
}

} // namespace norv::core::url
