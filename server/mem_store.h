// What the memory service keeps, in its own SQLite file (norv-mem.db): memories with their hidden
// versions, documents and their chunks. One connection, one lock; every method is a short critical
// section, and the checks that must hold together with a write (quotas) run inside it.
#pragma once

#include "server/database.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norv::server {

struct MemoryRow {
    int64_t seq = 0;
    std::string id;
    std::string uid;
    std::optional<std::string> versionOf; // set on hidden versions: the id of their memory
    int64_t version = 1;
    std::string content;
    std::string terms; // joined term set (mem_text.h)
    std::string memoryType;
    int64_t importancePpm = 500000; // importance in millionths
    int64_t accessCount = 0;
    std::optional<int64_t> lastAccessedAt; // Unix ms
    std::string ttlLevel;
    int64_t ttlSince = 0;
    std::optional<int64_t> expiresAt;
    std::optional<std::string> supersededBy;
    std::optional<std::string> metadata; // JSON object text
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
    int64_t contentSince = 0; // when the current content was written
};

struct DocumentRow {
    int64_t seq = 0;
    std::string id;
    std::string uid;
    std::string filename;
    std::string mimeType;
    int64_t sizeBytes = 0;
    int64_t charCount = 0;
    int64_t chunkCount = 0;
    std::string status = "ready";
    std::optional<std::string> metadata;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
};

struct ChunkRow {
    std::string id;
    std::string documentId;
    std::string uid;
    int64_t chunkIndex = 0;
    std::string content;
    std::string terms;
    int64_t tokenCount = 0;
    int64_t createdAt = 0;
    std::string filename; // of the document, filled by searches
};

// A listing filter. `uid` none: every owner (administrators).
struct MemoryFilter {
    std::optional<std::string> uid;
    std::optional<std::string> memoryType;
};

struct MemoryCounts {
    int64_t total = 0;
    int64_t archived = 0;
    std::vector<std::pair<std::string, int64_t>> byType;
    std::vector<std::pair<std::string, int64_t>> byTtl;
    double importanceSum = 0;
};

class MemStore {
public:
    explicit MemStore(const std::string& path);

    // Memories. Every read leaves out hidden versions and memories expired at `nowMs`.
    // Inserts the memory unless the owner already has `limit` memories (gives false then, with the count).
    // `supersede` runs in the same critical section and names the older memories the new one replaces.
    bool
    insertMemory(const MemoryRow& row, int64_t limit, int64_t nowMs, int64_t* count,
                 const std::function<std::vector<std::string>(const std::vector<MemoryRow>&)>& supersede);
    std::optional<MemoryRow> memory(const std::string& id, int64_t nowMs);
    std::vector<MemoryRow> listMemories(const MemoryFilter& filter, int limit, int64_t offset, int64_t nowMs);
    int64_t countMemories(const MemoryFilter& filter, int64_t nowMs);
    // Newest first, rows below `beforeSeq` when given.
    std::vector<MemoryRow> pageMemories(const MemoryFilter& filter, std::optional<int64_t> beforeSeq,
                                        int limit, int64_t nowMs);
    // Active (not superseded) memories of an owner, for searching.
    std::vector<MemoryRow> searchableMemories(const std::string& uid, const std::optional<std::string>& type,
                                              int64_t nowMs);
    // Writes the changed fields; when `previous` is given it is stored as a hidden version first.
    void updateMemory(const MemoryRow& row, const std::optional<MemoryRow>& previous);
    void touchMemories(const std::vector<std::string>& ids, int64_t nowMs);
    // The memory and its versions, newest first (the memory itself first).
    std::vector<MemoryRow> versions(const std::string& id, int64_t nowMs);
    bool deleteMemory(const std::string& id);
    MemoryCounts memoryCounts(const std::optional<std::string>& uid, int64_t nowMs);

    // Documents. Inserts the document and its chunks unless a quota is reached.
    enum class DocInsert { Inserted, CountLimit, CharLimit };
    DocInsert insertDocument(const DocumentRow& doc, const std::vector<ChunkRow>& chunks, int64_t countLimit,
                             int64_t charLimit, int64_t* used);
    std::optional<DocumentRow> document(const std::string& id);
    std::vector<ChunkRow> chunks(const std::string& documentId);
    std::vector<DocumentRow> listDocuments(const std::optional<std::string>& uid,
                                           std::optional<int64_t> beforeSeq, int limit, int64_t offset);
    int64_t countDocuments(const std::optional<std::string>& uid);
    std::vector<ChunkRow> searchableChunks(const std::string& uid);
    bool deleteDocument(const std::string& id);

    // Housekeeping: removes expired memories with their versions; gives how many went.
    int64_t purgeExpired(int64_t nowMs);

private:
    void migrate();

    std::mutex mutex_;
    Database db_;
};

} // namespace norv::server
