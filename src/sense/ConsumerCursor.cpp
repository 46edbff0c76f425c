#include "sense/ConsumerCursor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Clock.h"
#include "base/ThreadName.h"
#include "sense/SampleRing.h"
#include "sense/SenseData.h"

namespace ServerModel {
namespace {
using KestLib::monotonicNs;
constexpr std::int64_t NS_PER_S = 1000000000;
constexpr int MAX_CHANNELS = 256;

// The set's index in its stream: (tic64 - first tic) / tic increment.
std::uint64_t sequenceOf(std::uint64_t tic64, const StreamInfo& stream) {
    const std::uint64_t inc = stream.ticIncrementMs ? stream.ticIncrementMs : 1;
    return tic64 >= stream.firstTic ? (tic64 - stream.firstTic) / inc : 0;
}
}  // namespace

ConsumerCursor::ConsumerCursor(std::uint64_t id, std::shared_ptr<SampleConsumer> consumer,
                               const ConsumerOptions& options, const BatchLog& batches,
                               const EventLog& events, Start start, KestLib::Logger& log)
    : id_(id),
      name_(options.name),
      consumer_(std::move(consumer)),
      log_(log),
      batchLog_(batches),
      eventLog_(events),
      queueBatches_(std::max<std::size_t>(1, options.queueBatches)),
      wakeEachBatch_(options.wakeEachBatch),
      descriptor_(start.descriptor),
      event_(start.event),
      batchesSeen_(start.batchesBefore),
      setsSeen_(start.setsBefore) {
    if (start.first) pendingEvents_.push_back({start.descriptor, std::move(start.first)});
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

ConsumerCursor::~ConsumerCursor() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ConsumerCursor::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeCv_.notify_one();
}

void ConsumerCursor::stop() {
    thread_.request_stop();
    wake();
}

ConsumerStats ConsumerCursor::stats() const {
    ConsumerStats s;
    s.batches = batchCount_.load(std::memory_order_relaxed);
    s.sets = setCount_.load(std::memory_order_relaxed);
    s.events = eventCount_.load(std::memory_order_relaxed);
    s.droppedBatches = droppedBatches_.load(std::memory_order_relaxed);
    s.droppedSets = droppedSets_.load(std::memory_order_relaxed);
    s.droppedEvents = droppedEvents_.load(std::memory_order_relaxed);
    return s;
}

void ConsumerCursor::run(std::stop_token stop) {
    KestLib::setCurrentThreadName("SampleConsumer " + name_);
    auto lastItem = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        if (drain(stop) > 0) {
            lastItem = std::chrono::steady_clock::now();
            continue;
        }
        const bool idle = std::chrono::steady_clock::now() - lastItem >= IDLE_AFTER;
        // Announced before the last look: a batch published after it finds the
        // flag set and wakes this thread.
        waiting_.store(true, std::memory_order_seq_cst);
        if (wakeEachBatch_ && drain(stop) > 0) {
            waiting_.store(false, std::memory_order_relaxed);
            lastItem = std::chrono::steady_clock::now();
            continue;
        }
        std::unique_lock lock(wakeMutex_);
        if (!woken_)
            wakeCv_.wait_for(lock, idle ? IDLE_POLL_INTERVAL : POLL_INTERVAL,
                             [&] { return woken_ || stop.stop_requested(); });
        woken_ = false;
        waiting_.store(false, std::memory_order_relaxed);
    }
}

std::size_t ConsumerCursor::drain(const std::stop_token& stop) {
    // The event log first: an event's position is at most the number of
    // descriptors published when it was posted, so every event copied now is
    // due within the descriptors published below.
    const std::uint64_t posted = eventLog_.posted();
    if (posted != event_) {
        if (pendingHead_ == pendingEvents_.size()) {
            pendingEvents_.clear();
            pendingHead_ = 0;
        }
        const std::size_t had = pendingEvents_.size();
        const std::uint64_t first = eventLog_.copyFrom(event_, pendingEvents_);
        if (first > event_) countDroppedEvents(first - event_);
        event_ = first + (pendingEvents_.size() - had);
    }
    const std::uint64_t published = batchLog_.published();
    std::size_t done = 0;
    bool lagChecked = false;
    if (published - descriptor_ > batchLog_.slots()) {
        // Fell behind by more than the log holds: on from the oldest slot left.
        const std::uint64_t oldest = published - batchLog_.slots();
        skipped_ += oldest - descriptor_;
        descriptor_ = oldest;
    }
    while (!stop.stop_requested()) {
        done += deliverDueEvents(stop);
        if (descriptor_ >= published || stop.stop_requested()) break;
        BatchDescriptor d;
        if (!batchLog_.read(descriptor_, d)) {
            // Overwritten meanwhile: the writer has lapped this slot too.
            ++descriptor_;
            ++skipped_;
            continue;
        }
        if (skipped_) {
            countOverrun(skipped_, d);
            skipped_ = 0;
        }
        if (!lagChecked) {
            boundLag(published, d);
            lagChecked = true;
        }
        ++descriptor_;
        ++done;
        process(d);
    }
    return done;
}

