// The sample ring: order, lapping and overrun counts, records overwritten while
// read, late readers, and the shared-memory roles across processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "SenseTestSupport.h"
#include "ring-reader/kest_ring.h"
#include "sense/MMF_Utility.h"
#include "sense/SampleRing.h"
#include "sense/ShmSampleRing.h"

using namespace ServerModel;
using kesttest::eventually;

namespace {
// Every value follows from the count, so a check needs no copy of what was written: record 100
// holds 300, 301, 302 and so on. The sum is unsigned and the cast keeps its low 16 bits, so from
// record 10923 on the values come out negative (10923 * 3 = 32769, stored as -32767).
SenseData record(std::uint32_t tic) {
    SenseData r;
    r.sampleCount = tic;
    for (int i = 0; i < SenseData::NUM_VALUES; ++i)
        r.data[i] = static_cast<std::int16_t>(tic * 3 + i);
    return r;
}
// ASSERT_EQ leaves only this helper, not the test that calls it. After a mismatch the caller's
// loop goes on with its next record, and the test is still marked as failed. The cast must match
// the one in record(), or large counts would differ after wrapping.
void expectRecord(const SenseData& r, std::uint32_t tic) {
    ASSERT_EQ(r.sampleCount, tic);
    for (int i = 0; i < SenseData::NUM_VALUES; ++i)
        ASSERT_EQ(r.data[i], static_cast<std::int16_t>(tic * 3 + i)) << "value " << i;
}
// All records of a batch are written first and then made known with a single publish at the end,
// so a reader gets the batch as a whole. With a count above the ring's node count the oldest of
// the batch are already overwritten when the publish comes.
void produce(SampleRingStore& store, std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t t = from; t < from + count; ++t) store.memory().write(record(t));
    store.memory().publish();
}

// A name of this test process's own.
std::string uniqueName(const char* what) {
    // The process id keeps two runs of the tests at the same time apart, and the word keeps the
    // tests of one run apart. Tests that fork build the name before the fork, so the child works
    // on the parent's ring and not on one named after its own id.
    return "/kest-ring-test-" + std::string(what) + "-" + std::to_string(::getpid());
}
// The ring's name and its readers' table's.
struct Unlink {
    // Tests declare this before the rings they open, so it is destroyed after them and the names
    // go last. A name that does not exist just makes shm_unlink fail, which is ignored. Forked
    // children leave with _exit, so they never run this destructor and cannot remove the names
    // under the parent.
    std::string name;
    ~Unlink() {
        ::shm_unlink(name.c_str());
        ::shm_unlink(ShmSampleRing::readersName(name).c_str());
    }
};
}  // namespace

TEST(SampleRing, ReadersGetEveryRecordInOrderAcrossTheWrap) {
    auto store = std::make_shared<HeapSampleRing>(8);
    ASSERT_TRUE(store->acquireProducer());
    // The reader is made before anything is written, so its first record is record 0 and the
    // overrun counts at the end cover the whole run.
    RingReader reader(store, store->acquireReaderSlot());
    SenseData r;
    std::uint32_t next = 0;
    for (int round = 0; round < 5; ++round) {
        // Six records fit the eight nodes, and the reader empties the ring before the next round,
        // so nothing is lost. The second round already crosses the end of the ring: its records 6
        // to 11 take nodes 6, 7 and then 0 to 3.
        produce(*store, next + 0, 6);  // 30 records through 8 nodes
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(reader.read(r));
            expectRecord(r, next++);
        }
        EXPECT_FALSE(reader.read(r));
    }
    EXPECT_EQ(reader.overruns(), 0u);
    EXPECT_EQ(store->readers().overrunTotal(), 0u);
}

TEST(SampleRing, TheHeaderTellsReadersWhatTheRecordsHoldAtTheDocumentedOffsets) {
    HeapSampleRing store(8);
    RingMemory& m = store.memory();
    EXPECT_EQ(m.readChannelInfo(), ChannelInfo{});  // a fresh ring tells nothing
    // The offsets below are written as plain numbers instead of RingLayout constants, so a field
    // that moves in the layout fails here even when the library's own writer and reader still
    // agree. memcpy reads the word without any demand on alignment.
    const auto u32 = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, m.base() + offset, 4);
        return v;
    };
    struct Case {
        const char* what;
        ChannelInfo written;
        ChannelInfo read;
    };
    std::vector<std::string> many;  // 300 names of 12 bytes: fewer fit the block
    for (int i = 0; i < 300; ++i) many.push_back("Channel" + std::to_string(10000 + i));
    // Each name takes its 12 characters and a zero byte, 13 bytes in all. The 300 names would need
    // 3900 bytes; the whole names that fit are kept and the rest are dropped, while the channel
    // count stays 256.
    const std::size_t fitting = RingLayout::NAMES_CAPACITY / 13;
    const std::vector<std::string> fit(many.begin(), many.begin() + fitting);
    // The cases write over each other in the same header. The second one has no names, so it also
    // checks that the names of the first are gone: its block length must come out as 0.
    for (const Case& c :
         {Case{"named", {8, {"Sense1", "Sense2"}, 1000}, {8, {"Sense1", "Sense2"}, 1000}},
          Case{"default sensing", {256, {}, 250}, {256, {}, 250}},
          Case{"names beyond the block left out", {256, many, 500}, {256, fit, 500}}}) {
        SCOPED_TRACE(c.what);
        m.writeChannelInfo(c.written);
        EXPECT_EQ(m.readChannelInfo(), c.read);
        EXPECT_EQ(u32(80), c.read.count);
        EXPECT_EQ(u32(88), c.read.rateHz);
        EXPECT_EQ(u32(76) % 2, 0u);  // stable
        std::string block;
        // Each name is followed by its zero byte in the block, also the last one. For Sense1 and
        // Sense2 that makes 7 + 7 = 14 bytes, the length expected at offset 84.
        for (const auto& n : c.read.names) block += n + '\0';
        EXPECT_EQ(u32(84), block.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.base()) + 1280, block.size()), block);
    }
    EXPECT_EQ(u32(8), 2u);  // layout version 2
    EXPECT_TRUE(m.isValid(RingLayout::bytesFor(8)));
}

