#include "sense/SampleRing.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#endif
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

namespace ServerModel {
namespace L = RingLayout;

namespace {
constexpr std::size_t RECORD_WORDS = L::RECORD_BYTES / 8;
static_assert(L::RECORD_BYTES % 8 == 0);
static_assert(L::OFF_READERS + L::READER_SLOTS * L::READER_ENTRY_BYTES <= L::HEADER_BYTES);

std::uint64_t sequenceOf(std::uint64_t index, bool complete) {
    return 2 * index + (complete ? 2 : 1);
}

constexpr std::uintptr_t LINE = 64;
// How many records ahead the producer asks for the node it writes then: about
// PREFETCH_LINES lines ahead (enough to cover a line's way from memory at the
// rate records are written, few enough for the core's outstanding misses).
constexpr std::size_t PREFETCH_LINES = 36;
constexpr std::size_t prefetchAhead(std::size_t usedWords) {
    const std::size_t lines = (8 + 8 * usedWords) / LINE + 2;  // the values' lines, the tic's
    return std::clamp<std::size_t>(PREFETCH_LINES / lines, 4, 16);
}
// The same for every record size, worked out once (no division per record).
constexpr auto PREFETCH_AHEAD = [] {
    std::array<std::uint8_t, 65> ahead{};
    for (std::size_t used = 0; used < ahead.size(); ++used)
        ahead[used] = static_cast<std::uint8_t>(prefetchAhead(used));
    return ahead;
}();

#if defined(__x86_64__)
bool hasClflushopt() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 7, sub-leaf 0: EBX bit 23.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 23)) != 0;
}

bool hasPrefetchw() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 0x80000001: ECX bit 8.
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 8)) != 0;
}

// Lines [from, to) out of every cache. CLFLUSHOPT only: the older CLFLUSH
// is ordered with every other flush, which costs the reader more than the
// producer gains.
void flushLines(std::uintptr_t from, std::uintptr_t to) {
    static const bool supported = hasClflushopt();
    if (!supported) return;
    for (std::uintptr_t a = from; a < to; a += LINE)
        asm volatile("clflushopt %0" ::"m"(*reinterpret_cast<const char*>(a)));
}
#else
void flushLines(std::uintptr_t, std::uintptr_t) {}
#endif

// Asks for the lines of [from, to) for writing.
void prefetchForWrite(const std::byte* from, const std::byte* to) {
    const auto end = reinterpret_cast<std::uintptr_t>(to);
#if defined(__x86_64__)
    static const bool prefetchw = hasPrefetchw();
#endif
    for (std::uintptr_t a = reinterpret_cast<std::uintptr_t>(from) & ~(LINE - 1); a < end;
         a += LINE) {
#if defined(__x86_64__)
        if (prefetchw) {
            asm volatile("prefetchw %0" ::"m"(*reinterpret_cast<const char*>(a)));
            continue;
        }
#endif
        __builtin_prefetch(reinterpret_cast<const void*>(a), 1, 3);
    }
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KEST_RING_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KEST_RING_TSAN 1
#endif

#if defined(__x86_64__) && !defined(KEST_RING_TSAN)
// The values' whole 16-byte pieces into a node being written (its sequence
// number odd): half as many stores as words. A reader copying at the same
// time sees a torn record only while the sequence number tells it so, as with
// the word stores: x86 makes stores visible in program order, and the
// compiler barriers keep these between the two sequence stores. (The thread
// sanitizer's builds take the word stores, which it can follow.)
std::size_t storePieces(std::uint64_t* to, const std::uint8_t* from, std::size_t bytes) {
    const std::size_t pieces = bytes / 16;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t p = 0; p < pieces; ++p)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to) + p,
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + p));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return 2 * pieces;
}
#else
std::size_t storePieces(std::uint64_t*, const std::uint8_t*, std::size_t) {
    return 0;
}
#endif
}  // namespace

std::byte* RingMemory::node(std::uint64_t index, std::uint32_t nodeCount) const {
    return base_ + L::HEADER_BYTES + (index % nodeCount) * L::NODE_BYTES;
}

std::uint64_t RingMemory::sequenceAt(std::uint64_t index, std::uint32_t nodeCount) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(node(index, nodeCount)))
        .load(std::memory_order_acquire);
}

