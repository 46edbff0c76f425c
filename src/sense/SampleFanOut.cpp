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
    {
        std::lock_guard lock(postMutex_);
        id = nextId_++;
    }
    auto queue = std::make_unique<ConsumerQueue>(id, std::move(consumer), options, pool_, log_);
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
    const std::string name = queue->name();
    if (queue->onDeliveryThread()) {
        // The thread cannot join itself: it ends after the call it runs now.
        queue->stop();
        std::lock_guard lock(finishedMutex_);
        finished_.push_back(std::move(queue));
    } else {
        queue->stop();
        const ConsumerStats s = queue->stats();
        queue.reset();
        log_.info(
            "Sample consumer {} unregistered: {} batches ({} sets) delivered, {} batches ({} "
            "sets) and {} events dropped",
            name, s.batches, s.sets, s.droppedBatches, s.droppedSets, s.droppedEvents);
    }
    reapFinished();
    return true;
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
    done.clear();  // joins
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
        q.countDroppedEvent();
        log_.error("Sample consumer {} falls behind: an event was dropped ({} so far)", q.name(),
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
    if (filling_) publish();  // the earlier stream's sets
    {
        std::lock_guard lock(postMutex_);
        if (streamOpen_.load(std::memory_order_relaxed) && !queues_.empty())
            postLocked(streamEvent(SampleEventKind::StreamStopped, false));
        stream_.ordinal += 1;
        stream_.channels = channels;
        stream_.ticIncrementMs = ticIncrementMs;
        stream_.rateHz = ticIncrementMs ? static_cast<int>(1000 / ticIncrementMs) : 0;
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
    if (channels != receiveStream_.channels) {
        if (filling_) publish();
        receiveStream_.channels = channels;
    }
    if (filling_ && filling_->stream_.ordinal != receiveStream_.ordinal) publish();
    if (!filling_) {
        filling_ = pool_.acquire();
        filling_->stream_ = receiveStream_;
        filling_->arrivalMonotonicNs_ = monotonicNs();
        filling_->arrivalRealtimeNs_ = realtimeNs();
    }
    SampleBatch& b = *filling_;
    const auto width = static_cast<std::size_t>(channels);
    const std::size_t first = b.sets_;
    const std::size_t total = first + count;
    // Grows only while batches are larger than any before.
    if (b.tics_.size() < total) {
        b.tics_.resize(total);
        b.tics64_.resize(total);
        b.sequence_.resize(total);
    }
    if (b.values_.size() < total * width) b.values_.resize(total * width);
    std::memcpy(b.values_.data() + first * width, sets, count * width * sizeof(std::int16_t));

    // The 64-bit tic goes on from the last set seen: a step of up to 2^31 ms
    // either way is taken as it is, so a repeat or a small step back stays
    // where it was instead of counting as a wrap.
    const auto base = static_cast<std::int64_t>(receiveStream_.firstTic);
    std::int64_t tic64 =
        lastTic64Valid_
            ? static_cast<std::int64_t>(lastTic64_) +
                  static_cast<std::int32_t>(firstTic - static_cast<std::uint32_t>(lastTic64_))
            : base + static_cast<std::uint32_t>(firstTic - receiveStream_.firstTic);
    tic64 = std::max<std::int64_t>(tic64, 0);
    const std::int64_t inc = ticIncrementMs ? ticIncrementMs : 1;
    for (std::size_t s = 0; s < count; ++s) {
        const std::int64_t t = tic64 + static_cast<std::int64_t>(s) * inc;
        b.tics_[first + s] = firstTic + static_cast<std::uint32_t>(s * inc);
        b.tics64_[first + s] = static_cast<std::uint64_t>(t);
        b.sequence_[first + s] = t >= base ? static_cast<std::uint64_t>((t - base) / inc) : 0;
    }
    if (count) {
        lastTic64_ = static_cast<std::uint64_t>(tic64 + static_cast<std::int64_t>(count - 1) * inc);
        lastTic64Valid_ = true;
    }
    b.sets_ = total;
    b.lostSets_ += lost;
    if (lost != 0 || duplicated != 0) {
        SampleEvent event;
        event.kind = SampleEventKind::LossCounted;
        event.stream = receiveStream_;
        event.lostSets = lost;
        event.duplicatedSets = duplicated;
        event.atTic = firstTic;
        event.atSequence = tic64 >= base ? static_cast<std::uint64_t>((tic64 - base) / inc) : 0;
        post(std::move(event));
    }
}

void SampleFanOut::publish() {
    SampleBatch* batch = std::exchange(filling_, nullptr);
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
            SampleBatchPool::share(*batch, 1);
            pool_.release(batch);
            return;
        }
        SampleBatchPool::share(*batch, queues_.size());
        std::int64_t now = 0;
        for (const auto& q : queues_) {
            if (q->pushBatch(batch)) continue;
            pool_.release(batch);
            if (!now) now = monotonicNs();
            if (q->countDroppedBatch(sets, now)) warnings.push_back({q->name(), q->stats()});
        }
        for (const auto& q : queues_) q->wakeIfNeeded(false);
    }
    for (const auto& w : warnings)
        log_.warn("Sample consumer {} falls behind: {} batches ({} sample sets) dropped so far",
                  w.name, w.stats.droppedBatches, w.stats.droppedSets);
}

}  // namespace ServerModel
