#pragma once
// EventLog: the sample fan-out's log of the events posted by any thread
// (stimulation, markers, link lost and restored, stream started and
// stopped; part of SampleFanOut).
//
// Each entry carries its position: the number of batch descriptors published
// when it was posted (BatchLog). A consumer delivers an entry after the
// descriptors below its position and before the others, so every consumer
// sees batches and events in the same order. The log keeps the last CAPACITY
// entries; a consumer further behind loses the older ones (counted).
//
// Threads: append() is called with the fan-out's post lock held (that lock
// orders the posts and their positions); posted() and copyFrom() on any
// thread (the delivery threads). Readers copy entries under a lock of the
// log's own, taken only when posted() says that something is new.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sense/SampleBatch.h"

namespace ServerModel {

class EventLog {
  public:
    static constexpr std::size_t CAPACITY = 1024;

    struct Entry {
        std::uint64_t position = 0;
        std::shared_ptr<const SampleEvent> event;
    };

    EventLog() : entries_(CAPACITY) {}

    void append(std::shared_ptr<const SampleEvent> event, std::uint64_t position);
    std::uint64_t posted() const { return posted_.load(std::memory_order_acquire); }
    // Appends the entries from number `from` on to `out`; returns the number
    // of the first one copied (above `from` when older ones were overwritten).
    std::uint64_t copyFrom(std::uint64_t from, std::vector<Entry>& out) const;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
    // Polled by every delivery thread; changes only when an event is posted.
    alignas(64) std::atomic<std::uint64_t> posted_{0};
};

}  // namespace ServerModel