std::size_t ConsumerCursor::deliverDueEvents(const std::stop_token& stop) {
    std::size_t n = 0;
    while (pendingHead_ < pendingEvents_.size() &&
           pendingEvents_[pendingHead_].position <= descriptor_ && !stop.stop_requested()) {
        // Moved out, so the event is let go of once delivered.
        const std::shared_ptr<const SampleEvent> e = std::move(pendingEvents_[pendingHead_].event);
        ++pendingHead_;
        ++n;
        if (e) deliverEvent(*e);
    }
    return n;
}

void ConsumerCursor::countOverrun(std::uint64_t skipped, const BatchDescriptor& found) {
    const std::uint64_t batches = found.batchesBefore - batchesSeen_;
    const std::uint64_t sets = found.setsBefore - setsSeen_;
    batchesSeen_ = found.batchesBefore;
    setsSeen_ = found.setsBefore;
    countDropped(batches, sets);
    // The other descriptors skipped were loss events.
    if (skipped > batches) countDroppedEvents(skipped - batches);
}

void ConsumerCursor::boundLag(std::uint64_t published, const BatchDescriptor& atCursor) {
    // A descriptor holds at most one batch: no more batches than descriptors wait.
    if (published - descriptor_ <= queueBatches_) return;
    BatchDescriptor newest;
    if (!batchLog_.read(published - 1, newest)) return;
    const std::uint64_t total = newest.batchesBefore + (newest.kind == BatchDescriptor::Batch);
    const std::uint64_t waiting = total - atCursor.batchesBefore;
    if (waiting > queueBatches_) dropOldest_ = waiting - queueBatches_;
}

void ConsumerCursor::process(const BatchDescriptor& d) {
    if (d.kind == BatchDescriptor::Loss) {
        if (d.stream.ordinal != openStream_) return;
        SampleEvent e;
        e.kind = SampleEventKind::LossCounted;
        e.monotonicNs = d.monotonicNs;
        e.realtimeNs = d.realtimeNs;
        e.stream = d.stream;
        e.lostSets = d.lostSets;
        e.duplicatedSets = d.duplicatedSets;
        e.linkGap = d.linkGap;
        e.atTic = static_cast<std::uint32_t>(d.tic64);
        e.atSequence = sequenceOf(d.tic64, d.stream);
        deliverEvent(e);
        return;
    }
    batchesSeen_ += 1;
    setsSeen_ += d.sets;
    // Its stream was stopped before it went out: it belongs to no stream the
    // consumer was told of.
    if (d.stream.ordinal != openStream_) return;
    if (dropOldest_ > 0) {
        --dropOldest_;
        countDropped(1, d.sets);
        return;
    }
    deliverBatch(d);
}

