// The sample fan-out behind stream processing: received transactions go
// through the command manager's response processing, so a batch is what one
// read held; the consumers' own records show what they were given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SenseTestSupport.h"
#include "sense/SampleFanOut.h"
#include "sense/SenseStreamProcessor.h"

using namespace kesttest;
using ServerModel::BatchLog;
using ServerModel::ConsumerOptions;
using ServerModel::SampleEventKind;

namespace {
struct FanOutRig {
    FakeHost host;
    KestLib::ManualTimerService timers;
    QueueRig queue;
    ServerModel::SampleFanOut fanOut;
    ServerModel::SenseStreamProcessor stream{host, queue.queue, timers, nullptr, &fanOut};
    ServerModel::CommandManager cm{host, timers};

    // ipc false: the queue keeps its sets in the in-process FIFO, in no ring.
    explicit FanOutRig(int rateIndex = 2, std::size_t logSlots = BatchLog::DEFAULT_SLOTS,
                       bool ipc = true)
        : queue(4, ipc), fanOut(logSlots) {
        queue.queue.setDataRate(rateIndex);
        cm.setStreamMessageProcessor(&stream);
    }
    ~FanOutRig() {
        cm.setStreamMessageProcessor(nullptr);
        cm.getTransactionManagerThread().stop();
    }
    std::uint32_t increment() const {
        return static_cast<std::uint32_t>(queue.queue.getSampleCountIncrement());
    }
    // What startSensing does around the device's answer.
    void start() {
        stream.beginStream();
        stream.setStreamingMode(true);
    }
    // One read of the link: a message of `sets` sets for each first tic, all
    // in one stream transaction or each in one of its own.
    void receive(std::initializer_list<std::uint32_t> firstTics, int sets = 2,
                 bool transactionEach = false) {
        std::vector<Bytes> messages;
        for (const std::uint32_t tic : firstTics) {
            messages.push_back(streamMessage(tic, 4, sets, static_cast<int>(increment())));
            if (transactionEach) {
                cm.processTransaction(transactionOf(0xFFFA, messages), 0);
                messages.clear();
            }
        }
        if (!messages.empty()) cm.processTransaction(transactionOf(0xFFFA, messages), 0);
        cm.endOfRead();
    }
};

std::vector<std::string> kinds(const std::vector<RecordingConsumer::Item>& items) {
    static const char* names[] = {"Started",      "Stopped",     "Loss",  "LinkLost",
                                  "LinkRestored", "Stimulation", "Marker"};
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.isBatch ? "Batch@" + std::to_string(i.tics.front())
                                : names[static_cast<int>(i.event.kind)]);
    return out;
}

struct DeliveryCase {
    const char* name;
    int rateIndex;
    bool ipc;  // false: the queue stores no record; the fan-out keeps them itself
};

class FanOutDelivery : public ::testing::TestWithParam<DeliveryCase> {};
}  // namespace

TEST_P(FanOutDelivery, EverySetInOrderAcrossTheTicWrapAndALoss) {
    FanOutRig rig(GetParam().rateIndex, BatchLog::DEFAULT_SLOTS, GetParam().ipc);
    const std::uint32_t inc = rig.increment();
    auto consumer = std::make_shared<RecordingConsumer>();
    const auto id = rig.fanOut.registerConsumer(consumer, {"counting"});
    rig.start();
    // Four sets up to the 32-bit wrap and past it, then a message whose three
    // sets before it were lost; the second read holds two transactions, and
    // is one batch all the same.
    const std::uint32_t t0 = 0u - 3 * inc;
    rig.receive({t0, t0 + 2 * inc});
    rig.receive({t0 + 4 * inc, t0 + 9 * inc}, 2, true);
    rig.stream.setStreamingMode(false);
    ASSERT_TRUE(consumer->waitForEvent(SampleEventKind::StreamStopped));

    const auto items = consumer->items();
    ASSERT_EQ(kinds(items),
              (std::vector<std::string>{"Started", "Batch@" + std::to_string(t0), "Loss",
                                        "Batch@" + std::to_string(inc), "Stopped"}));
    const auto& started = items[0].event.stream;
    EXPECT_EQ(started.firstTic, t0);
    EXPECT_EQ(started.channels, 4);
    EXPECT_EQ(started.ticIncrementMs, inc);
    EXPECT_EQ(started.rateHz, static_cast<int>(1000 / inc));

    const std::vector<std::uint64_t> sequence = {0, 1, 2, 3, 4, 5, 9, 10};
    std::vector<std::uint64_t> seen, tics64;
    for (const auto* b : {&items[1], &items[3]}) {
        ASSERT_EQ(b->tics.size(), 4u);
        seen.insert(seen.end(), b->sequence.begin(), b->sequence.end());
        tics64.insert(tics64.end(), b->tics64.begin(), b->tics64.end());
        for (std::size_t s = 0; s < b->tics.size(); ++s) {
            EXPECT_EQ(b->tics[s], static_cast<std::uint32_t>(b->tics64[s]));
            for (int c = 0; c < 4; ++c) EXPECT_EQ(b->values[s * 4 + c], testValue(b->tics[s], c));
        }
    }
    EXPECT_EQ(seen, sequence);
    for (std::size_t i = 0; i < tics64.size(); ++i)
        EXPECT_EQ(tics64[i], std::uint64_t{t0} + sequence[i] * inc) << i;
    EXPECT_EQ(items[1].lostSets, 0);
    EXPECT_EQ(items[3].lostSets, 3);
    EXPECT_EQ(items[2].event.lostSets, 3);
    EXPECT_EQ(items[2].event.atSequence, 9u);
    EXPECT_EQ(items[2].event.atTic, t0 + 9 * inc);

    const auto stats = rig.fanOut.stats(id);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->batches, 2u);
    EXPECT_EQ(stats->sets, 8u);
    EXPECT_EQ(stats->droppedBatches, 0u);
    // The queue's readers have them too.
    if (GetParam().ipc)
        EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 8);
    else
        EXPECT_EQ(rig.queue.queue.dequeueData(), 8);
}