TEST(SampleRing, AProducerThatLapsAReaderOverwritesTheOldestAndTheHeaderCountsIt) {
    auto store = std::make_shared<HeapSampleRing>(8);
    ASSERT_TRUE(store->acquireProducer());
    const int slot = store->acquireReaderSlot();
    RingReader reader(store, slot);
    produce(*store, 0, 20);  // never waits: 12 are lost to this reader
    // Pending is capped at what the nodes can still hold: 20 records were published and none read,
    // but only 12 to 19 are left in the eight nodes. The lost twelve are then counted three times
    // over, by the reader itself, in its entry in the readers' table and in that table's total.
    EXPECT_EQ(reader.pending(), 8u);
    SenseData r;
    for (std::uint32_t t = 12; t < 20; ++t) {
        ASSERT_TRUE(reader.read(r));
        expectRecord(r, t);
    }
    EXPECT_FALSE(reader.read(r));
    EXPECT_EQ(reader.overruns(), 12u);
    EXPECT_EQ(store->readers().readerOverruns(slot), 12u);
    EXPECT_EQ(store->readers().overrunTotal(), 12u);
}

TEST(SampleRing, ARecordOverwrittenWhileItIsReadIsNotDelivered) {
    auto store = std::make_shared<HeapSampleRing>(4);
    ASSERT_TRUE(store->acquireProducer());
    // Slot -1 means a reader without an entry in the readers' table. It reads in the same way, and
    // its losses are counted in the reader object.
    RingReader reader(store, -1);
    produce(*store, 0, 2);
    // The producer is writing record 4 into record 0's node (an odd sequence
    // number) when the reader gets to it.
    auto* node0 =
        reinterpret_cast<std::uint64_t*>(store->memory().base() + RingLayout::HEADER_BYTES);
    // With four nodes, record 4 belongs in node 0, and the sequence number 2 * 4 + 1 = 9 says that
    // its writing has begun. The write index is untouched, so the reader still expects record 0
    // there; it must count that one as lost and go on to record 1.
    std::atomic_ref<std::uint64_t>(*node0).store(2 * 4 + 1);
    SenseData r;
    ASSERT_TRUE(reader.read(r));
    expectRecord(r, 1);
    EXPECT_EQ(reader.overruns(), 1u);
}

TEST(SampleRing, AReaderThatOpensLateStartsAtTheCurrentProducersFirstRecord) {
    auto store = std::make_shared<HeapSampleRing>(16);
    ASSERT_TRUE(store->acquireProducer());
    produce(*store, 100, 5);
    store->releaseProducer();
    ASSERT_TRUE(store->acquireProducer());  // a new session: its own records only
    produce(*store, 200, 3);
    // The ring has 16 nodes and holds only eight records, so 100 to 104 are still intact in memory
    // when this reader opens. That it starts at 200 is therefore due to the new session, not to
    // overwriting.
    RingReader reader(store, -1);
    SenseData r;
    for (std::uint32_t t = 200; t < 203; ++t) {
        ASSERT_TRUE(reader.read(r));
        expectRecord(r, t);
    }
    EXPECT_FALSE(reader.read(r));
}

TEST(SampleRing, AWaitingReaderWakesWhenRecordsArePublished) {
    auto store = std::make_shared<HeapSampleRing>(64);
    ASSERT_TRUE(store->acquireProducer());
    RingReader reader(store, -1);
    // Nothing is published yet, so this wait has to run out and return false.
    EXPECT_FALSE(reader.waitForRecords(std::chrono::microseconds(1000)));
    // The pause gives the reader time to fall asleep before the publish, so that the wake-up is
    // exercised. The 20 seconds below are only an upper bound. The thread object is declared after
    // the store and the reader, so it is joined before they are destroyed.
    std::jthread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        produce(*store, 1, 1);
    });
    EXPECT_TRUE(reader.waitForRecords(std::chrono::seconds(20)));
    SenseData r;
    ASSERT_TRUE(reader.read(r));
    expectRecord(r, 1);
}

// A record holds its values and 0 after them, whatever a record of another size
// left in its node before: one of this producer (three nodes, reused every third
// record), or anything another producer left in the memory.
TEST(SampleRing, ARecordHoldsOnlyItsValuesWhateverItsNodeHeldBefore) {
    auto store = std::make_shared<HeapSampleRing>(3);
    // The fill starts 8 bytes into each node. The sequence number in front of the record keeps its
    // value, and only the record's own bytes are garbage.
    RingMemory& m = store->memory();
    // What a producer in another process may have left: every byte set.
    for (std::uint32_t i = 0; i < 3; ++i)
        std::memset(m.base() + RingLayout::HEADER_BYTES + i * RingLayout::NODE_BYTES + 8, 0xFF,
                    RingLayout::RECORD_BYTES);
    ASSERT_TRUE(store->acquireProducer());
    RingReader reader(store, -1);
    std::uint8_t values[516];
    // Setting the lowest bit makes every byte odd and so never zero, also where the cast wraps
    // (index 256 gives 257, stored as 1). A zero read back can then only come from clearing, and a
    // missing value cannot pass for one.
    for (std::size_t i = 0; i < sizeof values; ++i) values[i] = static_cast<std::uint8_t>(i | 1);
    std::uint32_t tic = 100;
    // With three nodes, each size lands in the node used three records earlier. The first three
    // sizes go onto the garbage. Later ones meet longer and shorter leftovers: the first 0 follows
    // a 516, the 8 follows a 514, and the second 516 follows that 0.
    for (const std::size_t bytes : {16, 2, 6, 516, 514, 512, 0, 8, 130, 516, 16, 0, 510, 6}) {
        SCOPED_TRACE(bytes);
        m.writeValues(values, bytes, tic);
        m.publish();
        SenseData r;
        ASSERT_TRUE(reader.read(r));
        EXPECT_EQ(r.sampleCount, tic++);
        const auto* got = reinterpret_cast<const std::uint8_t*>(r.data);
        for (std::size_t b = 0; b < sizeof r.data; ++b)
            ASSERT_EQ(got[b], b < bytes ? values[b] : 0) << "byte " << b;
    }
}

