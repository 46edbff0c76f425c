/*
 * Implements a one-shot mailbox: set stores a copy of the first answer and wakes the waiters, and
 * later calls to set are refused until reset empties the slot. Readers get copies.
 */
#include "protocol/wire/AnswerSlot.h"

#include <chrono>

namespace KestLib {

bool AnswerSlot::set(std::span<const std::uint8_t> transaction) {
    {
        std::lock_guard lock(mutex_);
        if (answer_) return false;
        answer_.emplace(transaction.begin(), transaction.end());
    }
    // Notifies after the lock is released, so a woken waiter does not block on it at once.
    arrived_.notify_all();
    return true;
}

std::optional<std::vector<std::uint8_t>> AnswerSlot::get() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

bool AnswerSlot::isSet() const {
    std::lock_guard lock(mutex_);
    return answer_.has_value();
}

bool AnswerSlot::waitMs(int timeoutMs) const {
    std::unique_lock lock(mutex_);
    const auto done = [&] { return answer_.has_value(); };
    // Any negative timeout, not just -1, waits without limit.
    if (timeoutMs < 0) {
        arrived_.wait(lock, done);
        return true;
    }
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

void AnswerSlot::reset() {
    std::lock_guard lock(mutex_);
    answer_.reset();
}

}  // namespace KestLib
