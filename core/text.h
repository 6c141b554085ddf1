#pragma once
// Text helpers. Lengths count UTF-16 code units ("characters") or UTF-8 bytes.
#include <QString>
#include <QVariant>
#include <cstdint>

namespace norv::core {

inline const QString kEllipsis = QStringLiteral("\u2026");

bool isProtocolSpace(char16_t c);
// Removes leading and trailing protocol white space.
QString trimmed(const QString& text);
bool isBlank(const QString& text);

// UTF-8 length; a lone surrogate counts as the three bytes of U+FFFD it would be written as.
std::int64_t utf8Bytes(const QString& text);
QString truncateUtf8(const QString& text, std::int64_t maxBytes, const QString& ellipsis = kEllipsis);
QString truncateChars(const QString& text, std::int64_t maxChars, const QString& ellipsis = kEllipsis);
QString normalizeWhitespace(const QString& text);
QString makeTitle(const QString& input, int maxChars = 80);
QString sanitizeFileName(const QString& name, const QString& fallback = QStringLiteral("file"));
// A size as formatBytes shows it: the number (already rounded), its decimals (0 or 1) and the unit,
// 0 to 4 for B, KB, MB, GB, TB. Anything but a finite size from 0 up is 0 B.
struct ByteSize {
    double value = 0;
    int decimals = 0;
    int unit = 0;
};
ByteSize byteSize(double bytes);
// "512 B", "1.5 KB", "13 KB": one decimal below ten, halves up; the same in every language.
QString formatBytes(double bytes);
// A value put into a text's placeholder: numbers in shortest decimal form, booleans as
// "true"/"false", anything else as its string.
QString placeholderText(const QVariant& value);
// True for the characters that steer a terminal or the direction of text rather than show: C0 and C1
// controls, DEL, line and paragraph separators and the bidirectional formatting characters.
bool isControlCharacter(char16_t c);
// The text with each such character written as a visible escape ("\n", "\x1b", "\u202e"), so that
// text from elsewhere can be printed without forging lines, columns or terminal commands.
QString escapeControls(const QString& text);
// Largest prefix length that does not end inside a surrogate pair.
qsizetype safeCut(const QString& text, qsizetype length);

} // namespace norv::core