void RingMemory::initialise(std::uint32_t nodeCount) {
    // Whatever the word held: only readers compare it, for a change.
    generation_ = field<std::uint32_t>(L::OFF_GENERATION).load(std::memory_order_relaxed) + 1;
    field<std::uint32_t>(L::OFF_READY).store(0, std::memory_order_seq_cst);
    std::memset(base_, 0, L::HEADER_BYTES);
    for (std::uint32_t i = 0; i < nodeCount; ++i)
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(node(i, nodeCount)))
            .store(0, std::memory_order_relaxed);
    next_ = 0;
    start_ = 0;
    nodes_ = nodeCount;
    published_.store(0, std::memory_order_release);
    prepareProducer();
    writeGeometry();
    field<std::uint32_t>(L::OFF_GENERATION).store(generation_, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_READY).store(1, std::memory_order_seq_cst);
}

void RingMemory::writeGeometry() {
    std::uint64_t magic;
    std::memcpy(&magic, L::MAGIC, sizeof magic);
    field<std::uint64_t>(L::OFF_MAGIC).store(magic, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_VERSION).store(L::VERSION, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_HEADER_BYTES)
        .store(static_cast<std::uint32_t>(L::HEADER_BYTES), std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_NODE_COUNT).store(nodes_, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_RECORD_BYTES).store(L::RECORD_BYTES, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_NODE_BYTES).store(L::NODE_BYTES, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_READER_SLOTS).store(L::READER_SLOTS, std::memory_order_relaxed);
}

std::string RingMemory::problem(std::size_t mappedBytes) const {
    if (mappedBytes < L::HEADER_BYTES) return "the object is smaller than the ring's header";
    std::uint64_t magic;
    std::memcpy(&magic, L::MAGIC, sizeof magic);
    if (field<std::uint64_t>(L::OFF_MAGIC).load(std::memory_order_relaxed) != magic)
        return "the object does not begin with the ring's magic";
    const auto u32 = [&](std::size_t offset) {
        return field<std::uint32_t>(offset).load(std::memory_order_acquire);
    };
    if (u32(L::OFF_READY) != 1) return "the ring's header is not complete";
    if (u32(L::OFF_VERSION) != L::VERSION)
        return "the ring has layout version " + std::to_string(u32(L::OFF_VERSION)) + ", not " +
               std::to_string(L::VERSION);
    if (u32(L::OFF_HEADER_BYTES) != L::HEADER_BYTES ||
        u32(L::OFF_RECORD_BYTES) != L::RECORD_BYTES || u32(L::OFF_NODE_BYTES) != L::NODE_BYTES ||
        u32(L::OFF_READER_SLOTS) != L::READER_SLOTS)
        return "the ring's header, record or node size is not this layout's";
    const std::uint32_t nodes = u32(L::OFF_NODE_COUNT);
    if (nodes == 0 || L::bytesFor(nodes) > mappedBytes)
        return "the ring's node count " + std::to_string(nodes) + " does not fit its " +
               std::to_string(mappedBytes) + " bytes";
    return {};
}

std::uint32_t RingMemory::nodeCount() const {
    return field<std::uint32_t>(L::OFF_NODE_COUNT).load(std::memory_order_relaxed);
}
std::uint64_t RingMemory::writeIndex() const {
    return field<std::uint64_t>(L::OFF_WRITE_INDEX).load(std::memory_order_acquire);
}
std::uint64_t RingMemory::startIndex() const {
    return field<std::uint64_t>(L::OFF_START_INDEX).load(std::memory_order_acquire);
}
std::uint32_t RingMemory::producerPid() const {
    return field<std::uint32_t>(L::OFF_PRODUCER_PID).load(std::memory_order_relaxed);
}
std::uint32_t RingMemory::generation() const {
    return field<std::uint32_t>(L::OFF_GENERATION).load(std::memory_order_relaxed);
}
std::uint32_t RingMemory::publishWord() const {
    return field<std::uint32_t>(L::OFF_PUBLISH_WORD).load(std::memory_order_seq_cst);
}

void RingMemory::writeChannelInfo(const ChannelInfo& info) {
    auto sequence = field<std::uint32_t>(L::OFF_CHANNEL_SEQUENCE);
    const std::uint32_t s = sequence.load(std::memory_order_relaxed) | 1u;
    // Odd first: the exchange's acquire half keeps the writes below after it.
    sequence.exchange(s, std::memory_order_acq_rel);
    std::size_t used = 0;
    for (const auto& name : info.names) {
        if (used + name.size() + 1 > L::NAMES_CAPACITY) break;
        for (const char c : name)
            field<char>(L::OFF_NAMES + used++).store(c, std::memory_order_relaxed);
        field<char>(L::OFF_NAMES + used++).store('\0', std::memory_order_relaxed);
    }
    field<std::uint32_t>(L::OFF_CHANNEL_COUNT).store(info.count, std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_NAMES_BYTES)
        .store(static_cast<std::uint32_t>(used), std::memory_order_relaxed);
    field<std::uint32_t>(L::OFF_DATA_RATE).store(info.rateHz, std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_release);
}