// Quiet publishes and one wake after each run of them, against a reader that
// falls asleep whenever it has caught up: no wake is lost (a lost one would
// keep the reader asleep until its time-out, with records pending).
TEST(SampleRing, AReaderFallingAsleepAsRecordsArePublishedQuietlyIsWoken) {
    auto store = std::make_shared<HeapSampleRing>(64);
    ASSERT_TRUE(store->acquireProducer());
    RingMemory& m = store->memory();
    RingReader reader(store, -1);
    constexpr std::uint32_t kRuns = 1000;
    // Shared by both threads: the reader counts up the records it has taken, and the producer
    // waits for that count before its next pair. At most two records are outstanding while that
    // wait holds, far below the 64 nodes, so a gap would not come from lapping.
    std::atomic<std::uint32_t> taken{0};
    // Each run publishes two records without a wake and then wakes once. The second publish may
    // find the reader awake, asleep or on its way to sleep, and the one wake has to serve all
    // three. The spin is bounded, so the producer goes on even if the reader stops taking records.
    std::jthread producer([&] {
        for (std::uint32_t t = 0; t < 2 * kRuns; t += 2) {
            m.write(record(t));
            m.publishQuietly();
            m.write(record(t + 1));
            m.publishQuietly();
            m.wakeSleepers();
            // Until the reader has both (then it is falling asleep again).
            for (int spin = 0; taken.load() < t + 2 && spin < 100000000; ++spin)
                std::this_thread::yield();
        }
    });
    std::chrono::steady_clock::duration longestWait{};
    SenseData r;
    while (taken.load() < 2 * kRuns) {
        if (reader.read(r)) {
            // The number of records taken is also the count of the next one expected, so a skipped
            // or repeated record fails at once.
            expectRecord(r, taken.load());
            taken.fetch_add(1);
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(reader.waitForRecords(std::chrono::seconds(5)));
        longestWait = std::max(longestWait, std::chrono::steady_clock::now() - t0);
    }
    // The result of the wait alone is not enough: a reader that slept until its time-out of 5
    // seconds could still find the records and report success. The longest wait has to stay
    // clearly below that time-out.
    EXPECT_LT(longestWait, std::chrono::seconds(4));
}

TEST(SampleRing, ConcurrentReaderSeesAnIntactSubsequenceInOrder) {
    auto store = std::make_shared<HeapSampleRing>(32);
    ASSERT_TRUE(store->acquireProducer());
    RingReader reader(store, store->acquireReaderSlot());
    constexpr std::uint32_t kRecords = 20000;
    std::jthread producer([&] {
        // The producer never waits for the reader, so with 32 nodes it may lap it at any moment.
        // Which records get through differs from run to run; the test therefore checks only what
        // holds for every outcome.
        for (std::uint32_t t = 0; t < kRecords; t += 4) produce(*store, t, 4);
    });
    SenseData r;
    std::uint32_t got = 0, last = 0;
    bool first = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The flag is needed because the starting value 0 of last is also a valid count. The loop ends
    // once record 19999 has been seen. The deadline keeps a reader that never gets there from
    // looping forever, and the sum at the end then still covers what is left.
    while ((first || last + 1 < kRecords) && std::chrono::steady_clock::now() < deadline) {
        if (!reader.read(r)) continue;
        // The record is checked against its own count, as a lapped reader cannot know which one
        // comes next. A mix of two records would hold values that do not fit that count.
        expectRecord(r, r.sampleCount);  // never torn
        if (!first) {
            ASSERT_GT(r.sampleCount, last);
        }
        first = false;
        last = r.sampleCount;
        ++got;
    }
    // Only after the join is the number of written records final. The rest is drained then, and
    // every one of the 20000 records must have been either delivered or counted as overrun, with
    // none missing and none counted twice.
    producer.join();
    while (reader.read(r)) got++;
    EXPECT_EQ(got + reader.overruns(), kRecords);
}

// ---- shared memory ----

mode_t modeOf(const std::string& name) {
    struct stat st {};
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    // A name that cannot be opened gives mode 0, which none of the expected modes equals, so a
    // missing object fails the comparison.
    if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
    ::close(fd);
    return st.st_mode & 0777;
}

TEST(ShmSampleRing, IsCreatedOwnerOnlyWithItsReadersTable) {
    Unlink u{uniqueName("mode")};
    auto opened = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
    ASSERT_TRUE(opened.ring) << opened.reason;
    EXPECT_EQ(modeOf(u.name), 0600u);
    EXPECT_EQ(modeOf(ShmSampleRing::readersName(u.name)), 0600u);
    EXPECT_EQ(opened.ring->memory().producerPid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(opened.ring->memory().isValid(RingLayout::bytesFor(RingLayout::NODE_COUNT)));
}

TEST(ShmSampleRing, ALeftoverOfAnotherModeSizeOrLayoutIsNotUsed) {
    struct Case {
        const char* what;
        mode_t mode;
        std::size_t bytes;
        std::uint32_t version;
        const char* reason;
    };
    const std::size_t full = RingLayout::bytesFor(RingLayout::NODE_COUNT);
    // Each case differs from a usable ring (mode 0600, full size, layout version 2) in exactly one
    // point, so the reason given can only come from that point.
    for (const Case& c : {Case{"open to everybody", 0644, full, 2, "mode 0644"},
                          Case{"another size", 0600, 4096, 2, "4096 bytes"},
                          Case{"an older layout", 0600, full, 1, "layout version 1"}}) {
        SCOPED_TRACE(c.what);
        Unlink u{uniqueName("leftover")};
        {
            // A proper ring is made first and released, so that the name stays behind without a
            // producer. One property is then spoiled through a second descriptor. The readers'
            // table is removed as well, which leaves only the ring to be judged.
            auto made = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
            ASSERT_TRUE(made.ring);
            made.ring->releaseProducer();
            const int fd = ::shm_open(u.name.c_str(), O_RDWR, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, c.mode), 0);
            ASSERT_EQ(::pwrite(fd, &c.version, 4, RingLayout::OFF_VERSION), 4);
            // The size is changed last, after the version has been written. The write would
            // otherwise be able to grow a shortened object again.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
            ::close(fd);
            ::shm_unlink(ShmSampleRing::readersName(u.name).c_str());
        }
        auto opened = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
        EXPECT_FALSE(opened.ring);
        // Invalid and not Busy: no producer holds the ring, it is the object itself that is
        // refused. The utility below logs the same busy message for both refusals, and only the
        // reason in the log tells them apart.
        EXPECT_EQ(opened.refusal, ShmSampleRing::Refusal::Invalid);
        EXPECT_NE(opened.reason.find(c.reason), std::string::npos) << opened.reason;

        kesttest::LogCapture logs;
        SM_Utility utility(u.name);
        utility.setupIpcProducer();
        EXPECT_EQ(logs.count("is busy!!"), 1u);
        EXPECT_EQ(logs.count(c.reason), 1u);
        EXPECT_FALSE(utility.producesSharedMemory());
        EXPECT_EQ(modeOf(u.name), c.mode);  // left as it was
    }
}

TEST(ShmSampleRing, OpensTheRingReadOnlyAndTheReadersTableToOneNamedGroup) {
    Unlink u{uniqueName("group")};
    SharedMemoryAccess access;
    // The process's own group is used because an unprivileged owner may give its objects to a
    // group it belongs to. The test so runs without root.
    access.group = ::getegid();
    auto opened = ShmSampleRing::openAsProducer(u.name, access);
    ASSERT_TRUE(opened.ring) << opened.reason;
    EXPECT_EQ(modeOf(u.name), 0640u);
    // The group may write the readers' table because a reader enters itself there, while the ring
    // itself is read-only to it.
    EXPECT_EQ(modeOf(ShmSampleRing::readersName(u.name)), 0660u);
    std::string problem;
    EXPECT_FALSE(SharedMemoryAccess::forGroupName("no-such-group-kest", problem).group);
    EXPECT_FALSE(problem.empty());
}

TEST(ShmSampleRing, ASecondProducerIsBusyAndTheLibraryKeepsItsSamplesInProcess) {
    Unlink u{uniqueName("busy")};
    auto first = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
    ASSERT_TRUE(first.ring);
    EXPECT_EQ(ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{}).refusal,
              ShmSampleRing::Refusal::Busy);

    kesttest::LogCapture logs;
    SM_Utility utility(u.name);
    utility.setupIpcProducer();
    EXPECT_EQ(logs.count("is busy!!"), 1u);
    // The utility still has a producer, only not one in shared memory. What it writes goes to a
    // ring inside the process and comes back through its own reader, although that reader opens
    // with the first getSample, after the write.
    EXPECT_TRUE(utility.hasProducer());
    EXPECT_FALSE(utility.producesSharedMemory());
    const SenseData r = record(9);
    EXPECT_EQ(utility.writeSamples({&r, 1}).count, 1u);
    SenseData out;
    ASSERT_TRUE(utility.getSample(out));
    expectRecord(out, 9);
}

