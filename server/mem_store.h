// What the memory service keeps, in its own SQLite file (norv-mem.db): memories with their hidden
// versions, documents and their chunks. One connection under one lock, held for short statements only.
//
// Searches and the duplicate check score an account's texts through its search index (mem_index.h), kept
// in memory beside the database and built from it on the account's first search. Each account has its own
// lock: its writes (and the checks that must hold together with them: quotas, duplicates) take it alone,
// its searches share it, and no account's scoring holds up another's requests. The index is this process's
// own: one server serves a data folder's memories.
#pragma once

#include "server/database.h"
#include "server/mem_index.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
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

// A page of search hits, best first, with the number of hits before the page was cut.
struct MemoryHits {
    std::vector<MemoryRow> rows;
    std::vector<double> scores;
    int64_t count = 0;
};
struct ChunkHits {
    std::vector<ChunkRow> rows;
    std::vector<double> scores;
    int64_t count = 0;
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
    // The owner's older active memories of the same type that say the same thing (a score of at least
    // `duplicateScore` both ways, each text taken as the query against the other, over those memories and
    // the new one) become superseded by it; their ids go to `superseded`.
    bool insertMemory(const MemoryRow& row, int64_t limit, int64_t nowMs, int64_t* count, double duplicateScore,
                      std::vector<std::string>* superseded = nullptr);
    std::optional<MemoryRow> memory(const std::string& id, int64_t nowMs);
    std::vector<MemoryRow> listMemories(const MemoryFilter& filter, int limit, int64_t offset, int64_t nowMs);
    int64_t countMemories(const MemoryFilter& filter, int64_t nowMs);
    // Newest first, rows below `beforeSeq` when given.
    std::vector<MemoryRow> pageMemories(const MemoryFilter& filter, std::optional<int64_t> beforeSeq,
                                        int limit, int64_t nowMs);
    // The owner's active (not superseded) memories, optionally of one type, scoring at least `threshold`
    // (and above 0) for the query terms: the best `limit`, equal scores newest first.
    MemoryHits searchMemories(const std::string& uid, const std::optional<std::string>& type,
                              const std::vector<std::string>& query, double threshold, int limit, int64_t nowMs);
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
    // The same over the chunks of the owner's documents; equal scores in listing order (newer documents
    // first, then by chunk).
    ChunkHits searchChunks(const std::string& uid, const std::vector<std::string>& query, double threshold,
                           int limit);
    bool deleteDocument(const std::string& id);

    // Housekeeping: removes expired memories with their versions; gives how many went.
    int64_t purgeExpired(int64_t nowMs);

    // Called while an account's texts are scored, holding nothing but that account's lock (tests).
    void setScoringHook(std::function<void(const std::string& uid)> hook);

    // The duplicate check looks at no more than this many of the closest memories both ways.
    static constexpr size_t kMaxDuplicateCandidates = 64;
    // Search indexes of the accounts used least recently are let go while they hold more than this.
    static constexpr size_t kIndexBudget = size_t(768) << 20;

private:
    struct SearchSlot {
        std::shared_mutex lock; // exclusive: the account's writes and index builds; shared: its searches
        std::unique_ptr<mem::TermIndex> memories;
        std::unique_ptr<mem::TermIndex> chunks;
        std::atomic<size_t> bytes{0};
        std::atomic<int64_t> lastUse{0};
    };

    void migrate();
    std::shared_ptr<SearchSlot> slot(const std::string& uid);
    // Both with the slot held exclusively; the database is read in short batches.
    void buildMemories(SearchSlot& slot, const std::string& uid, int64_t nowMs);
    void buildChunks(SearchSlot& slot, const std::string& uid);
    void indexChanged(SearchSlot& slot);
    // Lets go of the least recently used indexes while they hold more than kIndexBudget bytes. Called
    // holding no account's lock.
    void trimIndexes();
    void scoring(const std::string& uid);
    std::optional<MemoryRow> memoryBySeq(int64_t seq, int64_t nowMs);
    // The statements of updateMemory and insertDocument, under the connection's lock.
    void writeMemoryUpdate(const MemoryRow& row, const std::optional<MemoryRow>& previous);
    DocInsert writeDocument(const DocumentRow& doc, const std::vector<ChunkRow>& chunks, int64_t countLimit,
                            int64_t charLimit, int64_t* used);

    std::mutex mutex_;
    Database db_;

    std::mutex slotsMutex_;
    std::unordered_map<std::string, std::shared_ptr<SearchSlot>> slots_;
    std::atomic<int64_t> useClock_{0};
    std::function<void(const std::string&)> scoringHook_;
};

} // namespace norv::server