void RingMemory::writeClockFit(const ClockFitInfo& fit) {
    auto sequence = field<std::uint32_t>(L::OFF_CLOCK_SEQUENCE);
    const std::uint32_t s = sequence.load(std::memory_order_relaxed) | 1u;
    sequence.exchange(s, std::memory_order_acq_rel);
    field<std::uint32_t>(L::OFF_CLOCK_POINTS).store(fit.points, std::memory_order_relaxed);
    field<std::uint64_t>(L::OFF_CLOCK_TIC).store(fit.tic, std::memory_order_relaxed);
    field<std::int64_t>(L::OFF_CLOCK_HOST_NS).store(fit.hostNs, std::memory_order_relaxed);
    field<double>(L::OFF_CLOCK_NS_PER_TIC).store(fit.nsPerTic, std::memory_order_relaxed);
    field<double>(L::OFF_CLOCK_SKEW_PPM).store(fit.skewPpm, std::memory_order_relaxed);
    field<double>(L::OFF_CLOCK_JITTER_NS).store(fit.jitterNs, std::memory_order_relaxed);
    field<std::int64_t>(L::OFF_CLOCK_WALL_NS)
        .store(fit.realtimeMinusMonotonicNs, std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_release);
}

ClockFitInfo RingMemory::readClockFit() const {
    auto sequence = field<std::uint32_t>(L::OFF_CLOCK_SEQUENCE);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        ClockFitInfo fit;
        fit.points = field<std::uint32_t>(L::OFF_CLOCK_POINTS).load(std::memory_order_acquire);
        fit.tic = field<std::uint64_t>(L::OFF_CLOCK_TIC).load(std::memory_order_acquire);
        fit.hostNs = field<std::int64_t>(L::OFF_CLOCK_HOST_NS).load(std::memory_order_acquire);
        fit.nsPerTic = field<double>(L::OFF_CLOCK_NS_PER_TIC).load(std::memory_order_acquire);
        fit.skewPpm = field<double>(L::OFF_CLOCK_SKEW_PPM).load(std::memory_order_acquire);
        fit.jitterNs = field<double>(L::OFF_CLOCK_JITTER_NS).load(std::memory_order_acquire);
        fit.realtimeMinusMonotonicNs =
            field<std::int64_t>(L::OFF_CLOCK_WALL_NS).load(std::memory_order_acquire);
        if (sequence.load(std::memory_order_acquire) == before) return fit;
    }
    return {};
}

ChannelInfo RingMemory::readChannelInfo() const {
    auto sequence = field<std::uint32_t>(L::OFF_CHANNEL_SEQUENCE);
    // A producer that died while writing leaves the word odd: give up then.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        // Acquire loads keep the second look at the sequence word after the copy.
        ChannelInfo info;
        info.count = field<std::uint32_t>(L::OFF_CHANNEL_COUNT).load(std::memory_order_acquire);
        info.rateHz = field<std::uint32_t>(L::OFF_DATA_RATE).load(std::memory_order_acquire);
        const std::size_t bytes = std::min<std::size_t>(
            field<std::uint32_t>(L::OFF_NAMES_BYTES).load(std::memory_order_acquire),
            L::NAMES_CAPACITY);
        std::string name;
        for (std::size_t i = 0; i < bytes; ++i) {
            const char c = field<char>(L::OFF_NAMES + i).load(std::memory_order_acquire);
            if (c == '\0') {
                info.names.push_back(std::move(name));
                name.clear();
            } else {
                name.push_back(c);
            }
        }
        if (sequence.load(std::memory_order_relaxed) == before) return info;
    }
    return {};
}

void RingMemory::prepareProducer() {
    // From the producer's own node count: every node counts as fully used
    // until this producer wrote it, so the first lap clears what any earlier
    // writer left.
    usedWords_.assign(nodes_, static_cast<std::uint8_t>(RECORD_WORDS - 1));
    slotIndex_ = ~std::uint64_t{0};
}

