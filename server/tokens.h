// Access tokens (JWT, HS256) and the signing key kept in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norv::server {

struct AccessClaims {
    std::string uid;
    int64_t expiresAt = 0; // Unix seconds
    std::string family;    // the refresh-token chain it was issued with
    bool admin = false;    // administrator rights
};

class TokenSigner {
public:
    // Reads the key from `keyPath`, or creates a new random key there readable by the owner only.
    explicit TokenSigner(const std::string& keyPath);

    // A token for `uid` and `email`, valid from `nowSeconds` for `lifetimeSeconds`.
    std::string issue(const std::string& uid, const std::string& email, int64_t nowSeconds,
                      int64_t lifetimeSeconds, const std::string& family = {}, bool admin = false) const;

    // The claims of a token whose signature is ours and that has not expired at `nowSeconds`.
    std::optional<AccessClaims> verify(const std::string& token, int64_t nowSeconds) const;

private:
    std::string key_;
};

} // namespace norv::server
