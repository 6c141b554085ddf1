/*
 * Persists accounts, tokens, shares, visits, pairing codes and devices in one SQLite database. The
 * public methods take mutex_ before touching the shared connection, and the helpers ending in
 * Locked rely on their caller holding it. Methods that check something and then write do both
 * inside one transaction, so a quota or a one-time token cannot change between the two steps.
 * Shares pass through insertShare, perhaps bindShare or a lifetime restart, and after expiry
 * through takeExpiredFiles and then purge. Secrets arrive here already hashed, and the current
 * time is always a parameter, never read from a clock.
 */
#include "server/store.h"

#include "server/crypto.h"
#include "server/plans.h"

namespace norv::server {

namespace {

// Each statement uses IF NOT EXISTS, so the script runs at every start; it does not alter a table
// that already exists, which is why migrate adds columns separately. Slugs are unique across
// documents and links together. Units differ: shares, tokens and sessions hold seconds, while
// pair_codes and devices hold milliseconds.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  uid TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  plan TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  token_hash TEXT PRIMARY KEY,
  uid TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  family TEXT,
  admin INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS refresh_tokens_family ON refresh_tokens(family);
CREATE TABLE IF NOT EXISTS revoked_families(
  family TEXT PRIMARY KEY,
  revoked_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS web_sessions(
  session_hash TEXT PRIMARY KEY,
  uid TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS shares(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK(kind IN ('doc', 'link')),
  slug TEXT NOT NULL UNIQUE,
  record_id TEXT,
  uid TEXT NOT NULL,
  anon_key TEXT,
  claim_hash TEXT,
  url TEXT,
  filename TEXT,
  content_type TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  file_key TEXT,
  comment TEXT,
  password_hash TEXT,
  ctime INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  exp_days INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  download_count INTEGER NOT NULL DEFAULT 0,
  view_count INTEGER NOT NULL DEFAULT 0,
  file_deleted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS shares_owner ON shares(uid, kind, seq);
CREATE INDEX IF NOT EXISTS shares_anon ON shares(anon_key, expires_at);
CREATE INDEX IF NOT EXISTS shares_expiry ON shares(expires_at);
CREATE TABLE IF NOT EXISTS visits(
  share_seq INTEGER NOT NULL REFERENCES shares(seq) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  country TEXT NOT NULL,
  referer TEXT NOT NULL,
  device TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS visits_share ON visits(share_seq, at);
CREATE TABLE IF NOT EXISTS pair_codes(
  code TEXT PRIMARY KEY,
  uid TEXT NOT NULL,
  name TEXT,
  platform TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  claimed_at INTEGER);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  uid TEXT NOT NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  capabilities TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER);
CREATE INDEX IF NOT EXISTS devices_owner ON devices(uid, created_at);
)sql";

// The order is a contract with readShare, which reads by position. A new column belongs at the
// end, with a matching index there; inserting one in the middle shifts all the later fields.
constexpr const char* kShareColumns =
    "seq, kind, slug, record_id, uid, anon_key, claim_hash, url, filename, content_type, size, file_key, "
    "comment, password_hash, ctime, mtime, exp_days, expires_at, created_at, download_count, view_count, "
    "file_deleted";

// Expects a statement that has just stepped onto a row selected with kShareColumns. Nullable
// columns go through optText, so an absent value stays distinct from an empty one.
ShareRow readShare(const Statement& s) {
    ShareRow r;
    r.seq = s.integer(0);
    r.kind = s.text(1);
    r.slug = s.text(2);
    r.recordId = s.optText(3);
    r.uid = s.text(4);
    r.anonKey = s.optText(5);
    r.claimHash = s.optText(6);
    r.url = s.optText(7);
    r.filename = s.optText(8);
    r.contentType = s.optText(9);
    r.size = s.integer(10);
    r.fileKey = s.optText(11);
    r.comment = s.optText(12);
    r.passwordHash = s.optText(13);
    r.ctime = s.integer(14);
    r.mtime = s.integer(15);
    r.expDays = s.integer(16);
    r.expiresAt = s.integer(17);
    r.createdAt = s.integer(18);
    r.downloadCount = s.integer(19);
    r.viewCount = s.integer(20);
    r.fileDeleted = s.integer(21) != 0;
    return r;
}

Device readDevice(const Statement& s) {
    Device d;
    d.id = s.text(0);
    d.uid = s.text(1);
    d.name = s.text(2);
    d.platform = s.text(3);
    d.capabilitiesJson = s.text(4);
    d.createdAt = s.integer(5);
    d.lastSeenAt = s.optInteger(6);
    return d;
}

// Same contract as kShareColumns, here with readDevice. The token hash is deliberately not among
// the columns, so a Device never carries it.
constexpr const char* kDeviceColumns = "id, uid, name, platform, capabilities, created_at, last_seen_at";

} // namespace

Store::Store(const std::string& path) : db_(path) {
    // These settings come before migrate because SQLite ignores a change of foreign_keys inside a
    // transaction and cannot switch to WAL there either.
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec("PRAGMA synchronous=NORMAL");
    // SQLite leaves foreign keys off by default for each connection. Without this, deleting a
    // share would leave its rows in visits behind, since ON DELETE CASCADE would do nothing.
    db_.exec("PRAGMA foreign_keys=ON");
    migrate();
}

// Brings an older database up to the current schema in one transaction. The ALTER statements must
// run before kSchema, because that script creates an index on refresh_tokens(family) and would
// fail on a table without the column.
void Store::migrate() {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    // Folders made before token chains and administrator grants: the refresh tokens gain their columns.
    bool hasFamily = true;
    {
        auto columns = db_.prepare("SELECT name FROM pragma_table_info('refresh_tokens')");
        bool tableExists = false;
        hasFamily = false;
        while (columns.step()) {
            tableExists = true;
            hasFamily = hasFamily || columns.text(0) == "family";
        }
        hasFamily = hasFamily || !tableExists;
    }
    if (!hasFamily) {
        db_.exec("ALTER TABLE refresh_tokens ADD COLUMN family TEXT");
        db_.exec("ALTER TABLE refresh_tokens ADD COLUMN admin INTEGER NOT NULL DEFAULT 0");
    }
    db_.exec(kSchema);
    db_.exec("PRAGMA user_version=2");
    tx.commit();
}

// Finds or creates the account for an email in one transaction. For an existing email the insert
// does nothing, so the uid and creation time survive. A given plan overwrites the stored one,
// while no plan leaves it alone, with the default used only for new rows. markAdmin can set the
// flag but passing false never clears it.
Account Store::ensureAccount(const std::string& email, const std::optional<std::string>& plan, bool markAdmin,
                             int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    {
        auto insert =
            db_.prepare("INSERT INTO accounts(uid, email, plan, is_admin, created_at) VALUES(?, ?, ?, 0, ?) "
                        "ON CONFLICT(email) DO NOTHING");
        insert.bind(1, "u_" + randomId(14))
            .bind(2, email)
            .bind(3, plan.value_or(defaultPlan().id))
            .bind(4, nowSeconds);
        insert.run();
    }
    if (plan) db_.prepare("UPDATE accounts SET plan = ? WHERE email = ?").bind(1, *plan).bind(2, email).run();
    if (markAdmin) db_.prepare("UPDATE accounts SET is_admin = 1 WHERE email = ?").bind(1, email).run();
    auto select = db_.prepare("SELECT uid, email, plan, is_admin, created_at FROM accounts WHERE email = ?");
    select.bind(1, email);
    if (!select.step()) throw DatabaseError("account vanished");
    Account a{select.text(0), select.text(1), select.text(2), select.integer(3) != 0, select.integer(4)};
    tx.commit();
    return a;
}

std::optional<Account> Store::accountByUid(const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT uid, email, plan, is_admin, created_at FROM accounts WHERE uid = ?");
    s.bind(1, uid);
    if (!s.step()) return std::nullopt;
    return Account{s.text(0), s.text(1), s.text(2), s.integer(3) != 0, s.integer(4)};
}

void Store::addRefreshToken(const std::string& hash, const std::string& uid, int64_t nowSeconds,
                            int64_t expiresAt, const std::string& family, bool admin) {
    std::lock_guard lock(mutex_);
    db_.prepare("INSERT INTO refresh_tokens(token_hash, uid, created_at, expires_at, family, admin) "
                "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, hash)
        .bind(2, uid)
        .bind(3, nowSeconds)
        .bind(4, expiresAt)
        .bind(5, family)
        .bind(6, int64_t(admin ? 1 : 0))
        .run();
}

// Spends a refresh token exactly once. The row is marked as used rather than deleted, because a
// second appearance can only be recognised while the first use is still on record; purge removes
// it after expiry. Unknown and expired tokens are refused without touching the chain.
std::optional<RefreshGrant> Store::consumeRefreshToken(const std::string& hash, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    auto s = db_.prepare("SELECT uid, used_at, family, admin FROM refresh_tokens WHERE token_hash = ? AND "
                         "expires_at > ?");
    s.bind(1, hash).bind(2, nowSeconds);
    if (!s.step()) return std::nullopt;
    // Tokens from before chains existed have a null family, read here as an empty string.
    // ShareService::issueTokens then starts a new chain for them.
    RefreshGrant grant{s.text(0), s.optText(2).value_or(""), s.integer(3) != 0};
    if (!s.isNull(1)) {
        // A used token comes back: it was copied. Whoever holds the newer tokens of its chain may be the
        // thief, so the whole chain ends, access tokens included.
        if (!grant.family.empty()) {
            // Only unused tokens are deleted, which stops further rotation. The entry in
            // revoked_families is what reaches access tokens, since those are not stored and are
            // checked against that table.
            db_.prepare("DELETE FROM refresh_tokens WHERE family = ? AND used_at IS NULL")
                .bind(1, grant.family)
                .run();
            db_.prepare("INSERT OR IGNORE INTO revoked_families(family, revoked_at) VALUES(?, ?)")
                .bind(1, grant.family)
                .bind(2, nowSeconds)
                .run();
        }
        // The commit is needed although the caller gets a refusal: the revocation has to outlast
        // this call.
        tx.commit();
        return std::nullopt;
    }
    db_.prepare("UPDATE refresh_tokens SET used_at = ? WHERE token_hash = ?")
        .bind(1, nowSeconds)
        .bind(2, hash)
        .run();
    tx.commit();
    return grant;
}

bool Store::familyRevoked(const std::string& family) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT 1 FROM revoked_families WHERE family = ?");
    s.bind(1, family);
    return s.step();
}

void Store::addWebSession(const std::string& hash, const std::string& uid, int64_t expiresAt) {
    std::lock_guard lock(mutex_);
    db_.prepare("INSERT INTO web_sessions(session_hash, uid, expires_at) VALUES(?, ?, ?)")
        .bind(1, hash)
        .bind(2, uid)
        .bind(3, expiresAt)
        .run();
}

// A session ends at the exact second of expires_at, since the comparison is strict. An expired row
// is ignored here and stays until purge deletes it.
std::optional<std::string> Store::webSessionUid(const std::string& hash, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT uid FROM web_sessions WHERE session_hash = ? AND expires_at > ?");
    s.bind(1, hash).bind(2, nowSeconds);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void Store::deleteWebSession(const std::string& hash) {
    std::lock_guard lock(mutex_);
    db_.prepare("DELETE FROM web_sessions WHERE session_hash = ?").bind(1, hash).run();
}

// Counts unexpired shares for a quota; the caller must hold mutex_. Anonymous quotas match the
// anonymous key and take documents and links together. Account quotas match the uid and, if a kind
// is given, only that kind. A share with expires_at equal to now is no longer active, which agrees
// with the "<=" in takeExpiredFiles.
int64_t Store::activeCountLocked(const Quota& quota, int64_t nowSeconds) {
    if (quota.scope == Quota::Scope::Anonymous) {
        auto s = db_.prepare("SELECT COUNT(*) FROM shares WHERE anon_key = ? AND uid = ? AND expires_at > ?");
        s.bind(1, quota.key).bind(2, kAnonymousUid).bind(3, nowSeconds);
        s.step();
        return s.integer(0);
    }
    auto s = db_.prepare(
        "SELECT COUNT(*) FROM shares WHERE uid = ? AND (? IS NULL OR kind = ?) AND expires_at > ?");
    // The kind is bound twice: once for the IS NULL test that switches the filter off, once for
    // the comparison itself.
    s.bind(1, quota.key).bind(2, quota.kind).bind(3, quota.kind).bind(4, nowSeconds);
    s.step();
    return s.integer(0);
}

int64_t Store::activeCount(const Quota& quota, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    return activeCountLocked(quota, nowSeconds);
}

// Checks the quota and inserts under one lock and transaction, so two simultaneous uploads cannot
// both take the last free place. The row is then read back, which gives the caller its seq and the
// column defaults. A missing limit means unlimited.
InsertOutcome Store::insertShare(ShareRow row, const Quota& quota, bool slugIsCustom,
                                 const std::function<std::string()>& newSlug, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    const int64_t active = activeCountLocked(quota, nowSeconds);
    // The count excludes the new share, hence ">=": with a limit of 5 and 5 active shares this is
    // refused, with 4 it goes on.
    if (quota.limit && active >= *quota.limit) return {InsertOutcome::Status::QuotaExceeded, active, 0, {}};
    if (quota.maxBytes) {
        const int64_t bytes = activeBytesLocked(quota, nowSeconds);
        // Filling the allowance exactly is permitted. With 100 bytes allowed and 60 in use, a
        // share of 40 passes and one of 41 is refused.
        if (bytes + row.size > *quota.maxBytes)
            return {InsertOutcome::Status::QuotaExceeded, active, bytes, {}};
    }

    // The UNIQUE constraint detects a taken slug, so no separate lookup is needed. A slug chosen
    // by the user is reported as taken, never replaced. A generated one is redrawn up to eight
    // times, and the ninth failed insert passes the error on.
    for (int attempt = 0;; ++attempt) {
        try {
            auto s = db_.prepare(
                "INSERT INTO shares(kind, slug, record_id, uid, anon_key, claim_hash, url, filename, "
                "content_type, "
                "size, file_key, comment, password_hash, ctime, mtime, exp_days, expires_at, created_at) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            s.bind(1, row.kind)
                .bind(2, row.slug)
                .bind(3, row.recordId)
                .bind(4, row.uid)
                .bind(5, row.anonKey)
                .bind(6, row.claimHash)
                .bind(7, row.url)
                .bind(8, row.filename)
                .bind(9, row.contentType)
                .bind(10, row.size)
                .bind(11, row.fileKey)
                .bind(12, row.comment)
                .bind(13, row.passwordHash)
                .bind(14, row.ctime)
                .bind(15, row.mtime)
                .bind(16, row.expDays)
                .bind(17, row.expiresAt)
                .bind(18, row.createdAt);
            s.run();
            break;
        } catch (const ConstraintError&) {
            if (slugIsCustom) return {InsertOutcome::Status::SlugTaken, active, 0, {}};
            if (attempt >= 8) throw;
            row.slug = newSlug();
        }
    }
    auto s = db_.prepare(std::string("SELECT ") + kShareColumns + " FROM shares WHERE slug = ?");
    s.bind(1, row.slug);
    if (!s.step()) throw DatabaseError("share vanished");
    ShareRow stored = readShare(s);
    tx.commit();
    // The earlier count plus one covers the new row without a second query. The byte total is left
    // at 0 on success.
    return {InsertOutcome::Status::Inserted, active + 1, 0, std::move(stored)};
}

std::optional<ShareRow> Store::shareBySlug(const std::string& slug) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kShareColumns + " FROM shares WHERE slug = ?");
    s.bind(1, slug);
    if (!s.step()) return std::nullopt;
    return readShare(s);
}

// Pages from newest to oldest. Without a uid the shares of all owners are listed; without
// beforeSeq the page starts at the newest. The caller passes the last seq of one page to get the
// next, and since seq never changes, new shares do not shift later pages.
std::vector<ShareRow> Store::listShares(const std::optional<std::string>& uid, const std::string& kind,
                                        std::optional<int64_t> beforeSeq, int limit) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kShareColumns +
                         " FROM shares WHERE kind = ? AND (? IS NULL OR uid = ?) AND (? IS NULL OR seq < ?) "
                         "ORDER BY seq DESC LIMIT ?");
    s.bind(1, kind).bind(2, uid).bind(3, uid).bind(4, beforeSeq).bind(5, beforeSeq).bind(6, limit);
    std::vector<ShareRow> rows;
    while (s.step())
        rows.push_back(readShare(s));
    return rows;
}

std::vector<ShareRow> Store::sharesCreatedAfter(const std::string& uid, int64_t afterSeq, int limit) {
    std::lock_guard lock(mutex_);
    // The sequence grows with every share and writes are serialized, so no row can appear behind a cursor.
    auto s = db_.prepare(std::string("SELECT ") + kShareColumns +
                         " FROM shares WHERE uid = ? AND seq > ? ORDER BY seq LIMIT ?");
    s.bind(1, uid).bind(2, afterSeq).bind(3, limit);
    std::vector<ShareRow> rows;
    while (s.step())
        rows.push_back(readShare(s));
    return rows;
}

// changePassword separates "leave it" from "remove it": when true, an empty optional writes NULL
// and so clears the password. The modification time moves on in either case, even if neither value
// changed.
void Store::updateLink(int64_t seq, const std::optional<std::string>& url, bool changePassword,
                       const std::optional<std::string>& passwordHash, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    if (url) db_.prepare("UPDATE shares SET url = ? WHERE seq = ?").bind(1, *url).bind(2, seq).run();
    if (changePassword)
        db_.prepare("UPDATE shares SET password_hash = ? WHERE seq = ?")
            .bind(1, passwordHash)
            .bind(2, seq)
            .run();
    db_.prepare("UPDATE shares SET mtime = ? WHERE seq = ?").bind(1, nowSeconds).bind(2, seq).run();
    tx.commit();
}

// The lifetime counts from now, not from the old expiry, and ctime moves too. With nowSeconds
// 1,000,000 and 7 days, expires_at becomes 1,000,000 + 604,800 = 1,604,800. No quota is checked;
// restartLifetimeWithin does that.
void Store::restartLifetime(int64_t seq, int64_t nowSeconds, int64_t expDays) {
    std::lock_guard lock(mutex_);
    db_.prepare("UPDATE shares SET ctime = ?, mtime = ?, exp_days = ?, expires_at = ? WHERE seq = ?")
        .bind(1, nowSeconds)
        .bind(2, nowSeconds)
        .bind(3, expDays)
        .bind(4, nowSeconds + expDays * 86400)
        .bind(5, seq)
        .run();
}

// Returns nothing on success and the active count when the quota refuses, so a value here means
// failure.
std::optional<int64_t> Store::restartLifetimeWithin(int64_t seq, int64_t nowSeconds, int64_t expDays,
                                                    const Quota& quota) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    auto s = db_.prepare("SELECT expires_at FROM shares WHERE seq = ?");
    s.bind(1, seq);
    // Only an expired share needs a free place, because a live one is already in the count. With a
    // limit of 3 and 3 active shares, renewing one of them works, but reviving a fourth that has
    // expired returns 3.
    if (s.step() && s.integer(0) <= nowSeconds && quota.limit) {
        const int64_t active = activeCountLocked(quota, nowSeconds);
        if (active >= *quota.limit) return active;
    }
    db_.prepare("UPDATE shares SET ctime = ?, mtime = ?, exp_days = ?, expires_at = ? WHERE seq = ?")
        .bind(1, nowSeconds)
        .bind(2, nowSeconds)
        .bind(3, expDays)
        .bind(4, nowSeconds + expDays * 86400)
        .bind(5, seq)
        .run();
    tx.commit();
    return std::nullopt;
}

