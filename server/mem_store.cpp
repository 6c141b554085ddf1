/*
 * Stores memories and documents per owner in one SQLite database and answers text searches from
 * in-memory term indexes built out of it. The database is the source: an index is filled from rows
 * on first use and can be dropped and built again. Each owner's slot has a reader/writer lock over
 * its indexes, mutex_ guards the one connection, and slotsMutex_ guards the slot map and the hook.
 * Code that needs a slot's lock and mutex_ takes the slot's lock first, and keeping that order
 * prevents deadlock. Searches score under the slot's lock, keep row numbers, and read the rows
 * after releasing it.
 */
#include "server/mem_store.h"

#include "server/mem_text.h"

#include <QString>

#include <algorithm>

namespace norv::server {

namespace {

// A memory and its older snapshots share one table: the current row has version_of NULL, while a
// snapshot has its own id and names the current row in version_of. The partial indexes therefore
// cover current rows alone. AUTOINCREMENT keeps the seq of a deleted row from being given out
// again, so a seq still held by a search index can't come to mean a different row. IF NOT EXISTS
// lets the script run on a database that already has the tables.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memories(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  uid TEXT NOT NULL,
  version_of TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  content TEXT NOT NULL,
  terms TEXT NOT NULL,
  memory_type TEXT NOT NULL,
  importance_ppm INTEGER NOT NULL,
  access_count INTEGER NOT NULL DEFAULT 0,
  last_accessed_at INTEGER,
  ttl_level TEXT NOT NULL,
  ttl_since INTEGER NOT NULL,
  expires_at INTEGER,
  superseded_by TEXT,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  content_since INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS memories_owner ON memories(uid, seq) WHERE version_of IS NULL;
CREATE INDEX IF NOT EXISTS memories_all ON memories(seq) WHERE version_of IS NULL;
CREATE INDEX IF NOT EXISTS memories_versions ON memories(version_of, version);
CREATE INDEX IF NOT EXISTS memories_expiry ON memories(expires_at) WHERE version_of IS NULL;
CREATE TABLE IF NOT EXISTS documents(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  uid TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  char_count INTEGER NOT NULL,
  chunk_count INTEGER NOT NULL,
  status TEXT NOT NULL,
  metadata TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS documents_owner ON documents(uid, seq);
CREATE TABLE IF NOT EXISTS chunks(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  uid TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  content TEXT NOT NULL,
  terms TEXT NOT NULL,
  token_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_document ON chunks(document_id, chunk_index);
CREATE INDEX IF NOT EXISTS chunks_owner ON chunks(uid);
)sql";

// The order is a contract with readMemory, which reads by position from 0 (seq) to 18
// (content_since). A column added in the middle shifts the positions after it there.
constexpr const char* kMemoryColumns =
    "seq, id, uid, version_of, version, content, terms, memory_type, importance_ppm, access_count, "
    "last_accessed_at, ttl_level, ttl_since, expires_at, superseded_by, metadata, created_at, updated_at, "
    "content_since";

// The condition of a memory that answers: not a hidden version, not expired at ?1.
constexpr const char* kLive = "version_of IS NULL AND (expires_at IS NULL OR expires_at > ?1)";

// Expects a statement that has just stepped onto a row and selects exactly kMemoryColumns. The
// nullable columns go through the opt readers, so NULL stays distinct from an empty text or 0.
MemoryRow readMemory(const Statement& s) {
    MemoryRow r;
    r.seq = s.integer(0);
    r.id = s.text(1);
    r.uid = s.text(2);
    r.versionOf = s.optText(3);
    r.version = s.integer(4);
    r.content = s.text(5);
    r.terms = s.text(6);
    r.memoryType = s.text(7);
    r.importancePpm = s.integer(8);
    r.accessCount = s.integer(9);
    r.lastAccessedAt = s.optInteger(10);
    r.ttlLevel = s.text(11);
    r.ttlSince = s.integer(12);
    r.expiresAt = s.optInteger(13);
    r.supersededBy = s.optText(14);
    r.metadata = s.optText(15);
    r.createdAt = s.integer(16);
    r.updatedAt = s.integer(17);
    r.contentSince = s.integer(18);
    return r;
}

// Read by position in readDocument, from 0 (seq) to 11 (updated_at), so both must change together.
constexpr const char* kDocumentColumns =
    "seq, id, uid, filename, mime_type, size_bytes, char_count, chunk_count, status, metadata, created_at, "
    "updated_at";

DocumentRow readDocument(const Statement& s) {
    DocumentRow d;
    d.seq = s.integer(0);
    d.id = s.text(1);
    d.uid = s.text(2);
    d.filename = s.text(3);
    d.mimeType = s.text(4);
    d.sizeBytes = s.integer(5);
    d.charCount = s.integer(6);
    d.chunkCount = s.integer(7);
    d.status = s.text(8);
    d.metadata = s.optText(9);
    d.createdAt = s.integer(10);
    d.updatedAt = s.integer(11);
    return d;
}

// Used for new memories and for snapshots, which differ just in whether versionOf is set. r.seq is
// ignored because SQLite assigns the number, so a caller that needs it has to select it
// afterwards. Takes no lock and opens no transaction: the caller holds mutex_ and has both
// statements of its change in one transaction.
void insertMemoryRow(Database& db, const MemoryRow& r) {
    db.prepare("INSERT INTO memories(id, uid, version_of, version, content, terms, memory_type, "
               "importance_ppm, access_count, last_accessed_at, ttl_level, ttl_since, expires_at, "
               "superseded_by, metadata, created_at, updated_at, content_since) "
               "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)")
        .bind(1, r.id)
        .bind(2, r.uid)
        .bind(3, r.versionOf)
        .bind(4, r.version)
        .bind(5, r.content)
        .bind(6, r.terms)
        .bind(7, r.memoryType)
        .bind(8, r.importancePpm)
        .bind(9, r.accessCount)
        .bind(10, r.lastAccessedAt)
        .bind(11, r.ttlLevel)
        .bind(12, r.ttlSince)
        .bind(13, r.expiresAt)
        .bind(14, r.supersededBy)
        .bind(15, r.metadata)
        .bind(16, r.createdAt)
        .bind(17, r.updatedAt)
        .bind(18, r.contentSince)
        .run();
}

// " AND uid = ?2" / " AND memory_type = ?3" for the parts of the filter that are set.
std::string filterSql(const MemoryFilter& f) {
    std::string sql;
    if (f.uid) sql += " AND uid = ?2";
    if (f.memoryType) sql += " AND memory_type = ?3";
    return sql;
}

// The numbers match kLive (?1) and filterSql (?2, ?3). A part that isn't set must not be bound,
// because its number may not occur in the SQL: for a count without any filter ?1 is the highest
// parameter, and binding ?2 would be out of range. Callers number their own parameters from ?4 on.
void bindFilter(Statement& s, const MemoryFilter& f, int64_t nowMs) {
    s.bind(1, nowMs);
    if (f.uid) s.bind(2, *f.uid);
    if (f.memoryType) s.bind(3, *f.memoryType);
}

} // namespace

MemStore::MemStore(const std::string& path) : db_(path) {
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec("PRAGMA synchronous=NORMAL");
    db_.exec("PRAGMA foreign_keys=ON");
    migrate();
}

void MemStore::migrate() {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    db_.exec(kSchema);
    // Set in the same transaction as the tables, so the number can't be stored without them.
    db_.exec("PRAGMA user_version=1");
    tx.commit();
}

// Adds a memory unless the owner already has limit unexpired ones, and marks near duplicates of
// the same type as superseded by it. The owner's lock is held exclusively from the count to the
// index update, so two inserts can't both take the last free place or miss each other as
// duplicates. A refusal returns false with nothing written.
bool MemStore::insertMemory(const MemoryRow& row, int64_t limit, int64_t nowMs, int64_t* count,
                            double duplicateScore, std::vector<std::string>* superseded) {
    const auto account = slot(row.uid);
    {
        std::unique_lock write(account->lock);
        if (!account->memories) buildMemories(*account, row.uid, nowMs);
        mem::TermIndex& index = *account->memories;
        // The index holds every memory of the owner that has not expired (the account's lock keeps it so).
        const std::vector<char> live = index.select(
            [&](const mem::TermIndex::Text& t) { return !t.expiresAt || *t.expiresAt > nowMs; });
        // Superseded memories count towards the limit too, since the selection tests expiry alone.
        // The reported count is the one before the insert: with a limit of 100 and 99 present,
        // *count is 99 and the insert goes on; with 100 present it is refused.
        const auto existing = static_cast<int64_t>(std::count(live.begin(), live.end(), 1));
        if (count) *count = existing;
        if (existing >= limit) return false;

        // The corpus of both comparisons: the owner's active memories of the type, and the new one.
        const std::vector<mem::TermIndex::Key> keys = mem::TermIndex::keysOf(mem::splitTerms(row.terms));
        const std::vector<const std::vector<mem::TermIndex::Key>*> withNew{&keys};
        // Already superseded memories are left out, so their link keeps naming the memory that
        // first replaced them.
        const std::vector<char> candidates = index.select([&](const mem::TermIndex::Text& t) {
            return !t.superseded && t.type == row.memoryType && (!t.expiresAt || *t.expiresAt > nowMs);
        });
        scoring(row.uid);
        const auto forward = index.weigh(mem::queryTerms(QString::fromStdString(row.content)), candidates, withNew);
        // First direction: the new content is the query and the stored memories are the texts.
        // Each hit pairs a score with a position in the index, not with a seq.
        auto close = index.hits(forward, candidates, duplicateScore);
        std::sort(close.begin(), close.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return index.text(a.second).seq > index.text(b.second).seq;
        });
        // The cut comes after the sort, so the best scores stay, newer ones first on a tie. It
        // bounds the next loop, which costs a database read and a weighing for each candidate.
        if (close.size() > kMaxDuplicateCandidates) close.resize(kMaxDuplicateCandidates);
        std::vector<std::pair<int64_t, std::string>> older; // seq, id
        for (const auto& [score, i] : close) {
            const int64_t seq = index.text(i).seq;
            const auto other = memoryBySeq(seq, nowMs);
            if (!other) continue;
            // Second direction: the older content is the query and the new memory's terms are the
            // text. Both directions must reach duplicateScore. At a threshold of 0.8, a pair
            // scoring 0.9 forward and 0.6 back leaves the older memory active.
            const auto back = index.weigh(mem::queryTerms(QString::fromStdString(other->content)), candidates, withNew);
            if (mem::TermIndex::score(back, keys) >= duplicateScore) older.emplace_back(seq, other->id);
        }

        int64_t seq = 0;
        {
            // Taken only now because memoryBySeq above locks mutex_ itself. The insert and the
            // superseded_by links share one transaction, so a link to a memory that wasn't stored
            // can't remain.
            std::lock_guard lock(mutex_);
            Database::Transaction tx(db_);
            insertMemoryRow(db_, row);
            for (const auto& [olderSeq, id] : older)
                db_.prepare("UPDATE memories SET superseded_by = ?1 WHERE seq = ?2 AND version_of IS NULL")
                    .bind(1, row.id)
                    .bind(2, olderSeq)
                    .run();
            // The index is keyed by seq, which the insert has just assigned. The id is UNIQUE, so
            // this finds exactly the new row.
            auto created = db_.prepare("SELECT seq FROM memories WHERE id = ?1");
            created.bind(1, row.id);
            created.step();
            seq = created.integer(0);
            tx.commit();
        }
        // The index changes after the commit, so an exception from the statements above leaves it
        // matching the database.
        mem::TermIndex::Text text;
        text.seq = seq;
        text.type = row.memoryType;
        text.expiresAt = row.expiresAt;
        index.add(std::move(text), std::string_view(row.terms));
        for (const auto& [olderSeq, id] : older) {
            if (auto* t = index.find(olderSeq)) t->superseded = true;
            if (superseded) superseded->push_back(id);
        }
        // Must be the last use of the index here: it may drop it, which would leave the reference
        // above dangling.
        indexChanged(*account);
    }
    // Runs after the block has released the owner's lock, since it tries to lock slots itself and
    // a thread must not try a lock it already holds.
    trimIndexes();
    return true;
}

// The id of a snapshot or of an expired memory gives nullopt, even while its row is still in the
// table.
std::optional<MemoryRow> MemStore::memory(const std::string& id, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + kLive +
                         " AND id = ?2");
    s.bind(1, nowMs).bind(2, id);
    if (!s.step()) return std::nullopt;
    return readMemory(s);
}

