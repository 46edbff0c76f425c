#pragma once
// SampleBatchPool: the recycled batches of the sample fan-out, so that the
// receive path allocates nothing per batch once the pool has as many batches
// as are ever in use at once (and each is as large as the largest batch).
//
// Consumers never write to a batch or to the pool: a cross-core write per
// batch would cost the receive thread more than the rest of its fan-out work.
// Instead each holder (a consumer, identified by a slot 0 to 63) keeps one
// progress counter of its own, the number of the next batch it has not
// finished (it finishes them in order). A published batch records its number
// and the holders it went to; it is free again once every one of those
// holders' progress has passed it. The filling thread looks at the progress
// counters only when it runs out of free batches.
//
// Threads: acquire, recycle and published run on the one thread that fills
// batches (the receive thread), published under the fan-out's post lock;
// open and close under that lock (any thread); a holder's progress counter is
// written by that holder's delivery thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sense/SampleBatch.h"

namespace ServerModel {

class SampleBatchPool {
  public:
    static constexpr std::size_t MAX_HOLDERS = 64;

    SampleBatchPool() = default;
    SampleBatchPool(const SampleBatchPool&) = delete;
    SampleBatchPool& operator=(const SampleBatchPool&) = delete;

    // A batch with no sets, to be filled.
    SampleBatch* acquire();
    // A batch that was not published goes back as it is.
    void recycle(SampleBatch* batch) { free_.push_back(batch); }
    // The batch went out as batch `number` to the holders whose bits are set.
    void published(SampleBatch* batch, std::uint64_t number, std::uint64_t holders);

    // The holder in `slot` receives batches from number `next` on.
    void open(std::size_t slot, std::uint64_t next) {
        progress_[slot].next.store(next, std::memory_order_relaxed);
    }
    // The holder in `slot` touches none of its batches any more.
    void close(std::size_t slot) { progress_[slot].next.store(CLOSED, std::memory_order_release); }
    // Written by the holder: every batch below this number it got is done.
    std::atomic<std::uint64_t>& progress(std::size_t slot) { return progress_[slot].next; }

    // Batches made so far (filling thread).
    std::size_t allocated() const { return all_.size(); }

  private:
    static constexpr std::uint64_t CLOSED = ~std::uint64_t{0};
    // Fewer than this many freed by one look at the holders: one more batch is
    // made, so the looks stay rare.
    static constexpr std::size_t SPARE = 16;

    void reclaim();

    struct InFlight {
        SampleBatch* batch;
        std::uint64_t number;
        std::uint64_t holders;
    };
    struct alignas(64) Progress {
        std::atomic<std::uint64_t> next{CLOSED};
    };

    std::vector<std::unique_ptr<SampleBatch>> all_;
    std::vector<SampleBatch*> free_;
    std::vector<InFlight> inFlight_;
    std::array<Progress, MAX_HOLDERS> progress_;
};

}  // namespace ServerModel