// Returns the key of a file the caller still has to remove from disk. The key is read before the
// row goes, and it is left out when a sweep has already taken the file. The visits go with the row
// through the cascade.
std::optional<std::string> Store::deleteShare(int64_t seq) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    auto s = db_.prepare("SELECT file_key, file_deleted FROM shares WHERE seq = ?");
    s.bind(1, seq);
    std::optional<std::string> file;
    if (s.step() && s.integer(1) == 0) file = s.optText(0);
    db_.prepare("DELETE FROM shares WHERE seq = ?").bind(1, seq).run();
    tx.commit();
    return file;
}

// Moves an anonymous share to an account. Clearing anon_key takes it out of the anonymous quota,
// and an existing record id wins over the one passed in. False means the account's quota is full.
bool Store::bindShare(int64_t seq, const std::string& uid, const std::optional<std::string>& recordId,
                      int64_t nowSeconds, const Quota& quota) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    if (quota.limit && activeCountLocked(quota, nowSeconds) >= *quota.limit) return false;
    // The condition on the anonymous uid keeps a share that already has an owner from being taken
    // over by another account.
    db_.prepare("UPDATE shares SET uid = ?, anon_key = NULL, record_id = COALESCE(record_id, ?), mtime = ? "
                "WHERE seq = ? AND uid = ?")
        .bind(1, uid)
        .bind(2, recordId)
        .bind(3, nowSeconds)
        .bind(4, seq)
        .bind(5, kAnonymousUid)
        .run();
    tx.commit();
    return true;
}

