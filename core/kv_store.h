#pragma once
// The application's key-value stores: string keys to string values.
#include <QString>
#include <optional>

namespace norv::core {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<QString> get(const QString& key) = 0;
    // Durable when it returns (for the persistent store). Throws NorvShareError on failure.
    virtual void set(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
    virtual int count() = 0;
    // The key at a position of the store's key order, or nothing past the end.
    virtual std::optional<QString> keyAt(int index) = 0;
};

} // namespace norv::core
