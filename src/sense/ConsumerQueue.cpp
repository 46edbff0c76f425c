#include "sense/ConsumerQueue.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <utility>

#include "base/ThreadName.h"

namespace ServerModel {
namespace {
constexpr std::int64_t NS_PER_S = 1000000000;
}  // namespace

ConsumerQueue::ConsumerQueue(std::uint64_t id, std::shared_ptr<SampleConsumer> consumer,
                             const ConsumerOptions& options, SampleBatchPool& pool,
                             KestLib::Logger& log)
    : id_(id),
      name_(options.name),
      consumer_(std::move(consumer)),
      pool_(pool),
      log_(log),
      batchCapacity_(std::max<std::size_t>(1, options.queueBatches)),
      highWater_(std::max<std::size_t>(1, batchCapacity_ / 4)),
      slots_(std::bit_ceil(batchCapacity_ + EVENT_SLOTS)),
      mask_(slots_.size() - 1) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

ConsumerQueue::~ConsumerQueue() {
    stop();
    if (thread_.joinable()) thread_.join();
    discardQueued();
}

std::size_t ConsumerQueue::depth() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= highWater_) cachedHead_ = head_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail - cachedHead_);
}

bool ConsumerQueue::pushBatch(SampleBatch* batch) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= batchCapacity_) {
        cachedHead_ = head_.load(std::memory_order_acquire);
        if (tail - cachedHead_ >= batchCapacity_) return false;
    }
    slots_[tail & mask_].batch = batch;
    tail_.store(tail + 1, std::memory_order_seq_cst);  // see run(): ordered before the mode's load
    return true;
}

bool ConsumerQueue::pushEvent(const std::shared_ptr<const SampleEvent>& event) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= slots_.size()) {
        cachedHead_ = head_.load(std::memory_order_acquire);
        if (tail - cachedHead_ >= slots_.size()) return false;
    }
    slots_[tail & mask_].event = event;
    tail_.store(tail + 1, std::memory_order_seq_cst);
    return true;
}

void ConsumerQueue::wakeIfNeeded(bool urgent) {
    int mode = mode_.load(std::memory_order_seq_cst);
    if (mode == Running || mode == Waking) return;
    if (mode == Polling && !urgent && depth() < highWater_) return;
    if (!mode_.compare_exchange_strong(mode, Waking, std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeCv_.notify_one();
}

bool ConsumerQueue::countDroppedBatch(std::size_t sets, std::int64_t nowNs) {
    droppedBatches_.fetch_add(1, std::memory_order_relaxed);
    droppedSets_.fetch_add(sets, std::memory_order_relaxed);
    if (lastWarningNs_ != 0 && nowNs - lastWarningNs_ < NS_PER_S) return false;
    lastWarningNs_ = nowNs;
    return true;
}

void ConsumerQueue::stop() {
    thread_.request_stop();
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeCv_.notify_one();
}

ConsumerStats ConsumerQueue::stats() const {
    ConsumerStats s;
    s.batches = batches_.load(std::memory_order_relaxed);
    s.sets = sets_.load(std::memory_order_relaxed);
    s.events = events_.load(std::memory_order_relaxed);
    s.droppedBatches = droppedBatches_.load(std::memory_order_relaxed);
    s.droppedSets = droppedSets_.load(std::memory_order_relaxed);
    s.droppedEvents = droppedEvents_.load(std::memory_order_relaxed);
    return s;
}

std::size_t ConsumerQueue::drain(const std::stop_token& stop) {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    std::size_t delivered = 0;
    for (; head != tail && !stop.stop_requested(); ++delivered) {
        Slot& slot = slots_[head & mask_];
        SampleBatch* batch = std::exchange(slot.batch, nullptr);
        const std::shared_ptr<const SampleEvent> event = std::move(slot.event);
        slot.event.reset();
        // The slot is free again before the consumer runs.
        head_.store(++head, std::memory_order_release);
        try {
            if (batch) {
                consumer_->onBatch(*batch);
                batches_.fetch_add(1, std::memory_order_relaxed);
                sets_.fetch_add(batch->size(), std::memory_order_relaxed);
            } else {
                consumer_->onEvent(*event);
                events_.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (const std::exception& e) {
            log_.error("Sample consumer {} failed: {}", name_, e.what());
        } catch (...) {
            log_.error("Sample consumer {} failed", name_);
        }
        if (batch) pool_.release(batch);
    }
    return delivered;
}

void ConsumerQueue::discardQueued() {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    for (std::uint64_t head = head_.load(std::memory_order_relaxed); head != tail; ++head) {
        Slot& slot = slots_[head & mask_];
        if (SampleBatch* batch = std::exchange(slot.batch, nullptr)) pool_.release(batch);
        slot.event.reset();
        head_.store(head + 1, std::memory_order_release);
    }
}

void ConsumerQueue::run(std::stop_token stop) {
    KestLib::setCurrentThreadName("SampleConsumer " + name_);
    auto lastItem = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        if (drain(stop) > 0) {
            lastItem = std::chrono::steady_clock::now();
            continue;
        }
        const bool idle = std::chrono::steady_clock::now() - lastItem >= IDLE_AFTER;
        std::unique_lock lock(wakeMutex_);
        // Both sides store, then load the other's word, all sequentially
        // consistent: either the writer sees this mode or this look sees its
        // items, so no item waits for a wake-up that never comes.
        mode_.store(idle ? Idle : Polling, std::memory_order_seq_cst);
        if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed)) {
            auto woken = [&] { return woken_ || stop.stop_requested(); };
            if (idle)
                wakeCv_.wait(lock, woken);
            else
                wakeCv_.wait_for(lock, POLL_INTERVAL, woken);
        }
        woken_ = false;
        mode_.store(Running, std::memory_order_relaxed);
    }
    discardQueued();
}

}  // namespace ServerModel
