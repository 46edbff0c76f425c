// The sense sample queue: splitting messages into tic-stamped records, the set
// reads with their bounded wait, the channel arrays, the hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "SenseTestSupport.h"

using namespace kesttest;
using ServerModel::SenseData;
using ServerModel::SenseDataQueue3;

namespace {
// One row of the table: the queue gets `rateIndex` and `channels`, then a single message of `sets`
// sample sets starting at `tic`. `tics` must hold exactly `sets` entries, because the test
// compares the whole vector and also indexes it by set.
struct SplitCase {
    const char* name;
    int rateIndex;
    int channels;
    int sets;
    std::uint32_t tic;
    std::vector<std::uint32_t> tics;
};

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, EachSetBecomesOneRecordWithItsTic) {
    const SplitCase& c = GetParam();
    QueueRig rig(c.channels);
    rig.queue.setDataRate(c.rateIndex);
    // The message is built with the queue's own increment, so the value stored in set s is
    // testValue at the tic the queue should work out for that set. A wrong increment in the queue
    // would show up in the tics.
    rig.feed(streamMessage(c.tic, c.channels, c.sets, rig.queue.getSampleCountIncrement()));
    ASSERT_EQ(rig.queue.getNumSamplesAvailable(), c.sets);
    std::vector<std::uint32_t> tics(c.sets + 1);
    std::vector<std::int16_t> values(static_cast<std::size_t>(c.sets) * c.channels);
    std::uint32_t n = static_cast<std::uint32_t>(c.sets);
    // The last argument is bytes per set, not values: four channels make 2 * 4 = 8.
    ASSERT_TRUE(rig.queue.getSampleSetData(n, tics.data(), values.data(), 2 * c.channels));
    tics.pop_back();
    EXPECT_EQ(tics, c.tics);
    for (int s = 0; s < c.sets; ++s)
        for (int ch = 0; ch < c.channels; ++ch)
            ASSERT_EQ(values[static_cast<std::size_t>(s) * c.channels + ch],
                      testValue(c.tics[s], ch));
    // A successful set read also consumes the records, so nothing is left pending.
    EXPECT_EQ(rig.queue.getNumSamplesAvailable(), 0);
}