void RingMemory::attachProducer(std::uint32_t pid, const std::uint32_t* sleepers, bool wakeAlways) {
    sleepers_ = sleepers;
    wakeAlways_ = wakeAlways;
    start_ = next_;
    ++generation_;
    prepareProducer();
    // The geometry is written out again, whatever the header holds now. A
    // node a dead producer left half written carries an odd sequence number
    // that no reader accepts; it is rewritten in turn.
    writeGeometry();
    field<std::uint32_t>(L::OFF_WAKE_MODE)
        .store(wakeAlways ? L::WAKE_ALWAYS : L::WAKE_WHEN_SLEEPERS, std::memory_order_relaxed);
    field<std::uint64_t>(L::OFF_START_INDEX).store(next_, std::memory_order_release);
    field<std::uint64_t>(L::OFF_WRITE_INDEX).store(next_, std::memory_order_seq_cst);
    published_.store(next_, std::memory_order_release);
    field<std::uint32_t>(L::OFF_GENERATION).store(generation_, std::memory_order_release);
    field<std::uint32_t>(L::OFF_PRODUCER_PID).store(pid, std::memory_order_release);
    field<std::uint32_t>(L::OFF_READY).store(1, std::memory_order_seq_cst);
}

void RingMemory::detachProducer() {
    publish();
    field<std::uint32_t>(L::OFF_PRODUCER_PID).store(0, std::memory_order_release);
    sleepers_ = nullptr;
}

void RingMemory::write(const SenseData& record) {
    writeValues(reinterpret_cast<const std::uint8_t*>(record.data), sizeof record.data,
                record.sampleCount);
}

void RingMemory::writeValues(const std::uint8_t* values, std::size_t valueBytes,
                             std::uint32_t tic) {
    valueBytes = std::min<std::size_t>(valueBytes, 516);
    if (usedWords_.size() != nodes_) prepareProducer();
    constexpr std::size_t TIC_WORD = RECORD_WORDS - 1;  // bytes 512..519: values 256, 257, tic
    const std::size_t head = std::min(valueBytes, 8 * TIC_WORD);  // bytes before the tic word
    const std::size_t whole = head / 8;
    const std::size_t used = (head + 7) / 8;
    // The node's place kept beside the index: a division per record costs as
    // much as a line's stores.
    if (slotIndex_ != next_) {
        slot_ = static_cast<std::uint32_t>(next_ % nodes_);
        slotIndex_ = next_;
    }
    const std::size_t slot = slot_;
    std::byte* n = base_ + L::HEADER_BYTES + slot * L::NODE_BYTES;
    // The node a few records on is asked for now: its lines are then on their
    // way (from memory, or from a reader's core) while these are written,
    // instead of each store of it waiting for its line in turn. Only the lines
    // that will be written: its sequence number and the words this record
    // size or the node's last record used, and its tic word.
    std::size_t aheadSlot = slot + PREFETCH_AHEAD[used];
    while (aheadSlot >= nodes_) aheadSlot -= nodes_;
    std::byte* ahead = base_ + L::HEADER_BYTES + aheadSlot * L::NODE_BYTES;
    const std::size_t aheadWords = std::max<std::size_t>(used, usedWords_[aheadSlot]);
    prefetchForWrite(ahead, ahead + 8 + 8 * aheadWords);
    prefetchForWrite(ahead + 8 + 8 * TIC_WORD, ahead + L::NODE_BYTES);

    std::atomic_ref<std::uint64_t> seq(*reinterpret_cast<std::uint64_t*>(n));
    seq.store(sequenceOf(next_, false), std::memory_order_relaxed);
    auto* dst = reinterpret_cast<std::uint64_t*>(n + 8);
    // Release stores: a reader that sees any new word also sees the odd
    // sequence number written before it.
    auto put = [&](std::size_t i, std::uint64_t word) {
        std::atomic_ref<std::uint64_t>(dst[i]).store(word, std::memory_order_release);
    };
    for (std::size_t i = storePieces(dst, values, 8 * whole); i < whole; ++i) {
        std::uint64_t word;
        std::memcpy(&word, values + 8 * i, 8);
        put(i, word);
    }
    if (whole < used) {
        std::uint64_t word = 0;
        std::memcpy(&word, values + 8 * whole, head - 8 * whole);
        put(whole, word);
    }
    // Only the words a longer record left in this node go back to 0: the cost
    // of a record follows its channels, not the node's size.
    for (std::size_t i = used; i < usedWords_[slot]; ++i) put(i, 0);
    usedWords_[slot] = static_cast<std::uint8_t>(used);
    std::uint64_t last = static_cast<std::uint64_t>(tic) << 32;
    if (valueBytes > head) {
        std::uint32_t low = 0;
        std::memcpy(&low, values + head, valueBytes - head);
        last |= low;
    }
    put(TIC_WORD, last);
    seq.store(sequenceOf(next_, true), std::memory_order_release);
    ++next_;
    ++slotIndex_;
    if (++slot_ == nodes_) slot_ = 0;
}