TEST(ShmSampleRing, ADeadProducersRingIsTakenOverWithoutItsRecords) {
    Unlink u{uniqueName("dead")};
    // The child sends one byte through the pipe when its records and the half-written node are in
    // place, so the parent neither polls nor guesses a delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto opened = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
        if (!opened.ring) ::_exit(1);
        produce(*opened.ring, 500, 10);
        // Dies halfway through a record: the node stays odd.
        auto* node = reinterpret_cast<std::uint64_t*>(
            opened.ring->memory().base() + RingLayout::HEADER_BYTES + 10 * RingLayout::NODE_BYTES);
        std::atomic_ref<std::uint64_t>(*node).store(2 * 10 + 1);
        const char ok = 'k';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its own writing end. If the child exits early, the read sees the end
    // of the pipe and returns 0, which fails the test instead of blocking it.
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // The child only sleeps now, but it lives, so the ring is still its own. Takeover depends on
    // the producer being gone, not on it being idle.
    EXPECT_EQ(ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{}).refusal,
              ShmSampleRing::Refusal::Busy);
    ::kill(child, SIGKILL);
    // The wait makes sure the child has ended before the ring is opened again. A signal alone
    // would leave a moment in which it still counts as the producer.
    int status = 0;
    ::waitpid(child, &status, 0);

    auto opened = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
    ASSERT_TRUE(opened.ring) << opened.reason;
    auto reader = ShmSampleRing::openAsReader(u.name);
    ASSERT_TRUE(reader.ring);
    RingReader r(reader.ring, reader.ring->acquireReaderSlot());
    SenseData out;
    EXPECT_FALSE(r.read(out));  // the dead producer's records are not this session's
    produce(*opened.ring, 600, 3);
    for (std::uint32_t t = 600; t < 603; ++t) {
        ASSERT_TRUE(r.read(out));
        expectRecord(out, t);
    }
}

// Kills and reaps the children when the test ends, however it ends.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (const pid_t c : pids) {
            ::kill(c, SIGKILL);
            ::waitpid(c, nullptr, 0);
        }
    }
};

TEST(ShmSampleRing, ADeadReadersEntryIsFreeForTheNext) {
    Unlink u{uniqueName("reader")};
    auto producer = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
    ASSERT_TRUE(producer.ring);
    Children children;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The children are started one after another, and each reports its entry before the next
    // begins. Child 0 so gets slot 0, child 1 slot 1 and so on, which is what lets the test kill
    // child 5 and expect slot 5 to come free.
    for (unsigned i = 0; i < RingLayout::READER_SLOTS; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            kest_ring r;
            const char ok = kest_ring_open(&r, u.name.c_str()) == 0 && r.slot >= 0 ? 'k' : 'x';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        children.pids.push_back(child);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'k');
    }
    kest_ring mine;
    ASSERT_EQ(kest_ring_open(&mine, u.name.c_str()), 0);
    EXPECT_EQ(mine.slot, -1);  // all taken; it reads all the same
    kest_ring_close(&mine);
    ::kill(children.pids[5], SIGKILL);
    ::waitpid(children.pids[5], nullptr, 0);
    // The other children still hold their entries, so the killed one's is the only entry to be
    // had. It has been reaped by now, so its process no longer exists when the entry is looked at.
    ASSERT_EQ(kest_ring_open(&mine, u.name.c_str()), 0);
    EXPECT_EQ(mine.slot, 5);
    kest_ring_close(&mine);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(ShmSampleRing, TheCReaderInAnotherProcessPrintsTheRecordsInOrder) {
    Unlink u{uniqueName("creader")};
    SM_Utility utility(u.name);
    // Named channels head the columns; one without a name is numbered from 1.
    utility.setChannelInfo({3, {"Sense1", "Sense2"}, 1000});
    utility.setupIpcProducer();
    ASSERT_TRUE(utility.producesSharedMemory());
    std::vector<SenseData> records;
    for (std::uint32_t t = 0; t < 300; ++t) records.push_back(record(t));
    // The reader process starts only after all 300 records are written, so all of them must still
    // be in the ring at that point.
    ASSERT_EQ(utility.writeSamples(records).count, 300u);
    const std::string out = ::testing::TempDir() + "/creader-" + std::to_string(::getpid());
    const std::string cmd = "'" + std::string(KEST_TEST_BIN_DIR) + "/kest-ring-reader' --name '" +
                            u.name + "' --count 300 --idle-ms 3000 > '" + out + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    // The channel info gives three channels but two names, so the third column is called ch3. The
    // values need no wrapping here: the largest is 299 * 3 + 2 = 899.
    std::string expected = "# tic Sense1 Sense2 ch3\n", line, got;
    for (std::uint32_t t = 0; t < 300; ++t)
        expected += std::to_string(t) + " " + std::to_string(t * 3) + " " +
                    std::to_string(t * 3 + 1) + " " + std::to_string(t * 3 + 2) + "\n";
    while (std::getline(in, line)) got += line + "\n";
    EXPECT_EQ(got, expected);
    std::remove(out.c_str());
}