// Newest first. The filter uses ?1 to ?3, so the limit and offset are ?4 and ?5 whether or not the
// filter parts are set.
std::vector<MemoryRow> MemStore::listMemories(const MemoryFilter& filter, int limit, int64_t offset,
                                              int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + kLive +
                         filterSql(filter) + " ORDER BY seq DESC LIMIT ?4 OFFSET ?5");
    bindFilter(s, filter, nowMs);
    s.bind(4, limit).bind(5, offset);
    std::vector<MemoryRow> out;
    while (s.step())
        out.push_back(readMemory(s));
    return out;
}

int64_t MemStore::countMemories(const MemoryFilter& filter, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT COUNT(*) FROM memories WHERE ") + kLive + filterSql(filter));
    bindFilter(s, filter, nowMs);
    s.step();
    return s.integer(0);
}

// Pages by seq rather than by offset: the caller passes the last seq it saw, and rows inserted
// meanwhile can't shift the next page. Without beforeSeq the page starts at the newest row. ?5 is
// bound only when the clause that uses it was added.
std::vector<MemoryRow> MemStore::pageMemories(const MemoryFilter& filter, std::optional<int64_t> beforeSeq,
                                              int limit, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s =
        db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + kLive +
                    filterSql(filter) + (beforeSeq ? " AND seq < ?5" : "") + " ORDER BY seq DESC LIMIT ?4");
    bindFilter(s, filter, nowMs);
    s.bind(4, limit);
    if (beforeSeq) s.bind(5, *beforeSeq);
    std::vector<MemoryRow> out;
    while (s.step())
        out.push_back(readMemory(s));
    return out;
}