void RingMemory::publish() {
    publishQuietly();
    wakeSleepers();
}

void RingMemory::publishQuietly() {
    // The producer's own record of what it published, never the header's.
    if (published_.load(std::memory_order_relaxed) == next_) return;
    // Release: a reader that sees the index sees the records below it.
    field<std::uint64_t>(L::OFF_WRITE_INDEX).store(next_, std::memory_order_release);
    published_.store(next_, std::memory_order_release);
    field<std::uint32_t>(L::OFF_PUBLISH_WORD)
        .store(static_cast<std::uint32_t>(next_), std::memory_order_release);
}

void RingMemory::wakeSleepers() {
    if (!wakeAlways_) {
        if (!sleepers_) return;
        // The sleepers' handshake: a reader adds itself to the sleepers, then
        // looks at the publish word; the producer changes the word, then looks
        // at the sleepers. This read-modify-write puts the producer's look
        // after the word's last change in the single order of sequentially
        // consistent operations, so one of the two sees the other (a plain
        // store would not order a later load; a fence would do, but the thread
        // sanitizer refuses those).
        field<std::uint32_t>(L::OFF_PUBLISH_WORD).fetch_add(0, std::memory_order_seq_cst);
        if (std::atomic_ref<const std::uint32_t>(*sleepers_).load(std::memory_order_seq_cst) == 0)
            return;
    }
    ::syscall(SYS_futex, base_ + L::OFF_PUBLISH_WORD, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void RingMemory::waitForPublish(std::uint32_t seen, std::chrono::microseconds timeout,
                                std::uint32_t* sleepers) const {
    if (sleepers) std::atomic_ref<std::uint32_t>(*sleepers).fetch_add(1, std::memory_order_seq_cst);
    if (publishWord() == seen) {
        const auto us = std::max<std::int64_t>(timeout.count(), 0);
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        ::syscall(SYS_futex, base_ + L::OFF_PUBLISH_WORD, FUTEX_WAIT, seen, &ts, nullptr, 0);
    }
    if (sleepers) std::atomic_ref<std::uint32_t>(*sleepers).fetch_sub(1, std::memory_order_seq_cst);
}

// ---- ReaderTable ----

void ReaderTable::initialiseInto(std::byte* block) {
    std::memset(block, 0, L::READERS_BYTES);
    std::memcpy(block + L::RO_MAGIC, L::READERS_MAGIC, sizeof L::READERS_MAGIC);
    const auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(block + at, &v, 4); };
    put(L::RO_VERSION, L::VERSION);
    put(L::RO_BYTES, static_cast<std::uint32_t>(L::READERS_BYTES));
    put(L::RO_SLOTS, L::READER_SLOTS);
    put(L::RO_ENTRY_BYTES, static_cast<std::uint32_t>(L::READER_ENTRY_BYTES));
}

void ReaderTable::initialise() {
    initialiseInto(base_);
}

std::uint32_t* ReaderTable::sleepersWord() const {
    return reinterpret_cast<std::uint32_t*>(base_ + L::RO_SLEEPERS);
}
std::uint64_t ReaderTable::overrunTotal() const {
    return field<std::uint64_t>(L::RO_OVERRUN_TOTAL).load(std::memory_order_relaxed);
}
std::atomic_ref<std::uint32_t> ReaderTable::readerPidWord(int slot) const {
    return field<std::uint32_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_PID);
}
std::uint32_t ReaderTable::readerPid(int slot) const {
    return readerPidWord(slot).load(std::memory_order_relaxed);
}
std::uint64_t ReaderTable::readerOverruns(int slot) const {
    return field<std::uint64_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_OVERRUNS)
        .load(std::memory_order_relaxed);
}

