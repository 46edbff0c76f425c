#pragma once
// SampleFanOut: the one seam for consumers of the sample stream (a network
// publisher, a recorder, ...). A consumer registers at run time and receives
// every batch of decoded sample sets (SampleBatch: the sets of one received
// chunk) and the events between them (SampleEvent: stream started and
// stopped, loss counted, link lost and restored, stimulation, markers), in
// one order that is the same for every consumer. docs/architecture.md,
// "Sample fan-out", shows where it sits and how to write a consumer.
//
// The receive thread never runs a consumer's work and never copies a set for
// one: the sets are already records in the sample ring (the sense queue put
// them there), so per batch it writes one small descriptor of where they lie
// into the batch log (BatchLog.h), shared by all consumers. Each consumer has
// a cursor and a delivery thread of its own (ConsumerCursor.h), which copies
// the batch's records out of the ring when it gets to them. The receive
// thread's work is thus the same for 1 or 64 consumers: no push, lock or
// wake-up per consumer. A consumer that falls behind loses its own batches
// (counted in its ConsumerStats, logged at warning at most once a second),
// never the ring's, the recording's or another consumer's. With no consumer
// registered the receive path pays one atomic load per stream message.
//
// Sets that went to no ring (the sense queue's in-process FIFO mode, or a
// session without a ring producer) are copied into a ring of the fan-out's
// own while a consumer is registered, and referred to there.
//
// Streams: batches come only inside a stream, between its StreamStarted and
// its StreamStopped. A stream begins with the first stream message after
// sensing was started (startSensing, or the engineering stream start), or
// when the sets change their channel count or rate; it ends when streaming
// mode goes off (stopSensing, the end of the session). Sets that arrive
// outside a stream (after a stop that did not wait for the device) reach the
// ring, not the consumers. A consumer registered while no stream runs gets
// the next stream's batches; one registered during a stream gets a
// StreamStarted with `joined` set, then the stream's later batches.
//
// Threads and locks:
//  - consuming, streamBegins, addSets and endOfRead run on the receive
//    thread (stream processing), addSets only while consuming is true.
//  - registerConsumer, unregisterConsumer, stats, the event posts
//    (postStimulationEvent, postMarker, linkLost, linkRestored) and streamEnds
//    may be called from any thread.
//  - The post lock orders the events and the stream changes; the receive
//    thread takes it only where a stream begins. The consumer list has a lock
//    of its own, which the receive thread never takes.
//  - The sample rings the records lie in (the sample channel's) must outlive
//    the fan-out.
//  - unregisterConsumer returns once the consumer will receive nothing more:
//    it waits for the call the consumer runs now. Called by a consumer on its
//    own delivery thread it does not wait; that thread ends after the call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/KestLogger.h"
#include "sense/BatchLog.h"
#include "sense/ConsumerCursor.h"
#include "sense/EventLog.h"
#include "sense/SampleBatch.h"
#include "sense/SampleConsumer.h"
#include "sense/SampleRing.h"

namespace ServerModel {

using ConsumerId = std::uint64_t;

class SampleFanOut {
  public:
    // logSlots: the batch log's size (tests make it small).
    explicit SampleFanOut(std::size_t logSlots = BatchLog::DEFAULT_SLOTS);
    // Unregisters every consumer (waiting for each).
    ~SampleFanOut();
    SampleFanOut(const SampleFanOut&) = delete;
    SampleFanOut& operator=(const SampleFanOut&) = delete;

    static constexpr std::size_t MAX_CONSUMERS = 64;

    // ---- consumers (any thread) ----
    // 0 (logged) when MAX_CONSUMERS are registered already.
    ConsumerId registerConsumer(std::shared_ptr<SampleConsumer> consumer,
                                ConsumerOptions options = {});
    // False when no consumer has that id.
    bool unregisterConsumer(ConsumerId id);
    std::optional<ConsumerStats> stats(ConsumerId id) const;
    std::size_t consumerCount() const { return consumerCount_.load(); }

