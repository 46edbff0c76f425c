#pragma once
// ConsumerQueue: one registered sample consumer's bounded queue and the
// thread that delivers from it (part of SampleFanOut; see its contract).
//
// The queue is a ring of slots with one writer at a time (the fan-out's post
// lock serialises the writers) and one reader, its delivery thread; neither
// side takes a lock to pass an item. Batches may fill the ring up to its batch
// capacity; the slots beyond it are kept for events, so a consumer that falls
// behind loses batches first and events only when those slots are full too.
// A delivered batch is reported through the consumer's progress counter in the
// batch pool (SampleBatchPool.h); the consumer writes nothing else the
// receive thread reads on its way.
//
// Waking: the writer makes no system call while the consumer keeps up with a
// running stream. The delivery thread, once its queue is empty, looks again
// every POLL_INTERVAL; the writer wakes it at once for an event, or when a
// quarter of the batch capacity waits (at every batch with ConsumerOptions::wakeEachBatch). After
// IDLE_AFTER without items it looks only every IDLE_POLL_INTERVAL, and the writer wakes it at the
// next item. So a batch waits about POLL_INTERVAL at most before its delivery starts (at worst
// IDLE_POLL_INTERVAL for the first batch after a long silence, which a
// StreamStarted event normally precedes).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KestLogger.h"
#include "sense/SampleBatch.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

class ConsumerQueue {
  public:
    static constexpr std::chrono::milliseconds POLL_INTERVAL{1};
    static constexpr std::chrono::milliseconds IDLE_AFTER{100};
    static constexpr std::chrono::milliseconds IDLE_POLL_INTERVAL{50};
    static constexpr std::size_t EVENT_SLOTS = 64;

    // Starts the delivery thread. `progress` is the consumer's counter in the
    // batch pool; `slot` its index there.
    ConsumerQueue(std::uint64_t id, std::size_t slot, std::shared_ptr<SampleConsumer> consumer,
                  const ConsumerOptions& options, std::atomic<std::uint64_t>& progress,
                  KestLib::Logger& log);
    // Stops and joins the delivery thread. Must not run on the delivery
    // thread itself (see stop()).
    ~ConsumerQueue();
    ConsumerQueue(const ConsumerQueue&) = delete;
    ConsumerQueue& operator=(const ConsumerQueue&) = delete;

    std::uint64_t id() const { return id_; }
    std::size_t slot() const { return slot_; }
    const std::string& name() const { return name_; }

    // ---- writer side (under the fan-out's post lock) ----
    // False when the queue is full (the caller counts the drop).
    bool pushBatch(const SampleBatch* batch, std::uint64_t number);
    bool pushEvent(const std::shared_ptr<const SampleEvent>& event);
    // After the pushes of one post: wakes the delivery thread when it sleeps
    // and should not wait for its next look.
    void wakeIfNeeded(bool urgent);
    // Counts a dropped batch; true when a warning is due (at most one a second).
    bool countDroppedBatch(std::size_t sets, std::int64_t nowNs);
    // The same for a dropped event.
    bool countDroppedEvent(std::int64_t nowNs);

    // ---- any thread ----
    // Ends the delivery: nothing more is delivered after the call that runs
    // now (if any) returns. Does not wait.
    void stop();
    bool onDeliveryThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    ConsumerStats stats() const;

  private:
    enum Mode : int { Polling, Idle, Waking };
    struct Slot {
        const SampleBatch* batch = nullptr;
        std::uint64_t number = 0;
        std::shared_ptr<const SampleEvent> event;
    };

    void run(std::stop_token stop);
    // Delivers what is queued; returns how many items.
    std::size_t drain(const std::stop_token& stop);
    std::size_t depth();

    const std::uint64_t id_;
    const std::size_t slot_;
    const std::string name_;
    std::shared_ptr<SampleConsumer> consumer_;
    std::atomic<std::uint64_t>& progress_;
    KestLib::Logger& log_;
    const std::size_t batchCapacity_;
    const std::size_t highWater_;
    std::vector<Slot> slots_;
    const std::uint64_t mask_;

    // The reader's index and the writer's, on lines of their own.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    std::uint64_t cachedHead_ = 0;  // writer's last look at head_
    std::int64_t lastWarningNs_ = 0;
    std::int64_t lastEventWarningNs_ = 0;

    // Written by the delivery thread only when it changes.
    alignas(64) std::atomic<int> mode_{Polling};
    alignas(64) std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    bool woken_ = false;  // guarded by wakeMutex_

    std::atomic<std::uint64_t> batches_{0}, sets_{0}, events_{0};
    std::atomic<std::uint64_t> droppedBatches_{0}, droppedSets_{0}, droppedEvents_{0};

    std::jthread thread_;
};

}  // namespace ServerModel
