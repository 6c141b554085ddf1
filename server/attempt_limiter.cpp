/*
 * Keeps a failure count and block end per key under one mutex. Nothing here sleeps or refuses: the
 * caller asks waitMs() before an attempt, then reports the outcome, taking nowMs from the same
 * clock throughout.
 */
#include "server/attempt_limiter.h"

#include <algorithm>

namespace norv::server {

AttemptLimiter::AttemptLimiter(int freeFailures, int64_t firstDelayMs, int64_t maxDelayMs, int64_t forgetMs)
    : freeFailures_(freeFailures), firstDelayMs_(firstDelayMs), maxDelayMs_(maxDelayMs), forgetMs_(forgetMs) {
}

int64_t AttemptLimiter::waitMs(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    // A block longer than forgetMs_ keeps its entry until it ends.
    if (nowMs - it->second.lastFailure >= forgetMs_ && nowMs >= it->second.blockedUntil) {
        entries_.erase(it);
        return 0;
    }
    // Below the free failures blockedUntil is still 0, so the difference is clamped.
    return std::max<int64_t>(it->second.blockedUntil - nowMs, 0);
}

void AttemptLimiter::failed(const std::string& key, int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Bounded memory: old entries go whenever the table grows large.
    if (entries_.size() > 100000)
        std::erase_if(entries_, [&](const auto& e) {
            return nowMs - e.second.lastFailure >= forgetMs_ && nowMs >= e.second.blockedUntil;
        });
    Entry& e = entries_[key];
    if (e.failures > 0 && nowMs - e.lastFailure >= forgetMs_) e = Entry{};
    ++e.failures;
    e.lastFailure = nowMs;
    const int over = e.failures - freeFailures_ + 1;
    if (over > 0) {
        // With freeFailures 3 and firstDelayMs 1000, failures 3, 4 and 5 give 1000, 2000 and 4000.
        // Capping the shift at 30 keeps it below the type's width.
        const int64_t delay = std::min(maxDelayMs_, firstDelayMs_ << std::min(over - 1, 30));
        e.blockedUntil = nowMs + delay;
    }
}

void AttemptLimiter::succeeded(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

} // namespace norv::server
