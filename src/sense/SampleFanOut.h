#pragma once
// SampleFanOut: the one seam for consumers of the sample stream (a network
// publisher, a recorder, ...). A consumer registers at run time and receives
// every batch of decoded sample sets (SampleBatch: the sets of one received
// transaction) and the events between them (SampleEvent: stream started and
// stopped, loss counted, link lost and restored, stimulation, markers), in
// one order that is the same for every consumer. docs/architecture.md,
// "Sample fan-out", shows where it sits and how to write a consumer.
//
// The receive thread never runs a consumer's work: it fills one batch per
// transaction, shares that one immutable batch among the consumers (pooled
// and given back through each consumer's progress counter, SampleBatchPool.h:
// no copy per consumer, no allocation per batch once the pool is warm) and
// hands it to each consumer's bounded queue (ConsumerQueue). Each consumer has
// a delivery thread of its own. A consumer whose queue is full loses its own
// batches (counted in its ConsumerStats, logged at warning at most once a
// second), never the ring's, the recording's or another consumer's. Events
// are dropped only when a consumer's queue is full of them as well, and then
// counted and logged. With no consumer registered the receive path pays one
// relaxed atomic load per stream message (and an empty call at the end of a
// transaction that held stream messages).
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
//  - consuming, streamBegins, addSets and endOfTransaction run on the receive
//    thread (stream processing), addSets only while consuming is true.
//  - registerConsumer, unregisterConsumer, stats, the event posts
//    (postStimulationEvent, postMarker, linkLost, linkRestored) and streamEnds
//    may be called from any thread.
//  - One mutex, the post lock, orders every post (a batch or an event) and
//    every change of the consumer list; it is held only while items are put
//    into the queues, never while a consumer runs. The receive thread takes it
//    once per transaction while consumers are registered.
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
#include "sense/ConsumerQueue.h"
#include "sense/SampleBatch.h"
#include "sense/SampleBatchPool.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

using ConsumerId = std::uint64_t;

class SampleFanOut {
  public:
    SampleFanOut();
    // Unregisters every consumer (waiting for each).
    ~SampleFanOut();
    SampleFanOut(const SampleFanOut&) = delete;
    SampleFanOut& operator=(const SampleFanOut&) = delete;

    static constexpr std::size_t MAX_CONSUMERS = SampleBatchPool::MAX_HOLDERS;

    // ---- consumers (any thread) ----
    // 0 (logged) when MAX_CONSUMERS are registered already.
    ConsumerId registerConsumer(std::shared_ptr<SampleConsumer> consumer,
                                ConsumerOptions options = {});
    // False when no consumer has that id.
    bool unregisterConsumer(ConsumerId id);
    std::optional<ConsumerStats> stats(ConsumerId id) const;
    std::size_t consumerCount() const { return consumerCount_.load(); }
    // Batches the pool has made (read it on the receive thread, or when
    // nothing is received).
    std::size_t pooledBatches() const { return pool_.allocated(); }

    // ---- events (any thread) ----
    void postStimulationEvent(StimulationEvent event);
    void postMarker(std::string text, std::int64_t code = 0);
    void linkLost(const std::string& reason);
    void linkRestored();

    // ---- stream processing ----
    bool consuming() const { return consumerCount_.load(std::memory_order_relaxed) != 0; }
    // A new stream's first message arrived (receive thread).
    void streamBegins(int channels, std::uint32_t ticIncrementMs, std::uint32_t firstTic);
    // Streaming mode went off (any thread).
    void streamEnds();
    // One stream message's sets: `count` sets of `channels` little-endian
    // int16 values at `sets` (valid until endOfTransaction), the first with
    // tic firstTic; lost and duplicated as the loss check counted them for
    // this message.
    void addSets(const std::uint8_t* sets, std::size_t count, int channels, std::uint32_t firstTic,
                 std::uint32_t ticIncrementMs, std::int64_t lost, std::int64_t duplicated);
    // A resumed stream's first message (receive thread, before its addSets):
    // a LossCounted event marked linkGap with the sets missed in the gap.
    void linkGapCounted(std::int64_t lostSets, std::uint32_t firstTic);
    // The transaction ended: its sets go out as one batch. The bytes handed
    // to addSets must stay valid until then.
    void endOfTransaction() {
        if (!pending_.empty()) flush();
    }

  private:
    struct PendingMessage {
        const std::uint8_t* sets;
        std::size_t count;
        std::uint32_t firstTic;
        std::int64_t lost;
    };

    // Builds the transaction's batch from its messages (kept as pointers into
    // the received bytes until the transaction ends) and publishes it.
    void flush();
    void publish(SampleBatch* batch);
    std::int64_t widen(std::uint32_t tic) const;
    std::uint64_t sequenceOf(std::int64_t tic64) const;
    // Under the post lock: an event to every consumer (or one).
    void postLocked(const std::shared_ptr<const SampleEvent>& event, ConsumerQueue* only = nullptr);
    void post(SampleEvent event);
    std::shared_ptr<SampleEvent> streamEvent(SampleEventKind kind, bool joined) const;
    // Joins the queues of consumers that unregistered on their own thread.
    void reapFinished();
    // A joined queue's pool slot may be given to the next consumer.
    void releaseSlot(std::size_t slot);

    KestLib::Logger& log_;
    // Outlives the queues, whose threads read its batches.
    SampleBatchPool pool_;

    mutable std::mutex postMutex_;
    std::vector<std::unique_ptr<ConsumerQueue>> queues_;  // guarded by postMutex_
    std::atomic<std::size_t> consumerCount_{0};
    ConsumerId nextId_ = 1;                      // guarded by postMutex_
    std::uint64_t usedSlots_ = 0;                // guarded by postMutex_: pool slots taken
    std::uint64_t nextBatchNumber_ = 0;          // guarded by postMutex_
    StreamInfo stream_;                          // guarded by postMutex_
    std::atomic<bool> streamOpen_{false};        // written under postMutex_
    std::atomic<std::uint64_t> openOrdinal_{0};  // written under postMutex_

    // Queues of consumers that unregistered on their own thread, joined later.
    std::mutex finishedMutex_;
    std::vector<std::unique_ptr<ConsumerQueue>> finished_;

    // Receive thread only.
    std::vector<PendingMessage> pending_;
    std::int64_t pendingArrivalNs_ = 0;
    StreamInfo receiveStream_;
    std::uint64_t lastTic64_ = 0;
    bool lastTic64Valid_ = false;
    // Wall clock = steady clock + offset, the offset taken again every second.
    std::int64_t realtimeOffsetNs_ = 0;
    std::int64_t realtimeOffsetAtNs_ = 0;
};

}  // namespace ServerModel
