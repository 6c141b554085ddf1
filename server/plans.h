// The service's plans and the fixed rules of anonymous sharing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norv::server {

struct Plan {
    std::string id;   // "hobby" or "pro"
    std::string name; // display name
    int64_t docFileSizeMB;
    int docMaxExpDays;
    int linkMaxKeepDays;
    int linkMaxExpirationDays;
    int slugMinLength;
    int bulkBatchSize;
    std::optional<int64_t> docsActiveLimit; // none: unlimited
    std::optional<int64_t> linksActiveLimit;
    int linkRenewDays; // what one renewal grants

    int64_t docMaxBytes() const { return docFileSizeMB * 1024 * 1024; }
};

// The plan of that id, or none for an unknown id.
const Plan* findPlan(const std::string& id);
const Plan& defaultPlan();

inline constexpr int64_t kAnonMaxFileBytes = 10 * 1024 * 1024;
inline constexpr int64_t kAnonActiveLimit = 5;
// Bytes of active anonymous documents per client address.
inline constexpr int64_t kAnonBytesPerAddress = 20 * 1024 * 1024;
inline constexpr int64_t kAnonLifetimeSeconds = 86400;
inline constexpr int kAnonSlugMinLength = 6;
inline constexpr int kDefaultDocExpDays = 7;
inline constexpr int kDefaultLinkKeepDays = 30;
inline constexpr int kAdminRenewDays = 365;
inline constexpr int kAdminMaxExpirationDays = 365;
inline constexpr int kSlugMaxLength = 32;
inline constexpr int kLinkPageSize = 10;

// Token and code lifetimes.
inline constexpr int64_t kAccessTokenSeconds = 3600;
inline constexpr int64_t kRefreshTokenSeconds = 30 * 86400;
inline constexpr int64_t kWebSessionSeconds = 30 * 86400;
inline constexpr int64_t kPairCodeSeconds = 300;
inline constexpr int kPairCodeLength = 8;
inline constexpr int kMaxDevices = 200;

} // namespace norv::server
