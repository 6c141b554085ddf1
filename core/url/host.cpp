// The host parser of the URL Standard (section 3): opaque hosts, domains through UTS #46 (ICU),
// IPv4 and IPv6 addresses, and their serializations.
#include "core/url/internal.h"
#include "core/url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

namespace norv::core::url {
namespace detail {

namespace {

// Tests for the characters that end or delimit a host, which parseOpaqueHost() refuses outright.
// '%' is absent on purpose: an opaque host may carry percent-encoded bytes, while a domain may
// not, so isForbiddenDomainCodePoint() adds it.
bool isForbiddenHostCodePoint(char32_t c) {
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case U' ':
    case U'#':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'@':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'|':
        return true;
    default:
        return false;
    }
}

// The stricter test for domains, which domainToAscii() runs on the finished ASCII result. By then
// percent-decoding has already happened, so a remaining '%' is an error, as are the C0 controls
// and DEL.
bool isForbiddenDomainCodePoint(char32_t c) {
    return isForbiddenHostCodePoint(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

// ---- IPv4 ----

// The IPv4 number parser. Values above 2^32 are clamped to 2^32 + 1 (all that matters is that they
// are too large); nothing on failure.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
    // An empty part is a failure, unlike an empty rest after a prefix, which is zero further down.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // "0x" must be tested before the plain leading zero, or "0x7f" would be read as octal and fail
    // on the 'x'. A lone "0" has size 1, matches neither branch and stays decimal.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // The prefix alone counts as zero, so "0x" gives 0.
    if (input.empty()) return 0;
    constexpr std::uint64_t kTooLarge = (std::uint64_t(1) << 32) + 1;
    std::uint64_t value = 0;
    for (char ch : input) {
        int digit;
        if (radix == 16) {
            digit = hexValue(static_cast<unsigned char>(ch));
        } else if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
            // Rejects 8 and 9 in octal: "08" loses its zero, then 8 >= 8 makes the whole number
            // fail.
            if (digit >= radix) digit = -1;
        } else {
            digit = -1;
        }
        if (digit < 0) return std::nullopt;
        // Once clamped the value stays put, but the loop goes on so that a bad digit later in a
        // long number still fails. Below the clamp, value * 16 + 15 stays far inside 64 bits.
        if (value < kTooLarge) {
            value = value * std::uint64_t(radix) + std::uint64_t(digit);
            if (value > kTooLarge) value = kTooLarge;
        }
    }
    return value;
}

// Splits on each dot and keeps empty parts, so the result has at least one element and callers may
// use back() unchecked. "1..2" gives "1", "", "2", and "1." gives "1", "".
std::vector<std::string_view> splitOnDot(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides in parseHost() whether a domain must be treated as an IPv4 address. Once this returns
// true, a failure of parseIpv4() fails the host; it does not fall back to being a domain.
bool endsInANumber(std::string_view input) {
    std::vector<std::string_view> parts = splitOnDot(input);
    // One trailing dot is ignored, so "1.2.3.4." still ends in a number. The empty string is the
    // single-part case and does not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        // Plain digits count even when parseIpv4Number() would refuse them. "a.09" therefore ends
        // in a number, and the host is then rejected for it instead of passing as a name.
        bool allDigits = true;
        for (char ch : last)
            if (ch < '0' || ch > '9') {
                allDigits = false;
                break;
            }
        if (allDigits) return true;
    }
    return parseIpv4Number(last).has_value();
}

// Takes one to four parts, with the last one filling all the bytes the others leave. "192.168.1"
// has three parts, so the 1 covers the low 16 bits and the address is 192.168.0.1.
std::optional<std::uint32_t> parseIpv4(std::string_view input) {
    std::vector<std::string_view> parts = splitOnDot(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto n = parseIpv4Number(parts[i]);
        if (!n) return std::nullopt;
        numbers[i] = *n;
    }
    const std::size_t count = parts.size();
    // Every part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With count parts the last one has 5 - count bytes: 256 for four parts, 65536 for three, 2^32
    // for one. The clamped value 2^32 + 1 from parseIpv4Number() is above the largest of these
    // limits, so it is refused here.
    const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers[count - 1];
    // Part i goes to byte 3 - i from the bottom. For "0x7f.1" that is 127 << 24 plus 1, or
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return std::uint32_t(ipv4);
}

// Writes the four bytes from the highest down in decimal, so short, octal and hexadecimal
// spellings end up in one dotted form.
std::string serializeIpv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parseIpv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Reading past the end yields kEof, which matches no digit or separator, so the lookaheads
    // need no bounds checks of their own.
    auto at = [&](std::size_t i) { return i < n ? input[i] : kEof; };

