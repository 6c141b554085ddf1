/*
 * Runs SQL over one SQLite connection and turns failed prepares, binds, steps and execs into
 * exceptions. A Statement is prepared, bound, stepped and then read by column while its row is
 * current; nothing resets it for a second run. A Transaction works on the same connection, so
 * statements run during its lifetime belong to it.
 */
#include "server/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::server {

namespace {
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
    std::string message = std::string(what) + ": " + sqlite3_errmsg(db);
    // The low byte is the primary result code, so extended codes are caught too: 2067 (unique) &
    // 0xff is 19, SQLITE_CONSTRAINT. Other constraint kinds, such as NOT NULL, also end up here.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(message);
    throw DatabaseError(message);
}
} // namespace

void keepDatabasePrivate(const std::string& path) {
    // Only a file that is not there yet is opened (to make it 0600): closing a descriptor of a database
    // this process has open in SQLite drops SQLite's POSIX locks on it, and another process's writes
    // (a token minted by 'norv-share-server token' while the service runs) were then not seen.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
            ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        const std::string file = path + suffix;
        // lstat with S_ISREG leaves symbolic links alone. The mask keeps the group and other bits:
        // 0644 & 077 is 044, so the mode is tightened, while 0600 gives 0.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::chmod(file.c_str(), 0600);
    }
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone
    // before step() runs.
    const int rc =
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bindNull(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "step");
}

void Statement::run() {
    while (step()) {
    }
}

int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // SQL NULL reads as an empty string here; use optText where the difference matters.
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::optional<int64_t> Statement::optInteger(int column) const {
    if (isNull(column)) return std::nullopt;
    return integer(column);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Database::Database(const std::string& path) {
    // NOMUTEX leaves locking to the caller: two threads must not use this connection at the same
    // time.
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which must be closed. Its message is copied
        // first because the handle owns it.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + message);
    }
    // Another process (the token command) may write at the same time; wait for it rather than fail.
    sqlite3_busy_timeout(db_, 5000);
}

Database::~Database() {
    // sqlite3_close refuses while statements are unfinalized, so every Statement must be destroyed
    // before its Database.
    sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        if ((rc & 0xff) == SQLITE_CONSTRAINT) throw ConstraintError(message);
        throw DatabaseError(message);
    }
}

Database::Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not
    // halfway through the work. SQLite does not nest BEGIN.
    db_.exec("BEGIN IMMEDIATE");
}

Database::Transaction::~Transaction() {
    // Without commit() even a normal end of scope rolls back. Errors are swallowed because a
    // throwing destructor would end the process.
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Database::Transaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded, so a failed one is still rolled back.
    done_ = true;
}

} // namespace norv::server
