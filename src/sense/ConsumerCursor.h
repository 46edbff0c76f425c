#pragma once
// ConsumerCursor: one registered sample consumer's place in the fan-out's
// logs and the thread that delivers to it (part of SampleFanOut; see its
// contract).
//
// The cursor is the consumer's next batch descriptor (BatchLog) and its next
// event (EventLog). Its delivery thread reads what the receive thread
// published since it last looked and, for each batch, copies the batch's
// records out of the sample ring into the consumer's own reusable
// SampleBatch (the values of the stream's channels, the tics, the widened
// tics and sequence numbers), checking each record's sequence number as every
// ring reader does (docs/sense-ring.md, "Reading"). Nothing the cursor does is
// seen by the receive thread, the ring's readers or the other consumers.
//
// What the consumer loses, all counted in its ConsumerStats and logged at
// warning at most once a second:
//  - records the ring overwrote before the cursor copied them (the consumer
//    fell more than the ring's span, 10000 sets, behind), or that it overwrote
//    during the copy: the sets are dropped, the rest of their batch is
//    delivered (a batch none of whose sets is left is dropped);
//  - descriptors the batch log overwrote (more than BatchLog's slots behind):
//    their batches and loss events are dropped;
//  - its oldest batches when more than ConsumerOptions::queueBatches wait;
//  - events when more than EventLog::CAPACITY wait.
//
// Polling: the receive thread wakes no delivery thread, but one whose consumer
// asked for it (ConsumerOptions::wakeEachBatch: the network publisher) while it
// waits. Once it finds
// nothing new the thread looks again every POLL_INTERVAL; after IDLE_AFTER
// without anything it looks every IDLE_POLL_INTERVAL. Events posted by other
// threads wake it at once (wake()). So a batch waits at most about
// POLL_INTERVAL before its delivery starts while a stream runs, and at most
// IDLE_POLL_INTERVAL for the first batch after a long silence; the sets wait
// in the ring meanwhile, so a late look loses nothing.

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
#include "sense/BatchLog.h"
#include "sense/EventLog.h"
#include "sense/SampleBatch.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

class ConsumerCursor {
  public:
    static constexpr std::chrono::milliseconds POLL_INTERVAL{1};
    static constexpr std::chrono::milliseconds IDLE_AFTER{100};
    static constexpr std::chrono::milliseconds IDLE_POLL_INTERVAL{50};
    // A read with more sets is cut into batches of at most this many (a
    // single stream message with more makes one batch of its own).
    static constexpr std::size_t MAX_BATCH_SETS = 1024;

    // Where the consumer begins: the next descriptor and event, the batches
    // and sets published before that descriptor, and an event delivered
    // before anything else (a StreamStarted with `joined`), or none.
    struct Start {
        std::uint64_t descriptor = 0;
        std::uint64_t event = 0;
        std::uint64_t batchesBefore = 0;
        std::uint64_t setsBefore = 0;
        std::shared_ptr<const SampleEvent> first;
    };

    // Starts the delivery thread.
    ConsumerCursor(std::uint64_t id, std::shared_ptr<SampleConsumer> consumer,
                   const ConsumerOptions& options, const BatchLog& batches, const EventLog& events,
                   Start start, KestLib::Logger& log);
    // Stops and joins the delivery thread. Must not run on the delivery
    // thread itself (see stop()).
    ~ConsumerCursor();
    ConsumerCursor(const ConsumerCursor&) = delete;
    ConsumerCursor& operator=(const ConsumerCursor&) = delete;

    std::uint64_t id() const { return id_; }
    const std::string& name() const { return name_; }

    // Any thread: look now, not at the next poll.
    void wake();
    // The receive thread, after publishing a batch: wakes a consumer that asked
    // to be woken at every batch (ConsumerOptions::wakeEachBatch), and only while
    // its thread waits: one system call per read at most.
    void wakeIfWaiting() {
        if (wakeEachBatch_ && waiting_.load(std::memory_order_seq_cst)) wake();
    }
    bool wakesEachBatch() const { return wakeEachBatch_; }
    // Ends the delivery: nothing more is delivered after the call that runs
    // now (if any) returns. Does not wait.
    void stop();
    bool onDeliveryThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    ConsumerStats stats() const;

  private:
    void run(std::stop_token stop);
    // Delivers what was published; returns how many descriptors and events it
    // went through (delivered or not).
    std::size_t drain(const std::stop_token& stop);
    std::size_t deliverDueEvents(const std::stop_token& stop);
    // The cursor skipped descriptors the log overwrote; `found` is the first
    // one left.
    void countOverrun(std::uint64_t skipped, const BatchDescriptor& found);
    // When more than queueBatches batches wait from the descriptor at the
    // cursor (`atCursor`) on, the oldest of them are to be dropped.
    void boundLag(std::uint64_t published, const BatchDescriptor& atCursor);
    void process(const BatchDescriptor& d);
    void deliverBatch(const BatchDescriptor& d);
    void deliverEvent(const SampleEvent& e);
    void countDropped(std::uint64_t batches, std::uint64_t sets);
    void countDroppedEvents(std::uint64_t events);

    const std::uint64_t id_;
    const std::string name_;
    std::shared_ptr<SampleConsumer> consumer_;
    KestLib::Logger& log_;
    const BatchLog& batchLog_;
    const EventLog& eventLog_;
    const std::uint64_t queueBatches_;
    const bool wakeEachBatch_;

    // Delivery thread only.
    std::uint64_t descriptor_;   // next descriptor
    std::uint64_t event_;        // next event log entry
    std::uint64_t batchesSeen_;  // batch descriptors published before descriptor_
    std::uint64_t setsSeen_;
    std::uint64_t skipped_ = 0;     // descriptors the log overwrote, not yet counted
    std::uint64_t dropOldest_ = 0;  // batches still to drop to meet queueBatches
    std::uint64_t openStream_ = 0;  // ordinal of the stream whose batches are delivered
    std::vector<EventLog::Entry> pendingEvents_;  // copied from the log, not yet delivered
    std::size_t pendingHead_ = 0;
    SampleBatch batch_;
    std::vector<bool> copied_;  // per set of the batch being filled: its record was there
    std::int64_t lastWarningNs_ = 0;
    std::int64_t lastEventWarningNs_ = 0;

    std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    bool woken_ = false;  // guarded by wakeMutex_
    std::atomic<bool> waiting_{false};  // the delivery thread sleeps (or is about to)

    std::atomic<std::uint64_t> batchCount_{0}, setCount_{0}, eventCount_{0};
    std::atomic<std::uint64_t> droppedBatches_{0}, droppedSets_{0}, droppedEvents_{0};

    std::jthread thread_;
};

}  // namespace ServerModel