    // A leading colon is valid only as part of "::". The compressed run takes one piece index
    // itself, so for "::1" compress is 1 and the 1 is first stored at index 1.
    if (at(p) == U':') {
        if (at(p + 1) != U':') return std::nullopt;
        p += 2;
        ++pieceIndex;
        compress = pieceIndex;
    }
    while (at(p) != kEof) {
        // Guards the writes to address: a ninth piece fails before anything is stored.
        if (pieceIndex == 8) return std::nullopt;
        // The colon that ended the previous piece was already consumed, so a colon here is the
        // second one of "::". A second compression would be ambiguous and fails.
        if (at(p) == U':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++pieceIndex;
            compress = pieceIndex;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && isAsciiHexDigit(at(p))) {
            value = value * 16 + unsigned(hexValue(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == U'.') {
            if (length == 0) return std::nullopt;
            // The digits before the dot were read as hexadecimal, so the position goes back to
            // read them again as a decimal IPv4 part.
            p -= std::size_t(length);
            // The embedded IPv4 address needs two pieces, so it may start at index 6 at the
            // latest.
            if (pieceIndex > 6) return std::nullopt;
            int numbersSeen = 0;
            while (at(p) != kEof) {
                int ipv4Piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == U'.' && numbersSeen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!isAsciiDigit(at(p))) return std::nullopt;
                while (isAsciiDigit(at(p))) {
                    const int number = int(at(p) - U'0');
                    // The value -1 marks that no digit was read yet. A further digit after a
                    // leading zero fails, so "01" is refused while "0" is accepted.
                    if (ipv4Piece == -1)
                        ipv4Piece = number;
                    else if (ipv4Piece == 0)
                        return std::nullopt;
                    else
                        ipv4Piece = ipv4Piece * 10 + number;
                    if (ipv4Piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts share one piece, high byte first: "1.2" gives 1 * 0x100 + 2 =
                // 0x102. The index moves on after the second and the fourth part.
                address[pieceIndex] = std::uint16_t(address[pieceIndex] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        } else if (at(p) == U':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails here.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[pieceIndex] = std::uint16_t(value);
        ++pieceIndex;
    }
    // Moves the pieces after the "::" to the end, last one first; zeros take their places. For
    // "1::2" the 2 sits at index 2 with compress 2, so one swap brings it to index 7.
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
}

// Returns the address with its brackets, in lowercase and without leading zeros in a piece.
std::string serializeIpv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // Starting from length 1 leaves a single zero piece uncompressed, and the strict
        // comparison lets the first of equally long runs win.
        if (j - i > bestLength) {
            bestLength = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHexLower[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". At the start there is none, and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            // Skips leading zero digits but keeps the last one, so that a zero piece prints as
            // "0".
            if (digit == 0 && !started && shift != 0) continue;
            started = true;
            out.push_back(kHexLower[digit]);
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- Opaque hosts ----

std::optional<std::string> parseOpaqueHost(std::u32string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char32_t c : input) {
        if (isForbiddenHostCodePoint(c)) return std::nullopt;
        percentEncode(out, c, EncodeSet::C0Control);
    }
    return out;
}

// ---- UTS #46 ----

const UIDNA* uts46() {
    // Nontransitional processing, CheckBidi and CheckJoiners on; UseSTD3ASCIIRules off here and on
    // in uts46Strict(). ICU has no switch for CheckHyphens or VerifyDnsLength: it always reports
    // those errors and domainToAscii() filters them.
    static const UIDNA* instance = [] {
        // Opened once, on first use, and kept for the life of the process. If opening fails, the
        // null is kept too and domainToAscii() fails for the names that need it.
        UErrorCode status = U_ZERO_ERROR;
        const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                 UIDNA_NONTRANSITIONAL_TO_UNICODE;
        UIDNA* idna = uidna_openUTS46(options, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

const UIDNA* uts46Strict() {
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const uint32_t options = UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                 UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
        UIDNA* idna = uidna_openUTS46(options, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

bool isAscii(const std::u16string& domain) {
    for (char16_t u : domain)
        if (u >= 0x80) return false;
    return true;
}

} // namespace

std::optional<std::string> domainToAscii(const std::u16string& domain, bool beStrict) {
    std::string result;
    if (!beStrict && isAscii(domain)) {
        // The URL Standard does not run UTS #46 on an ASCII domain when not strict: it is only
        // ASCII lowercased, even with labels that are not valid Punycode ("xn--").
        result.reserve(domain.size());
        for (char16_t u : domain)
            result.push_back(char(asciiLower(u)));
    } else {
        // A strict call comes here even for ASCII input, since the STD3 and length rules must be
        // checked.
        const UIDNA* idna = beStrict ? uts46Strict() : uts46();
        if (!idna) return std::nullopt;
        std::u16string dest(std::max<std::size_t>(domain.size() * 2 + 16, 64), u'\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII(idna, domain.data(), int32_t(domain.size()), dest.data(),
                                           int32_t(dest.size()), &info, &status);
        // On overflow ICU returns the length it needs, so a second call with that size is enough.
        // The info and status must be reset first, because ICU functions do nothing when entered
        // with a failure status.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            dest.assign(std::size_t(length) + 1, u'\0');
            info = UIDNA_INFO_INITIALIZER;
            status = U_ZERO_ERROR;
            length = uidna_nameToASCII(idna, domain.data(), int32_t(domain.size()), dest.data(),
                                       int32_t(dest.size()), &info, &status);
        }
        // The status tells only whether the call itself worked; problems with the name are
        // reported in info.errors.
        if (U_FAILURE(status)) return std::nullopt;
        uint32_t errors = info.errors;
        // CheckHyphens=false: the hyphen errors are not errors.
        errors &=
            ~uint32_t(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4);
        // VerifyDnsLength=beStrict: the length errors count only when strict.
        if (!beStrict)
            errors &= ~uint32_t(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
        if (errors != 0) return std::nullopt;
        result.reserve(std::size_t(length));
        for (int32_t i = 0; i < length; ++i) {
            if (dest[std::size_t(i)] >= 0x80) return std::nullopt; // ToASCII gives ASCII only
            result.push_back(char(dest[std::size_t(i)]));
        }
    }
    // Both paths meet here. The checks run on the mapped result because decoding and mapping can
    // produce characters the input did not show: "a%20b" arrives as "a b" and fails on the space.
    if (result.empty()) return std::nullopt;
    for (char ch : result)
        if (isForbiddenDomainCodePoint(static_cast<unsigned char>(ch))) return std::nullopt;
    return result;
}

std::optional<std::string> parseHost(std::u32string_view input, bool isOpaque) {
    // Brackets are handled before the opaque case, so IPv6 addresses work for special and other
    // schemes alike.
    if (!input.empty() && input.front() == U'[') {
        if (input.back() != U']' || input.size() < 2) return std::nullopt;
        const auto address = parseIpv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serializeIpv6(*address);
    }
    if (isOpaque) return parseOpaqueHost(input);

    // domain: UTF-8 decode without BOM of the percent-decoding of the UTF-8 encoding of input.
    std::u16string domain;
    // Input without '%' or non-ASCII characters would come out of the decoding unchanged, so it is
    // copied directly.
    bool ascii = true;
    for (char32_t c : input)
        if (c >= 0x80 || c == U'%') {
            ascii = false;
            break;
        }
    if (ascii) {
        domain.reserve(input.size());
        for (char32_t c : input)
            domain.push_back(char16_t(c));
    } else {
        const QString decoded = utf8DecodeWithoutBom(percentDecode(utf8Encode(input)));
        domain.assign(reinterpret_cast<const char16_t*>(decoded.utf16()), std::size_t(decoded.size()));
    }
    auto asciiDomain = domainToAscii(domain, false);
    if (!asciiDomain) return std::nullopt;
    if (endsInANumber(*asciiDomain)) {
        const auto ipv4 = parseIpv4(*asciiDomain);
        if (!ipv4) return std::nullopt;
        return serializeIpv4(*ipv4);
    }
    return asciiDomain;
}

} // namespace detail

// QString front of the detail function. The result is ASCII, so reading it as Latin-1 loses
// nothing.
std::optional<QString> domainToAscii(const QString& domain, bool beStrict) {
    const std::u16string text(reinterpret_cast<const char16_t*>(domain.utf16()), std::size_t(domain.size()));
    const auto result = detail::domainToAscii(text, beStrict);
    if (!result) return std::nullopt;
    return QString::fromLatin1(result->data(), qsizetype(result->size()));
}

} // namespace norv::core::url
