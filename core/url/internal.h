#pragma once
// Private helpers of core/url: code points, UTF-8, percent-encode sets and the host parser.
// Not part of the public API; only core/url/*.cpp include this header.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norv::core::url::detail {

// The end-of-input marker of the state machines (not a code point).
inline constexpr char32_t kEof = 0xFFFFFFFFu;

// The percent-encode sets of the URL Standard. Each one contains the ones listed before it on its
// line of inclusion: C0 control < fragment; C0 control < query < special-query; query < path <
// userinfo < component < application/x-www-form-urlencoded.
enum class EncodeSet : std::uint8_t {
    C0Control = 0,
    Fragment = 1,
    Query = 2,
    SpecialQuery = 3,
    Path = 4,
    Userinfo = 5,
    Component = 6,
    FormUrlencoded = 7,
};

// Whether the code point is in the set. Every code point above U+007E is in every set.
bool inEncodeSet(char32_t c, EncodeSet set);

inline bool isAsciiDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
inline bool isAsciiAlpha(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
inline bool isAsciiAlphanumeric(char32_t c) {
    return isAsciiDigit(c) || isAsciiAlpha(c);
}
inline bool isAsciiHexDigit(char32_t c) {
    return isAsciiDigit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
inline char32_t asciiLower(char32_t c) {
    return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
}
inline int hexValue(char32_t c) {
    if (c >= U'0' && c <= U'9') return int(c - U'0');
    if (c >= U'a' && c <= U'f') return int(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return int(c - U'A' + 10);
    return -1;
}

// The string's code points: surrogate pairs are joined, lone surrogates are kept as they are
// (they become U+FFFD whenever they are UTF-8 encoded).
std::u32string toCodePoints(const QString& text);

// UTF-8 encodes one code point; a surrogate code point is written as U+FFFD.
void appendUtf8(std::string& out, char32_t c);
std::string utf8Encode(std::u32string_view text);

// UTF-8 decode without BOM: the bytes are decoded as they are (a leading BOM is kept), every
// invalid sequence becomes U+FFFD following the Encoding Standard's UTF-8 decoder.
QString utf8DecodeWithoutBom(std::string_view bytes);

// UTF-8 percent-encodes c with the set and appends the result.
void percentEncode(std::string& out, char32_t c, EncodeSet set, bool spaceAsPlus = false);
// Percent-decodes a byte sequence ("%" followed by two hex digits becomes that byte).
std::string percentDecode(std::string_view bytes);

// The host parser. Returns the serialized host, or nothing on failure.
std::optional<std::string> parseHost(std::u32string_view input, bool isOpaque);
// Domain to ASCII with the URL Standard's UTS #46 flags; nothing on failure.
std::optional<std::string> domainToAscii(const std::u16string& domain, bool beStrict);

} // namespace norv::core::url::detail