void ConsumerCursor::deliverBatch(const BatchDescriptor& d) {
    const int channels = d.stream.channels;
    if (channels < 1 || channels > MAX_CHANNELS || !d.ring) {
        countDropped(1, d.sets);
        return;
    }
    const auto width = static_cast<std::size_t>(channels);
    const auto sets = static_cast<std::size_t>(d.sets);
    SampleBatch& b = batch_;
    // Grows only while batches are larger than any before.
    if (b.tics_.size() < sets) {
        b.tics_.resize(sets);
        b.tics64_.resize(sets);
        b.sequence_.resize(sets);
    }
    if (b.values_.size() < sets * width) b.values_.resize(sets * width);
    b.stream_ = d.stream;
    b.arrivalMonotonicNs_ = d.monotonicNs;
    b.arrivalRealtimeNs_ = d.realtimeNs;
    b.lostSets_ = d.lostSets;

    const RingMemory ring(d.ring);
    // The records from the last down (see RingMemory::copyRecord): set i goes
    // to slot i; a lost one leaves its slot empty until the sets are closed up.
    if (copied_.size() < sets) copied_.resize(sets);
    std::size_t n = 0;
    std::size_t firstLost = sets;
    for (std::size_t i = sets; i-- > 0;) {
        auto* values = reinterpret_cast<std::uint8_t*>(b.values_.data() + i * width);
        copied_[i] = ring.copyRecord(d.firstRecord + i, d.nodes, 2 * width, values, b.tics_[i]);
        if (copied_[i]) {
            ++n;
        } else {
            firstLost = i;
        }
    }
    // This core keeps no copy of the nodes for when the producer comes round.
    ring.evictRecords(d.firstRecord, sets, d.nodes);
    for (std::size_t from = firstLost + 1, to = firstLost; from < sets; ++from) {
        if (!copied_[from]) continue;
        b.tics_[to] = b.tics_[from];
        std::copy_n(b.values_.begin() + static_cast<std::ptrdiff_t>(from * width), width,
                    b.values_.begin() + static_cast<std::ptrdiff_t>(to * width));
        ++to;
    }
    // Each tic is widened from the one before it: a step of up to 2^31 ms
    // either way is taken as it is, so a repeat or a small step back stays
    // where it was instead of counting as a wrap.
    std::int64_t previous = static_cast<std::int64_t>(d.tic64);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t tic = b.tics_[i];
        const std::int64_t t = std::max<std::int64_t>(
            0, previous + static_cast<std::int32_t>(tic - static_cast<std::uint32_t>(previous)));
        b.tics64_[i] = static_cast<std::uint64_t>(t);
        b.sequence_[i] = sequenceOf(static_cast<std::uint64_t>(t), d.stream);
        previous = t;
    }
    if (n < sets) countDropped(n == 0 ? 1 : 0, sets - n);
    if (n == 0) return;
    b.sets_ = n;
    try {
        consumer_->onBatch(b);
    } catch (const std::exception& e) {
        log_.error("Sample consumer {} failed: {}", name_, e.what());
    } catch (...) {
        log_.error("Sample consumer {} failed", name_);
    }
    batchCount_.fetch_add(1, std::memory_order_relaxed);
    setCount_.fetch_add(n, std::memory_order_relaxed);
}

void ConsumerCursor::deliverEvent(const SampleEvent& e) {
    if (e.kind == SampleEventKind::StreamStarted) {
        openStream_ = e.stream.ordinal;
    } else if (e.kind == SampleEventKind::StreamStopped && e.stream.ordinal == openStream_) {
        openStream_ = 0;
        dropOldest_ = 0;
    }
    try {
        consumer_->onEvent(e);
    } catch (const std::exception& x) {
        log_.error("Sample consumer {} failed: {}", name_, x.what());
    } catch (...) {
        log_.error("Sample consumer {} failed", name_);
    }
    eventCount_.fetch_add(1, std::memory_order_relaxed);
}

void ConsumerCursor::countDropped(std::uint64_t batches, std::uint64_t sets) {
    if (batches == 0 && sets == 0) return;
    const std::uint64_t b = droppedBatches_.fetch_add(batches, std::memory_order_relaxed) + batches;
    const std::uint64_t s = droppedSets_.fetch_add(sets, std::memory_order_relaxed) + sets;
    const std::int64_t now = monotonicNs();
    if (lastWarningNs_ != 0 && now - lastWarningNs_ < NS_PER_S) return;
    lastWarningNs_ = now;
    log_.warn("Sample consumer {} falls behind: {} batches ({} sample sets) dropped so far", name_,
              b, s);
}

void ConsumerCursor::countDroppedEvents(std::uint64_t events) {
    const std::uint64_t n = droppedEvents_.fetch_add(events, std::memory_order_relaxed) + events;
    const std::int64_t now = monotonicNs();
    if (lastEventWarningNs_ != 0 && now - lastEventWarningNs_ < NS_PER_S) return;
    lastEventWarningNs_ = now;
    log_.warn("Sample consumer {} falls behind: {} events dropped so far", name_, n);
}

}  // namespace ServerModel
