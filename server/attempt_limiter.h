// Counts failed attempts at a secret (share passwords, the administrator password) per key and makes the
// caller wait, longer after each failure, once a few have failed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norv::server {

class AttemptLimiter {
public:
    // The `freeFailures`-th failure blocks the key for `firstDelayMs`, each further one for twice as long as
    // the one before, up to `maxDelayMs`. A key forgets its failures `forgetMs` after the last one.
    AttemptLimiter(int freeFailures, int64_t firstDelayMs, int64_t maxDelayMs,
                   int64_t forgetMs = 3600 * 1000);

    // Milliseconds until the key may try again; 0: now.
    int64_t waitMs(const std::string& key, int64_t nowMs);
    void failed(const std::string& key, int64_t nowMs);
    void succeeded(const std::string& key);

private:
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        int64_t blockedUntil = 0;
    };

    const int freeFailures_;
    const int64_t firstDelayMs_, maxDelayMs_, forgetMs_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace norv::server
