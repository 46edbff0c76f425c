#pragma once
// TransactionQueue: the thread-safe FIFO of transactions waiting to be sent.
// Caller threads push; only the transaction manager thread pops.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class TransactionQueue {
  public:
    using Item = std::shared_ptr<KestLib::Transaction>;

    void push(Item t);
    Item front() const;  // nullptr when empty
    Item popFront();     // nullptr when empty
    // Removes `t` only if it is still the head.
    bool popFrontIf(const Item& t);
    // Removes `t` wherever it is; false when it is not queued.
    bool remove(const Item& t);
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Removes and returns every queued transaction.
    std::vector<Item> drain();
    // A copy of the queue, head first.
    std::vector<Item> snapshot() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Item> items_;
};

}  // namespace ServerModel