// The step between tics follows the rate: index 0 steps by 4, so three sets from 1000 give 1000,
// 1004, 1008; index 1 steps by 2, and 2 or the out-of-table 7 by 1. In the last row the 32-bit tic
// runs over from 0xFFFFFFFF to 0, which must not be taken for an error.
INSTANTIATE_TEST_SUITE_P(
    Queue, Splitting,
    ::testing::Values(SplitCase{"at250Hz", 0, 4, 3, 1000, {1000, 1004, 1008}},
                      SplitCase{"at500Hz", 1, 4, 2, 7, {7, 9}},
                      SplitCase{"at1000Hz", 2, 256, 2, 55, {55, 56}},
                      SplitCase{"anyOtherIndexIs1000Hz", 7, 1, 3, 10, {10, 11, 12}},
                      SplitCase{"ticsWrap", 2, 2, 3, 0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(Queue, ACallerTakesAsManyChannelsAsItAsksFor) {
    QueueRig rig(256);
    rig.feed(streamMessage(100, 256, 3));
    std::uint32_t n = 3, tics[3];
    std::int16_t values[3 * 8];
    // 16 bytes per set are 8 of the 256 channels. The sets are packed at the size asked for, so
    // set s starts at values[s * 8] and not at the width of the record.
    ASSERT_TRUE(rig.queue.getSampleSetData(n, tics, values, 16));
    for (int s = 0; s < 3; ++s)
        for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(values[s * 8 + ch], testValue(100 + s, ch));
}

TEST(Queue, ASetReadThatRunsDryReportsWhatItDelivered) {
    QueueRig rig(4);
    rig.feed(streamMessage(0, 4, 4));
    std::uint32_t n = 10, tics[10];
    std::int16_t values[10 * 4];
    // `n` goes in as the number of sets wanted and comes back as the number delivered. With a
    // time-out of 0 and four of ten sets pending, the call returns false but still hands over the
    // four.
    EXPECT_FALSE(rig.queue.getSampleSetData(n, tics, values, 8, 0));
    EXPECT_EQ(n, 4u);
    // The range ends before tics + 5, so it takes in the four delivered tics and the 0xFFFFFFFF
    // marker written right behind them.
    EXPECT_EQ((std::vector<std::uint32_t>(tics, tics + 5)),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 0xFFFFFFFFu}));
    EXPECT_EQ(rig.queue.getNumSamplesAvailable(), 0);
    // Starting from 7 shows that a read from an empty queue overwrites the tic with NO_SAMPLE and
    // does not leave it alone.
    std::uint32_t tic = 7;
    EXPECT_FALSE(rig.queue.getSampleData2(tic, values, 8));
    EXPECT_EQ(tic, SenseData::NO_SAMPLE);
}

TEST(Queue, ASingleSampleReadFillsOnlyTheBytesAskedFor) {
    QueueRig rig(256);
    rig.feed(streamMessage(500, 256, 2));
    // Each read takes a whole record even when it copies just 3 of its 256 channels: the second
    // read begins at channel 0 of tic 501, not at channel 3 of tic 500.
    for (std::uint32_t expected : {500u, 501u}) {
        std::int16_t values[8];
        // The fill pattern makes a write past the 6 bytes asked for visible: values[3] to
        // values[7] must still hold it afterwards.
        std::fill(std::begin(values), std::end(values), std::int16_t{0x5A5A});
        std::uint32_t tic = 0;
        ASSERT_TRUE(rig.queue.getSampleData2(tic, values, 6));
        EXPECT_EQ(tic, expected);
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(values[ch], testValue(expected, ch));
        for (int i = 3; i < 8; ++i) EXPECT_EQ(values[i], 0x5A5A) << i;
    }
    std::uint32_t tic = 0;
    std::int16_t values[3];
    EXPECT_FALSE(rig.queue.getSampleData2(tic, values, 6));
    EXPECT_EQ(tic, SenseData::NO_SAMPLE);
}

TEST(Queue, ABlockedSetReadWakesAsSoonAsEnoughArePending) {
    QueueRig rig(4);
    rig.feed(streamMessage(0, 4, 4));
    // Four sets are pending and the thread adds six more, tics 4 to 9, which makes the ten the
    // read waits for. The jthread is declared after the rig, so it is joined before the rig it
    // feeds is destroyed.
    std::jthread producer([&] {
        for (std::uint32_t t = 4; t < 10; ++t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rig.feed(streamMessage(t, 4, 1));
        }
    });
    std::uint32_t n = 10, tics[10];
    std::int16_t values[10 * 4];
    // Twenty seconds would be the time-out; the sixth set ends the wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.queue.getSampleSetData(n, tics, values, 8, 20000));
    // Ten seconds lies far above the few milliseconds the producer needs and well below the 20
    // second time-out, so a slow machine passes while a read that sleeps out its time-out fails.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(tics[9], 9u);
}

TEST(Queue, ABlockedSetReadEndsAtItsTimeOutWithWhatIsPending) {
    QueueRig rig(4);
    rig.feed(streamMessage(0, 4, 4));
    std::uint32_t n = 10, tics[10];
    std::int16_t values[10 * 4];
    // Nobody feeds the queue here, so the 30 ms run out. The four pending sets are delivered all
    // the same, with the end marker behind the last tic.
    EXPECT_FALSE(rig.queue.getSampleSetData(n, tics, values, 8, 30));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(tics[4], 0xFFFFFFFFu);
}

TEST(Queue, SamplesBeyondTwoHundredStayPendingForTheNextDequeue) {
    // Both storage paths have to obey the same limit, so the whole scenario runs once over the
    // ring and once over the FIFO.
    for (const bool ipc : {true, false}) {
        SCOPED_TRACE(ipc ? "ring" : "in-process FIFO");
        QueueRig rig(3, ipc);
        // 25 messages of 10 sets give 250 records with tics 0 to 249. One dequeue moves at most
        // 200 of them into the channel arrays.
        for (std::uint32_t t = 0; t < 250; t += 10) rig.feed(streamMessage(t, 3, 10));
        ASSERT_EQ(rig.queue.dequeueData(), 200);
        EXPECT_EQ(rig.queue.getData(2)[199], testValue(199, 2));
        EXPECT_EQ(rig.queue.getData(3)[0], 0);  // the derived power slot: none computed
        ASSERT_EQ(rig.queue.dequeueData(), 50);
        // The second dequeue fills the arrays from index 0 again, so entry i now belongs to tic
        // 200 + i.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(rig.queue.getData(1)[i], testValue(200 + i, 1));
        EXPECT_EQ(rig.queue.dequeueData(), 0);
        EXPECT_TRUE(rig.queue.getData(257).empty());
    }
}

TEST(Queue, ChannelCountsOutsideOneTo256AreRefused) {
    QueueRig rig(8);
    for (int bad : {0, -1, 257, 1000}) {
        // A refused count must leave the former one in force, hence the check for 8 after each
        // attempt.
        EXPECT_FALSE(rig.queue.setNumChannels(bad));
        EXPECT_EQ(rig.queue.getNumChannels(), 8);
    }
    EXPECT_TRUE(rig.queue.setNumChannels(256));
}

TEST(Queue, ANewChannelCountDropsTheFifoButNotTheRing) {
    // The two rigs differ just in where records are kept, so the different results below come from
    // the storage alone.
    QueueRig fifo(4, false), ring(4, true);
    for (QueueRig* r : {&fifo, &ring}) {
        r->feed(streamMessage(0, 4, 5));
        // The count changes while five records are pending. In the ring they survive and are
        // dequeued later; the FIFO is emptied.
        r->queue.setNumChannels(2);
    }
    EXPECT_EQ(fifo.queue.dequeueData(), 0);
    EXPECT_EQ(ring.queue.dequeueData(), 5);
}

TEST(Queue, AMessageForAnotherChannelCountIsIgnored) {
    QueueRig rig(4);
    const Bytes m = streamMessage(0, 4, 2);
    // The message holds 2 sets of 4 channels, 16 bytes, which is also exactly one set of 8
    // channels. Its size therefore fits the count passed here, and it is the mismatch with the
    // queue's own 4 channels that has it ignored.
    rig.queue.setData(m, 0, 8, true);
    EXPECT_EQ(rig.queue.getNumSamplesAvailable(), 0);
}

TEST(Queue, ValuesBeyondTheChannelsAreZeroInEveryRecord) {
    QueueRig rig(256);
    // The first record carries -1 in all 256 channels, so anything left over from it in the later,
    // narrower record would be seen as non-zero.
    rig.feed(streamMessage(0, 256, 1, 1, [](std::uint32_t, int) { return std::int16_t{-1}; }));
    rig.queue.setNumChannels(3);
    rig.feed(streamMessage(1, 3, 1));
    std::uint32_t n = 2, tics[2];
    std::int16_t values[2 * 258];
    // 516 bytes per set are 258 values, so the second record starts at values[258]. The first is
    // still there to be read because a new channel count does not empty the ring.
    ASSERT_TRUE(rig.queue.getSampleSetData(n, tics, values, 516));
    for (int i = 3; i < 258; ++i) ASSERT_EQ(values[258 + i], 0) << i;
}

// A filter whose output the test chooses.
class FixedFilter final : public ServerModel::DerivedPowerChannelBase {
  public:
    int set_filter(const std::string&) override { return 0; }
    std::string get_filter() const override { return "fixed"; }
    std::vector<std::string> get_filter_list() const override { return {}; }
    double calc_dpc(double x) override {
        // The call number picks the output. `at` throws when the queue calls the filter more often
        // than the test has prepared outputs for.
        inputs.push_back(x);
        return outputs.at(inputs.size() - 1);
    }
    std::vector<double> outputs, inputs;
};

class StringSink final : public ServerModel::TextSink {
  public:
    void write(std::string_view text) override { text_ += text; }
    std::string text_;
};

TEST(Queue, DerivedPowerFillsTheSlotAfterTheLastChannelAndTheRecordingLine) {
    QueueRig rig(3);
    FixedFilter filter;
    filter.outputs = {500.0, 1234.567, -3.0};  // max 1000: half scale, limited, negative
    // The queue calls the filter later, while it is being fed, so the object has to stay alive
    // beyond this call.
    rig.queue.setDpcMaxValue(&filter, 1000.0);
    rig.queue.setDpcProcessChannelIndex(1);
    StringSink sink;
    rig.queue.setDataFileWriter(&sink);
    // Channel 1 carries ten times the tic, giving 200, 210 and 220 for tics 20 to 22. The other
    // channels stay at 0 and -2, so a filter fed from the wrong channel would show in `inputs`.
    rig.feed(streamMessage(20, 3, 3, 1, [](std::uint32_t t, int c) {
        return static_cast<std::int16_t>(c == 1 ? t * 10 : -c);
    }));
    EXPECT_EQ(filter.inputs, (std::vector<double>{200.0, 210.0, 220.0}));
    std::uint32_t n = 3, tics[3];
    // Each set is read as 3 channels plus the derived slot, 4 values or 8 bytes, which puts the
    // slots at indexes 3, 7 and 11.
    std::int16_t values[3 * 4];
    ASSERT_TRUE(rig.queue.getSampleSetData(n, tics, values, 8));
    // (short)(500 / 1000 * 32767) = 16383; 1234.567 is limited to 1000: 32767;
    // -3 / 1000 * 32767 = -98.301 cut toward zero: -98.
    EXPECT_EQ(values[3], 16383);
    EXPECT_EQ(values[7], 32767);
    EXPECT_EQ(values[11], -98);
    // A line holds the tic, the channels, the filter's output with two decimals and then the
    // scaled slot. The output is written before limiting: 1234.57 stands beside the 32767 that the
    // limit of 1000 produces.
    EXPECT_EQ(sink.text_,
              "20,0,200,-2,500.00,16383,\r\n"
              "21,0,210,-2,1234.57,32767,\r\n"
              "22,0,220,-2,-3.00,-98,\r\n");
}

TEST(Queue, RecordingLinesGoToTheStoreWhileOneIsInstalled) {
    QueueRig rig(2);
    StringSink sink;
    std::string store;
    rig.queue.setDataFileStore(&store);
    rig.queue.setDataFileWriter(&sink);
    rig.feed(streamMessage(10234, 2, 1, 1, [](std::uint32_t, int c) {
        return static_cast<std::int16_t>(c == 0 ? -12 : 407);
    }));
    EXPECT_EQ(store, "10234,-12,407,\r\n");
    EXPECT_EQ(sink.text_, "");
    // Taking the writer away stops the lines for the store too, although the store is still
    // installed.
    rig.queue.setDataFileWriter(nullptr);
    rig.feed(streamMessage(10235, 2, 1));
    EXPECT_EQ(store, "10234,-12,407,\r\n");  // no writer, no lines
}

TEST(Queue, WithoutTheRingTheFifoKeepsTheDerivedPowerSlot) {
    QueueRig rig(2, false);
    rig.feed(streamMessage(5, 2, 2));
    ASSERT_EQ(rig.queue.dequeueData(), 2);
    EXPECT_EQ(rig.queue.getData(0)[1], testValue(6, 0));
    // Index 2 is the slot behind the two channels. No filter is set, so it reads zero, but it has
    // to exist on this path as well.
    EXPECT_EQ(rig.queue.getData(2)[1], 0);
    // The sample count is the tic from the message header, set by feed; it stays 5 although the
    // last record has tic 6.
    EXPECT_EQ(rig.queue.getSampleCount(), 5u);
}

}  // namespace