// Sums by anonymous key whatever the scope of the quota, so maxBytes has meaning only for
// anonymous quotas. COALESCE is there because SUM over no rows gives NULL, not 0. The caller must
// hold mutex_.
int64_t Store::activeBytesLocked(const Quota& quota, int64_t nowSeconds) {
    auto s = db_.prepare("SELECT COALESCE(SUM(size), 0) FROM shares WHERE anon_key = ? AND uid = ? AND "
                         "expires_at > ?");
    s.bind(1, quota.key).bind(2, kAnonymousUid).bind(3, nowSeconds);
    s.step();
    return s.integer(0);
}

int64_t Store::activeBytes(const Quota& quota, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    return activeBytesLocked(quota, nowSeconds);
}

// Writes the visit and the counters together so that they stay in step. A download also counts as
// a view. If the share no longer exists, the foreign key makes the insert fail before any counter
// is touched.
void Store::recordVisit(int64_t seq, const Visit& visit, bool download) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    db_.prepare("INSERT INTO visits(share_seq, at, country, referer, device) VALUES(?, ?, ?, ?, ?)")
        .bind(1, seq)
        .bind(2, visit.at)
        .bind(3, visit.country)
        .bind(4, visit.referer)
        .bind(5, visit.device)
        .run();
    db_.prepare(
           "UPDATE shares SET view_count = view_count + 1, download_count = download_count + ? WHERE seq = ?")
        .bind(1, download ? 1 : 0)
        .bind(2, seq)
        .run();
    tx.commit();
}

