// Checks of the values that the link and document routes accept.
#pragma once

#include "server/json_input.h"

#include <optional>
#include <string>

namespace norv::server {

// An absolute http or https URL with a host, at most 2,048 characters once trimmed, written as a valid URL
// string (no validation error: URL code points and well-formed percent escapes only, no credentials).
std::string validateTargetUrl(const JsonBody& body, const char* field);

// A share password: none for absent or "", else 4 to 128 characters (at least 4 once trimmed).
std::optional<std::string> validateSharePassword(const JsonBody& body, const char* field);

// A custom slug: none when absent or blank; else ASCII letters, digits and "-", from `minLength` to 32
// characters, not a reserved word. Refusals: "SLUG_TOO_SHORT" (params.min), "SLUG_RESERVED",
// "invalid_request".
std::optional<std::string> validateCustomSlug(const JsonBody& body, int minLength);

// A plausible email address, trimmed and in lower case; none when it is not one.
std::optional<std::string> normalizeEmail(const std::string& raw);

// Trims the white space the client trims (ASCII and Unicode spaces, BOM).
QString trimmed(const QString& text);

// A file name as it is shown: control characters (C0, DEL and C1) and the bidirectional controls that
// would make a name read differently from what it is ("invoice\u202Efdp.exe": U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) each become "_". Shared by the share and the memory service.
QString withVisibleCharacters(QString name);

} // namespace norv::server
