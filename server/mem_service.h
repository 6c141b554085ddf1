// The stand-in memory service: memories with versions and TTL levels, documents with chunks, similarity
// search, quotas per plan. It runs on its own listener (MemServer) with its own SQLite file, and signs users
// in with the share service's access tokens (same key, same accounts) and reads time from its clock.
#pragma once

#include "server/mem_store.h"
#include "server/share_service.h"

#include <QJsonObject>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norv::server {

// Options of the memory listener and of the share service's administrator memory routes.
struct MemOptions {
    bool enabled = false; // serve the memory listener
    std::string host = "127.0.0.1";
    int port = 8788; // 0 picks a free port
    // The administrator key: given directly (tests), read from a file, or generated at first start in
    // DIR/mem-admin.key (owner-only).
    std::optional<std::string> adminKey;
    std::string adminKeyFile;
    // Memory API base the share service's /admin/mem/… routes forward to; default: the local listener.
    std::string upstream;
    int threads = 16;
};

// Quotas per plan.
struct MemQuota {
    int64_t memories;
    int64_t documents;
    int64_t documentChars; // UTF-16 units of all documents together
};
const MemQuota& memQuotaFor(const std::string& planId);

inline constexpr int kMemContentMax = 10000;
inline constexpr int kDocContentMax = 500000;
inline constexpr int kChunkMax = 1000;
inline constexpr int64_t kBufferTtlMs = 24LL * 3600 * 1000;
inline constexpr int64_t kWorkingTtlMs = 30LL * 86400 * 1000;
inline constexpr double kDuplicateScore = 0.9;
inline constexpr const char* kMemAdminKeyHeader = "X-Admin-Key";

// Unix milliseconds as ISO 8601 UTC with milliseconds ("2024-05-01T12:34:56.789Z").
QString isoTime(int64_t ms);

class MemService {
public:
    MemService(ShareService& share, const std::string& dataDir);

    ShareService& share() { return share_; }
    MemStore& store() { return *store_; }
    int64_t nowMs() const { return share_.nowMs(); }

    void setAdminKey(std::string key) { adminKey_ = std::move(key); }
    // Constant-time comparison with the configured key; false when none is configured.
    bool adminKeyMatches(const std::string& presented) const;

    QJsonObject memoryRecord(const MemoryRow& row) const;
    QJsonObject documentRecord(const DocumentRow& row) const;
    QJsonObject chunkRecord(const ChunkRow& row) const;

    // Removes expired memories and their versions.
    void sweep();

private:
    ShareService& share_;
    std::unique_ptr<MemStore> store_;
    std::string adminKey_;
};

// The key in `path`, created there (32 random bytes, hexadecimal, mode 0600) when missing.
std::string loadOrCreateMemAdminKey(const std::string& path);
// The key in `path` (trimmed); throws when it cannot be read or is empty.
std::string readMemAdminKey(const std::string& path);
// The administrator key of these options: given, read from adminKeyFile, or DIR/mem-admin.key (created when
// the local listener runs, read when it exists otherwise); "" when there is none.
std::string resolveMemAdminKey(const MemOptions& options, const std::string& dataDir);

} // namespace norv::server
