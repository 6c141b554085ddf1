// Random identifiers, hashes and password hashing used by the stand-in service.
#pragma once

#include <string>
#include <string_view>

namespace norv::server {

// Initializes libsodium; call once before any other function here (ShareServer does).
void initCrypto();

// `length` characters of the 58-character alphabet without 0, O, I and l, from a secure source.
std::string randomId(int length);

// `count` secure random bytes.
std::string randomBytes(int count);

// Upper-case letters and digits, for pairing codes that people type.
std::string randomCode(int length);

// Lower-case hexadecimal SHA-256 of `data`. Secrets (refresh, claim, device and session tokens) are
// stored only in this form.
std::string sha256Hex(std::string_view data);

// Comparison whose duration does not depend on where the inputs first differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Password hashing for share passwords (Argon2id, encoded string of at most 127 characters).
// The limits are modest on purpose: a local stand-in must stay light under parallel requests.
std::string hashPassword(std::string_view password);
bool verifyPassword(const std::string& encodedHash, std::string_view password);

} // namespace norv::server
