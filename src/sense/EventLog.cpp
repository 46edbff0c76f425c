/*
 * Keeps the newest posts in a ring indexed by a running count, which append advances and copyFrom
 * uses to work out which entries are still held.
 */
#include "sense/EventLog.h"

#include <algorithm>
#include <utility>

namespace ServerModel {

void EventLog::append(std::shared_ptr<const SampleEvent> event, std::uint64_t position) {
    std::shared_ptr<const SampleEvent> replaced;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t n = posted_.load(std::memory_order_relaxed);
        Entry& e = entries_[n % CAPACITY];
        replaced = std::move(e.event);
        e.position = position;
        e.event = std::move(event);
        posted_.store(n + 1, std::memory_order_release);
    }
}

std::uint64_t EventLog::copyFrom(std::uint64_t from, std::vector<Entry>& out) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t n = posted_.load(std::memory_order_relaxed);
    // With n = 1030 entries 0 to 5 are overwritten, so from = 2 starts at 6; testing n first keeps
    // the unsigned subtraction from wrapping.
    const std::uint64_t first = std::max(from, n > CAPACITY ? n - CAPACITY : 0);
    for (std::uint64_t i = first; i < n; ++i) out.push_back(entries_[i % CAPACITY]);
    return first;
}

}  // namespace ServerModel
