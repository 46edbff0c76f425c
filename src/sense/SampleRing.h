#pragma once
// The sample ring: 10000 nodes of one SenseData record each, one producer and
// any number of readers, in a block of memory that other processes may map
// (docs/sense-ring.md is the layout they rely on).
//
// The producer never waits: when no reader keeps up it overwrites the oldest
// record. Every node carries a sequence number, 2i+1 while record i is being
// written and 2i+2 once it is complete, so a reader can tell a record that was
// overwritten before or while it copied it. A reader that falls more than the
// ring's size behind skips what it lost and counts it as overrun.
//
// Two blocks, split by who writes them: the ring (header and nodes), written
// by the producer alone, which other users may at most read; and the readers'
// table (ReaderTable: their entries, lost counts and the sleeper count), which
// readers write. The producer keeps its geometry and indices in its own
// memory and only writes them out; readers in this process take them from
// there; readers elsewhere check what the header says before they use it.
//
// Readers that want to sleep until records arrive wait on the header's
// publish word with a futex; the producer wakes them when one may sleep.
//
// RingMemory is the layout and its algorithms over raw memory; a
// SampleRingStore owns such memory together with its producer lock and reader
// slots: HeapSampleRing in this process's heap (tests, and samples kept for
// this process when the shared ring cannot be had), ShmSampleRing in POSIX
// shared memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sense/SenseData.h"

