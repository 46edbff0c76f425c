// The sample fan-out behind stream processing: received transactions go
// through the command manager's response processing, so a batch is what one
// transaction held; the consumers' own records show what they were given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SenseTestSupport.h"
#include "sense/SampleFanOut.h"
#include "sense/SenseStreamProcessor.h"

using namespace kesttest;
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

    explicit FanOutRig(int rateIndex = 2) : queue(4) {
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
    // One stream transaction holding a message of two sets for each first tic.
    void receive(std::initializer_list<std::uint32_t> firstTics) {
        std::vector<Bytes> messages;
        for (const std::uint32_t tic : firstTics)
            messages.push_back(streamMessage(tic, 4, 2, static_cast<int>(increment())));
        cm.processTransaction(transactionOf(0xFFFA, messages), 0);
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

class FanOutDelivery : public ::testing::TestWithParam<int> {};
}  // namespace

TEST_P(FanOutDelivery, EverySetInOrderAcrossTheTicWrapAndALoss) {
    FanOutRig rig(GetParam());
    const std::uint32_t inc = rig.increment();
    auto consumer = std::make_shared<RecordingConsumer>();
    const auto id = rig.fanOut.registerConsumer(consumer, {"counting"});
    rig.start();
    // Four sets up to the 32-bit wrap and past it, then a message whose three
    // sets before it were lost.
    const std::uint32_t t0 = 0u - 3 * inc;
    rig.receive({t0, t0 + 2 * inc});
    rig.receive({t0 + 4 * inc, t0 + 9 * inc});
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
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 8);  // the ring has them too
}

INSTANTIATE_TEST_SUITE_P(SampleFanOut, FanOutDelivery, ::testing::Values(2, 0),
                         [](const auto& info) { return info.param == 2 ? "At1000Hz" : "At250Hz"; });

TEST(SampleFanOut, AConsumerThatFallsBehindLosesOnlyItsOwnBatches) {
    LogCapture logs;
    FanOutRig rig;
    auto stalled = std::make_shared<RecordingConsumer>();
    auto counting = std::make_shared<RecordingConsumer>();
    stalled->hold();
    const auto slow = rig.fanOut.registerConsumer(stalled, ConsumerOptions{"stalled", 4});
    const auto fast = rig.fanOut.registerConsumer(counting, {"counting"});
    rig.start();
    constexpr std::uint32_t kTransactions = 40;
    rig.receive({0});
    ASSERT_TRUE(stalled->waitForSets(2));  // now inside its first onBatch, which waits
    for (std::uint32_t i = 1; i < kTransactions; ++i) rig.receive({2 * i});
    ASSERT_TRUE(counting->waitForSets(2 * kTransactions));

    // Four batches wait in the stalled consumer's queue; the rest were its loss.
    const auto s = *rig.fanOut.stats(slow);
    EXPECT_EQ(s.droppedBatches, kTransactions - 1 - 4);
    EXPECT_EQ(s.droppedSets, 2 * s.droppedBatches);
    const auto f = *rig.fanOut.stats(fast);
    EXPECT_EQ(f.droppedBatches, 0u);
    EXPECT_EQ(f.sets, 2 * kTransactions);
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), static_cast<int>(2 * kTransactions));
    const std::size_t warnings = logs.count("Sample consumer stalled falls behind");
    EXPECT_GE(warnings, 1u);
    EXPECT_LT(warnings, s.droppedBatches);  // not one per drop

    // Released, it gets what waited and then the stream's end: events are not lost.
    stalled->release();
    rig.stream.setStreamingMode(false);
    ASSERT_TRUE(stalled->waitForEvent(SampleEventKind::StreamStopped));
    std::vector<std::uint64_t> sequence;
    for (const auto& item : stalled->items())
        if (item.isBatch)
            sequence.insert(sequence.end(), item.sequence.begin(), item.sequence.end());
    EXPECT_EQ(sequence, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(counting->waitForEvent(SampleEventKind::StreamStopped));
}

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
