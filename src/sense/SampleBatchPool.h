#pragma once
// SampleBatchPool: the recycled batches of the sample fan-out, so that the
// receive path allocates nothing per batch once the pool has as many batches
// as are ever in use at once (and each is as large as the largest batch).
//
// Threads: acquire runs on the one thread that fills batches (the receive
// thread); release may run on any thread. The last holder's release returns
// the batch to a lock-free stack that acquire takes over whole when its own
// free list is empty, so the filling thread and the consumers never wait for
// each other. Every batch must have come back before the pool is destroyed.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "sense/SampleBatch.h"

namespace ServerModel {

class SampleBatchPool {
  public:
    SampleBatchPool() = default;
    SampleBatchPool(const SampleBatchPool&) = delete;
    SampleBatchPool& operator=(const SampleBatchPool&) = delete;

    // A batch with no sets, to be filled (filling thread only).
    SampleBatch* acquire();
    // The batch gets `holders` holders; each calls release once.
    static void share(SampleBatch& batch, std::size_t holders) {
        batch.holders_.store(holders, std::memory_order_relaxed);
    }
    // One holder is done; the last one gives the batch back.
    void release(SampleBatch* batch);
    // Batches made so far (filling thread only).
    std::size_t allocated() const { return all_.size(); }

  private:
    SampleBatch* local_ = nullptr;  // the filling thread's free list
    std::atomic<SampleBatch*> returned_{nullptr};
    std::vector<std::unique_ptr<SampleBatch>> all_;
};

}  // namespace ServerModel
