#include "core/local_kv_store.h"

#include "core/data_dir.h"
#include "core/error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QFileInfo>
#include <sqlite3.h>

#include <iterator>

namespace norv::core {

namespace {

// UTF-16 code units compared as code points: surrogates (D800-DFFF) sort after E000-FFFF.
inline char16_t codePointRank(char16_t unit) {
    if (unit >= 0xE000) return static_cast<char16_t>(unit - 0x800);
    if (unit >= 0xD800) return static_cast<char16_t>(unit + 0x2000);
    return unit;
}

// A key or value that UTF-8 cannot carry (a lone surrogate) would come back changed.
void requireValidText(const QString& text, const char* what) {
    if (!text.isValidUtf16())
        throw NorvShareError(QStringLiteral("invalid_request"),
                             QStringLiteral("the %1 is not valid Unicode text (it holds a lone surrogate)")
                                 .arg(QLatin1String(what)),
                             0, false);
}

} // namespace

bool keyLess(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = codePointRank(a.at(i).unicode());
        const char16_t y = codePointRank(b.at(i).unicode());
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// ---------------------------------------------------------------------------------------------
// LocalKeyValueStore

namespace {

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }
    sqlite3_stmt** out() { return &m_stmt; }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Leaves a cached statement reset and unbound, so that it holds no read snapshot and no pointer into
// the caller's buffers once the call is over.
class Use {
public:
    explicit Use(const Statement& s) : m_stmt(s.get()) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    sqlite3_stmt* operator*() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt;
};

} // namespace

struct LocalKeyValueStore::Db {
    struct Connection {
        sqlite3* handle = nullptr;
        ~Connection() { sqlite3_close_v2(handle); }
    };

    QString path;
    // Declared before the statements, so it is closed after they are finalized.
    Connection connection;
    sqlite3*& handle = connection.handle;
    Statement select, upsert, erase, countAll, keyAt, begin, commit, rollback;

    [[noreturn]] void fail(const QString& action, int rc, const QString& knownReason = QString()) const {
        const int primary = rc & 0xff;
        const bool locked = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
        const QString reason = !knownReason.isEmpty() ? knownReason
                               : handle               ? QString::fromUtf8(sqlite3_errmsg(handle))
                                                      : QString::fromUtf8(sqlite3_errstr(rc));
        QString message = QStringLiteral("local store %1: cannot %2: %3").arg(path, action, reason);
        if (locked) message += QStringLiteral(" (another process kept the store busy)");
        throw NorvShareError(locked ? QStringLiteral("unavailable") : QStringLiteral("internal"), message, 0,
                             locked);
    }

    void exec(const char* sql, const QString& action) {
        const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(action, rc);
    }

    // For the set-up of a store that another process may be creating at the same moment: switching a
    // new file to WAL and reading its first schema can answer "busy" without waiting on the busy
    // handler, so those statements are tried again for as long as the busy timeout allows.
    void execWhileBusy(const char* sql, const QString& action) {
        QElapsedTimer waited;
        waited.start();
        while (true) {
            const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) fail(action, rc);
            if (waited.elapsed() >= LocalKeyValueStore::kBusyTimeoutMs) fail(action, rc);
            QThread::msleep(5);
        }
    }

    void prepare(Statement& s, const char* sql) {
        const int rc = sqlite3_prepare_v3(handle, sql, -1, SQLITE_PREPARE_PERSISTENT, s.out(), nullptr);
        if (rc != SQLITE_OK) fail(QStringLiteral("prepare a statement"), rc);
    }

    void bind(sqlite3_stmt* stmt, int index, const QByteArray& utf8, const QString& action) {
        // The bytes outlive the statement's use (see Use), so SQLite need not copy them.
        const int rc =
            sqlite3_bind_text64(stmt, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) fail(action, rc);
    }

    static QString columnText(sqlite3_stmt* stmt, int column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
    }

    // Runs one statement inside BEGIN IMMEDIATE ... COMMIT: the write lock is taken up front (waiting
    // for another process's write through the busy timeout) and the commit is synced before returning.
    void write(sqlite3_stmt* stmt, const QString& action) {
        {
            Use use(begin);
            const int rc = sqlite3_step(*use);
            if (rc != SQLITE_DONE) fail(action, rc);
        }
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            Use use(commit);
            rc = sqlite3_step(*use);
            if (rc == SQLITE_DONE) return;
        }
        // The rollback replaces the connection's error text: keep the one that explains the failure.
        const QString reason = QString::fromUtf8(sqlite3_errmsg(handle));
        if (!sqlite3_get_autocommit(handle)) {
            Use use(rollback);
            sqlite3_step(*use);
        }
        fail(action, rc, reason);
    }
};