// Scores the owner's active memories against the query terms and returns the best rows with their
// scores, side by side in two vectors. count is the number of hits at scoring time, before the
// limit: 40 hits with a limit of 10 give count 40 and at most 10 rows.
MemoryHits MemStore::searchMemories(const std::string& uid, const std::optional<std::string>& type,
                                    const std::vector<std::string>& query, double threshold, int limit,
                                    int64_t nowMs) {
    const auto account = slot(uid);
    MemoryHits out;
    std::vector<std::pair<double, int64_t>> best; // score, seq
    {
        std::shared_lock read(account->lock);
        // A shared lock can't be upgraded, so it is released before the exclusive one is taken for
        // the build. Another thread may have built the index in that gap, hence the second test
        // inside. trimIndexes may also drop it again before the shared lock is back, hence a loop
        // and not a single test.
        while (!account->memories) {
            read.unlock();
            {
                std::unique_lock build(account->lock);
                if (!account->memories) buildMemories(*account, uid, nowMs);
            }
            read.lock();
        }
        const mem::TermIndex& index = *account->memories;
        // Expiry is tested against nowMs here because an index keeps entries that ran out after it
        // was built, including those purgeExpired has since deleted from the table.
        const std::vector<char> searched = index.select([&](const mem::TermIndex::Text& t) {
            return !t.superseded && (!t.expiresAt || *t.expiresAt > nowMs) && (!type || t.type == *type);
        });
        scoring(uid);
        auto hits = index.hits(index.weigh(query, searched, {}), searched, threshold);
        out.count = static_cast<int64_t>(hits.size());
        const auto better = [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return index.text(a.second).seq > index.text(b.second).seq;
        };
        // A negative limit becomes 0 before the cast, where it would otherwise turn into a huge
        // size. Sorting just the first keep hits is enough, as the rest are never read.
        const size_t keep = std::min(hits.size(), static_cast<size_t>(std::max(limit, 0)));
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
        for (size_t i = 0; i < keep; ++i)
            best.emplace_back(hits[i].first, index.text(hits[i].second).seq);
    }
    trimIndexes();
    for (const auto& [score, seq] : best) {
        // Deleted meanwhile: left out.
        if (auto row = memoryBySeq(seq, nowMs)) {
            out.rows.push_back(std::move(*row));
            out.scores.push_back(score);
        }
    }
    return out;
}

