/*
 * Hands out batches from a free list and, when that is empty, sweeps the published ones for those
 * whose holders have all moved past them.
 */
#include "sense/SampleBatchPool.h"

#include <bit>

namespace ServerModel {

SampleBatch* SampleBatchPool::acquire() {
    if (free_.empty()) reclaim();
    SampleBatch* batch = nullptr;
    // Still empty only when nothing was in flight: a sweep that frees too few adds a new batch
    // itself.
    if (free_.empty()) {
        all_.push_back(std::make_unique<SampleBatch>());
        batch = all_.back().get();
    } else {
        batch = free_.back();
        free_.pop_back();
    }
    batch->sets_ = 0;
    batch->lostSets_ = 0;
    return batch;
}

void SampleBatchPool::published(SampleBatch* batch, std::uint64_t number, std::uint64_t holders) {
    if (holders == 0)
        free_.push_back(batch);
    else
        inFlight_.push_back({batch, number, holders});
}

void SampleBatchPool::reclaim() {
    if (inFlight_.empty()) return;
    // One look at each holder's counter (each is another core's cache line).
    std::uint64_t holders = 0;
    for (const InFlight& f : inFlight_) holders |= f.holders;
    std::array<std::uint64_t, MAX_HOLDERS> next{};
    // Clearing the lowest set bit each round visits just the holders in use: 0b1010 gives slots 1,
    // then 3.
    for (std::uint64_t h = holders; h; h &= h - 1) {
        const int slot = std::countr_zero(h);
        next[slot] = progress_[slot].next.load(std::memory_order_acquire);
    }
    const std::size_t before = free_.size();
    std::size_t kept = 0;
    for (const InFlight& f : inFlight_) {
        // Progress names the next unfinished batch, so batch 7 is free at 8, not at 7; a closed
        // slot's maximum value passes too.
        bool done = true;
        for (std::uint64_t h = f.holders; h && done; h &= h - 1)
            done = next[std::countr_zero(h)] > f.number;
        if (done)
            free_.push_back(f.batch);
        else
            inFlight_[kept++] = f;
    }
    inFlight_.resize(kept);
    if (free_.size() - before < SPARE) {
        all_.push_back(std::make_unique<SampleBatch>());
        free_.push_back(all_.back().get());
    }
}

}  // namespace ServerModel
