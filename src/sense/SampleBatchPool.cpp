#include "sense/SampleBatchPool.h"

namespace ServerModel {

SampleBatch* SampleBatchPool::acquire() {
    if (!local_) local_ = returned_.exchange(nullptr, std::memory_order_acquire);
    SampleBatch* batch = local_;
    if (batch) {
        local_ = batch->nextFree_;
    } else {
        all_.push_back(std::make_unique<SampleBatch>());
        batch = all_.back().get();
    }
    batch->nextFree_ = nullptr;
    batch->sets_ = 0;
    batch->lostSets_ = 0;
    return batch;
}

void SampleBatchPool::release(SampleBatch* batch) {
    if (batch->holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Only acquire takes from this stack, and always all of it: no ABA.
    SampleBatch* head = returned_.load(std::memory_order_relaxed);
    do {
        batch->nextFree_ = head;
    } while (!returned_.compare_exchange_weak(head, batch, std::memory_order_release,
                                              std::memory_order_relaxed));
}

}  // namespace ServerModel