// Locks mutex_ itself, so callers must not hold it. It also tests expiry and version_of, so a seq
// from an index yields a row only if that memory still answers.
std::optional<MemoryRow> MemStore::memoryBySeq(int64_t seq, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + kLive +
                         " AND seq = ?2");
    s.bind(1, nowMs).bind(2, seq);
    if (!s.step()) return std::nullopt;
    return readMemory(s);
}

// Writes a changed memory and brings the index in line. previous, when set, is the old state to
// keep as a snapshot and signals new content. Without it the indexed terms stay as they are, so a
// caller that changes terms has to pass previous. row.seq must be the seq of the current row,
// because the index is looked up by it.
void MemStore::updateMemory(const MemoryRow& row, const std::optional<MemoryRow>& previous) {
    const auto account = slot(row.uid);
    std::unique_lock write(account->lock);
    {
        std::lock_guard lock(mutex_);
        writeMemoryUpdate(row, previous);
    }
    // With no index there is nothing to adjust: the next search or insert builds one from the rows
    // just written.
    if (!account->memories) return;
    if (previous) {
        // New content: the memory is indexed again under its row.
        mem::TermIndex::Text text;
        text.seq = row.seq;
        text.type = row.memoryType;
        // A duplicate check may have superseded it since the caller read the row: the index knows.
        const auto* before = account->memories->find(row.seq);
        text.superseded = before ? before->superseded : row.supersededBy.has_value();
        text.expiresAt = row.expiresAt;
        account->memories->add(std::move(text), std::string_view(row.terms));
    } else if (auto* text = account->memories->find(row.seq)) {
        text->type = row.memoryType;
        text->expiresAt = row.expiresAt;
    }
    indexChanged(*account);
}

// Runs under the mutex_ held by updateMemory. The snapshot and the new state commit together, so
// no version can be lost or appear twice.
void MemStore::writeMemoryUpdate(const MemoryRow& row, const std::optional<MemoryRow>& previous) {
    Database::Transaction tx(db_);
    if (previous) {
        // The version that pointed at the memory now points at the snapshot taken of its successor.
        db_.prepare("UPDATE memories SET superseded_by = ?1 WHERE version_of = ?2 AND superseded_by = ?2")
            .bind(1, previous->id)
            .bind(2, row.id)
            .run();
        // Inserted after the links are moved. If the snapshot itself points at the memory, the
        // UPDATE above would otherwise match it as well and make it point at itself.
        insertMemoryRow(db_, *previous);
    }
    // superseded_by, access_count and last_accessed_at are left out on purpose of concurrency: a
    // duplicate check or touchMemories may have changed them since the caller read the row, and
    // writing its old values would undo that.
    db_.prepare("UPDATE memories SET version = ?2, content = ?3, terms = ?4, importance_ppm = ?5, "
                "ttl_level = ?6, ttl_since = ?7, expires_at = ?8, metadata = ?9, updated_at = ?10, "
                "content_since = ?11, memory_type = ?12 WHERE id = ?1 AND version_of IS NULL")
        .bind(1, row.id)
        .bind(2, row.version)
        .bind(3, row.content)
        .bind(4, row.terms)
        .bind(5, row.importancePpm)
        .bind(6, row.ttlLevel)
        .bind(7, row.ttlSince)
        .bind(8, row.expiresAt)
        .bind(9, row.metadata)
        .bind(10, row.updatedAt)
        .bind(11, row.contentSince)
        .bind(12, row.memoryType)
        .run();
    tx.commit();
}

// An id listed twice is counted twice, and an unknown id or a snapshot's id changes nothing. The
// search indexes hold no access data, so the owner's lock isn't needed. One transaction for the
// list means one commit instead of one per id.
void MemStore::touchMemories(const std::vector<std::string>& ids, int64_t nowMs) {
    if (ids.empty()) return;
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    for (const std::string& id : ids) {
        db_.prepare("UPDATE memories SET access_count = access_count + 1, last_accessed_at = ?1 "
                    "WHERE id = ?2 AND version_of IS NULL")
            .bind(1, nowMs)
            .bind(2, id)
            .run();
    }
    tx.commit();
}