INSTANTIATE_TEST_SUITE_P(SampleFanOut, FanOutDelivery,
                         ::testing::Values(DeliveryCase{"At1000Hz", 2, true},
                                           DeliveryCase{"At250Hz", 0, true},
                                           DeliveryCase{"FromTheInProcessFifo", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// A consumer stalls in its first batch while the reads go on; the ring, the
// batch log or its own bound holds fewer than the reads that pass meanwhile.
struct FallBehindCase {
    const char* name;
    std::size_t logSlots;
    std::size_t queueBatches;
    std::uint32_t reads;
    std::uint32_t messagesPerRead;
    int setsPerMessage;
    std::uint32_t firstKept;  // the first read the stalled consumer still gets
};

class FallingBehind : public ::testing::TestWithParam<FallBehindCase> {};
}  // namespace

TEST_P(FallingBehind, AConsumerLosesOnlyItsOwnSets) {
    const FallBehindCase& c = GetParam();
    LogCapture logs;
    FanOutRig rig(2, c.logSlots);
    rig.queue.queue.setNumChannels(4);
    auto stalled = std::make_shared<RecordingConsumer>();
    auto counting = std::make_shared<RecordingConsumer>();
    stalled->hold();
    const auto slow =
        rig.fanOut.registerConsumer(stalled, ConsumerOptions{"stalled", c.queueBatches});
    const auto fast = rig.fanOut.registerConsumer(counting, {"counting"});
    rig.start();
    const auto perRead = static_cast<std::uint32_t>(c.messagesPerRead * c.setsPerMessage);
    std::vector<std::uint32_t> exported;
    std::vector<std::uint32_t> tics(perRead + 1);
    std::vector<std::int16_t> values(4 * (perRead + 1));
    for (std::uint32_t r = 0; r < c.reads; ++r) {
        std::vector<Bytes> messages;
        for (std::uint32_t m = 0; m < c.messagesPerRead; ++m)
            messages.push_back(
                streamMessage(r * perRead + m * c.setsPerMessage, 4, c.setsPerMessage));
        rig.cm.processTransaction(transactionOf(0xFFFA, messages), 0);
        rig.cm.endOfRead();
        if (r == 0) {
            ASSERT_TRUE(stalled->waitForSets(perRead));  // now held in its first batch
        }
        ASSERT_TRUE(counting->waitForSets((r + 1) * perRead));
        // The sample exports read the ring as they go.
        std::uint32_t n = perRead;
        rig.queue.queue.getSampleSetData(n, tics.data(), values.data(), 8);
        exported.insert(exported.end(), tics.begin(), tics.begin() + n);
    }
    stalled->release();
    rig.stream.setStreamingMode(false);
    ASSERT_TRUE(stalled->waitForEvent(SampleEventKind::StreamStopped));
    ASSERT_TRUE(counting->waitForEvent(SampleEventKind::StreamStopped));

    std::vector<std::uint64_t> expected, got;
    for (std::uint64_t i = 0; i < perRead; ++i) expected.push_back(i);
    for (std::uint64_t i = std::uint64_t{c.firstKept} * perRead; i < c.reads * perRead; ++i)
        expected.push_back(i);
    for (const auto& item : stalled->items())
        if (item.isBatch) got.insert(got.end(), item.sequence.begin(), item.sequence.end());
    EXPECT_EQ(got, expected);
    const auto s = *rig.fanOut.stats(slow);
    EXPECT_EQ(s.droppedBatches, c.firstKept - 1);
    EXPECT_EQ(s.droppedSets, (c.firstKept - 1) * perRead);
    EXPECT_EQ(s.batches, 1 + c.reads - c.firstKept);
    EXPECT_GE(logs.count("Sample consumer stalled falls behind"), 1u);
    EXPECT_LT(logs.count("Sample consumer stalled falls behind"), 3u);  // not one per drop

    // The other consumer and the sample exports lost nothing.
    const auto f = *rig.fanOut.stats(fast);
    EXPECT_EQ(f.droppedBatches + f.droppedSets, 0u);
    EXPECT_EQ(f.batches, c.reads);
    EXPECT_EQ(f.sets, c.reads * perRead);
    ASSERT_EQ(exported.size(), c.reads * perRead);
    for (std::uint32_t i = 0; i < exported.size(); ++i) ASSERT_EQ(exported[i], i);
    EXPECT_EQ(logs.count("Sample consumer counting falls behind"), 0u);
    EXPECT_EQ(logs.count("The sample ring overwrote"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SampleFanOut, FallingBehind,
    ::testing::Values(
        // More batches wait than it allows: the oldest go.
        FallBehindCase{"PastItsBound", BatchLog::DEFAULT_SLOTS, 4, 40, 1, 2, 36},
        // More than the ring's 10000 sets: reads 1 to 19 were overwritten.
        FallBehindCase{"PastTheRing", BatchLog::DEFAULT_SLOTS, 1u << 20, 120, 2, 50, 20},
        // More descriptors than the batch log holds: 40 - 16 were overwritten.
        FallBehindCase{"PastTheBatchLog", 16, 1u << 20, 40, 1, 2, 24}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleFanOut, EventsComeInOrderWithTheBatches) {
    FanOutRig rig;
    auto early = std::make_shared<RecordingConsumer>();
    auto late = std::make_shared<RecordingConsumer>();
    rig.fanOut.registerConsumer(early);  // before any stream
    rig.start();
    rig.receive({0});
    rig.fanOut.postMarker("trial 1", 7);
    rig.fanOut.registerConsumer(late);  // while the stream runs
    rig.receive({2});
    ServerModel::StimulationEvent stim;
    stim.action = ServerModel::StimulationAction::Start;
    stim.slot = 2;
    stim.channelName = "Stim1";
    stim.anodes = {3};
    stim.cathodes = {4};
    stim.amplitudeUa = 500;
    stim.pulseWidthUs = 90;
    stim.frequencyMhz = 130000;
    stim.durationMs = 5000;
    stim.delayMs = 100;
    rig.fanOut.postStimulationEvent(stim);
    FakeLink link;
    // The loss ends the stream; what comes on the next link before a new
    // start is for the ring only.
    rig.cm.linkLost(link, "the ENS closed the connection");
    rig.cm.startTransactionManager();  // the next link came up
    rig.receive({4});
    rig.stream.setStreamingMode(false);
    rig.receive({6});
    rig.fanOut.postMarker("end");
    auto endSeen = [](const std::vector<RecordingConsumer::Item>& items) {
        return !items.empty() && !items.back().isBatch && items.back().event.text == "end";
    };
    ASSERT_TRUE(early->waitUntil(endSeen));
    ASSERT_TRUE(late->waitUntil(endSeen));

    const auto earlyItems = early->items();
    EXPECT_EQ(kinds(earlyItems),
              (std::vector<std::string>{"Started", "Batch@0", "Marker", "Batch@2", "Stimulation",
                                        "LinkLost", "Stopped", "LinkRestored", "Marker"}));
    const auto lateItems = late->items();
    EXPECT_EQ(kinds(lateItems),
              (std::vector<std::string>{"Started", "Batch@2", "Stimulation", "LinkLost", "Stopped",
                                        "LinkRestored", "Marker"}));
    EXPECT_TRUE(lateItems[0].event.joined);
    EXPECT_FALSE(earlyItems[0].event.joined);
    const auto& marker = earlyItems[2].event;
    EXPECT_EQ(marker.text, "trial 1");
    EXPECT_EQ(marker.code, 7);
    const auto& sent = lateItems[2].event.stimulation;
    EXPECT_EQ(sent.slot, 2);
    EXPECT_EQ(sent.channelName, "Stim1");
    EXPECT_EQ(sent.amplitudeUa, 500);
    EXPECT_EQ(sent.frequencyMhz, 130000);
    EXPECT_EQ(lateItems[3].event.text, "the ENS closed the connection");
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 8);
}

// With the resume, the stream goes on across the link's gap: one stream for
// the consumers, the gap's sets in a LossCounted event marked linkGap and in
// the gap counters, never in the dropped-sample count nor as sets.
TEST(SampleFanOut, AResumedStreamContinuesAcrossItsGapCountedApart) {
    FanOutRig rig;
    auto consumer = std::make_shared<RecordingConsumer>();
    rig.fanOut.registerConsumer(consumer);
    rig.stream.setResumeAfterLinkLoss(true);
    rig.start();
    rig.receive({0});  // sets 0 and 1
    FakeLink link;
    rig.cm.linkLost(link, "the ENS reset the connection");
    EXPECT_FALSE(rig.stream.isStreamingMode());
    ASSERT_TRUE(rig.stream.resumePending());
    rig.cm.startTransactionManager();  // the next link came up
    rig.stream.beginResume();
    rig.receive({100});  // sets 2 to 99 were taken while no link served
    rig.stream.resumed();
    rig.receive({102});
    rig.stream.setStreamingMode(false);
    rig.fanOut.postMarker("end");
    ASSERT_TRUE(consumer->waitUntil([](const auto& items) {
        return !items.empty() && !items.back().isBatch && items.back().event.text == "end";
    }));

    const auto items = consumer->items();
    EXPECT_EQ(kinds(items),
              (std::vector<std::string>{"Started", "Batch@0", "LinkLost", "LinkRestored", "Loss",
                                        "Batch@100", "Batch@102", "Stopped", "Marker"}));
    const auto& gap = items[4].event;
    EXPECT_TRUE(gap.linkGap);
    EXPECT_EQ(gap.lostSets, 98);
    EXPECT_EQ(gap.atTic, 100u);
    EXPECT_EQ(gap.atSequence, 100u);
    EXPECT_EQ(items[5].stream, items[1].stream);  // the same stream
    EXPECT_EQ(items[5].sequence, (std::vector<std::uint64_t>{100, 101}));
    EXPECT_EQ(items[5].lostSets, 0);
    EXPECT_EQ(rig.stream.getDroppedSampleCount(), 0);
    EXPECT_EQ(rig.stream.streamGaps(), 1u);
    EXPECT_EQ(rig.stream.gapSampleSets(), 98u);
    EXPECT_EQ(rig.stream.lostStreamText(), "");
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 6);
}

namespace {
// Counts its calls and the calls that came after it was unregistered.
class CountingConsumer final : public ServerModel::SampleConsumer {
  public:
    void onBatch(const ServerModel::SampleBatch& b) override {
        if (gone) ++afterUnregister;
        sets += b.size();
        if (selfUnregister && id.load() != 0 && sets > 10) {
            fanOut->unregisterConsumer(id.load());
            gone = true;
        }
    }
    std::atomic<bool> gone{false};
    std::atomic<int> afterUnregister{0};
    std::atomic<std::size_t> sets{0};
    bool selfUnregister = false;
    ServerModel::SampleFanOut* fanOut = nullptr;
    std::atomic<ServerModel::ConsumerId> id{0};
};
}  // namespace

TEST(SampleFanOut, ConsumersComeAndGoWhileBatchesFlow) {
    FanOutRig rig;
    rig.start();
    std::atomic<bool> done{false};
    std::jthread receiver([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::uint32_t i = 0; !done.load() && std::chrono::steady_clock::now() < until; ++i)
            rig.receive({2 * i});
    });
    for (int round = 0; round < 20; ++round) {
        auto c = std::make_shared<CountingConsumer>();
        c->selfUnregister = round % 4 == 3;
        c->fanOut = &rig.fanOut;
        c->id = rig.fanOut.registerConsumer(c, ConsumerOptions{"round", 8});
        ASSERT_TRUE(eventually([&] { return c->sets.load() > 10 || c->gone.load(); }));
        if (!c->selfUnregister) {
            EXPECT_TRUE(rig.fanOut.unregisterConsumer(c->id.load()));
            c->gone = true;
            // The fan-out let go of it: nothing can reach it any more.
            EXPECT_EQ(c.use_count(), 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(c->afterUnregister.load(), 0) << "round " << round;
        EXPECT_FALSE(rig.fanOut.stats(c->id.load()));
    }
    done = true;
    receiver.join();
    EXPECT_EQ(rig.fanOut.consumerCount(), 0u);
}