namespace ServerModel {

namespace RingLayout {
inline constexpr char MAGIC[8] = {'K', 'E', 'S', 'T', 'R', 'I', 'N', 'G'};
inline constexpr std::uint32_t VERSION = 2;
inline constexpr std::size_t HEADER_BYTES = 4096;
inline constexpr std::uint32_t NODE_COUNT = 10000;
inline constexpr std::uint32_t RECORD_BYTES = sizeof(SenseData);
inline constexpr std::uint32_t NODE_BYTES = 8 + RECORD_BYTES;
inline constexpr std::uint32_t READER_SLOTS = 16;
inline constexpr std::size_t bytesFor(std::uint32_t nodeCount) {
    return HEADER_BYTES + std::size_t{nodeCount} * NODE_BYTES;
}

// The ring object's header fields (byte offsets). Only the producer writes
// the ring object.
inline constexpr std::size_t OFF_MAGIC = 0;
inline constexpr std::size_t OFF_VERSION = 8;
inline constexpr std::size_t OFF_HEADER_BYTES = 12;
inline constexpr std::size_t OFF_NODE_COUNT = 16;
inline constexpr std::size_t OFF_RECORD_BYTES = 20;
inline constexpr std::size_t OFF_NODE_BYTES = 24;
inline constexpr std::size_t OFF_READER_SLOTS = 28;  // u32: entries of the readers' table
inline constexpr std::size_t OFF_WRITE_INDEX = 32;   // u64: records published so far
inline constexpr std::size_t OFF_START_INDEX = 40;   // u64: write index when the producer attached
inline constexpr std::size_t OFF_PUBLISH_WORD = 48;  // u32: futex word, changes with every publish
inline constexpr std::size_t OFF_WAKE_MODE = 52;     // u32: WAKE_* below
inline constexpr std::size_t OFF_PRODUCER_PID = 56;  // u32: 0 while no producer is attached
inline constexpr std::size_t OFF_GENERATION = 60;    // u32: changes at every producer attachment
inline constexpr std::size_t OFF_READY = 72;         // u32: 1 once the header is complete
// What the records hold, written by the producer while readers may look:
inline constexpr std::size_t OFF_CHANNEL_SEQUENCE = 76;  // u32: odd while being written
inline constexpr std::size_t OFF_CHANNEL_COUNT = 80;     // u32: configured channels, 0 unknown
inline constexpr std::size_t OFF_NAMES_BYTES = 84;       // u32: bytes of the name block
inline constexpr std::size_t OFF_DATA_RATE = 88;         // u32: sample sets per second, 0 unknown
// The device-tic to host-clock mapping (ClockFitInfo), under a sequence word of its own:
inline constexpr std::size_t OFF_CLOCK_SEQUENCE = 96;     // u32: odd while being written
inline constexpr std::size_t OFF_CLOCK_POINTS = 100;      // u32: points of the fit, 0 none yet
inline constexpr std::size_t OFF_CLOCK_TIC = 104;         // u64: reference tic (widened)
inline constexpr std::size_t OFF_CLOCK_HOST_NS = 112;     // i64: host CLOCK_MONOTONIC ns at it
inline constexpr std::size_t OFF_CLOCK_NS_PER_TIC = 120;  // f64: host ns per device ms
inline constexpr std::size_t OFF_CLOCK_SKEW_PPM = 128;    // f64
inline constexpr std::size_t OFF_CLOCK_JITTER_NS = 136;   // f64
inline constexpr std::size_t OFF_CLOCK_WALL_NS = 144;     // i64: realtime - monotonic, ns
// The name block: the channels' names in channel order, each ended by a NUL.
inline constexpr std::size_t OFF_NAMES = 1280;
inline constexpr std::size_t NAMES_CAPACITY = HEADER_BYTES - OFF_NAMES;
// Wake modes: how the producer decides to wake sleeping readers.
inline constexpr std::uint32_t WAKE_WHEN_SLEEPERS = 0;  // when the readers' sleeper count is not 0
inline constexpr std::uint32_t WAKE_ALWAYS = 1;         // at every publish (a group shares it)

// The readers' object (the ring's name + READERS_SUFFIX): what readers
// write, the sleeper count, the overrun total and the reader table.
inline constexpr const char* READERS_SUFFIX = ".readers";
inline constexpr char READERS_MAGIC[8] = {'K', 'E', 'S', 'T', 'R', 'D', 'R', 'S'};
inline constexpr std::size_t READERS_BYTES = 4096;
inline constexpr std::size_t RO_MAGIC = 0;
inline constexpr std::size_t RO_VERSION = 8;         // u32: VERSION
inline constexpr std::size_t RO_BYTES = 12;          // u32: READERS_BYTES
inline constexpr std::size_t RO_SLOTS = 16;          // u32: READER_SLOTS
inline constexpr std::size_t RO_ENTRY_BYTES = 20;    // u32: READER_ENTRY_BYTES
inline constexpr std::size_t RO_SLEEPERS = 24;       // u32: readers waiting on the publish word
inline constexpr std::size_t RO_OVERRUN_TOTAL = 32;  // u64: records readers lost, all readers
inline constexpr std::size_t OFF_READERS = 256;      // reader table
inline constexpr std::size_t READER_ENTRY_BYTES = 64;
// Reader entry fields.
inline constexpr std::size_t RD_PID = 0;         // u32: 0 when the entry is free
inline constexpr std::size_t RD_READ_INDEX = 8;  // u64: the next record the reader takes
inline constexpr std::size_t RD_OVERRUNS = 16;   // u64: records the reader lost

// What a reader may take the header to say. The producer publishes at most
// a device's rate, so a write index that runs further ahead than this of
// the one a reader saw before (more than twice the ring plus a million
// records a second since then) or that goes back without a new producer
// attachment is corruption, not lost records.
inline constexpr std::uint64_t PLAUSIBLE_RECORDS_PER_SECOND = 1000000;
}  // namespace RingLayout

// What the records of a ring hold: the configured channel count (0: not
// known), the names of the channels (empty: none; as many as fit the name
// block), and the data rate in sample sets per second (0: not known).
struct ChannelInfo {
    std::uint32_t count = 0;
    std::vector<std::string> names;
    std::uint32_t rateHz = 0;
    bool operator==(const ChannelInfo&) const = default;
};

// A run of records a producer wrote: indices [first, first + count) of the
// ring whose memory begins at `base` and has `nodes` nodes. Valid while that
// memory is (the stores keep theirs for their life); a record of it may be
// overwritten at any time, which a copy tells (RingMemory::copyRecord).
struct RecordSpan {
    std::byte* base = nullptr;
    std::uint32_t nodes = 0;
    std::uint64_t first = 0;
    std::size_t count = 0;
};

// The mapping from a record's tic to the host's monotonic clock, as the
// library last fitted it: host ns = hostNs + (tic - tic) x nsPerTic, the tic
// widened to the 64-bit value nearest `tic`. points 0: no fit yet.
struct ClockFitInfo {
    std::uint32_t points = 0;
    std::uint64_t tic = 0;
    std::int64_t hostNs = 0;
    double nsPerTic = 1.0e6;
    double skewPpm = 0.0;
    double jitterNs = 0.0;
    std::int64_t realtimeMinusMonotonicNs = 0;
    bool operator==(const ClockFitInfo&) const = default;
};

// The ring's layout and algorithms over `base` (8-byte aligned, bytesFor(nodeCount)
// bytes). The producer's geometry and indices live in this object, never
// read back from the memory: whatever another process writes there cannot
// change where the producer writes.
class RingMemory {
  public:
    RingMemory() = default;
    explicit RingMemory(std::byte* base) : base_(base) {}
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;
    std::byte* base() const { return base_; }
    void setBase(std::byte* base) { base_ = base; }