// Oldest first. The lower bound is inclusive, and without one the whole recorded history is
// returned.
std::vector<Visit> Store::visits(int64_t seq, std::optional<int64_t> sinceSeconds) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT at, country, referer, device FROM visits WHERE share_seq = ? AND "
                         "(? IS NULL OR at >= ?) ORDER BY at");
    s.bind(1, seq).bind(2, sinceSeconds).bind(3, sinceSeconds);
    std::vector<Visit> out;
    while (s.step())
        out.push_back({s.integer(0), s.text(1), s.text(2), s.text(3)});
    return out;
}

Usage Store::usage(const std::string& uid, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Usage u;
    u.docs = activeCountLocked({Quota::Scope::Account, uid, std::string("doc"), std::nullopt}, nowSeconds);
    u.links = activeCountLocked({Quota::Scope::Account, uid, std::string("link"), std::nullopt}, nowSeconds);
    return u;
}

// Hands over each expired file once: the keys are collected and the same rows marked in one
// transaction, so a later call does not return them again. Both statements must keep the same
// condition, or files would be marked without being returned. Removing them from disk is the
// caller's part.
std::vector<std::string> Store::takeExpiredFiles(int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    auto s = db_.prepare("SELECT file_key FROM shares WHERE file_key IS NOT NULL AND file_deleted = 0 AND "
                         "expires_at <= ?");
    s.bind(1, nowSeconds);
    std::vector<std::string> files;
    while (s.step())
        files.push_back(s.text(0));
    db_.prepare("UPDATE shares SET file_deleted = 1 WHERE file_key IS NOT NULL AND file_deleted = 0 AND "
                "expires_at <= ?")
        .bind(1, nowSeconds)
        .run();
    tx.commit();
    return files;
}

