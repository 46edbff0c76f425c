/*
 * Keeps shared pointers to waiting transactions in a deque under one mutex: push adds at the tail,
 * the other methods read or take from there. Each method locks once for its whole check and
 * change, so a result can be out of date as soon as it returns.
 */
#include "protocol/TransactionQueue.h"

#include <algorithm>

namespace ServerModel {

void TransactionQueue::push(Item t) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(t));
}

TransactionQueue::Item TransactionQueue::front() const {
    std::lock_guard lock(mutex_);
    return items_.empty() ? nullptr : items_.front();
}

TransactionQueue::Item TransactionQueue::popFront() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return nullptr;
    Item t = std::move(items_.front());
    items_.pop_front();
    return t;
}

// Shared pointers compare by address, so an equal-looking copy does not match. Checking and
// popping under one lock leaves no gap for another thread.
bool TransactionQueue::popFrontIf(const Item& t) {
    std::lock_guard lock(mutex_);
    if (items_.empty() || items_.front() != t) return false;
    items_.pop_front();
    return true;
}

bool TransactionQueue::remove(const Item& t) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(items_.begin(), items_.end(), t);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

std::size_t TransactionQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<TransactionQueue::Item> TransactionQueue::drain() {
    std::lock_guard lock(mutex_);
    std::vector<Item> all(items_.begin(), items_.end());
    items_.clear();
    return all;
}

std::vector<TransactionQueue::Item> TransactionQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
}

}  // namespace ServerModel
