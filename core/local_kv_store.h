#pragma once
// The persistent key-value store (one SQLite file in the data folder) and the in-memory session store.
#include "core/kv_store.h"

#include <QString>
#include <map>
#include <memory>

namespace norv::core {

// Keys in the order both stores use: by Unicode code point (the order of their UTF-8 bytes).
bool keyLess(const QString& a, const QString& b);

// Several processes (the desktop app, norv-share-cli) may use the same folder at once. Every call is
// its own short transaction: reads see the latest writes committed by any process, a write is on disk
// when it returns, and a crash or kill at any moment leaves the old or the new value. Writers wait up
// to kBusyTimeoutMs for one another. Failures throw NorvShareError ("internal"; "unavailable" when
// the file stayed locked by another process).
class LocalKeyValueStore : public KeyValueStore {
public:
    static constexpr char kFileName[] = "store.sqlite3";
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens (and creates when missing) <dataDir>/store.sqlite3; the folder is created when missing.
    explicit LocalKeyValueStore(const QString& dataDir);
    ~LocalKeyValueStore() override;
    LocalKeyValueStore(const LocalKeyValueStore&) = delete;
    LocalKeyValueStore& operator=(const LocalKeyValueStore&) = delete;

    std::optional<QString> get(const QString& key) override;
    void set(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
    // Read and write inside one BEGIN IMMEDIATE transaction: no other process writes in between.
    bool update(const QString& key, const Change& change) override;
    int count() override;
    std::optional<QString> keyAt(int index) override;

    QString filePath() const { return m_path; }

private:
    struct Db;
    QString m_path;
    std::unique_ptr<Db> m_db;
};

// The same operations in memory, for the life of the process.
class SessionKeyValueStore : public KeyValueStore {
public:
    std::optional<QString> get(const QString& key) override;
    void set(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
    int count() override;
    std::optional<QString> keyAt(int index) override;

private:
    struct KeyOrder {
        bool operator()(const QString& a, const QString& b) const { return keyLess(a, b); }
    };
    std::map<QString, QString, KeyOrder> m_values;
};

} // namespace norv::core
