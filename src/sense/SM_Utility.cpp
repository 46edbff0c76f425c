#include "sense/SM_Utility.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/KestLogger.h"
#include "sense/SharedMemoryNames.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.SM_Utility");
    return l;
}

// The producer's own indices, never the header's.
std::uint64_t pendingFromStart(SampleRingStore& store) {
    const RingMemory& m = store.memory();
    const std::uint64_t w = m.published().load(std::memory_order_acquire);
    const std::uint64_t s = m.producerStart();
    return w > s ? std::min<std::uint64_t>(w - s, m.producerNodes()) : 0;
}

// Removes the library's ring name at process exit (the object itself was left
// alive on purpose: threads of the library may still run).
struct UnlinkAtExit {
    SM_Utility* utility = nullptr;
    ~UnlinkAtExit() {
        if (utility) utility->unlinkName();
    }
};
UnlinkAtExit gUnlinkAtExit;

// Whether this process may ask the kernel for a barrier on all its threads'
// cores (membarrier, private expedited; registered once).
bool processBarrierRegistered() {
    static const bool registered =
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
}

// A full barrier on every core that runs a thread of this process.
void processBarrier() {
    ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}
}  // namespace

// The writer's side of the guard that keeps closeIpcProducer from releasing a
// ring while a write into it is under way. With the process barrier the
// writer only marks itself busy and looks at the ring, in that order and
// without a barrier of its own (a locked instruction here would wait for all
// the record stores before it, on every message); the closing thread pays
// instead: it takes the ring away, runs the barrier (after which the mark of a
// writer that could still see the ring is visible) and waits for the mark to
// clear. Without it, both sides use a sequentially consistent count.
class SM_Utility::WriteGuard {
  public:
    explicit WriteGuard(SM_Utility& u) : u_(u) {
        if (u_.processBarrier_) {
            u_.writing_.store(true, std::memory_order_relaxed);
            // Keeps the compiler from looking at the ring before the mark;
            // the processor keeps a store and a later load in order once the
            // closer's barrier has run.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            store_ = u_.active_.load(std::memory_order_acquire);
        } else {
            u_.writers_.fetch_add(1, std::memory_order_seq_cst);
            store_ = u_.active_.load(std::memory_order_seq_cst);
        }
    }
    ~WriteGuard() {
        if (u_.processBarrier_)
            u_.writing_.store(false, std::memory_order_release);
        else
            u_.writers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    SampleRingStore* store() const { return store_; }

  private:
    SM_Utility& u_;
    SampleRingStore* store_ = nullptr;
};

SM_Utility& SM_Utility::shared() {
    static SM_Utility* instance = [] {
        auto* u = new SM_Utility(sharedMemoryObjectName(CIRC_BUFFER_NAME));
        gUnlinkAtExit.utility = u;
        return u;
    }();
    return *instance;
}

SM_Utility::SM_Utility(std::string objectName, bool sharedMemory)
    : name_(std::move(objectName)),
      sharedMemory_(sharedMemory),
      processBarrier_(processBarrierRegistered()) {}

SM_Utility::~SM_Utility() {
    closeIpcProducer();
    unlinkName();
}

void SM_Utility::setAccess(const SharedMemoryAccess& access) {
    std::lock_guard lock(mutex_);
    access_ = access;
}

void SM_Utility::setupIpcProducer() {
    std::lock_guard lock(mutex_);
    if (active_.load()) return;
    std::shared_ptr<SampleRingStore> store;
    std::string reason;
    if (sharedMemory_) {
        if (shm_ && shm_->isNamedBy(name_)) {
            if (shm_->reacquireProducer(access_, reason)) store = shm_;
        } else {
            ShmSampleRing::Opened opened = ShmSampleRing::openAsProducer(name_, access_);
            if (opened.ring) {
                if (shm_) retired_.push_back(shm_);
                shm_ = opened.ring;
                store = shm_;
            } else {
                reason = opened.reason;
            }
        }
    }
    if (!store) {
        log().error(
            "The MemoryMappedFile {} is busy!!  Check to make sure another KEST program is not "
            "still in use holding up the KestLib.dll which holds onto the MemoryMappedFile.",
            CIRC_BUFFER_NAME);
        if (sharedMemory_)
            log().error("Shared memory {} not used ({}); samples are kept for this process only",
                        name_, reason);
        if (!heap_) heap_ = std::make_shared<HeapSampleRing>(NODE_COUNT);
        heap_->acquireProducer();
        store = heap_;
    }
    store->memory().writeChannelInfo(channelInfo_);
    store->memory().writeClockFit(clockFit_);
    producerStore_ = store;
    active_.store(store.get(), std::memory_order_seq_cst);
}

void SM_Utility::setChannelInfo(ChannelInfo info) {
    std::lock_guard lock(mutex_);
    channelInfo_ = std::move(info);
    if (producerStore_) producerStore_->memory().writeChannelInfo(channelInfo_);
}

void SM_Utility::setClockFit(const ClockFitInfo& fit) {
    std::lock_guard lock(mutex_);
    clockFit_ = fit;
    if (producerStore_) producerStore_->memory().writeClockFit(clockFit_);
}

ClockFitInfo SM_Utility::clockFit() const {
    std::lock_guard lock(mutex_);
    return clockFit_;
}

ChannelInfo SM_Utility::channelInfo() const {
    std::lock_guard lock(mutex_);
    return channelInfo_;
}

void SM_Utility::closeIpcProducer() {
    std::lock_guard lock(mutex_);
    SampleRingStore* store = active_.exchange(nullptr, std::memory_order_seq_cst);
    if (!store) return;
    // A write that began before the exchange finishes first; each is a fixed
    // amount of work (WriteGuard).
    if (processBarrier_) {
        processBarrier();
        while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
    } else {
        while (writers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    store->releaseProducer();
    producerStore_.reset();
}

bool SM_Utility::producesSharedMemory() const {
    std::lock_guard lock(mutex_);
    return active_.load() != nullptr && producerStore_ == shm_ && shm_ != nullptr;
}

RecordSpan SM_Utility::writeSamples(std::span<const SenseData> records) {
    const WriteGuard guard(*this);
    RecordSpan written;
    if (SampleRingStore* store = guard.store()) {
        RingMemory& m = store->memory();
        const std::uint64_t first = m.nextWriteIndex();
        for (const SenseData& r : records) m.write(r);
        m.publishQuietly();
        written = m.writtenSince(first);
    }
    return written;
}

RecordSpan SM_Utility::writeSets(const std::uint8_t* sets, std::size_t count, std::size_t setBytes,
                                 std::uint32_t firstTic, std::uint32_t ticIncrement) {
    const WriteGuard guard(*this);
    RecordSpan written;
    if (SampleRingStore* store = guard.store()) {
        RingMemory& m = store->memory();
        const std::uint64_t first = m.nextWriteIndex();
        for (std::size_t s = 0; s < count; ++s)
            m.writeValues(sets + s * setBytes, setBytes,
                          firstTic + static_cast<std::uint32_t>(s) * ticIncrement);
        m.publishQuietly();
        written = m.writtenSince(first);
    }
    return written;
}

void SM_Utility::wakeReaders() {
    const WriteGuard guard(*this);
    if (SampleRingStore* store = guard.store()) store->memory().wakeSleepers();
}

RingReader* SM_Utility::currentReader() {
    RingReader* current = reader_.load();
    std::shared_ptr<SampleRingStore> target = producerStore_;
    if (current && (!target || current->store() == target)) return current;
    // The producer moved to another ring: what the old one still holds is
    // read first.
    if (current && current->pending() > 0) return current;
    if (!target) {
        if (shm_) {
            target = shm_;
        } else if (heap_) {
            target = heap_;
        } else {
            if (!sharedMemory_) throw RingUnavailable("no sample ring was set up");
            ShmSampleRing::Opened opened = ShmSampleRing::openAsReader(name_);
            if (!opened.ring) {
                if (opened.reason.empty()) opened.reason = "no ring";
                log().error("Setting SM_Utility.consumer Exception, e + {}", opened.reason);
                throw RingUnavailable("the sample ring " + name_ +
                                      " cannot be opened: " + opened.reason);
            }
            target = opened.ring;
            retired_.push_back(target);
        }
        if (current && current->store() == target) return current;
    }
    // This process's reader keeps its place in its own memory; its entry in
    // the readers' table (when it may have one) is for others' information.
    const int slot = target->acquireReaderSlot();
    std::unique_ptr<RingReader> reader;
    try {
        reader = std::make_unique<RingReader>(target, slot);
    } catch (const RingCorrupt& e) {
        throw corrupt(e);
    }
    RingReader* raw = reader.get();
    readers_.push_back(std::move(reader));
    reader_.store(raw, std::memory_order_release);
    reportedOverruns_ = 0;
    log().error("ExtendedCircularBuffer Constructor, consumerId = {}", getConsumerID());
    return raw;
}

RingUnavailable SM_Utility::corrupt(const RingCorrupt& e) const {
    log().error("The sample ring {} is corrupt: {}", name_, e.what());
    return RingUnavailable("the sample ring " + name_ + " is corrupt: " + e.what());
}

bool SM_Utility::getSample(SenseData& out) {
    std::lock_guard lock(mutex_);
    try {
        return getSampleLocked(out);
    } catch (const RingCorrupt& e) {
        throw corrupt(e);
    }
}

bool SM_Utility::getSampleLocked(SenseData& out) {
    // Two rounds: a drained reader of an earlier ring gives way to the current one.
    for (int round = 0; round < 2; ++round) {
        RingReader* reader = currentReader();
        if (reader->read(out)) {
            reportOverruns();
            return true;
        }
        if (reader == currentReader()) break;
    }
    reportOverruns();
    out.sampleCount = SenseData::NO_SAMPLE;
    return false;
}

std::size_t SM_Utility::getSamples(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                                   std::uint8_t* values) {
    std::lock_guard lock(mutex_);
    try {
        return getSamplesLocked(max, valueBytes, tics, values);
    } catch (const RingCorrupt& e) {
        throw corrupt(e);
    }
}

std::size_t SM_Utility::getSamplesLocked(std::size_t max, std::size_t valueBytes,
                                         std::uint32_t* tics, std::uint8_t* values) {
    std::size_t n = 0;
    // Two rounds: a drained reader of an earlier ring gives way to the current one.
    for (int round = 0; round < 2 && n < max; ++round) {
        RingReader* reader = currentReader();
        n += reader->readMany(max - n, valueBytes, tics + n, values + n * valueBytes);
        if (reader == currentReader()) break;
    }
    reportOverruns();
    return n;
}

SenseData SM_Utility::getLastSample() {
    std::lock_guard lock(mutex_);
    log().error("Reading from buffer");
    SenseData last;
    last.sampleCount = 0;
    try {
        for (int round = 0; round < 2; ++round) {
            RingReader* reader = currentReader();
            reader->readLast(last);
            if (reader == currentReader()) break;
        }
    } catch (const RingCorrupt& e) {
        throw corrupt(e);
    }
    reportOverruns();
    log().error("Returning aSample = {}", last.sampleCount);
    return last;
}

void SM_Utility::reportOverruns() {
    RingReader* reader = reader_.load();
    if (!reader) return;
    const std::uint64_t now = reader->overruns();
    if (now > reportedOverruns_) {
        log().warn(
            "The sample ring overwrote {} records before this process read them ({} in all); "
            "read samples more often",
            now - reportedOverruns_, now);
        reportedOverruns_ = now;
    }
}

std::uint64_t SM_Utility::pending() const {
    RingReader* reader = reader_.load(std::memory_order_acquire);
    SampleRingStore* producer = active_.load(std::memory_order_acquire);
    // Before the first read there is no reader position to count from, so the active ring is
    // counted from its start index.
    if (!reader) return producer ? pendingFromStart(*producer) : 0;
    std::uint64_t n = reader->pending();
    // During a move both rings count: 3 records left in the old one and 5 in the new make 8, as
    // they are read in turn.
    if (producer && reader->store().get() != producer) n += pendingFromStart(*producer);
    return n;
}

int SM_Utility::getConsumerID() const {
    RingReader* reader = reader_.load(std::memory_order_acquire);
    if (!reader) return 0;
    // Slots count from 0 and results from 1, so slot 0 gives 1; a reader without a slot (-1) gets
    // 17, one past the 16 table entries.
    return reader->slot() >= 0 ? reader->slot() + 1
                               : static_cast<int>(RingLayout::READER_SLOTS) + 1;
}

std::uint64_t SM_Utility::readerOverruns() const {
    RingReader* reader = reader_.load(std::memory_order_acquire);
    return reader ? reader->overruns() : 0;
}

void SM_Utility::unlinkName() {
    std::unique_lock lock(mutex_, std::try_to_lock);  // at exit: never wait
    if (lock.owns_lock() && shm_) shm_->unlinkIfUnused();
}

}  // namespace ServerModel
