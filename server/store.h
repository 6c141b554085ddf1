// Everything the service keeps, in one SQLite file. All methods are safe to call from the request threads:
// one connection, one lock, each method a short critical section.
#pragma once

#include "server/database.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norv::server {

// The owner recorded for shares made without an account.
inline constexpr const char* kAnonymousUid = "anonymous";

struct Account {
    std::string uid;
    std::string email;
    std::string plan;
    // From the store: marked by `token --admin`, which lets a sign-in with the operator's administrator
    // password become an administrator. From a bearer token: the rights of that token.
    bool isAdmin = false;
    int64_t createdAt = 0; // Unix seconds
};

struct ShareRow {
    int64_t seq = 0;
    std::string kind; // "doc" or "link"
    std::string slug;
    std::optional<std::string> recordId;
    std::string uid;
    std::optional<std::string> anonKey;   // hash of the anonymous creator's address
    std::optional<std::string> claimHash; // SHA-256 of the claim token
    std::optional<std::string> url;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    int64_t size = 0;
    std::optional<std::string> fileKey;
    std::optional<std::string> comment;
    std::optional<std::string> passwordHash;
    int64_t ctime = 0; // start of the lifetime, Unix seconds
    int64_t mtime = 0;
    int64_t expDays = 0;
    int64_t expiresAt = 0; // Unix seconds
    int64_t createdAt = 0;
    int64_t downloadCount = 0;
    int64_t viewCount = 0;
    bool fileDeleted = false;

    bool isAnonymous() const { return uid == kAnonymousUid; }
    bool expiredAt(int64_t nowSeconds) const { return nowSeconds >= expiresAt; }
};

// Which active shares a new one is counted against.
struct Quota {
    enum class Scope { Anonymous, Account } scope;
    std::string key;                 // the anonymous creator's key, or the account's uid
    std::optional<std::string> kind; // count only this kind (accounts), or both (anonymous)
    std::optional<int64_t> limit;    // none: unlimited
    std::optional<int64_t> maxBytes = std::nullopt; // sizes of the active shares together, with the new one (anonymous)
};

struct InsertOutcome {
    enum class Status { Inserted, QuotaExceeded, SlugTaken } status;
    int64_t activeCount = 0;
    int64_t activeBytes = 0; // set when the quota's maxBytes was the limit reached
    ShareRow row;
};

struct Visit {
    int64_t at = 0; // Unix seconds
    std::string country;
    std::string referer;
    std::string device;
};

struct Device {
    std::string id;
    std::string uid;
    std::string name;
    std::string platform;
    std::string capabilitiesJson; // JSON array text
    int64_t createdAt = 0;        // Unix milliseconds
    std::optional<int64_t> lastSeenAt;
};

struct PairClaim {
    enum class Status { Claimed, NotFound, Expired, AlreadyUsed } status;
    std::string uid;
};

// What a refresh token was issued for.
struct RefreshGrant {
    std::string uid;
    std::string family; // the chain of tokens that began with one sign-in
    bool admin = false; // the chain carries administrator rights
};

struct Usage {
    int64_t docs = 0;
    int64_t links = 0;
};

class Store {
public:
    explicit Store(const std::string& path);

    // Accounts
    Account ensureAccount(const std::string& email, const std::optional<std::string>& plan, bool markAdmin,
                          int64_t nowSeconds);
    std::optional<Account> accountByUid(const std::string& uid);

    // Refresh tokens and browser sessions, by the hash of the secret.
    void addRefreshToken(const std::string& hash, const std::string& uid, int64_t nowSeconds,
                         int64_t expiresAt, const std::string& family, bool admin);
    // Marks the token used and gives what it was issued for when it was valid; a token works once. A used
    // token presented again revokes its whole chain (see familyRevoked).
    std::optional<RefreshGrant> consumeRefreshToken(const std::string& hash, int64_t nowSeconds);
    bool familyRevoked(const std::string& family);
    void addWebSession(const std::string& hash, const std::string& uid, int64_t expiresAt);
    std::optional<std::string> webSessionUid(const std::string& hash, int64_t nowSeconds);
    void deleteWebSession(const std::string& hash);

    // Shares. `newSlug` is asked again when a generated slug happens to be taken; a custom slug
    // (`slugIsCustom`) is tried once.
    InsertOutcome insertShare(ShareRow row, const Quota& quota, bool slugIsCustom,
                              const std::function<std::string()>& newSlug, int64_t nowSeconds);
    std::optional<ShareRow> shareBySlug(const std::string& slug);
    // Newest first, `limit` rows whose seq is below `beforeSeq` (when given).
    std::vector<ShareRow> listShares(const std::optional<std::string>& uid, const std::string& kind,
                                     std::optional<int64_t> beforeSeq, int limit);
    // The account's shares made after the one with sequence `afterSeq`, oldest first.
    std::vector<ShareRow> sharesCreatedAfter(const std::string& uid, int64_t afterSeq, int limit);
    void updateLink(int64_t seq, const std::optional<std::string>& url, bool changePassword,
                    const std::optional<std::string>& passwordHash, int64_t nowSeconds);
    void restartLifetime(int64_t seq, int64_t nowSeconds, int64_t expDays);
    // The same for an account within its quota: a share that has expired comes back only when the quota has
    // room for it. Gives the active count when it had none.
    std::optional<int64_t> restartLifetimeWithin(int64_t seq, int64_t nowSeconds, int64_t expDays,
                                                 const Quota& quota);
    // Deletes the share and its visits; gives the stored file to remove, if any.
    std::optional<std::string> deleteShare(int64_t seq);
    // Gives an anonymous share to the account when its quota has room; false when it had none.
    bool bindShare(int64_t seq, const std::string& uid, const std::optional<std::string>& recordId,
                   int64_t nowSeconds, const Quota& quota);
    int64_t activeBytes(const Quota& quota, int64_t nowSeconds);
    void recordVisit(int64_t seq, const Visit& visit, bool download);
    std::vector<Visit> visits(int64_t seq, std::optional<int64_t> sinceSeconds);
    Usage usage(const std::string& uid, int64_t nowSeconds);
    int64_t activeCount(const Quota& quota, int64_t nowSeconds);

    // Housekeeping: files of expired shares to remove (marked removed), then rows long expired.
    std::vector<std::string> takeExpiredFiles(int64_t nowSeconds);
    void purge(int64_t nowSeconds, int64_t keepExpiredSeconds);

    // Devices and pairing (times in Unix milliseconds).
    bool addPairCode(const std::string& code, const std::string& uid, const std::optional<std::string>& name,
                     const std::optional<std::string>& platform, int64_t nowMs, int64_t expiresAtMs);
    PairClaim claimPairCode(const std::string& code, const Device& device, const std::string& tokenHash,
                            int64_t nowMs);
    std::vector<Device> listDevices(const std::string& uid, int limit);
    int64_t deviceCount(const std::string& uid);
    bool deleteDevice(const std::string& uid, const std::string& id);
    std::optional<Device> deviceByTokenHash(const std::string& hash, int64_t nowMs);

private:
    void migrate();
    int64_t activeCountLocked(const Quota& quota, int64_t nowSeconds);
    int64_t activeBytesLocked(const Quota& quota, int64_t nowSeconds);

    std::mutex mutex_;
    Database db_;
};

} // namespace norv::server
