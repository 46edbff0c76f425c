#include "sense/SampleFanOut.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

namespace ServerModel {
namespace {
static_assert(std::endian::native == std::endian::little,
              "stream samples are little-endian and copied as they are");

std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t realtimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t NS_PER_S = 1000000000;

}  // namespace

SampleFanOut::SampleFanOut() : log_(KestLib::KestLogger::getLogger("ServerModel.SampleFanOut")) {}

SampleFanOut::~SampleFanOut() {
    std::vector<std::unique_ptr<ConsumerQueue>> queues;
    {
        std::lock_guard lock(postMutex_);
        queues.swap(queues_);
        consumerCount_.store(0);
    }
    queues.clear();  // each stops and joins its thread
    std::lock_guard lock(finishedMutex_);
    finished_.clear();
}

// ---- consumers ----

ConsumerId SampleFanOut::registerConsumer(std::shared_ptr<SampleConsumer> consumer,
                                          ConsumerOptions options) {
    reapFinished();
    ConsumerId id = 0;
    std::size_t slot = 0;
    {
        std::lock_guard lock(postMutex_);
        if (usedSlots_ == ~std::uint64_t{0}) {
            log_.error("Sample consumer {} not registered: {} consumers are registered already",
                       options.name, MAX_CONSUMERS);
            return 0;
        }
        slot = static_cast<std::size_t>(std::countr_one(usedSlots_));
        usedSlots_ |= std::uint64_t{1} << slot;
        pool_.open(slot, nextBatchNumber_);
        id = nextId_++;
    }
    auto queue = std::make_unique<ConsumerQueue>(id, slot, std::move(consumer), options,
                                                 pool_.progress(slot), log_);
    {
        std::lock_guard lock(postMutex_);
        if (streamOpen_.load(std::memory_order_relaxed))
            postLocked(streamEvent(SampleEventKind::StreamStarted, true), queue.get());
        queues_.push_back(std::move(queue));
        consumerCount_.store(queues_.size());
    }
    log_.info("Sample consumer {} registered (id {}, room for {} batches)", options.name, id,
              std::max<std::size_t>(1, options.queueBatches));
    return id;
}

bool SampleFanOut::unregisterConsumer(ConsumerId id) {
    std::unique_ptr<ConsumerQueue> queue;
    {
        std::lock_guard lock(postMutex_);
        const auto it = std::find_if(queues_.begin(), queues_.end(),
                                     [&](const auto& q) { return q->id() == id; });
        if (it == queues_.end()) return false;
        queue = std::move(*it);
        queues_.erase(it);
        consumerCount_.store(queues_.size());
    }
    queue->stop();
    if (queue->onDeliveryThread()) {
        // The thread cannot join itself: it ends after the call it runs now.
        std::lock_guard lock(finishedMutex_);
        finished_.push_back(std::move(queue));
    } else {
        const std::string name = queue->name();
        const std::size_t slot = queue->slot();
        const ConsumerStats s = queue->stats();
        queue.reset();  // joins
        releaseSlot(slot);
        log_.info(
            "Sample consumer {} unregistered: {} batches ({} sets) delivered, {} batches ({} "
            "sets) and {} events dropped",
            name, s.batches, s.sets, s.droppedBatches, s.droppedSets, s.droppedEvents);
    }
    reapFinished();
    return true;
}

void SampleFanOut::releaseSlot(std::size_t slot) {
    std::lock_guard lock(postMutex_);
    pool_.close(slot);
    usedSlots_ &= ~(std::uint64_t{1} << slot);
}

std::optional<ConsumerStats> SampleFanOut::stats(ConsumerId id) const {
    std::lock_guard lock(postMutex_);
    for (const auto& q : queues_)
        if (q->id() == id) return q->stats();
    return std::nullopt;
}

void SampleFanOut::reapFinished() {
    std::vector<std::unique_ptr<ConsumerQueue>> done;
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
    for (auto& q : done) {
        const std::size_t slot = q->slot();
        q.reset();  // joins
        releaseSlot(slot);
    }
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

void SampleFanOut::postLocked(const std::shared_ptr<const SampleEvent>& event,
                              ConsumerQueue* only) {
    auto postTo = [&](ConsumerQueue& q) {
        if (q.pushEvent(event)) return;
        if (q.countDroppedEvent(monotonicNs()))
            log_.error("Sample consumer {} falls behind: {} events dropped so far", q.name(),
                       q.stats().droppedEvents);
    };
    if (only) {
        postTo(*only);
    } else {
        for (const auto& q : queues_) postTo(*q);
    }
    if (only) {
        only->wakeIfNeeded(true);
    } else {
        for (const auto& q : queues_) q->wakeIfNeeded(true);
    }
}

void SampleFanOut::post(SampleEvent event) {
    if (!consuming()) return;
    event.monotonicNs = monotonicNs();
    event.realtimeNs = realtimeNs();
    const auto shared = std::make_shared<const SampleEvent>(std::move(event));
    std::lock_guard lock(postMutex_);
    postLocked(shared);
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
    if (!pending_.empty()) flush();  // the earlier stream's sets
    ticIncrementMs = ticIncrementMs ? ticIncrementMs : 1;
    {
        std::lock_guard lock(postMutex_);
        if (streamOpen_.load(std::memory_order_relaxed) && !queues_.empty())
            postLocked(streamEvent(SampleEventKind::StreamStopped, false));
        stream_.ordinal += 1;
        stream_.channels = channels;
        stream_.ticIncrementMs = ticIncrementMs;
        stream_.rateHz = static_cast<int>(1000 / ticIncrementMs);
        stream_.firstTic = firstTic;
        streamOpen_.store(true, std::memory_order_relaxed);
        openOrdinal_.store(stream_.ordinal, std::memory_order_relaxed);
        if (!queues_.empty()) postLocked(streamEvent(SampleEventKind::StreamStarted, false));
        receiveStream_ = stream_;
    }
    lastTic64Valid_ = false;
}

void SampleFanOut::streamEnds() {
    std::lock_guard lock(postMutex_);
    if (!streamOpen_.load(std::memory_order_relaxed)) return;
    streamOpen_.store(false, std::memory_order_relaxed);
    if (!queues_.empty()) postLocked(streamEvent(SampleEventKind::StreamStopped, false));
}

void SampleFanOut::addSets(const std::uint8_t* sets, std::size_t count, int channels,
                           std::uint32_t firstTic, std::uint32_t ticIncrementMs, std::int64_t lost,
                           std::int64_t duplicated) {
    if (!streamOpen_.load(std::memory_order_relaxed) || channels < 1) return;
    ticIncrementMs = ticIncrementMs ? ticIncrementMs : 1;
    // Sets of another shape or rate (the device was configured anew without
    // a stop) are another stream: every batch matches its StreamInfo.
    if (channels != receiveStream_.channels || ticIncrementMs != receiveStream_.ticIncrementMs)
        streamBegins(channels, ticIncrementMs, firstTic);
    if (pending_.empty()) pendingArrivalNs_ = monotonicNs();
    pending_.push_back({sets, count, firstTic, lost});
    if (lost != 0 || duplicated != 0) {
        SampleEvent event;
        event.kind = SampleEventKind::LossCounted;
        event.stream = receiveStream_;
        event.lostSets = lost;
        event.duplicatedSets = duplicated;
        event.atTic = firstTic;
        event.atSequence = sequenceOf(widen(firstTic));
        post(std::move(event));
    }
}

void SampleFanOut::linkGapCounted(std::int64_t lostSets, std::uint32_t firstTic) {
    if (!streamOpen_.load(std::memory_order_relaxed)) return;
    SampleEvent event;
    event.kind = SampleEventKind::LossCounted;
    event.stream = receiveStream_;
    event.lostSets = lostSets;
    event.atTic = firstTic;
    event.atSequence = sequenceOf(widen(firstTic));
    event.linkGap = true;
    post(std::move(event));
}

std::int64_t SampleFanOut::widen(std::uint32_t tic) const {
    // The 64-bit tic goes on from the last set seen: a step of up to 2^31 ms
    // either way is taken as it is, so a repeat or a small step back stays
    // where it was instead of counting as a wrap.
    const auto base = static_cast<std::int64_t>(receiveStream_.firstTic);
    const std::int64_t t =
        lastTic64Valid_
            ? static_cast<std::int64_t>(lastTic64_) +
                  static_cast<std::int32_t>(tic - static_cast<std::uint32_t>(lastTic64_))
            : base + static_cast<std::uint32_t>(tic - receiveStream_.firstTic);
    return std::max<std::int64_t>(t, 0);
}

std::uint64_t SampleFanOut::sequenceOf(std::int64_t tic64) const {
    const auto base = static_cast<std::int64_t>(receiveStream_.firstTic);
    const std::int64_t inc = receiveStream_.ticIncrementMs;
    return tic64 >= base ? static_cast<std::uint64_t>((tic64 - base) / inc) : 0;
}

void SampleFanOut::flush() {
    SampleBatch& b = *pool_.acquire();
    b.stream_ = receiveStream_;
    b.arrivalMonotonicNs_ = pendingArrivalNs_;
    if (realtimeOffsetAtNs_ == 0 || pendingArrivalNs_ - realtimeOffsetAtNs_ >= NS_PER_S) {
        realtimeOffsetNs_ = realtimeNs() - pendingArrivalNs_;
        realtimeOffsetAtNs_ = pendingArrivalNs_;
    }
    b.arrivalRealtimeNs_ = pendingArrivalNs_ + realtimeOffsetNs_;
    const auto width = static_cast<std::size_t>(receiveStream_.channels);
    std::size_t total = 0;
    for (const PendingMessage& m : pending_) total += m.count;
    // Grows only while batches are larger than any before.
    if (b.tics_.size() < total) {
        b.tics_.resize(total);
        b.tics64_.resize(total);
        b.sequence_.resize(total);
    }
    if (b.values_.size() < total * width) b.values_.resize(total * width);
    const std::int64_t inc = receiveStream_.ticIncrementMs;
    std::size_t at = 0;
    for (const PendingMessage& m : pending_) {
        if (m.count)
            std::memcpy(b.values_.data() + at * width, m.sets,
                        m.count * width * sizeof(std::int16_t));
        const std::int64_t tic64 = widen(m.firstTic);
        for (std::size_t s = 0; s < m.count; ++s, ++at) {
            const std::int64_t t = tic64 + static_cast<std::int64_t>(s) * inc;
            b.tics_[at] = m.firstTic + static_cast<std::uint32_t>(s * inc);
            b.tics64_[at] = static_cast<std::uint64_t>(t);
            b.sequence_[at] = sequenceOf(t);
        }
        if (m.count) {
            lastTic64_ =
                static_cast<std::uint64_t>(tic64 + static_cast<std::int64_t>(m.count - 1) * inc);
            lastTic64Valid_ = true;
        }
        b.lostSets_ += m.lost;
    }
    b.sets_ = total;
    pending_.clear();
    if (total == 0) {
        pool_.recycle(&b);  // messages without sets: only their loss was news
        return;
    }
    publish(&b);
}

void SampleFanOut::publish(SampleBatch* batch) {
    const std::size_t sets = batch->size();
    struct Warning {
        std::string name;
        ConsumerStats stats;
    };
    std::vector<Warning> warnings;  // only made when a consumer falls behind
    {
        std::lock_guard lock(postMutex_);
        if (queues_.empty() || !streamOpen_.load(std::memory_order_relaxed) ||
            openOrdinal_.load(std::memory_order_relaxed) != batch->stream_.ordinal) {
            // Nobody to give it to, or its stream was stopped meanwhile.
            pool_.recycle(batch);
            return;
        }
        const std::uint64_t number = nextBatchNumber_++;
        std::uint64_t holders = 0;
        std::int64_t now = 0;
        for (const auto& q : queues_) {
            if (q->pushBatch(batch, number)) {
                holders |= std::uint64_t{1} << q->slot();
                continue;
            }
            if (!now) now = monotonicNs();
            if (q->countDroppedBatch(sets, now)) warnings.push_back({q->name(), q->stats()});
        }
        pool_.published(batch, number, holders);
        for (const auto& q : queues_) q->wakeIfNeeded(false);
    }
    for (const auto& w : warnings)
        log_.warn("Sample consumer {} falls behind: {} batches ({} sample sets) dropped so far",
                  w.name, w.stats.droppedBatches, w.stats.droppedSets);
}

}  // namespace ServerModel