void ReaderTable::claim(int slot, std::uint32_t pid, std::uint64_t readIndex) {
    const std::size_t e = L::OFF_READERS + slot * L::READER_ENTRY_BYTES;
    field<std::uint64_t>(e + L::RD_READ_INDEX).store(readIndex, std::memory_order_relaxed);
    field<std::uint64_t>(e + L::RD_OVERRUNS).store(0, std::memory_order_relaxed);
    readerPidWord(slot).store(pid, std::memory_order_release);
}

void ReaderTable::free(int slot) {
    readerPidWord(slot).store(0, std::memory_order_release);
}

void ReaderTable::publishReaderIndex(int slot, std::uint64_t index) {
    if (slot < 0) return;
    field<std::uint64_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_READ_INDEX)
        .store(index, std::memory_order_relaxed);
}

void ReaderTable::addOverruns(int slot, std::uint64_t lost) {
    field<std::uint64_t>(L::RO_OVERRUN_TOTAL).fetch_add(lost, std::memory_order_relaxed);
    if (slot >= 0)
        field<std::uint64_t>(L::OFF_READERS + slot * L::READER_ENTRY_BYTES + L::RD_OVERRUNS)
            .fetch_add(lost, std::memory_order_relaxed);
}

// ---- HeapSampleRing ----

HeapSampleRing::HeapSampleRing(std::uint32_t nodeCount)
    : block_(std::make_unique<std::uint64_t[]>((L::bytesFor(nodeCount) + 7) / 8)),
      readersBlock_(std::make_unique<std::uint64_t[]>(L::READERS_BYTES / 8)),
      readers_(reinterpret_cast<std::byte*>(readersBlock_.get())) {
    memory_.setBase(reinterpret_cast<std::byte*>(block_.get()));
    memory_.initialise(nodeCount);
    readers_.initialise();
    nodes_ = nodeCount;
    producedHere_ = true;  // nobody else can write it
}

bool HeapSampleRing::acquireProducer() {
    bool expected = false;
    if (!producerTaken_.compare_exchange_strong(expected, true)) return false;
    memory_.attachProducer(static_cast<std::uint32_t>(::getpid()), readers_.sleepersWord(), false);
    return true;
}

void HeapSampleRing::releaseProducer() {
    // Detach before the flag is cleared: the other way round, a new producer could attach first
    // and have its process id overwritten with 0.
    memory_.detachProducer();
    producerTaken_.store(false);
}

int HeapSampleRing::acquireReaderSlot() {
    for (int s = 0; s < static_cast<int>(L::READER_SLOTS); ++s) {
        std::uint32_t free = 0;
        if (readers_.readerPidWord(s).compare_exchange_strong(
                free, static_cast<std::uint32_t>(::getpid())))
            return s;
    }
    return -1;
}

void HeapSampleRing::releaseReaderSlot(int slot) {
    if (slot >= 0) readers_.free(slot);
}

void HeapSampleRing::noteReaderLost(int slot, std::uint64_t lost) {
    readers_.addOverruns(slot, lost);
}

void HeapSampleRing::noteReaderIndex(int slot, std::uint64_t index) {
    readers_.publishReaderIndex(slot, index);
}

// ---- RingReader ----

RingReader::RingReader(std::shared_ptr<SampleRingStore> store, int slot)
    : store_(std::move(store)),
      memory_(store_->memory()),
      nodes_(store_->nodeCount()),
      trusted_(store_->producedHere()),
      slot_(slot) {
    std::uint64_t w = 0;
    std::uint64_t start = 0;
    if (trusted_) {
        w = memory_.published().load(std::memory_order_acquire);
        start = memory_.producerStart();
    } else {
        seenGeneration_ = memory_.generation();
        // The newest record published must be in its node (the producer
        // completes a node before it publishes it): a write index beyond the
        // records is corruption, not a place to start. Looked at again when
        // the producer may just have moved on.
        bool sound = false;
        for (int attempt = 0; attempt < 8 && !sound; ++attempt) {
            w = memory_.writeIndex();
            start = memory_.startIndex();
            sound = start <= w && (w == start || memory_.sequenceAt(w - 1, nodes_) == 2 * w);
        }
        if (!sound) {
            if (slot_ >= 0) store_->releaseReaderSlot(slot_);
            throw RingCorrupt("the ring's write index " + std::to_string(w) +
                              " is not the producer's (its newest record is not there)");
        }
        seenIndex_.store(w, std::memory_order_relaxed);
        seenAt_ = std::chrono::steady_clock::now();
    }
    start = std::max(start, w > nodes_ ? w - nodes_ : 0);
    next_.store(start, std::memory_order_relaxed);
    if (slot_ >= 0) store_->noteReaderIndex(slot_, start);
}