    // ---- events (any thread) ----
    void postStimulationEvent(StimulationEvent event);
    void postMarker(std::string text, std::int64_t code = 0);
    void linkLost(const std::string& reason);
    void linkRestored();

    // ---- stream processing ----
    bool consuming() const { return consumerCount_.load(std::memory_order_acquire) != 0; }
    // A new stream's first message arrived (receive thread).
    void streamBegins(int channels, std::uint32_t ticIncrementMs, std::uint32_t firstTic);
    // Streaming mode went off (any thread).
    void streamEnds();
    // One stream message's sets: `count` sets of `channels` little-endian
    // int16 values at `sets`, the first with tic firstTic, stored as the
    // records `stored` (when it holds fewer than `count`, the sets are copied
    // into the fan-out's own ring); lost and duplicated as the loss check
    // counted them for this message.
    void addSets(const RecordSpan& stored, const std::uint8_t* sets, std::size_t count,
                 int channels, std::uint32_t firstTic, std::uint32_t ticIncrementMs,
                 std::int64_t lost, std::int64_t duplicated);
    // A resumed stream's first message (receive thread, before its addSets):
    // a LossCounted event marked linkGap with the sets missed in the gap.
    void linkGapCounted(std::int64_t lostSets, std::uint32_t firstTic);
    // The link's read was processed: the sets added since the last batch go
    // out as one batch.
    void endOfRead() {
        if (pending_.sets != 0) flush();
    }

  private:
    void flush();
    std::uint64_t widen(std::uint32_t tic) const;
    RecordSpan copyToOwnRing(const std::uint8_t* sets, std::size_t count, int channels,
                             std::uint32_t firstTic, std::uint32_t ticIncrementMs);
    void publishLoss(std::uint64_t tic64, std::int64_t lost, std::int64_t duplicated,
                     bool linkGap = false);
    std::int64_t realtimeFor(std::int64_t monotonicNs);
    // Under the post lock: into the event log, behind what was published.
    void appendLocked(std::shared_ptr<const SampleEvent> event);
    void post(SampleEvent event);
    std::shared_ptr<SampleEvent> streamEvent(SampleEventKind kind, bool joined) const;
    void wakeAll();
    // Joins the cursors of consumers that unregistered on their own thread.
    void reapFinished();

    KestLib::Logger& log_;
    // Outlive the cursors, whose threads read them.
    BatchLog batches_;
    EventLog events_;
    // Sets that went to no ring; made with the first registration, written by
    // the receive thread only.
    std::unique_ptr<HeapSampleRing> ownRing_;

    mutable std::mutex consumersMutex_;
    std::vector<std::unique_ptr<ConsumerCursor>> cursors_;  // guarded by consumersMutex_
    ConsumerId nextId_ = 1;                                 // guarded by consumersMutex_
    std::atomic<std::size_t> consumerCount_{0};
    // Consumers registered with wakeEachBatch: only then does flush() look
    // for one to wake.
    std::atomic<std::size_t> promptCount_{0};

    std::mutex postMutex_;
    StreamInfo stream_;                    // guarded by postMutex_
    std::atomic<bool> streamOpen_{false};  // written under postMutex_

    // Cursors of consumers that unregistered on their own thread, joined later.
    std::mutex finishedMutex_;
    std::vector<std::unique_ptr<ConsumerCursor>> finished_;

    // Receive thread only.
    BatchDescriptor pending_;  // the batch being gathered (sets 0: none)
    StreamInfo receiveStream_;
    std::int64_t lostSinceBatch_ = 0;
    std::uint64_t batchesPublished_ = 0;
    std::uint64_t setsPublished_ = 0;
    std::uint64_t lastTic64_ = 0;
    bool lastTic64Valid_ = false;
    // Wall clock = steady clock + offset, the offset taken again every second.
    std::int64_t realtimeOffsetNs_ = 0;
    std::int64_t realtimeOffsetAtNs_ = 0;
};

}  // namespace ServerModel