LocalKeyValueStore::LocalKeyValueStore(const QString& dataDir) : m_db(std::make_unique<Db>()) {
    const QString dir = ensureDataDir(dataDir);
    m_path = dir + QLatin1Char('/') + QLatin1String(kFileName);
    m_db->path = m_path;

    // SQLite gives the -wal and -shm files the permissions of the database file: create it owner-only
    // before SQLite does (an empty file is an empty database).
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFileInfo::exists(m_path)) {
        QFile file(m_path);
        file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly); // another process may win the race
    }
    QFile::setPermissions(m_path, ownerOnly); // also narrows a file made by hand

    const QByteArray path = m_path.toUtf8();
    const int rc =
        sqlite3_open_v2(path.constData(), &m_db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) m_db->fail(QStringLiteral("open the file"), rc);
    sqlite3_extended_result_codes(m_db->handle, 1);
    sqlite3_busy_timeout(m_db->handle, kBusyTimeoutMs);

    const QString setup = QStringLiteral("set up the database");
    // WAL: readers never block the writer and a commit is one append to the log. FULL: the log is
    // synced at every commit, so a write is on disk when set() returns.
    m_db->execWhileBusy("PRAGMA journal_mode=WAL", setup);
    m_db->execWhileBusy("PRAGMA synchronous=FULL", setup);
    m_db->execWhileBusy("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)", setup);

    m_db->prepare(m_db->select, "SELECT value FROM kv WHERE key = ?1");
    m_db->prepare(
        m_db->upsert,
        "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    m_db->prepare(m_db->erase, "DELETE FROM kv WHERE key = ?1");
    m_db->prepare(m_db->countAll, "SELECT count(*) FROM kv");
    m_db->prepare(m_db->keyAt, "SELECT key FROM kv ORDER BY key LIMIT 1 OFFSET ?1");
    m_db->prepare(m_db->begin, "BEGIN IMMEDIATE");
    m_db->prepare(m_db->commit, "COMMIT");
    m_db->prepare(m_db->rollback, "ROLLBACK");
}

LocalKeyValueStore::~LocalKeyValueStore() = default;

std::optional<QString> LocalKeyValueStore::get(const QString& key) {
    const QString action = QStringLiteral("read a value");
    requireValidText(key, "key");
    const QByteArray k = key.toUtf8();
    Use use(m_db->select);
    m_db->bind(*use, 1, k, action);
    const int rc = sqlite3_step(*use);
    if (rc == SQLITE_ROW) return Db::columnText(*use, 0);
    if (rc == SQLITE_DONE) return std::nullopt;
    m_db->fail(action, rc);
}

void LocalKeyValueStore::set(const QString& key, const QString& value) {
    const QString action = QStringLiteral("write a value");
    requireValidText(key, "key");
    requireValidText(value, "value");
    const QByteArray k = key.toUtf8();
    const QByteArray v = value.toUtf8();
    Use use(m_db->upsert);
    m_db->bind(*use, 1, k, action);
    m_db->bind(*use, 2, v, action);
    m_db->write(*use, action);
}

void LocalKeyValueStore::remove(const QString& key) {
    const QString action = QStringLiteral("remove a value");
    requireValidText(key, "key");
    const QByteArray k = key.toUtf8();
    Use use(m_db->erase);
    m_db->bind(*use, 1, k, action);
    m_db->write(*use, action);
}

bool LocalKeyValueStore::update(const QString& key, const Change& change) {
    const QString action = QStringLiteral("update a value");
    requireValidText(key, "key");
    const QByteArray k = key.toUtf8();
    {
        Use use(m_db->begin);
        const int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) m_db->fail(action, rc);
    }
    const auto rollback = [this] {
        if (sqlite3_get_autocommit(m_db->handle)) return;
        Use use(m_db->rollback);
        sqlite3_step(*use);
    };
    std::optional<QString> next;
    try {
        std::optional<QString> current;
        {
            Use use(m_db->select);
            m_db->bind(*use, 1, k, action);
            const int rc = sqlite3_step(*use);
            if (rc == SQLITE_ROW)
                current = Db::columnText(*use, 0);
            else if (rc != SQLITE_DONE)
                m_db->fail(action, rc);
        }
        next = change(current);
        if (next) {
            requireValidText(*next, "value");
            const QByteArray v = next->toUtf8();
            Use use(m_db->upsert);
            m_db->bind(*use, 1, k, action);
            m_db->bind(*use, 2, v, action);
            const int rc = sqlite3_step(*use);
            if (rc != SQLITE_DONE) m_db->fail(action, rc);
        }
        Use use(m_db->commit);
        const int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) m_db->fail(action, rc);
    } catch (...) {
        rollback();
        throw;
    }
    return next.has_value();
}

int LocalKeyValueStore::count() {
    Use use(m_db->countAll);
    const int rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) m_db->fail(QStringLiteral("count the values"), rc);
    return static_cast<int>(sqlite3_column_int64(*use, 0));
}

std::optional<QString> LocalKeyValueStore::keyAt(int index) {
    if (index < 0) return std::nullopt;
    Use use(m_db->keyAt);
    sqlite3_bind_int64(*use, 1, index);
    const int rc = sqlite3_step(*use);
    if (rc == SQLITE_ROW) return Db::columnText(*use, 0);
    if (rc == SQLITE_DONE) return std::nullopt;
    m_db->fail(QStringLiteral("list the keys"), rc);
}

// ---------------------------------------------------------------------------------------------
// SessionKeyValueStore

std::optional<QString> SessionKeyValueStore::get(const QString& key) {
    const auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

void SessionKeyValueStore::set(const QString& key, const QString& value) {
    requireValidText(key, "key");
    requireValidText(value, "value");
    m_values.insert_or_assign(key, value);
}

void SessionKeyValueStore::remove(const QString& key) {
    m_values.erase(key);
}

int SessionKeyValueStore::count() {
    return static_cast<int>(m_values.size());
}

std::optional<QString> SessionKeyValueStore::keyAt(int index) {
    if (index < 0 || index >= count()) return std::nullopt;
    return std::next(m_values.begin(), index)->first;
}

} // namespace norv::core
