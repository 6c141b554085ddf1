#pragma once
// The application's key-value stores: string keys to string values.
#include <QString>
#include <functional>
#include <optional>

namespace norv::core {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual std::optional<QString> get(const QString& key) = 0;
    // Durable when it returns (for the persistent store). Throws NorvShareError on failure.
    virtual void set(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
    // What `change` makes of the current value (nothing: leave it as it is).
    using Change = std::function<std::optional<QString>(const std::optional<QString>& current)>;
    // Reads the value and writes what `change` returns with no other write in between: a compare-and-set
    // when `change` looks at the value. True when it wrote. The persistent store does it in one
    // transaction, so other processes cannot come between either; this default serves stores that only
    // one thread of one process uses.
    virtual bool update(const QString& key, const Change& change) {
        const std::optional<QString> next = change(get(key));
        if (!next) return false;
        set(key, *next);
        return true;
    }
    virtual int count() = 0;
    // The key at a position of the store's key order, or nothing past the end.
    virtual std::optional<QString> keyAt(int index) = 0;
};

} // namespace norv::core