    // Writes a fresh header (write index 0, no producer) and empty nodes; the
    // ready word is written last. The producer's indices start at 0.
    void initialise(std::uint32_t nodeCount = RingLayout::NODE_COUNT);
    // Why the header does not describe this layout within `mappedBytes`
    // (empty when it does): for readers and for re-validating an object.
    std::string problem(std::size_t mappedBytes) const;
    bool isValid(std::size_t mappedBytes) const { return problem(mappedBytes).empty(); }

    // As the header says (readers; any value may be wrong).
    std::uint32_t nodeCount() const;
    std::uint64_t writeIndex() const;
    std::uint64_t startIndex() const;
    std::uint32_t producerPid() const;
    std::uint32_t generation() const;

    // Producer side (one thread at a time). attachProducer marks the start of a
    // new producer, from the producer's own indices (records written before
    // are not offered to readers that open later), and writes the geometry
    // out again. write() fills the next node; publish() makes every record
    // written so far visible and wakes sleeping readers: all of them when
    // `wakeAlways`, else when `sleepers` (a word of the readers' table, any
    // value only a hint) is not 0. A producer that publishes often (each
    // stream message) uses publishQuietly() and wakes the sleepers once after
    // a run of publishes (each read of the link).
    void attachProducer(std::uint32_t pid, const std::uint32_t* sleepers, bool wakeAlways);
    void detachProducer();
    void write(const SenseData& record);
    // The same from the values as they came: valueBytes bytes (at most 516)
    // from `values`, the rest of the record 0.
    void writeValues(const std::uint8_t* values, std::size_t valueBytes, std::uint32_t tic);
    void publish();
    void publishQuietly();
    // Wakes the readers sleeping on the publish word, if any (a cheap look
    // when none sleeps).
    void wakeSleepers();
    std::uint64_t nextWriteIndex() const { return next_; }
    // The producer's node count and its published write index (process
    // memory; readers in this process use them instead of the header's).
    std::uint32_t producerNodes() const { return nodes_; }
    const std::atomic<std::uint64_t>& published() const { return published_; }
    std::uint64_t producerStart() const { return start_; }
    // Producer side: the records written since `first` (an earlier
    // nextWriteIndex()).
    RecordSpan writtenSince(std::uint64_t first) const {
        return {base_, nodes_, first, static_cast<std::size_t>(next_ - first)};
    }
    // Producer side: what the records hold, for readers (a sequence word tells
    // them a copy taken while it changed). Names that do not fit the name
    // block are left out; readers number those channels.
    void writeChannelInfo(const ChannelInfo& info);
    // Reader side: a consistent copy (retried while the producer writes).
    ChannelInfo readChannelInfo() const;
    // The clock mapping, under its own sequence word (the same way).
    void writeClockFit(const ClockFitInfo& fit);
    ClockFitInfo readClockFit() const;

