#pragma once
// BatchLog: the sample fan-out's ring of batch descriptors (part of
// SampleFanOut; see docs/architecture.md, "Sample fan-out").
//
// The receive thread is its only writer. For every batch (the sets of one
// received chunk) it writes one small descriptor: where the batch's records
// lie in the sample ring, its stream, the widened tic of its first set, when
// it arrived and what the loss check counted; the same for every loss the
// check counts. Every registered consumer reads the descriptors on its own
// delivery thread, behind a cursor of its own; the writer never looks at a
// reader, so its work per descriptor is the same whatever the number of
// consumers. Like the sample ring, every slot carries a sequence number (2i+1
// while descriptor i is written, 2i+2 once complete), so a reader that fell
// more than SLOTS descriptors behind sees that what it wanted was overwritten.
//
// Threads: reserve() on any thread, before the writer's first publish (the
// fan-out does it when the first consumer registers); publish() on the writer
// thread; published() and read() on any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sense/SampleBatch.h"

namespace ServerModel {

struct BatchDescriptor {
    enum Kind : std::uint32_t { Batch = 1, Loss = 2 };
    Kind kind = Batch;
    std::uint32_t nodes = 0;        // Batch: node count of the ring holding the records
    std::byte* ring = nullptr;      // Batch: that ring's memory
    std::uint64_t firstRecord = 0;  // Batch: index of its first record in the ring
    std::uint64_t sets = 0;         // Batch: number of records
    StreamInfo stream;
    // Batch: the first set's tic widened to 64 bits; Loss: the same for the
    // first set of the message the loss was counted at.
    std::uint64_t tic64 = 0;
    std::int64_t monotonicNs = 0;  // Batch: arrival; Loss: when it was counted
    std::int64_t realtimeNs = 0;
    // Batch: what the loss check counted since the previous batch; Loss: what
    // it added to the dropped-sample count at this message.
    std::int64_t lostSets = 0;
    std::int64_t duplicatedSets = 0;  // Loss
    // Loss: the gap of a stream resumed on a new link (lostSets: the sets the
    // device took while no link served, not in the dropped-sample count).
    bool linkGap = false;
    // Batch descriptors, and their sets, published before this one.
    std::uint64_t batchesBefore = 0;
    std::uint64_t setsBefore = 0;
};

class BatchLog {
  public:
    // At least the sample ring's span (10000 records) of one-set batches.
    static constexpr std::size_t DEFAULT_SLOTS = 16384;

    explicit BatchLog(std::size_t slots = DEFAULT_SLOTS);
    BatchLog(const BatchLog&) = delete;
    BatchLog& operator=(const BatchLog&) = delete;

    // Allocates the slots (once); touches every page, so the writer never
    // takes a page fault on its way.
    void reserve();
    std::size_t slots() const { return slots_; }

    // Writer: the descriptor becomes number published() - 1.
    void publish(const BatchDescriptor& descriptor);
    // How many descriptors were published; every one below is complete (or
    // overwritten, which read() tells).
    std::uint64_t published() const { return published_.load(std::memory_order_acquire); }
    // Copies descriptor `index` (below published()); false when it was
    // overwritten before or while it was copied.
    bool read(std::uint64_t index, BatchDescriptor& out) const;

  private:
    static constexpr std::size_t WORDS = 16;  // a slot: the sequence word and the descriptor
    static_assert(sizeof(BatchDescriptor) % 8 == 0 && sizeof(BatchDescriptor) <= 8 * (WORDS - 1));

    std::uint64_t* slot(std::uint64_t index) const;

    const std::size_t slots_;
    std::unique_ptr<std::uint64_t[]> storage_;
    std::uint64_t* base_ = nullptr;  // storage_ aligned to a cache line
    // Read by every consumer's polls: on a line of its own.
    alignas(64) std::atomic<std::uint64_t> published_{0};
    alignas(64) std::uint64_t next_ = 0;  // writer only
};

}  // namespace ServerModel