void Store::purge(int64_t nowSeconds, int64_t keepExpiredSeconds) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    // A document whose file has not been handed out by takeExpiredFiles is kept, because its row
    // holds the only key to that file in the database.
    db_.prepare("DELETE FROM shares WHERE expires_at <= ? AND (file_key IS NULL OR file_deleted = 1)")
        .bind(1, nowSeconds - keepExpiredSeconds)
        .run();
    db_.prepare("DELETE FROM refresh_tokens WHERE expires_at <= ?").bind(1, nowSeconds).run();
    // An access token of a revoked chain lives an hour at most.
    db_.prepare("DELETE FROM revoked_families WHERE revoked_at <= ?").bind(1, nowSeconds - 86400).run();
    db_.prepare("DELETE FROM web_sessions WHERE expires_at <= ?").bind(1, nowSeconds).run();
    // Pair codes store milliseconds, so the limit is scaled. At 1,000,000 seconds, codes that
    // expired at or before 913,600,000 ms go. The extra day lets claimPairCode still answer
    // "expired" or "already used" instead of "not found".
    db_.prepare("DELETE FROM pair_codes WHERE expires_at <= ?").bind(1, (nowSeconds - 86400) * 1000).run();
    tx.commit();
}

// False means the code is already taken, so the caller can try another one. Both times are in
// milliseconds.
bool Store::addPairCode(const std::string& code, const std::string& uid,
                        const std::optional<std::string>& name, const std::optional<std::string>& platform,
                        int64_t nowMs, int64_t expiresAtMs) {
    std::lock_guard lock(mutex_);
    try {
        db_.prepare("INSERT INTO pair_codes(code, uid, name, platform, created_at, expires_at) VALUES(?, ?, "
                    "?, ?, ?, ?)")
            .bind(1, code)
            .bind(2, uid)
            .bind(3, name)
            .bind(4, platform)
            .bind(5, nowMs)
            .bind(6, expiresAtMs)
            .run();
        return true;
    } catch (const ConstraintError&) {
        return false;
    }
}