    // Any reader: copies record `index` (of a ring of nodeCount nodes) if it is
    // still there: the first valueBytes bytes of its values (at most 516) into
    // `values`, its tic into `tic`. False when the producer has overwritten it,
    // or did so while it was copied (then `values` holds garbage). Writes
    // nothing to the ring, and reads neither the header nor any node but the
    // record's, so it costs the producer nothing.
    bool copyRecord(std::uint64_t index, std::uint32_t nodeCount, std::size_t valueBytes,
                    std::uint8_t* values, std::uint32_t& tic) const;
    // Any reader, after copying records [first, first + count): drops the
    // copies of their nodes that the reader's core keeps in its caches, so
    // that the producer, when it comes round to write those nodes again, does
    // not have to take them back from another core (x86 with CLFLUSHOPT;
    // nothing elsewhere). The line the last record shares with the next
    // node, which the producer may be writing, is left alone.
    void evictRecords(std::uint64_t first, std::size_t count, std::uint32_t nodeCount) const;
    // Any reader: the sequence number of record `index`'s node.
    std::uint64_t sequenceAt(std::uint64_t index, std::uint32_t nodeCount) const;

    // Waits until the publish word differs from `seen` or the time-out
    // passes; `sleepers` (or null) is the readers' count to announce the wait in.
    void waitForPublish(std::uint32_t seen, std::chrono::microseconds timeout,
                        std::uint32_t* sleepers) const;
    std::uint32_t publishWord() const;

  private:
    template <class T>
    std::atomic_ref<T> field(std::size_t offset) const {
        return std::atomic_ref<T>(*reinterpret_cast<T*>(base_ + offset));
    }
    std::byte* node(std::uint64_t index, std::uint32_t nodeCount) const;
    void writeGeometry();

    void prepareProducer();

    std::byte* base_ = nullptr;
    std::uint64_t next_ = 0;   // producer: index of the next record written
    std::uint64_t start_ = 0;  // producer: next_ when it attached
    std::uint32_t nodes_ = 0;  // producer: the node count, never read back
    std::uint32_t slot_ = 0;   // producer: next_ % nodes_ while slotIndex_ == next_
    std::uint64_t slotIndex_ = ~std::uint64_t{0};
    // Producer: per node, how many of its first 64 value words may be non-zero
    // (the rest are known to be 0, so a record of few channels leaves them
    // alone). Kept here, never read back from the shared memory: another
    // process may have written any node before this producer attached.
    std::vector<std::uint8_t> usedWords_;
    std::uint32_t generation_ = 0;
    std::atomic<std::uint64_t> published_{0};  // producer: the write index it published
    const std::uint32_t* sleepers_ = nullptr;
    bool wakeAlways_ = false;
};

// The readers' table over `base` (READERS_BYTES bytes): the sleeper count,
// the overrun total and one entry per reader. Every reader may write it, so
// nothing read from it decides more than whether to issue a wake-up.
class ReaderTable {
  public:
    ReaderTable() = default;
    explicit ReaderTable(std::byte* base) : base_(base) {}
    std::byte* base() const { return base_; }
    // A fresh table (magic, sizes, no readers).
    void initialise();
    static void initialiseInto(std::byte* block);

    std::uint32_t* sleepersWord() const;
    std::uint64_t overrunTotal() const;
    std::uint32_t readerPid(int slot) const;
    std::uint64_t readerOverruns(int slot) const;
    std::atomic_ref<std::uint32_t> readerPidWord(int slot) const;
    void claim(int slot, std::uint32_t pid, std::uint64_t readIndex);
    void free(int slot);
    void publishReaderIndex(int slot, std::uint64_t index);
    void addOverruns(int slot, std::uint64_t lost);

  private:
    template <class T>
    std::atomic_ref<T> field(std::size_t offset) const {
        return std::atomic_ref<T>(*reinterpret_cast<T*>(base_ + offset));
    }
    std::byte* base_ = nullptr;
};

// Memory of a ring with its producer lock and reader slots.
class SampleRingStore {
  public:
    virtual ~SampleRingStore() = default;
    RingMemory& memory() { return memory_; }
    const RingMemory& memory() const { return memory_; }
    // The node count this process knows the ring to have: the producer's, or
    // the one a reader validated against the object's size when it opened it.
    std::uint32_t nodeCount() const { return nodes_; }
    // Whether this process produces (or produced) into the ring: readers here
    // then take the write index from the producer's memory, not the header.
    bool producedHere() const { return producedHere_; }
    // Takes the producer role; false when another producer holds it.
    virtual bool acquireProducer() = 0;
    virtual void releaseProducer() = 0;
    // A free reader slot (claimed), or -1 when all are in use (or there is no
    // readers' table this process may use).
    virtual int acquireReaderSlot() = 0;
    virtual void releaseReaderSlot(int slot) = 0;
    // Tells other processes what a reader of this process lost, or where it
    // is: only for their information.
    virtual void noteReaderLost(int slot, std::uint64_t lost) = 0;
    virtual void noteReaderIndex(int slot, std::uint64_t index) = 0;
    // The readers' sleeper count a waiting reader of this process announces
    // itself in, or null.
    virtual std::uint32_t* sleepers() = 0;