// The current row comes first, then its snapshots from the highest version down. If the memory is
// expired or absent the result is empty, even if snapshots are still stored.
std::vector<MemoryRow> MemStore::versions(const std::string& id, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    std::vector<MemoryRow> out;
    auto m = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + kLive +
                         " AND id = ?2");
    m.bind(1, nowMs).bind(2, id);
    if (!m.step()) return out;
    out.push_back(readMemory(m));
    auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns +
                         " FROM memories WHERE version_of = ?1 ORDER BY version DESC, seq DESC");
    s.bind(1, id);
    while (s.step())
        out.push_back(readMemory(s));
    return out;
}

// Works in two steps because the owner, and so the slot, is known only after a read. mutex_ is
// released before the slot's lock is taken, to keep the lock order.
bool MemStore::deleteMemory(const std::string& id) {
    std::string uid;
    int64_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        auto s = db_.prepare("SELECT uid, seq FROM memories WHERE id = ?1 AND version_of IS NULL");
        s.bind(1, id);
        if (!s.step()) return false;
        uid = s.text(0);
        seq = s.integer(1);
    }
    const auto account = slot(uid);
    std::unique_lock write(account->lock);
    bool deleted = false;
    {
        std::lock_guard lock(mutex_);
        Database::Transaction tx(db_);
        db_.prepare("DELETE FROM memories WHERE id = ?1 AND version_of IS NULL").bind(1, id).run();
        // Read before the next statement replaces the count. Another thread may have deleted the
        // memory between the two steps; then this is 0 and the result is false.
        deleted = db_.changes() > 0;
        if (deleted) db_.prepare("DELETE FROM memories WHERE version_of = ?1").bind(1, id).run();
        tx.commit();
    }
    if (account->memories) {
        account->memories->remove(seq);
        indexChanged(*account);
    }
    return deleted;
}

// Counts for one owner, or for all when uid is empty. COUNT(superseded_by) skips NULLs and so
// gives the superseded ones. SUM over no rows is NULL, which COALESCE turns into 0. Importance is
// stored in millionths: 500000 and 250000 add up to 0.75.
MemoryCounts MemStore::memoryCounts(const std::optional<std::string>& uid, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    MemoryCounts counts;
    const std::string where = std::string(" FROM memories WHERE ") + kLive + (uid ? " AND uid = ?2" : "");
    auto s = db_.prepare("SELECT COUNT(*), COUNT(superseded_by), COALESCE(SUM(importance_ppm), 0)" + where);
    s.bind(1, nowMs);
    if (uid) s.bind(2, *uid);
    s.step();
    counts.total = s.integer(0);
    counts.archived = s.integer(1);
    counts.importanceSum = static_cast<double>(s.integer(2)) / 1e6;
    // A column name can't be a bound parameter, so it is put into the SQL text. Both names come
    // from this fixed list, not from a caller.
    for (const char* column : {"memory_type", "ttl_level"}) {
        auto g = db_.prepare(std::string("SELECT ") + column + ", COUNT(*)" + where + " GROUP BY " + column +
                             " ORDER BY " + column);
        g.bind(1, nowMs);
        if (uid) g.bind(2, *uid);
        auto& target = std::string(column) == "memory_type" ? counts.byType : counts.byTtl;
        while (g.step())
            target.emplace_back(g.text(0), g.integer(1));
    }
    return counts;
}

// Stores a document with its chunks and, if the owner has a chunk index, adds them to it. The
// owner's lock spans the write and the index update, so a search sees either none of the new
// chunks in the index or all of them.
MemStore::DocInsert MemStore::insertDocument(const DocumentRow& doc, const std::vector<ChunkRow>& chunks,
                                             int64_t countLimit, int64_t charLimit, int64_t* used) {
    const auto account = slot(doc.uid);
    {
        std::unique_lock write(account->lock);
        std::vector<std::pair<mem::TermIndex::Text, std::string>> added;
        {
            std::lock_guard lock(mutex_);
            const DocInsert result = writeDocument(doc, chunks, countLimit, charLimit, used);
            if (result != DocInsert::Inserted) return result;
            if (account->chunks) {
                // Reads the chunks back because the index needs the seqs of chunk and document,
                // which SQLite has just assigned. order holds the document's seq and position the
                // chunk's place in it; searchChunks breaks ties with them.
                auto s = db_.prepare("SELECT c.seq, d.seq, c.chunk_index, c.terms FROM chunks c JOIN documents d "
                                     "ON d.id = c.document_id WHERE c.document_id = ?1");
                s.bind(1, doc.id);
                while (s.step()) {
                    mem::TermIndex::Text text;
                    text.seq = s.integer(0);
                    text.order = s.integer(1);
                    text.position = s.integer(2);
                    added.emplace_back(std::move(text), s.text(3));
                }
            }
        }
        if (account->chunks) {
            for (auto& [text, terms] : added)
                account->chunks->add(std::move(text), std::string_view(terms));
            indexChanged(*account);
        }
    }
    trimIndexes();
    return DocInsert::Inserted;
}

