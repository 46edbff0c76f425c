/*
 * Hands batches and events from the posting side to one consumer through a ring indexed by two
 * counters that only grow. A push fills the slot at tail_ and publishes it by advancing tail_;
 * drain, on the delivery thread, takes the item at head_, frees the slot and then calls the
 * consumer. A push wakes nobody by itself, so wakeIfNeeded has to follow the pushes of a post; it
 * decides from mode_ and the depth whether to cut run's wait short.
 */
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

// The initialisers build on each other in declaration order. With queueBatches 100 the high-water
// mark is 25 and the ring has bit_ceil(164) = 256 slots, so the mask is 255; with 0 the capacity
// becomes 1 and the ring 128 slots.
ConsumerQueue::ConsumerQueue(std::uint64_t id, std::size_t slot,
                             std::shared_ptr<SampleConsumer> consumer,
                             const ConsumerOptions& options, std::atomic<std::uint64_t>& progress,
                             KestLib::Logger& log)
    : id_(id),
      slot_(slot),
      name_(options.name),
      consumer_(std::move(consumer)),
      progress_(progress),
      log_(log),
      batchCapacity_(std::max<std::size_t>(1, options.queueBatches)),
      highWater_(options.wakeEachBatch ? 1 : std::max<std::size_t>(1, batchCapacity_ / 4)),
      slots_(std::bit_ceil(batchCapacity_ + EVENT_SLOTS)),
      mask_(slots_.size() - 1) {
    // Started last, because run uses the other members at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

ConsumerQueue::~ConsumerQueue() {
    stop();
    if (thread_.joinable()) thread_.join();
}

// For the writer only, as it refreshes cachedHead_. An old cachedHead_ can only make the queue
// look fuller than it is, so a result below highWater_ needs no read of the reader's index.
std::size_t ConsumerQueue::depth() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= highWater_) cachedHead_ = head_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail - cachedHead_);
}

// Waiting events count towards the limit too: with capacity 100 and 10 events queued, 90 batches
// fit.
bool ConsumerQueue::pushBatch(const SampleBatch* batch, std::uint64_t number) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= batchCapacity_) {
        // Acquire pairs with drain's release of head_: the reader has finished with the slot
        // before it is overwritten here.
        cachedHead_ = head_.load(std::memory_order_acquire);
        if (tail - cachedHead_ >= batchCapacity_) return false;
    }
    // slot.event needs no reset, since drain moved it out when it took the event.
    Slot& slot = slots_[tail & mask_];
    slot.batch = batch;
    slot.number = number;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
}

bool ConsumerQueue::pushEvent(const std::shared_ptr<const SampleEvent>& event) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - cachedHead_ >= slots_.size()) {
        cachedHead_ = head_.load(std::memory_order_acquire);
        if (tail - cachedHead_ >= slots_.size()) return false;
    }
    Slot& slot = slots_[tail & mask_];
    // The null batch tells drain that this slot holds an event.
    slot.batch = nullptr;
    slot.event = event;
    // Sequentially consistent, with the load of the mode in wakeIfNeeded: an
    // event never waits for the delivery thread's next look (see run()).
    tail_.store(tail + 1, std::memory_order_seq_cst);
    return true;
}

void ConsumerQueue::wakeIfNeeded(bool urgent) {
    int mode = mode_.load(std::memory_order_seq_cst);
    // A wake is already under way, and run leaves this mode only just before it checks the queue
    // again.
    if (mode == Waking) return;
    // With a high-water mark of 25, 24 waiting items are left to the next poll and the 25th wakes
    // the thread. In Idle mode this test does not apply.
    if (mode == Polling && !urgent && depth() < highWater_) return;
    if (!mode_.compare_exchange_strong(mode, Waking, std::memory_order_relaxed)) return;
    {
        // Setting the flag under the mutex keeps the wake from falling between run's check and its
        // wait.
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeCv_.notify_one();
}

bool ConsumerQueue::countDroppedBatch(std::size_t sets, std::int64_t nowNs) {
    droppedBatches_.fetch_add(1, std::memory_order_relaxed);
    droppedSets_.fetch_add(sets, std::memory_order_relaxed);
    // Zero means no warning yet. After a warning at 5.0 s, a drop at 5.4 s is only counted and one
    // at 6.0 s warns again.
    if (lastWarningNs_ != 0 && nowNs - lastWarningNs_ < NS_PER_S) return false;
    lastWarningNs_ = nowNs;
    return true;
}

bool ConsumerQueue::countDroppedEvent(std::int64_t nowNs) {
    droppedEvents_.fetch_add(1, std::memory_order_relaxed);
    // Events have their own time stamp, so a batch warning does not silence an event warning.
    if (lastEventWarningNs_ != 0 && nowNs - lastEventWarningNs_ < NS_PER_S) return false;
    lastEventWarningNs_ = nowNs;
    return true;
}

void ConsumerQueue::stop() {
    // Requested before the wake, so that the woken thread finds the request when it tests its loop
    // condition.
    thread_.request_stop();
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeCv_.notify_one();
}

ConsumerStats ConsumerQueue::stats() const {
    // Each counter is loaded separately, so the figures may come from slightly different moments
    // while deliveries go on.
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
    // Read once: items pushed during the loop are left for the next call, which run makes at once
    // after a non-zero result.
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    std::size_t delivered = 0;
    for (; head != tail && !stop.stop_requested(); ++delivered) {
        Slot& slot = slots_[head & mask_];
        const SampleBatch* batch = slot.batch;
        // Copied out because the writer may refill the slot as soon as head_ moves on.
        const std::uint64_t number = slot.number;
        // Only read: a write would take the slot's line away from the writer.
        std::shared_ptr<const SampleEvent> event;
        if (!batch) event = std::move(slot.event);
        // The slot is free for the writer while the consumer runs; the batch
        // stays held until the progress counter passes it.
        head_.store(++head, std::memory_order_release);
        // A throwing consumer loses only this item: the failure is logged, the item stays out of
        // the delivered counters, and the loop goes on.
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
        // Done after a failed call as well, or the batch would stay held. Batch 41 sets the
        // counter to 42.
        if (batch) progress_.store(number + 1, std::memory_order_release);
    }
    return delivered;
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
        const int mode = idle ? Idle : Polling;
        std::unique_lock lock(wakeMutex_);
        // The mode is stored, then the queue looked at, both sequentially
        // consistent (as the event writer's store and load): the writer either
        // sees this mode or this look sees its event. Stored only when it
        // changes, so the writer's load stays a cache hit while a stream runs.
        if (mode_.load(std::memory_order_relaxed) != mode)
            mode_.store(mode, std::memory_order_seq_cst);
        // A wake that came after drain but before the lock has set woken_, so the wait is skipped.
        if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) &&
            !woken_)
            wakeCv_.wait_for(lock, idle ? IDLE_POLL_INTERVAL : POLL_INTERVAL,
                             [&] { return woken_ || stop.stop_requested(); });
        // Cleared under the lock after the wait; the next pass drains whatever the wake was for.
        woken_ = false;
    }
}

}  // namespace ServerModel
