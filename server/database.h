// A thin RAII layer over the SQLite C API: one connection, prepared statements, bound parameters only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norv::server {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when an INSERT or UPDATE hits a UNIQUE constraint (a slug or code already taken).
class ConstraintError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// Keeps a database owner-only: called before SQLite opens it, it creates the file 0600 whatever the
// umask (SQLite gives its -wal and -shm files the database's mode); called after, it also tightens a
// database, -wal or -shm that was there before with a wider mode (an older version's, a copied one).
void keepDatabasePrivate(const std::string& path);

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in SQL.
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind(int index, const std::optional<int64_t>& value);
    Statement& bindNull(int index);

    // True while a row is available; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    int64_t integer(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optText(int column) const;
    std::optional<int64_t> optInteger(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void exec(std::string_view sql);
    Statement prepare(std::string_view sql) { return Statement(db_, sql); }
    int64_t changes() const { return sqlite3_changes64(db_); }

    // Commits when the scope ends normally, rolls back when an exception leaves it.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        void commit();

    private:
        Database& db_;
        bool done_ = false;
    };

private:
    sqlite3* db_ = nullptr;
};

} // namespace norv::server