// Closing the producer while the receive thread writes: once the close has
// returned, no write lands in the ring any more (and none ran on while the
// producer was being released, which the thread sanitizer would see).
TEST(SM_Utility, NoWriteLandsAfterTheProducerClosedUnderAWritingThread) {
    for (const bool sharedMemory : {false, true}) {
        SCOPED_TRACE(sharedMemory ? "shared memory" : "in process");
        Unlink u{uniqueName("closing")};
        SM_Utility utility(u.name, sharedMemory);
        utility.setupIpcProducer();
        SenseData r;
        utility.getSample(r);  // opens this process's reader
        std::atomic<std::uint64_t> stored{0};
        std::atomic<bool> stop{false};
        std::jthread writer([&] {
            // One call hands over four sets of 16 bytes, eight 16-bit values each, which makes the
            // 64 bytes of this array. The count so goes up by 4 per call.
            const std::uint8_t sets[2 * 8 * 4] = {1, 2, 3};
            for (std::uint32_t tic = 0; !stop.load(); tic += 4) {
                stored += utility.writeSets(sets, 4, 16, tic, 1).count;
                utility.wakeReaders();
            }
        });
        // The close has to meet a writer in full swing, so the test waits until more than 1000
        // records are stored.
        ASSERT_TRUE(eventually([&] { return stored.load() > 1000; }));
        utility.closeIpcProducer();
        // Everything written up to the close, then nothing more.
        EXPECT_GT(utility.getLastSample().sampleCount, 0u);
        // The writer keeps calling for another 20 ms after the close, so that a write slipping
        // through has time to land. The getLastSample before this took up everything written until
        // then; the one after the join must find nothing new and gives a count of 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        writer.join();
        EXPECT_EQ(utility.getLastSample().sampleCount, 0u);
    }
}

// ---- what other processes write into the shared objects ----

namespace {
// Runs `write` on a read-write mapping of the ring `name` in another
// process of this user; returns at once when `background`, else when it ends.
pid_t inAnotherProcess(const std::string& name, const std::function<void(std::byte*)>& write,
                       bool background = false) {
    // The child gets its own mapping of the ring and leaves with _exit, skipping the parent's
    // destructors and the test framework. Status 2 means that the open failed, 3 that the mapping
    // failed. A caller that asks for background has to reap the returned process itself.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0) ::_exit(2);
        void* map = ::mmap(nullptr, RingLayout::bytesFor(RingLayout::NODE_COUNT),
                           PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) ::_exit(3);
        write(static_cast<std::byte*>(map));
        ::_exit(0);
    }
    if (!background) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return child;
}

// The word is stored in one piece, so a process reading it at the same time sees the old or the
// new value and never half of each. The offset must be aligned for T, as atomic_ref demands.
template <class T>
void put(std::byte* map, std::size_t offset, T value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(map + offset)).store(value);
}

// Every record the library delivers is one the producer wrote, in order.
struct Delivered {
    std::uint32_t count = 0;
    // Starting at -1 lets record 0 pass the test for rising counts. The type is 64 bits wide so
    // that it holds -1 as well as every 32-bit count.
    std::int64_t last = -1;
    bool valuesIntact = true;
};
// Takes up to 20000 records in one call and checks each against its count. The last count is kept
// in the caller's Delivered, so the order is checked across several calls too; a repeated or
// falling count also clears valuesIntact. With nothing pending, nothing changes.
void drain(SM_Utility& utility, Delivered& d) {
    std::vector<std::uint32_t> tics(20000);
    std::vector<std::int16_t> values(20000 * SenseData::NUM_VALUES);
    const std::size_t n = utility.getSamples(tics.size(), 2 * SenseData::NUM_VALUES, tics.data(),
                                             reinterpret_cast<std::uint8_t*>(values.data()));
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < SenseData::NUM_VALUES; ++c)
            if (values[i * SenseData::NUM_VALUES + c] != static_cast<std::int16_t>(tics[i] * 3 + c))
                d.valuesIntact = false;
        if (static_cast<std::int64_t>(tics[i]) <= d.last) d.valuesIntact = false;
        d.last = tics[i];
    }
    d.count += static_cast<std::uint32_t>(n);
}

void produceInto(SM_Utility& utility, std::uint32_t from, std::uint32_t count) {
    std::vector<SenseData> records;
    for (std::uint32_t t = from; t < from + count; ++t) records.push_back(record(t));
    ASSERT_EQ(utility.writeSamples(records).count, count);
    utility.wakeReaders();  // as the receive thread does at the end of each read
}

// A reader in the manner of another process (kest_ring.h): how many records
// it read intact, how many errors it reported, whether any value was wrong.
struct OtherReader {
    int read = 0;
    int errors = 0;
    bool wrong = false;
};
void readAll(kest_ring& r, OtherReader& o) {
    kest_record rec;
    // The loop runs until the reader says there is nothing more, which is 0. An error ends it as
    // well after being counted, as a spoiled header that stays would otherwise give the same error
    // without end. A later call may carry on with the same reader.
    for (int got; (got = kest_ring_read(&r, &rec)) != 0;) {
        if (got < 0) {
            EXPECT_EQ(errno, EBADMSG);
            ++o.errors;
            return;
        }
        ++o.read;
        for (int c = 0; c < SenseData::NUM_VALUES; ++c)
            if (rec.data[c] != static_cast<std::int16_t>(rec.sampleCount * 3 + c)) o.wrong = true;
    }
}
}  // namespace