// Turns a code into a device exactly once. Marking the code and adding the device share a
// transaction, so a code is not used up without a device to show for it. The owner is taken from
// the code's row, and device.uid is ignored.
PairClaim Store::claimPairCode(const std::string& code, const Device& device, const std::string& tokenHash,
                               int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Database::Transaction tx(db_);
    auto s = db_.prepare("SELECT uid, expires_at, claimed_at FROM pair_codes WHERE code = ?");
    s.bind(1, code);
    if (!s.step()) return {PairClaim::Status::NotFound, {}};
    const std::string uid = s.text(0);
    // Tested before expiry, so a claimed code keeps reporting AlreadyUsed even after its time has
    // passed.
    if (!s.isNull(2)) return {PairClaim::Status::AlreadyUsed, {}};
    if (nowMs >= s.integer(1)) return {PairClaim::Status::Expired, {}};
    db_.prepare("UPDATE pair_codes SET claimed_at = ? WHERE code = ?").bind(1, nowMs).bind(2, code).run();
    db_.prepare("INSERT INTO devices(id, uid, name, platform, capabilities, token_hash, created_at) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bind(1, device.id)
        .bind(2, uid)
        .bind(3, device.name)
        .bind(4, device.platform)
        .bind(5, device.capabilitiesJson)
        .bind(6, tokenHash)
        .bind(7, nowMs)
        .run();
    tx.commit();
    return {PairClaim::Status::Claimed, uid};
}

// The id breaks ties between devices created in the same millisecond, which keeps the order stable
// from call to call.
std::vector<Device> Store::listDevices(const std::string& uid, int limit) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kDeviceColumns +
                         " FROM devices WHERE uid = ? ORDER BY created_at DESC, id LIMIT ?");
    s.bind(1, uid).bind(2, limit);
    std::vector<Device> out;
    while (s.step())
        out.push_back(readDevice(s));
    return out;
}

int64_t Store::deviceCount(const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT COUNT(*) FROM devices WHERE uid = ?");
    s.bind(1, uid);
    s.step();
    return s.integer(0);
}

// The uid in the condition means an account can delete only its own devices; another account's id
// gives false, just like an unknown one.
bool Store::deleteDevice(const std::string& uid, const std::string& id) {
    std::lock_guard lock(mutex_);
    db_.prepare("DELETE FROM devices WHERE uid = ? AND id = ?").bind(1, uid).bind(2, id).run();
    // changes() reports on the last statement of the shared connection, so it has to be read
    // before the lock is released.
    return db_.changes() > 0;
}

// A successful lookup also counts as a sign of life: last_seen_at is written, and the returned
// copy is set to the same time because it was read before the update.
std::optional<Device> Store::deviceByTokenHash(const std::string& hash, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE token_hash = ?");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    Device d = readDevice(s);
    db_.prepare("UPDATE devices SET last_seen_at = ? WHERE id = ?").bind(1, nowMs).bind(2, d.id).run();
    d.lastSeenAt = nowMs;
    return d;
}

} // namespace norv::server