RingReader::~RingReader() {
    if (slot_ >= 0) store_->releaseReaderSlot(slot_);
}

std::uint64_t RingReader::headerIndexIfPlausible() const {
    if (trusted_) return memory_.published().load(std::memory_order_acquire);
    const std::uint64_t w = memory_.writeIndex();
    const std::uint64_t seen = seenIndex_.load(std::memory_order_relaxed);
    return w >= seen && w - seen <= 2 * nodes_ ? w : seen;
}

std::uint64_t RingReader::pending() const {
    const std::uint64_t w = headerIndexIfPlausible();
    const std::uint64_t r = next_.load(std::memory_order_relaxed);
    return w > r ? std::min<std::uint64_t>(w - r, nodes_) : 0;
}

std::uint64_t RingReader::writeIndex() {
    if (trusted_) return memory_.published().load(std::memory_order_acquire);
    const std::uint64_t w = memory_.writeIndex();
    const std::uint64_t seen = seenIndex_.load(std::memory_order_relaxed);
    if (w >= seen && w - seen <= 2 * nodes_) {
        if (w != seen) {
            seenIndex_.store(w, std::memory_order_relaxed);
            seenAt_ = std::chrono::steady_clock::now();
        }
        return w;
    }
    const std::uint32_t generation = memory_.generation();
    if (generation != seenGeneration_) {
        // Another producer attached (one that took a dead producer's ring
        // over starts again at 0): its records, from its first.
        const std::uint64_t start = memory_.startIndex();
        if (start <= w) {
            seenGeneration_ = generation;
            seenIndex_.store(w, std::memory_order_relaxed);
            seenAt_ = std::chrono::steady_clock::now();
            next_.store(std::max(start, w > nodes_ ? w - nodes_ : 0), std::memory_order_relaxed);
            return w;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - seenAt_).count();
    if (w > seen && static_cast<double>(w - seen) <=
                        2.0 * static_cast<double>(nodes_) +
                            seconds * static_cast<double>(L::PLAUSIBLE_RECORDS_PER_SECOND)) {
        seenIndex_.store(w, std::memory_order_relaxed);
        seenAt_ = now;
        return w;
    }
    throw RingCorrupt("the ring's write index " + std::to_string(w) + " cannot follow the " +
                      std::to_string(seen) +
                      " read before: another process wrote the ring's header");
}

void RingReader::lose(std::uint64_t lost) {
    overruns_.fetch_add(lost, std::memory_order_relaxed);
    if (slot_ >= 0) store_->noteReaderLost(slot_, lost);
}

bool RingMemory::copyRecord(std::uint64_t index, std::uint32_t nodeCount, std::size_t valueBytes,
                            std::uint8_t* values, std::uint32_t& tic) const {
    std::byte* n = node(index, nodeCount);
    std::atomic_ref<std::uint64_t> seq(*reinterpret_cast<std::uint64_t*>(n));
    const std::uint64_t before = seq.load(std::memory_order_acquire);
    if (before != sequenceOf(index, true)) return false;
    auto* src = reinterpret_cast<std::uint64_t*>(n + 8);
    // Only the words holding the values asked for, and the one holding the
    // tic, from the highest address down: a reader right behind the producer
    // then leads the hardware prefetchers back over what is written already,
    // not ahead into the nodes the producer writes next (every line a reader
    // holds there costs the producer a cross-core invalidation). Acquire
    // loads keep the second look at the sequence number after the copy.
    constexpr std::size_t TIC_WORD = RECORD_WORDS - 1;
    const std::uint64_t last =
        std::atomic_ref<std::uint64_t>(src[TIC_WORD]).load(std::memory_order_acquire);
    const std::size_t bytes = std::min<std::size_t>(valueBytes, 516);
    std::size_t whole = bytes / 8;
    if (8 * whole < bytes) {
        const std::uint64_t word =
            std::atomic_ref<std::uint64_t>(src[whole]).load(std::memory_order_acquire);
        std::memcpy(values + 8 * whole, &word, bytes - 8 * whole);
    }
    while (whole-- > 0) {
        const std::uint64_t word =
            std::atomic_ref<std::uint64_t>(src[whole]).load(std::memory_order_acquire);
        std::memcpy(values + 8 * whole, &word, 8);
    }
    if (seq.load(std::memory_order_relaxed) != before) return false;
    tic = static_cast<std::uint32_t>(last >> 32);
    return true;
}

void RingMemory::evictRecords(std::uint64_t first, std::size_t count,
                              std::uint32_t nodeCount) const {
    if (count == 0 || nodeCount == 0) return;
    // A run of nodes up to the ring's end at a time. Only the line where the
    // last record ends may hold part of a node the producer writes next: it is
    // kept. (A line across the ring's end holds no node beyond it.)
    std::uint64_t index = first;
    std::uint64_t left = count;
    while (left > 0) {
        const std::uint64_t slot = index % nodeCount;
        const std::uint64_t run = std::min<std::uint64_t>(left, nodeCount - slot);
        const auto begin = reinterpret_cast<std::uintptr_t>(node(index, nodeCount));
        const std::uintptr_t end = begin + run * L::NODE_BYTES;
        flushLines(begin & ~(LINE - 1), left == run ? end & ~(LINE - 1) : end);
        index += run;
        left -= run;
    }
}

bool RingReader::readOne(std::uint64_t& r, std::uint64_t& w, std::size_t valueBytes,
                         std::uint8_t* values, std::uint32_t& tic) {
    const std::uint64_t nodes = nodes_;
    // Each pass either delivers a record or skips at least one lost record;
    // the producer cannot lap the reader forever within one call.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The producer's write index is looked at again only when the reader
        // has caught up with what it last saw (or lost a record): its cache
        // line is the one the producer writes most.
        if (r >= w || attempt > 0) {
            const std::uint64_t before = next_.load(std::memory_order_relaxed);
            w = writeIndex();
            // A new producer moved the reader to its first record.
            const std::uint64_t moved = next_.load(std::memory_order_relaxed);
            if (moved != before) r = moved;
        }
        if (r >= w) return false;
        if (w - r > nodes) {
            const std::uint64_t lost = w - r - nodes;
            lose(lost);
            r += lost;
        }
        // Straight into the caller's buffer: a torn copy is not reported,
        // and the next record read overwrites it.
        if (memory_.copyRecord(r, static_cast<std::uint32_t>(nodes), valueBytes, values, tic)) {
            ++r;
            return true;
        }
        // Overwritten before or while it was copied (or by another process):
        // the record is lost to this reader.
        lose(1);
        ++r;
    }
    return false;
}