// Checks both limits and inserts within one transaction, under the mutex_ held by insertDocument.
// used is set only on refusal, to the figure for the limit that was hit: the document count or the
// character total, without the new document.
MemStore::DocInsert MemStore::writeDocument(const DocumentRow& doc, const std::vector<ChunkRow>& chunks,
                                            int64_t countLimit, int64_t charLimit, int64_t* used) {
    Database::Transaction tx(db_);
    auto c = db_.prepare("SELECT COUNT(*), COALESCE(SUM(char_count), 0) FROM documents WHERE uid = ?1");
    c.bind(1, doc.uid);
    c.step();
    const int64_t count = c.integer(0);
    const int64_t chars = c.integer(1);
    if (count >= countLimit) {
        if (used) *used = count;
        return DocInsert::CountLimit;
    }
    // Reaching the limit exactly is allowed. With 900 characters stored and a limit of 1000, a
    // document of 100 fits and one of 101 is refused with *used at 900.
    if (chars + doc.charCount > charLimit) {
        if (used) *used = chars;
        return DocInsert::CharLimit;
    }
    // The document goes in before its chunks because their document_id refers to it and the
    // foreign key is checked as each chunk is inserted.
    db_.prepare(
           "INSERT INTO documents(id, uid, filename, mime_type, size_bytes, char_count, chunk_count, "
           "status, metadata, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind(1, doc.id)
        .bind(2, doc.uid)
        .bind(3, doc.filename)
        .bind(4, doc.mimeType)
        .bind(5, doc.sizeBytes)
        .bind(6, doc.charCount)
        .bind(7, doc.chunkCount)
        .bind(8, doc.status)
        .bind(9, doc.metadata)
        .bind(10, doc.createdAt)
        .bind(11, doc.updatedAt)
        .run();
    for (const ChunkRow& chunk : chunks) {
        db_.prepare("INSERT INTO chunks(id, document_id, uid, chunk_index, content, terms, token_count, "
                    "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .bind(1, chunk.id)
            .bind(2, chunk.documentId)
            .bind(3, chunk.uid)
            .bind(4, chunk.chunkIndex)
            .bind(5, chunk.content)
            .bind(6, chunk.terms)
            .bind(7, chunk.tokenCount)
            .bind(8, chunk.createdAt)
            .run();
    }
    tx.commit();
    return DocInsert::Inserted;
}

std::optional<DocumentRow> MemStore::document(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kDocumentColumns + " FROM documents WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return readDocument(s);
}

// terms and filename aren't selected and keep their defaults in the returned rows. An unknown
// document gives an empty list.
std::vector<ChunkRow> MemStore::chunks(const std::string& documentId) {
    std::lock_guard lock(mutex_);
    auto s =
        db_.prepare("SELECT id, document_id, uid, chunk_index, content, token_count, created_at FROM chunks "
                    "WHERE document_id = ?1 ORDER BY chunk_index");
    s.bind(1, documentId);
    std::vector<ChunkRow> out;
    while (s.step()) {
        ChunkRow c;
        c.id = s.text(0);
        c.documentId = s.text(1);
        c.uid = s.text(2);
        c.chunkIndex = s.integer(3);
        c.content = s.text(4);
        c.tokenCount = s.integer(5);
        c.createdAt = s.integer(6);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<DocumentRow> MemStore::listDocuments(const std::optional<std::string>& uid,
                                                 std::optional<int64_t> beforeSeq, int limit,
                                                 int64_t offset) {
    std::lock_guard lock(mutex_);
    // The constant condition lets each optional part be appended with AND, whichever of them is
    // present.
    std::string sql = std::string("SELECT ") + kDocumentColumns + " FROM documents WHERE 1 = 1";
    if (uid) sql += " AND uid = ?1";
    if (beforeSeq) sql += " AND seq < ?2";
    sql += " ORDER BY seq DESC LIMIT ?3 OFFSET ?4";
    auto s = db_.prepare(sql);
    if (uid) s.bind(1, *uid);
    if (beforeSeq) s.bind(2, *beforeSeq);
    s.bind(3, limit).bind(4, offset);
    std::vector<DocumentRow> out;
    while (s.step())
        out.push_back(readDocument(s));
    return out;
}

int64_t MemStore::countDocuments(const std::optional<std::string>& uid) {
    std::lock_guard lock(mutex_);
    auto s =
        db_.prepare(uid ? "SELECT COUNT(*) FROM documents WHERE uid = ?1" : "SELECT COUNT(*) FROM documents");
    if (uid) s.bind(1, *uid);
    s.step();
    return s.integer(0);
}

// Follows the same course as searchMemories, over the owner's chunks, which have no expiry or
// superseded state to filter by. count is again the number of hits before the limit.
ChunkHits MemStore::searchChunks(const std::string& uid, const std::vector<std::string>& query, double threshold,
                                int limit) {
    const auto account = slot(uid);
    ChunkHits out;
    std::vector<std::pair<double, int64_t>> best; // score, chunk row
    {
        std::shared_lock read(account->lock);
        while (!account->chunks) {
            read.unlock();
            {
                std::unique_lock build(account->lock);
                if (!account->chunks) buildChunks(*account, uid);
            }
            read.lock();
        }
        const mem::TermIndex& index = *account->chunks;
        const std::vector<char> searched = index.select([](const mem::TermIndex::Text&) { return true; });
        scoring(uid);
        auto hits = index.hits(index.weigh(query, searched, {}), searched, threshold);
        out.count = static_cast<int64_t>(hits.size());
        // On equal scores the newer document comes first, and within one document the earlier
        // chunk, so its passages read in order.
        const auto better = [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            const auto& x = index.text(a.second);
            const auto& y = index.text(b.second);
            if (x.order != y.order) return x.order > y.order;
            return x.position < y.position;
        };
        const size_t keep = std::min(hits.size(), static_cast<size_t>(std::max(limit, 0)));
        std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
        for (size_t i = 0; i < keep; ++i)
            best.emplace_back(hits[i].first, index.text(hits[i].second).seq);
    }
    trimIndexes();
    // Taken after trimIndexes and after the owner's lock is gone, and held for the whole loop, so
    // the rows come from one state of the database.
    std::lock_guard lock(mutex_);
    for (const auto& [score, seq] : best) {
        auto s = db_.prepare("SELECT c.id, c.document_id, c.chunk_index, c.content, c.token_count, c.created_at, "
                             "d.filename FROM chunks c JOIN documents d ON d.id = c.document_id WHERE c.seq = ?1");
        s.bind(1, seq);
        if (!s.step()) continue; // deleted meanwhile
        ChunkRow c;
        c.id = s.text(0);
        c.documentId = s.text(1);
        c.uid = uid;
        c.chunkIndex = s.integer(2);
        c.content = s.text(3);
        c.tokenCount = s.integer(4);
        c.createdAt = s.integer(5);
        c.filename = s.text(6);
        out.rows.push_back(std::move(c));
        out.scores.push_back(score);
    }
    return out;
}

// Finds the owner first and releases mutex_ before locking the slot, as deleteMemory does.
bool MemStore::deleteDocument(const std::string& id) {
    std::string uid;
    {
        std::lock_guard lock(mutex_);
        auto s = db_.prepare("SELECT uid FROM documents WHERE id = ?1");
        s.bind(1, id);
        if (!s.step()) return false;
        uid = s.text(0);
    }
    const auto account = slot(uid);
    std::unique_lock write(account->lock);
    std::vector<int64_t> gone;
    bool deleted = false;
    {
        std::lock_guard lock(mutex_);
        // The seqs are collected before the delete, as the index can be told what to remove only
        // by seq and the rows are about to go.
        auto s = db_.prepare("SELECT seq FROM chunks WHERE document_id = ?1");
        s.bind(1, id);
        while (s.step())
            gone.push_back(s.integer(0));
        Database::Transaction tx(db_);
        db_.prepare("DELETE FROM chunks WHERE document_id = ?1").bind(1, id).run();
        db_.prepare("DELETE FROM documents WHERE id = ?1").bind(1, id).run();
        // Must directly follow the delete from documents: it reports whether the document itself
        // was removed, not how many chunks were.
        deleted = db_.changes() > 0;
        tx.commit();
    }
    if (account->chunks) {
        for (const int64_t seq : gone)
            account->chunks->remove(seq);
        indexChanged(*account);
    }
    return deleted;
}

// The boundary matches kLive: a memory that expires exactly at nowMs no longer answers and is
// removed. Indexes are not touched; their entries carry the expiry time and are filtered out by
// it.
int64_t MemStore::purgeExpired(int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    // Snapshots go first, because they are found through their current row, which the second
    // statement deletes.
    db_.prepare("DELETE FROM memories WHERE version_of IN (SELECT id FROM memories WHERE version_of IS NULL "
                "AND expires_at IS NOT NULL AND expires_at <= ?1)")
        .bind(1, nowMs)
        .run();
    db_.prepare(
           "DELETE FROM memories WHERE version_of IS NULL AND expires_at IS NOT NULL AND expires_at <= ?1")
        .bind(1, nowMs)
        .run();
    // Counts the memories of the second delete alone, so a memory with three snapshots adds 1, not
    // 4.
    const int64_t removed = db_.changes();
    tx.commit();
    return removed;
}

// ---- search indexes -----------------------------------------------------------------------------------

std::shared_ptr<MemStore::SearchSlot> MemStore::slot(const std::string& uid) {
    std::lock_guard lock(slotsMutex_);
    auto& slot = slots_[uid];
    if (!slot) slot = std::make_shared<SearchSlot>();
    slot->lastUse = ++useClock_;
    return slot;
}

// The caller holds the slot's lock exclusively, which keeps inserts and updates for this owner out
// while the batches are read. The index is put into the slot only when complete, so an exception
// midway leaves the slot without one.
void MemStore::buildMemories(SearchSlot& slot, const std::string& uid, int64_t nowMs) {
    auto index = std::make_unique<mem::TermIndex>();
    int64_t after = 0;
    for (;;) {
        // Short batches: other accounts' statements get the connection in between.
        std::vector<std::pair<mem::TermIndex::Text, std::string>> batch;
        {
            std::lock_guard lock(mutex_);
            auto s = db_.prepare("SELECT seq, memory_type, superseded_by IS NOT NULL, expires_at, terms FROM memories "
                                 "WHERE uid = ?1 AND version_of IS NULL AND (expires_at IS NULL OR expires_at > ?2) "
                                 "AND seq > ?3 ORDER BY seq LIMIT 2000");
            s.bind(1, uid).bind(2, nowMs).bind(3, after);
            while (s.step()) {
                mem::TermIndex::Text text;
                text.seq = s.integer(0);
                text.type = s.text(1);
                text.superseded = s.integer(2) != 0;
                text.expiresAt = s.optInteger(3);
                batch.emplace_back(std::move(text), s.text(4));
            }
        }
        if (batch.empty()) break;
        // The next batch starts after the last seq read, so rows deleted between batches can't
        // cause others to be skipped. 4500 memories come as 2000, 2000 and 500, and a fourth,
        // empty batch ends the loop.
        after = batch.back().first.seq;
        for (auto& [text, terms] : batch)
            index->load(std::move(text), std::string_view(terms));
    }
    // Ends the bulk load begun with load(); it comes before the index is handed to the slot, where
    // searches can reach it.
    index->loaded();
    slot.memories = std::move(index);
    indexChanged(slot);
}

// Built in batches like buildMemories, under the same exclusive lock. The join supplies the
// document's seq, which ranks newer documents first on a tie.
void MemStore::buildChunks(SearchSlot& slot, const std::string& uid) {
    auto index = std::make_unique<mem::TermIndex>();
    int64_t after = 0;
    for (;;) {
        std::vector<std::pair<mem::TermIndex::Text, std::string>> batch;
        {
            std::lock_guard lock(mutex_);
            auto s = db_.prepare("SELECT c.seq, d.seq, c.chunk_index, c.terms FROM chunks c JOIN documents d ON "
                                 "d.id = c.document_id WHERE c.uid = ?1 AND c.seq > ?2 ORDER BY c.seq LIMIT 2000");
            s.bind(1, uid).bind(2, after);
            while (s.step()) {
                mem::TermIndex::Text text;
                text.seq = s.integer(0);
                text.order = s.integer(1);
                text.position = s.integer(2);
                batch.emplace_back(std::move(text), s.text(3));
            }
        }
        if (batch.empty()) break;
        after = batch.back().first.seq;
        for (auto& [text, terms] : batch)
            index->load(std::move(text), std::string_view(terms));
    }
    index->loaded();
    slot.chunks = std::move(index);
    indexChanged(slot);
}

// To be called after each index change, with the slot's lock held exclusively. It may reset either
// index, so references into them are invalid afterwards.
void MemStore::indexChanged(SearchSlot& slot) {
    // An index whose removed texts outweigh the others is built again on its next use.
    for (auto* index : {&slot.memories, &slot.chunks})
        if (*index && (*index)->removed() > 1000 && (*index)->removed() * 2 > (*index)->size()) index->reset();
    slot.bytes = (slot.memories ? slot.memories->bytes() : 0) + (slot.chunks ? slot.chunks->bytes() : 0);
}

// Frees the least recently used indexes until the total fits kIndexBudget. The slot pointers are
// copied so that slotsMutex_ is free again before any slot is locked; scoring() takes the two in
// the opposite order. Callers must hold no slot's lock.
void MemStore::trimIndexes() {
    std::vector<std::shared_ptr<SearchSlot>> byAge;
    size_t total = 0;
    {
        std::lock_guard lock(slotsMutex_);
        for (const auto& [uid, slot] : slots_) {
            total += slot->bytes;
            // Slots without an index are left out, so the last entry after sorting, the one spared
            // below, is one that really holds memory.
            if (slot->bytes > 0) byAge.push_back(slot);
        }
    }
    if (total <= kIndexBudget) return;
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a->lastUse < b->lastUse; });
    // The most recently used index stays, whatever its size.
    for (size_t i = 0; i + 1 < byAge.size() && total > kIndexBudget; ++i) {
        // Only tries the lock, so a caller never waits for another owner's search or build just to
        // free memory.
        std::unique_lock write(byAge[i]->lock, std::try_to_lock);
        if (!write.owns_lock()) continue; // in use: it may go next time
        total -= byAge[i]->bytes;
        byAge[i]->memories.reset();
        byAge[i]->chunks.reset();
        byAge[i]->bytes = 0;
    }
}

void MemStore::setScoringHook(std::function<void(const std::string& uid)> hook) {
    std::lock_guard lock(slotsMutex_);
    scoringHook_ = std::move(hook);
}

// Called just before weighing, with the owner's lock held, so the hook must not call back into a
// method that locks the same owner. The hook is copied and run outside slotsMutex_, so a slow one
// doesn't hold up other owners' access to their slots.
void MemStore::scoring(const std::string& uid) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(slotsMutex_);
        hook = scoringHook_;
    }
    if (hook) hook(uid);
}

} // namespace norv::server