  protected:
    RingMemory memory_;
    std::uint32_t nodes_ = 0;
    bool producedHere_ = false;
};

// A ring in this process's heap; its roles are taken within the process.
class HeapSampleRing final : public SampleRingStore {
  public:
    explicit HeapSampleRing(std::uint32_t nodeCount = RingLayout::NODE_COUNT);
    bool acquireProducer() override;
    void releaseProducer() override;
    int acquireReaderSlot() override;
    void releaseReaderSlot(int slot) override;
    void noteReaderLost(int slot, std::uint64_t lost) override;
    void noteReaderIndex(int slot, std::uint64_t index) override;
    std::uint32_t* sleepers() override { return readers_.sleepersWord(); }
    ReaderTable& readers() { return readers_; }

  private:
    std::unique_ptr<std::uint64_t[]> block_;
    std::unique_ptr<std::uint64_t[]> readersBlock_;
    ReaderTable readers_;
    std::atomic<bool> producerTaken_{false};
};

// Why a reader stopped trusting a ring's header.
struct RingCorrupt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One reader of a ring. Reads return records in the order written; records
// the reader lost to the producer lapping it are skipped and counted. Its
// place and counts are in this object. In a ring this process produces it
// follows the producer's own write index; in another process's ring it
// checks every write index it reads against the last (RingLayout's
// plausible bound) and throws RingCorrupt, reading nothing, while the header
// cannot be the producer's (it goes on where it was once the header is
// plausible again). read() and waitForRecords() belong to one thread;
// pending() and overruns() may be asked from any thread.
class RingReader {
  public:
    // Starts at the oldest record of the current producer still in the ring;
    // `slot` is the reader's claimed entry, or -1 for none. Throws RingCorrupt
    // when another process's ring says no such record can exist.
    RingReader(std::shared_ptr<SampleRingStore> store, int slot);
    ~RingReader();
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    bool read(SenseData& out);
    // Up to `max` records: of each the first valueBytes bytes of its values
    // (at most 516), packed one after the other into `values`, and its tic.
    // Returns how many were read.
    std::size_t readMany(std::size_t max, std::size_t valueBytes, std::uint32_t* tics,
                         std::uint8_t* values);
    // The newest record, skipping (and consuming) every record before it; false
    // when none is pending.
    bool readLast(SenseData& out);
    // Records written and not yet read (at most the node count).
    std::uint64_t pending() const;
    std::uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }
    int slot() const { return slot_; }
    const std::shared_ptr<SampleRingStore>& store() const { return store_; }
    // Sleeps until a record is pending or the time-out passes; true when one is.
    bool waitForRecords(std::chrono::microseconds timeout);

  private:
    bool readOne(std::uint64_t& r, std::uint64_t& w, std::size_t valueBytes, std::uint8_t* values,
                 std::uint32_t& tic);
    // The write index to read up to, checked (see the class comment).
    std::uint64_t writeIndex();
    std::uint64_t headerIndexIfPlausible() const;
    void lose(std::uint64_t lost);

    std::shared_ptr<SampleRingStore> store_;
    const RingMemory& memory_;
    const std::uint64_t nodes_;
    const bool trusted_;  // the producer is this process
    int slot_;
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> overruns_{0};
    // Another process's ring: the last write index accepted, when, and the
    // producer attachment it belonged to.
    std::atomic<std::uint64_t> seenIndex_{0};
    std::chrono::steady_clock::time_point seenAt_;
    std::uint32_t seenGeneration_ = 0;
};

}  // namespace ServerModel