// Each case runs the same course: both readers open, another process spoils the ring, and the
// producer goes on. The library must deliver every record that was not itself overwritten. The C
// reader may report errors, but must not hand out a wrong value.
TEST(ShmSampleRing, WhatAProcessOfTheSameUserWritesIntoTheRingNeverAltersWhatTheLibraryDelivers) {
    using L = std::byte*;
    struct Case {
        const char* what;
        std::function<void(L)> write;
        bool betweenSessions = false;
        bool heldWhileProducing = false;
        std::uint32_t overwritten = 0;  // nodes rewritten: lost, never delivered
    };
    const std::vector<Case> cases{
        {"node count 0", [](L m) { put<std::uint32_t>(m, RingLayout::OFF_NODE_COUNT, 0); }},
        {"node count 0x7FFFFFFF and write index 2^30 between two sessions",
         [](L m) {
             put<std::uint32_t>(m, RingLayout::OFF_NODE_COUNT, 0x7FFFFFFF);
             put<std::uint64_t>(m, RingLayout::OFF_WRITE_INDEX, std::uint64_t{1} << 30);
         },
         true},
        {"write index 2^40 held for 1.5 s",
         [](L m) {
             // The index is written again every 100 microseconds, because each publish of the
             // producer puts the right one back. A single write would be gone within about a
             // millisecond.
             const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
             while (std::chrono::steady_clock::now() < end) {
                 put<std::uint64_t>(m, RingLayout::OFF_WRITE_INDEX, std::uint64_t{1} << 40);
                 ::usleep(100);
             }
         },
         false, true},
        {"published records overwritten with 0x7777",
         [](L m) {
             // Covers nodes 10 to 59, records 10 to 59 here, sequence numbers included. A number
             // made of 0x77 bytes is odd and fits none of these records, so the readers pass over
             // them and count 50 as lost.
             std::memset(m + RingLayout::HEADER_BYTES + 10 * RingLayout::NODE_BYTES, 0x77,
                         50 * RingLayout::NODE_BYTES);
         },
         false, false, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unlink u{uniqueName("same-user")};
        SM_Utility utility(u.name);
        utility.setupIpcProducer();
        ASSERT_TRUE(utility.producesSharedMemory());
        Delivered d;
        // Opening the reader before anything is produced makes it start at record 0, so its count
        // can later be compared with everything produced.
        drain(utility, d);  // this process's reader opens
        EXPECT_EQ(d.count, 0u);
        kest_ring other;
        ASSERT_EQ(kest_ring_open(&other, u.name.c_str()), 0);
        OtherReader o;
        std::uint32_t produced = 0;
        // These records are left unread on purpose, so that the overwriting finds them still
        // pending.
        if (c.overwritten) {
            produceInto(utility, 0, 100);
            produced = 100;
        }
        if (c.betweenSessions) utility.closeIpcProducer();
        Children attacker;
        attacker.pids.push_back(inAnotherProcess(u.name, c.write, c.heldWhileProducing));
        if (c.heldWhileProducing) {
            // One record a millisecond while the header says 2^40.
            for (; produced < 1500; ++produced) {
                produceInto(utility, produced, 1);
                drain(utility, d);
                readAll(other, o);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            int status = 0;
            ::waitpid(attacker.pids.back(), &status, 0);
            // The process has been reaped, so its id is dropped from the list. The destructor
            // would otherwise signal an id that the system may have given to another process.
            attacker.pids.clear();
        } else {
            ::waitpid(attacker.pids.back(), nullptr, 0);
            attacker.pids.clear();
        }
        readAll(other, o);
        drain(utility, d);
        if (c.betweenSessions) {
            EXPECT_GE(o.errors, 1);  // another process's reader says so
            utility.setupIpcProducer();
            // The spoiled header does not keep the producer out of shared memory: it attaches to
            // the same ring again although the node count in it was wrong.
            EXPECT_TRUE(utility.producesSharedMemory());
        }
        produceInto(utility, produced, 200);
        produced += 200;
        drain(utility, d);
        EXPECT_TRUE(d.valuesIntact);
        // In the overwriting case 100 + 200 = 300 records are produced, 250 are delivered and 50
        // count as overruns. In the other cases nothing is lost and the two numbers are equal.
        EXPECT_EQ(d.count + c.overwritten, produced);
        EXPECT_EQ(utility.readerOverruns(), c.overwritten);
        EXPECT_EQ(d.last, static_cast<std::int64_t>(produced) - 1);
        readAll(other, o);
        EXPECT_FALSE(o.wrong);
        if (c.heldWhileProducing) {
            EXPECT_GE(o.errors, 1);
        }
        // For the C reader, too, every record is either read or counted as overrun, even after it
        // has reported errors in between.
        EXPECT_EQ(o.read + static_cast<int>(other.overruns), static_cast<int>(produced));
        kest_ring_close(&other);
        // A reader that opens now finds a sound header: the producer wrote
        // its geometry again at its attachment, or never relied on it.
        kest_ring late;
        if (c.betweenSessions) {
            ASSERT_EQ(kest_ring_open(&late, u.name.c_str()), 0);
            kest_ring_close(&late);
        }
        // The next session produces correctly too.
        utility.closeIpcProducer();
        utility.setupIpcProducer();
        EXPECT_TRUE(utility.producesSharedMemory());
        ASSERT_EQ(kest_ring_open(&late, u.name.c_str()), 0);
        produceInto(utility, produced, 10);
        // A new Delivered counts only this session. The 10 expected show that the library's reader
        // had caught up before and brings up nothing old.
        Delivered next;
        drain(utility, next);
        EXPECT_TRUE(next.valuesIntact);
        EXPECT_EQ(next.count, 10u);
        OtherReader fresh;
        readAll(late, fresh);
        EXPECT_EQ(fresh.errors, 0);
        EXPECT_FALSE(fresh.wrong);
        kest_ring_close(&late);
    }
}

namespace {
// A system group and a user in it, made for the test and removed after,
// however the test ends.
struct TestAccount {
    std::string group = "kestrg" + std::to_string(::getpid());
    std::string user = "kestru" + std::to_string(::getpid());
    gid_t gid = 0;
    uid_t uid = 0;
    bool made = false;
    TestAccount() {
        // The user is made only if the group was, and only when both can also be looked up is made
        // set. The test checks that flag before it uses the ids, which would otherwise be 0, those
        // of root.
        const std::string make = "groupadd -r " + group +
                                 " >/dev/null 2>&1 && useradd -r -M -N -g " + group +
                                 " -s /usr/sbin/nologin " + user + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        const struct group* g = ::getgrnam(group.c_str());
        const struct passwd* p = ::getpwnam(user.c_str());
        if (!g || !p) return;
        gid = g->gr_gid;
        uid = p->pw_uid;
        made = true;
    }
    ~TestAccount() {
        // The user goes first, because a group that is some user's primary group cannot be
        // removed. The semicolon lets the group be removed even when there was no user to delete.
        const std::string remove =
            "userdel " + user + " >/dev/null 2>&1; groupdel " + group + " >/dev/null 2>&1";
        (void)!std::system(remove.c_str());
    }
};

// What the group member's process found (bits of its exit status).
enum GroupMemberFinding : int {
    // The values are separate bits, so the child can report all its findings in one exit status.
    // All five give 31; the status 100 for a failed change of identity is larger than any such sum
    // and cannot be mistaken for one.
    RingNotWritable = 1,          // O_RDWR refused
    RingNotMappableForWrite = 2,  // a writable mapping of a read-only open refused
    ReadEveryRecord = 4,          // kest_ring.h read the 100 records intact
    TookAReaderEntry = 8,
    SpoiledTheReadersTable = 16,  // garbage everywhere, then shrunk to 0 bytes
};
}  // namespace

TEST(ShmSampleRing, AGroupMemberCanFollowTheStreamButNeverAltersOrStopsWhatTheLibraryDelivers) {
    if (::geteuid() != 0) {
        // Where the variable is 1, missing root rights fail the test instead of skipping it, so
        // that a run meant to cover this cannot pass without it.
        if (const char* r = std::getenv("KEST_REQUIRE_NETNS"); r && std::string(r) == "1")
            FAIL() << "this test makes a user and a group: it must run as root here";
        GTEST_SKIP() << "needs root to make a test user and group";
    }
    TestAccount account;
    ASSERT_TRUE(account.made) << "groupadd/useradd failed";
    Unlink u{uniqueName("group-member")};
    SM_Utility utility(u.name);
    SharedMemoryAccess access;
    access.group = account.gid;
    // The group is set before the producer is, because the objects get their group and mode when
    // they are opened for producing.
    utility.setAccess(access);
    utility.setupIpcProducer();
    ASSERT_TRUE(utility.producesSharedMemory());
    Delivered d;
    drain(utility, d);
    produceInto(utility, 0, 100);

    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once the user id is given up, the process no longer has the right to
        // change its groups. setgroups also drops the extra groups of root, which could otherwise
        // grant more than the test account has.
        if (::setgroups(1, &account.gid) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0)
            ::_exit(100);
        int found = 0;
        if (::shm_open(u.name.c_str(), O_RDWR, 0) < 0 && errno == EACCES) found |= RingNotWritable;
        const int ro = ::shm_open(u.name.c_str(), O_RDONLY, 0);
        // A read-only open must succeed first, as only then does the refused mapping show that a
        // writable view cannot be had by way of it either.
        if (ro >= 0 &&
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0) == MAP_FAILED &&
            errno == EACCES)
            found |= RingNotMappableForWrite;
        kest_ring r;
        if (kest_ring_open_owned(&r, u.name.c_str(), 0) == 0) {
            OtherReader o;
            readAll(r, o);
            if (o.read == 100 && !o.wrong && o.errors == 0) found |= ReadEveryRecord;
            if (r.slot >= 0) found |= TookAReaderEntry;
            kest_ring_close(&r);
        }
        const std::string table = ShmSampleRing::readersName(u.name);
        const int rw = ::shm_open(table.c_str(), O_RDWR, 0);
        if (rw >= 0) {
            void* m = ::mmap(nullptr, RingLayout::READERS_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED,
                             rw, 0);
            if (m != MAP_FAILED) {
                // Fills the table with garbage from byte 8 on and sets the count of sleepers to
                // its highest value. The object is then cut to 0 bytes, after which a process that
                // still had it mapped would get SIGBUS on touching it.
                std::memset(static_cast<char*>(m) + 8, 0xA5, RingLayout::READERS_BYTES - 8);
                put<std::uint32_t>(static_cast<std::byte*>(m), RingLayout::RO_SLEEPERS, 0xFFFFFFFF);
                ::munmap(m, RingLayout::READERS_BYTES);
                if (::ftruncate(rw, 0) == 0) found |= SpoiledTheReadersTable;
            }
        }
        ::_exit(found);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), RingNotWritable | RingNotMappableForWrite | ReadEveryRecord |
                                       TookAReaderEntry | SpoiledTheReadersTable);
    // The producer publishes on (it never maps a table the group may write)
    // and the library's own reads are the producer's records.
    produceInto(utility, 100, 200);
    drain(utility, d);
    EXPECT_TRUE(d.valuesIntact);
    // The 100 records from before the child ran and the 200 after it, without a gap.
    EXPECT_EQ(d.count, 300u);
    EXPECT_EQ(utility.readerOverruns(), 0u);
    // The next session makes the readers' table afresh.
    utility.closeIpcProducer();
    utility.setupIpcProducer();
    EXPECT_TRUE(utility.producesSharedMemory());
    struct stat st {};
    const int fd = ::shm_open(ShmSampleRing::readersName(u.name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    // The child had cut the table to nothing, so its full size shows that the new session did not
    // go on with the old object.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), RingLayout::READERS_BYTES);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(modeOf(u.name), 0640u);
    produceInto(utility, 300, 10);
    drain(utility, d);
    EXPECT_TRUE(d.valuesIntact);
    EXPECT_EQ(d.count, 310u);
}

TEST(SM_Utility, ReadingAnotherProcesssRingWithACorruptHeaderReportsIt) {
    Unlink u{uniqueName("foreign")};
    auto producer = ShmSampleRing::openAsProducer(u.name, SharedMemoryAccess{});
    ASSERT_TRUE(producer.ring);
    produce(*producer.ring, 0, 5);
    // This utility produces nothing: it reads the ring as another process's.
    SM_Utility utility(u.name);
    SenseData out;
    ASSERT_TRUE(utility.getSample(out));
    expectRecord(out, 0);
    // Runs to its end before the next line, so the wrong index is in place when getSample is
    // called.
    inAnotherProcess(u.name, [](std::byte* m) {
        put<std::uint64_t>(m, RingLayout::OFF_WRITE_INDEX, std::uint64_t{1} << 40);
    });
    kesttest::LogCapture logs;
    try {
        utility.getSample(out);
        ADD_FAILURE() << "a corrupt header was not reported";
    } catch (const RingUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("is corrupt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(logs.count("is corrupt"), 1u);
    // A reader that opens now does not take the index as a place to start.
    auto late = ShmSampleRing::openAsReader(u.name);
    ASSERT_TRUE(late.ring);
    // Opening succeeds and only the reader's constructor throws: the open checks the geometry
    // against the object's size, and the index is judged when a reader takes its place from it. A
    // wrong node count, as at the end of this test, already fails the open.
    EXPECT_THROW(RingReader(late.ring, -1), RingCorrupt);
    kest_ring c;
    EXPECT_EQ(kest_ring_open(&c, u.name.c_str()), -1);
    EXPECT_EQ(errno, EPROTO);
    produce(*producer.ring, 5, 3);  // the producer's next publish sets it right
    // The utility's reader kept its place through the error. Record 0 was read before it, so 1 to
    // 7 remain of the 5 + 3 records, and none is skipped.
    for (std::uint32_t t = 1; t < 8; ++t) {
        ASSERT_TRUE(utility.getSample(out));
        expectRecord(out, t);
    }
    // Geometry that does not fit the object: refused at open.
    inAnotherProcess(u.name, [](std::byte* m) {
        put<std::uint32_t>(m, RingLayout::OFF_NODE_COUNT, 0x7FFFFFFF);
    });
    EXPECT_FALSE(ShmSampleRing::openAsReader(u.name).ring);
}

TEST(ShmSampleRing, TheCReadersWaitsEndWithAPublishOrTheirTimeOut) {
    Unlink u{uniqueName("c-wait")};
    SM_Utility utility(u.name);
    utility.setupIpcProducer();
    for (const long spinUs : {0L, 20L}) {
        SCOPED_TRACE(spinUs ? "low-latency wait" : "futex wait");
        kest_ring r;
        ASSERT_EQ(kest_ring_open(&r, u.name.c_str()), 0);
        kest_ring_set_low_latency(&r, spinUs);
        std::uint64_t w = 0;
        // The reader is moved to the end of what has been published. In the second round the ring
        // still holds the 50 records of the first, and with those pending the wait below would
        // return at once instead of timing out.
        ASSERT_EQ(kest_ring_write_index(&r, &w), 0);
        r.next = w;
        EXPECT_EQ(kest_ring_wait(&r, 2000), 0);  // nothing published: the time-out
        // A steady stream, then the reader waits for each record in turn.
        std::jthread producer([&] {
            for (std::uint32_t t = 0; t < 50; ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                produceInto(utility, t, 1);
            }
        });
        OtherReader o;
        // A wait may return for several records at once when the reader falls behind, so there can
        // be fewer waits than records. The loop then ends with a wait that times out. The read
        // after the join picks up whatever came after the last one.
        for (int i = 0; i < 50 && kest_ring_wait(&r, 20000000) == 1; ++i) readAll(r, o);
        producer.join();
        readAll(r, o);
        EXPECT_EQ(o.read, 50);
        EXPECT_FALSE(o.wrong);
        kest_ring_close(&r);
    }
}

TEST(SM_Utility, ReadingWithoutAnyRingFailsAndIsTriedAgain) {
    kesttest::LogCapture logs;
    SM_Utility utility(uniqueName("none"));
    SenseData r;
    EXPECT_THROW(utility.getSample(r), RingUnavailable);
    EXPECT_EQ(logs.count("Setting SM_Utility.consumer Exception"), 1u);
    EXPECT_EQ(utility.getConsumerID(), 0);
    // The second call fails and logs in the same way as the first, so the failure is not
    // remembered and a ring that appears later can still be found.
    EXPECT_THROW(utility.getSample(r), RingUnavailable);
    EXPECT_EQ(logs.count("Setting SM_Utility.consumer Exception"), 2u);
}

TEST(SM_Utility, OverrunsAreLoggedAtWarningWhenTheyGrow) {
    kesttest::LogCapture logs;
    SM_Utility utility(uniqueName("overrun"), false);
    utility.setupIpcProducer();
    std::vector<SenseData> records(SM_Utility::NODE_COUNT + 7);
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i].sampleCount = static_cast<std::uint32_t>(i);
    SenseData r;
    // Without this call the reader would open only after the flood. Opened here it stands at
    // record 0, so the seven records beyond the ring's size count as its loss.
    EXPECT_FALSE(utility.getSample(r));  // the reader is open before the flood
    utility.writeSamples(records);
    EXPECT_EQ(utility.pending(), SM_Utility::NODE_COUNT);
    ASSERT_TRUE(utility.getSample(r));
    // With seven records more than nodes, records 0 to 6 have been overwritten and 7 is the oldest
    // one left.
    EXPECT_EQ(r.sampleCount, 7u);
    EXPECT_EQ(utility.readerOverruns(), 7u);
    EXPECT_EQ(logs.count("overwrote 7 records"), 1u);
}

TEST(SM_Utility, ClosingTheProducerKeepsUnreadRecordsAndTheNextSessionContinues) {
    Unlink u{uniqueName("sessions")};
    SM_Utility utility(u.name);
    utility.setupIpcProducer();
    SenseData r = record(1);
    SenseData out;
    // Opens the reader in the first session. It keeps its place over the change of producers and
    // so still gets record 1, unlike a reader opened in the second session, which would start at
    // record 2.
    EXPECT_FALSE(utility.getSample(out));
    utility.writeSamples({&r, 1});
    utility.closeIpcProducer();
    EXPECT_EQ(utility.writeSamples({&r, 1}).count, 0u);  // no producer: not stored
    utility.setupIpcProducer();
    r = record(2);
    utility.writeSamples({&r, 1});
    ASSERT_TRUE(utility.getSample(out));
    expectRecord(out, 1);
    ASSERT_TRUE(utility.getSample(out));
    expectRecord(out, 2);
    EXPECT_EQ(utility.getConsumerID(), 1);
}

TEST(MMF_Utility, TheSampleCountWordIsUsedOnlyWhenItsMapExists) {
    const std::string suffix = ".mmf-test-" + std::to_string(::getpid());
    ::setenv("KEST_SHM_NAME_SUFFIX", suffix.c_str(), 1);
    MMF_Utility::resetForTesting();
    {
        kesttest::LogCapture logs;
        MMF_Utility::writeSampleCount(5);
        MMF_Utility::writeSampleCount(6);
        // Two writes give one message, so a failed attachment is reported once and not for every
        // sample. Without a map the count reads as 0.
        EXPECT_EQ(logs.count("Cannot attach to memory mapped file"), 1u);
        EXPECT_EQ(MMF_Utility::getSampleCount(), 0u);
    }
    Unlink u{MMF_Utility::objectName()};
    // The test makes the object itself, as the utility does not create it. O_EXCL makes the open
    // fail if the name already exists, so no older object can be taken for this one.
    const int fd = ::shm_open(u.name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1000), 0);
    // The earlier attempt failed, and the reset lets the next call look for the object again now
    // that it exists.
    MMF_Utility::resetForTesting();
    // The four bytes all differ, so a word written too short or in another byte order would show.
    // The pread below looks at the object through its own descriptor and so checks the place,
    // offset 0, independently of getSampleCount.
    MMF_Utility::writeSampleCount(0xA1B2C3D4u);
    EXPECT_EQ(MMF_Utility::getSampleCount(), 0xA1B2C3D4u);
    std::uint32_t word = 0;
    ASSERT_EQ(::pread(fd, &word, 4, 0), 4);
    EXPECT_EQ(word, 0xA1B2C3D4u);
    ::close(fd);
    ::unsetenv("KEST_SHM_NAME_SUFFIX");
}
