/*
 * Keeps a table from header sequence number to the transaction awaiting that answer. Senders add
 * entries through expect and the receiving side takes them out through deliver, both under one
 * mutex. The atomic count is refreshed with each change, so awaitsAny can be asked without the
 * lock.
 */
#include "protocol/AwaitedAnswers.h"

#include <iterator>

namespace ServerModel {

void AwaitedAnswers::expect(std::uint16_t sequenceNumber,
                            const std::shared_ptr<KestLib::Transaction>& t) {
    if (!t) return;
    // Cleared before the entry becomes visible; afterwards it could wipe an answer already
    // delivered.
    t->answer().reset();
    std::lock_guard lock(mutex_);
    for (auto it = awaited_.begin(); it != awaited_.end();)
        it = it->second.expired() ? awaited_.erase(it) : std::next(it);
    awaited_[sequenceNumber] = t;
    count_.store(awaited_.size());
}

bool AwaitedAnswers::deliver(std::uint16_t sequenceNumber,
                             std::span<const std::uint8_t> transaction) {
    std::shared_ptr<KestLib::Transaction> t;
    {
        std::lock_guard lock(mutex_);
        const auto it = awaited_.find(sequenceNumber);
        if (it == awaited_.end()) return false;
        t = it->second.lock();
        awaited_.erase(it);
        count_.store(awaited_.size());
    }
    // The slot is filled outside the lock. The result is false when the sender has let its
    // transaction go.
    return t && t->answer().set(transaction);
}

std::size_t AwaitedAnswers::size() const {
    std::lock_guard lock(mutex_);
    return awaited_.size();
}

}  // namespace ServerModel
