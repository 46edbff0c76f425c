#include "sense/SampleFanOut.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

#include "base/Clock.h"

namespace ServerModel {
namespace {
using KestLib::monotonicNs;
using KestLib::realtimeNs;
static_assert(std::endian::native == std::endian::little,
              "stream samples are little-endian and copied as they are");

constexpr std::int64_t NS_PER_S = 1000000000;

}  // namespace

SampleFanOut::SampleFanOut(std::size_t logSlots)
    : log_(KestLib::KestLogger::getLogger("ServerModel.SampleFanOut")), batches_(logSlots) {}

SampleFanOut::~SampleFanOut() {
    std::vector<std::unique_ptr<ConsumerCursor>> cursors;
    {
        std::lock_guard lock(consumersMutex_);
        cursors.swap(cursors_);
        consumerCount_.store(0);
    }
    cursors.clear();  // each stops and joins its thread
    std::lock_guard lock(finishedMutex_);
    finished_.clear();
}

// ---- consumers ----

ConsumerId SampleFanOut::registerConsumer(std::shared_ptr<SampleConsumer> consumer,
                                          ConsumerOptions options) {
    reapFinished();
    ConsumerId id = 0;
    {
        std::lock_guard lock(consumersMutex_);
        if (cursors_.size() >= MAX_CONSUMERS) {
            log_.error("Sample consumer {} not registered: {} consumers are registered already",
                       options.name, MAX_CONSUMERS);
            return 0;
        }
        // Made before the receive thread can see a consumer (consumerCount_
        // below), so it never allocates on its way.
        batches_.reserve();
        if (!ownRing_) {
            ownRing_ = std::make_unique<HeapSampleRing>(RingLayout::NODE_COUNT);
            ownRing_->acquireProducer();
        }
        ConsumerCursor::Start start;
        {
            std::lock_guard post(postMutex_);
            start.descriptor = batches_.published();
            start.event = events_.posted();
            if (streamOpen_.load(std::memory_order_relaxed))
                start.first = streamEvent(SampleEventKind::StreamStarted, true);
        }
        // The counts the cursor begins with: those after the newest descriptor.
        BatchDescriptor newest;
        if (start.descriptor > 0 && batches_.read(start.descriptor - 1, newest)) {
            const bool batch = newest.kind == BatchDescriptor::Batch;
            start.batchesBefore = newest.batchesBefore + (batch ? 1 : 0);
            start.setsBefore = newest.setsBefore + (batch ? newest.sets : 0);
        }
        id = nextId_++;
        cursors_.push_back(std::make_unique<ConsumerCursor>(
            id, std::move(consumer), options, batches_, events_, std::move(start), log_));
        if (options.wakeEachBatch) promptCount_.fetch_add(1, std::memory_order_release);
        consumerCount_.store(cursors_.size(), std::memory_order_release);
    }
    log_.info("Sample consumer {} registered (id {}, room for {} batches)", options.name, id,
              std::max<std::size_t>(1, options.queueBatches));
    return id;
}

bool SampleFanOut::unregisterConsumer(ConsumerId id) {
    std::unique_ptr<ConsumerCursor> cursor;
    {
        std::lock_guard lock(consumersMutex_);
        const auto it = std::find_if(cursors_.begin(), cursors_.end(),
                                     [&](const auto& c) { return c->id() == id; });
        if (it == cursors_.end()) return false;
        cursor = std::move(*it);
        cursors_.erase(it);
        if (cursor->wakesEachBatch()) promptCount_.fetch_sub(1, std::memory_order_release);
        consumerCount_.store(cursors_.size(), std::memory_order_release);
    }
    cursor->stop();
    if (cursor->onDeliveryThread()) {
        // The thread cannot join itself: it ends after the call it runs now.
        std::lock_guard lock(finishedMutex_);
        finished_.push_back(std::move(cursor));
    } else {
        const std::string name = cursor->name();
        const ConsumerStats s = cursor->stats();
        cursor.reset();  // joins
        log_.info(
            "Sample consumer {} unregistered: {} batches ({} sets) delivered, {} batches ({} "
            "sets) and {} events dropped",
            name, s.batches, s.sets, s.droppedBatches, s.droppedSets, s.droppedEvents);
    }
    reapFinished();
    return true;
}

std::optional<ConsumerStats> SampleFanOut::stats(ConsumerId id) const {
    std::lock_guard lock(consumersMutex_);
    for (const auto& c : cursors_)
        if (c->id() == id) return c->stats();
    return std::nullopt;
}

void SampleFanOut::reapFinished() {
    std::vector<std::unique_ptr<ConsumerCursor>> done;
    {
        std::lock_guard lock(finishedMutex_);
        for (auto it = finished_.begin(); it != finished_.end();) {
            if ((*it)->onDeliveryThread()) {
                ++it;
            } else {
                done.push_back(std::move(*it));
                it = finished_.erase(it);
            }
        }
    }
    done.clear();  // joins
}

void SampleFanOut::wakeAll() {
    std::lock_guard lock(consumersMutex_);
    for (const auto& c : cursors_) c->wake();
}

// ---- events ----

std::shared_ptr<SampleEvent> SampleFanOut::streamEvent(SampleEventKind kind, bool joined) const {
    auto event = std::make_shared<SampleEvent>();
    event->kind = kind;
    event->monotonicNs = monotonicNs();
    event->realtimeNs = realtimeNs();
    event->stream = stream_;
    event->joined = joined;
    return event;
}

void SampleFanOut::appendLocked(std::shared_ptr<const SampleEvent> event) {
    // Read under the post lock, so positions never go down along the log.
    events_.append(std::move(event), batches_.published());
}

void SampleFanOut::post(SampleEvent event) {
    if (!consuming()) return;
    event.monotonicNs = monotonicNs();
    event.realtimeNs = realtimeNs();
    auto shared = std::make_shared<const SampleEvent>(std::move(event));
    {
        std::lock_guard lock(postMutex_);
        appendLocked(std::move(shared));
    }
    wakeAll();
}

void SampleFanOut::postStimulationEvent(StimulationEvent stimulation) {
    SampleEvent event;
    event.kind = SampleEventKind::Stimulation;
    event.stimulation = std::move(stimulation);
    post(std::move(event));
}

void SampleFanOut::postMarker(std::string text, std::int64_t code) {
    SampleEvent event;
    event.kind = SampleEventKind::Marker;
    event.text = std::move(text);
    event.code = code;
    post(std::move(event));
}

void SampleFanOut::linkLost(const std::string& reason) {
    SampleEvent event;
    event.kind = SampleEventKind::LinkLost;
    event.text = reason;
    post(std::move(event));
}

void SampleFanOut::linkRestored() {
    SampleEvent event;
    event.kind = SampleEventKind::LinkRestored;
    post(std::move(event));
}

// ---- streams ----

void SampleFanOut::streamBegins(int channels, std::uint32_t ticIncrementMs,
                                std::uint32_t firstTic) {
    if (pending_.sets != 0) flush();  // the earlier stream's sets
    ticIncrementMs = ticIncrementMs ? ticIncrementMs : 1;
    {
        std::lock_guard lock(postMutex_);
        const bool anyone = consuming();
        if (streamOpen_.load(std::memory_order_relaxed) && anyone)
            appendLocked(streamEvent(SampleEventKind::StreamStopped, false));
        stream_.ordinal += 1;
        stream_.channels = channels;
        stream_.ticIncrementMs = ticIncrementMs;
        stream_.rateHz = static_cast<int>(1000 / ticIncrementMs);
        stream_.firstTic = firstTic;
        streamOpen_.store(true, std::memory_order_relaxed);
        if (anyone) appendLocked(streamEvent(SampleEventKind::StreamStarted, false));
        receiveStream_ = stream_;
    }
    // Not woken: the receive thread makes no system call for the consumers;
    // they see the stream at their next look.
    lastTic64Valid_ = false;
    lostSinceBatch_ = 0;
}

void SampleFanOut::streamEnds() {
    {
        std::lock_guard lock(postMutex_);
        if (!streamOpen_.load(std::memory_order_relaxed)) return;
        streamOpen_.store(false, std::memory_order_relaxed);
        if (!consuming()) return;
        appendLocked(streamEvent(SampleEventKind::StreamStopped, false));
    }
    wakeAll();
}

void SampleFanOut::addSets(const RecordSpan& stored, const std::uint8_t* sets, std::size_t count,
                           int channels, std::uint32_t firstTic, std::uint32_t ticIncrementMs,
                           std::int64_t lost, std::int64_t duplicated) {
    if (!streamOpen_.load(std::memory_order_relaxed) || channels < 1) return;
    ticIncrementMs = ticIncrementMs ? ticIncrementMs : 1;
    // Sets of another shape or rate (the device was configured anew without
    // a stop) are another stream: every batch matches its StreamInfo.
    if (channels != receiveStream_.channels || ticIncrementMs != receiveStream_.ticIncrementMs)
        streamBegins(channels, ticIncrementMs, firstTic);
    const std::uint64_t tic64 = widen(firstTic);
    lostSinceBatch_ += lost;
    if (lost != 0 || duplicated != 0) publishLoss(tic64, lost, duplicated);
    if (count == 0) return;
    const RecordSpan span = stored.count == count && stored.base
                                ? stored
                                : copyToOwnRing(sets, count, channels, firstTic, ticIncrementMs);
    // A batch is the sets of one read while they follow each other in one
    // ring, and no longer than MAX_BATCH_SETS unless one message is.
    if (pending_.sets != 0 &&
        (span.base != pending_.ring || span.first != pending_.firstRecord + pending_.sets ||
         pending_.sets + count > ConsumerCursor::MAX_BATCH_SETS))
        flush();
    if (pending_.sets == 0) {
        pending_.kind = BatchDescriptor::Batch;
        pending_.ring = span.base;
        pending_.nodes = span.nodes;
        pending_.firstRecord = span.first;
        pending_.stream = receiveStream_;
        pending_.tic64 = tic64;
        pending_.monotonicNs = monotonicNs();
        pending_.realtimeNs = realtimeFor(pending_.monotonicNs);
    }
    pending_.sets += count;
    lastTic64_ = tic64 + (count - 1) * ticIncrementMs;
    lastTic64Valid_ = true;
}

void SampleFanOut::flush() {
    pending_.lostSets = lostSinceBatch_;
    pending_.batchesBefore = batchesPublished_;
    pending_.setsBefore = setsPublished_;
    batches_.publish(pending_);
    batchesPublished_ += 1;
    setsPublished_ += pending_.sets;
    lostSinceBatch_ = 0;
    pending_.sets = 0;
    if (promptCount_.load(std::memory_order_acquire) != 0) {
        // A full barrier between publishing and reading each consumer's waiting flag, so a
        // consumer that announced its wait before its last look is seen (a read-modify-write
        // rather than a fence: the thread sanitizer models only the former).
        promptCount_.fetch_add(0, std::memory_order_seq_cst);
        std::lock_guard lock(consumersMutex_);
        for (const auto& c : cursors_) c->wakeIfWaiting();
    }
}

void SampleFanOut::linkGapCounted(std::int64_t lostSets, std::uint32_t firstTic) {
    if (!streamOpen_.load(std::memory_order_relaxed)) return;
    // Behind the batches of the lost link, before the first one of the new.
    if (pending_.sets != 0) flush();
    publishLoss(widen(firstTic), lostSets, 0, true);
}

void SampleFanOut::publishLoss(std::uint64_t tic64, std::int64_t lost, std::int64_t duplicated,
                               bool linkGap) {
    BatchDescriptor d;
    d.kind = BatchDescriptor::Loss;
    d.stream = receiveStream_;
    d.tic64 = tic64;
    d.monotonicNs = monotonicNs();
    d.realtimeNs = realtimeFor(d.monotonicNs);
    d.lostSets = lost;
    d.duplicatedSets = duplicated;
    d.linkGap = linkGap;
    d.batchesBefore = batchesPublished_;
    d.setsBefore = setsPublished_;
    batches_.publish(d);
}

RecordSpan SampleFanOut::copyToOwnRing(const std::uint8_t* sets, std::size_t count, int channels,
                                       std::uint32_t firstTic, std::uint32_t ticIncrementMs) {
    RingMemory& m = ownRing_->memory();
    const std::uint64_t first = m.nextWriteIndex();
    const std::size_t setBytes = 2 * static_cast<std::size_t>(channels);
    // No reader waits on this ring's write index: nothing is published.
    for (std::size_t s = 0; s < count; ++s)
        m.writeValues(sets + s * setBytes, setBytes,
                      firstTic + static_cast<std::uint32_t>(s) * ticIncrementMs);
    return m.writtenSince(first);
}

std::int64_t SampleFanOut::realtimeFor(std::int64_t monotonic) {
    if (realtimeOffsetAtNs_ == 0 || monotonic - realtimeOffsetAtNs_ >= NS_PER_S) {
        realtimeOffsetNs_ = realtimeNs() - monotonic;
        realtimeOffsetAtNs_ = monotonic;
    }
    return monotonic + realtimeOffsetNs_;
}

std::uint64_t SampleFanOut::widen(std::uint32_t tic) const {
    // The 64-bit tic goes on from the last set seen: a step of up to 2^31 ms
    // either way is taken as it is, so a repeat or a small step back stays
    // where it was instead of counting as a wrap.
    const auto base = static_cast<std::int64_t>(receiveStream_.firstTic);
    const std::int64_t t =
        lastTic64Valid_
            ? static_cast<std::int64_t>(lastTic64_) +
                  static_cast<std::int32_t>(tic - static_cast<std::uint32_t>(lastTic64_))
            : base + static_cast<std::uint32_t>(tic - receiveStream_.firstTic);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(t, 0));
}

}  // namespace ServerModel