bool RingReader::read(SenseData& out) {
    std::uint64_t r = next_.load(std::memory_order_relaxed);
    std::uint64_t w = 0;
    // `out` is left as it was when nothing is read.
    SenseData record;
    bool got = false;
    try {
        got = readOne(r, w, sizeof record.data, reinterpret_cast<std::uint8_t*>(record.data),
                      record.sampleCount);
    } catch (const RingCorrupt&) {
        next_.store(r, std::memory_order_relaxed);
        throw;
    }
    next_.store(r, std::memory_order_relaxed);
    if (slot_ >= 0) store_->noteReaderIndex(slot_, r);
    if (got) out = record;
    return got;
}

std::size_t RingReader::readMany(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                                 std::uint8_t* values) {
    std::uint64_t r = next_.load(std::memory_order_relaxed);
    std::uint64_t w = 0;
    std::size_t n = 0;
    const std::uint64_t first = r;
    try {
        while (n < max && readOne(r, w, valueBytes, values + n * valueBytes, tics[n])) ++n;
    } catch (const RingCorrupt&) {
        // What was read before the header went wrong is delivered; the
        // error comes with the next call.
        next_.store(r, std::memory_order_relaxed);
        if (n == 0) throw;
    }
    next_.store(r, std::memory_order_relaxed);
    if (slot_ >= 0) store_->noteReaderIndex(slot_, r);
    // The copies this core keeps of what it read would cost the producer a
    // cross-core invalidation per line when it writes those nodes again.
    memory_.evictRecords(first, static_cast<std::size_t>(r - first),
                         static_cast<std::uint32_t>(nodes_));
    return n;
}

bool RingReader::readLast(SenseData& out) {
    bool any = false;
    SenseData record;
    // Reads record by record instead of jumping ahead, so each one passed is either read or
    // counted as lost; out keeps its old content when none is read.
    while (read(record)) {
        out = record;
        any = true;
    }
    return any;
}

bool RingReader::waitForRecords(std::chrono::microseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::uint32_t seen = memory_.publishWord();
        if (pending() > 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        memory_.waitForPublish(seen, left, store_->sleepers());
    }
}

}  // namespace ServerModel
