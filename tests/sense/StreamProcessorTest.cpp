// Stream processing: framing against the queue's channel count, the loss and
// duplicate counts from the tics, the wait for the first message, the
// watchdog and the first-message dump.
#include <gtest/gtest.h>

#include <thread>

#include "SenseTestSupport.h"
#include "sense/SenseStreamProcessor.h"

using namespace kesttest;
using ServerModel::SenseStreamProcessor;

namespace {
// Wires a stream processor to a fake host and link, a manual clock and a real queue over a ring.
// The processor is declared last because it is built from the members above it, and so it is also
// destroyed before them.
struct StreamRig {
    FakeHost host;
    KestLib::ManualTimerService timers;
    QueueRig queue;
    FakeLinkProvider links;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    SenseStreamProcessor stream{host, queue.queue, timers, &links};
    // Rate index 2 makes consecutive sample sets one tic apart, which is what streamMessage
    // assumes by default. Index 0 makes them four tics apart.
    explicit StreamRig(int channels = 4, int rateIndex = 2) : queue(channels) {
        queue.queue.setDataRate(rateIndex);
        links.set(link);
    }
    // The message inside a received buffer (a transaction header in front),
    // a read of its own.
    std::size_t process(const Bytes& message) {
        // Eight filler bytes stand where the transaction header would be, and the message is
        // processed from offset 8. The returned size covers the message alone, without those eight
        // bytes.
        const Bytes received = concat({Bytes(8, 0xAB), message});
        const std::size_t used = stream.processStreamMessage(received, 8);
        stream.endOfRead();
        return used;
    }
};
}  // namespace

// With 256 channels a sample set is 512 bytes, so two sets plus the 4-byte tic give L = 1028, and
// the 4 bytes of id and length make 1032. Two stray bytes leave a remainder of 2 after dividing by
// 512, and then the whole message is dropped, including its two complete sets. Its full size is
// still returned, so that the caller can step over it.
TEST(StreamProcessing, GoodMessagesAreQueuedAndBadlyFramedOnesThrownAway) {
    LogCapture logs;
    StreamRig rig(256);
    EXPECT_EQ(rig.process(streamMessage(40, 256, 2)), 1032u);  // L = 1028
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 2);
    EXPECT_EQ(rig.process(streamMessage(42, 256, 2, 1, testValue, 2)), 1034u);  // L = 1030
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 2);
    EXPECT_EQ(logs.count("Sense Data Framing error!!"), 1u);
    EXPECT_EQ(logs.count("numSamples = 2, numSamplesRemainder = 2 (2 bytes ignored)"), 1u);
    EXPECT_EQ(logs.count("Throwing out data at sample count = 42"), 1u);
    std::uint32_t n = 2, tics[2];
    std::int16_t values[2 * 256];
    ASSERT_TRUE(rig.queue.queue.getSampleSetData(n, tics, values, 512));
    EXPECT_EQ(tics[0], 40u);
    EXPECT_EQ(tics[1], 41u);
    // Index 256 + 255 is the last channel of the second set, which shows that the sets lie one
    // after another with no gap.
    EXPECT_EQ(values[256 + 255], testValue(41, 255));
    EXPECT_EQ(rig.link->stats().totalbytes.load(), 1032);  // a thrown-away message is not counted
    EXPECT_NE(rig.link->stats().starttime.load(), 0);
}

// L = 2 cannot even hold the 4-byte tic. The message is still consumed whole, 4 bytes of id and
// length plus 2, and nothing reaches the queue.
TEST(StreamProcessing, AMessageTooShortForItsSampleCountIsThrownAway) {
    StreamRig rig(4);
    const Bytes tiny = {0xFF, 0x2A, 0x02, 0x00, 0x00, 0x00};  // L = 2
    Bytes received(tiny);
    EXPECT_EQ(rig.stream.processStreamMessage(received, 0), 6u);
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 0);
}

namespace {
// One row of the loss table: the first tic of each message and the totals expected at the end. The
// dropped total is signed, since a tic below the expected one lowers it.
struct LossCase {
    const char* name;
    int rateIndex;
    int setsPerMessage;
    std::vector<std::uint32_t> firstTics;  // one message each
    int dropped;
    int duplicated;
};
class LossCounting : public ::testing::TestWithParam<LossCase> {};
}  // namespace

// The next message is expected at the last first tic plus sets times increment, and the gap
// divided by the increment is the loss. Two sets from 100 lead to 102, so 106 means 4 lost. At 250
// Hz one set from 1000 leads to 1004, so 1012 means 8 / 4 = 2 lost.
TEST_P(LossCounting, CountsFromTheTics) {
    const LossCase& c = GetParam();
    StreamRig rig(2, c.rateIndex);
    rig.stream.setStreamingMode(true);
    const int inc = rig.queue.queue.getSampleCountIncrement();
    for (const std::uint32_t tic : c.firstTics)
        rig.process(streamMessage(tic, 2, c.setsPerMessage, inc));
    EXPECT_EQ(rig.stream.getDroppedSampleCount(), c.dropped);
    EXPECT_EQ(rig.stream.getDuplicatedSampleCount(), c.duplicated);
}

// The wrap case relies on 32-bit arithmetic, where 4294967295 is followed by 0. In the case 100,
// 101, 100 the last tic is 2 below the expected 102, giving -2 but no duplicate; a duplicate is a
// tic equal to the last one seen, as with 8, 8.
INSTANTIATE_TEST_SUITE_P(
    StreamProcessing, LossCounting,
    ::testing::Values(LossCase{"consecutive", 2, 2, {100, 102, 104}, 0, 0},
                      LossCase{"fourMissed", 2, 2, {100, 106}, 4, 0},
                      LossCase{"lastTicRepeatedThenOneMissed", 2, 2, {100, 101, 103}, 0, 1},
                      LossCase{"at250HzTwoMissed", 0, 1, {1000, 1012}, 2, 0},
                      LossCase{"wrapIsInOrder", 2, 1, {4294967295u, 0}, 0, 0},
                      LossCase{"twoBelowExpectedLowersTheCount", 2, 1, {100, 101, 100}, -2, 0},
                      LossCase{"repeatedOneSetMessage", 2, 1, {7, 8, 8, 9}, -1, 1}),
    [](const auto& info) { return info.param.name; });

TEST(StreamProcessing, TheFirstMessageAfterAStartIsTheBaselineAlsoBeforeStreamingModeIsOn) {
    StreamRig rig(2);
    // An earlier stream ended at tic 50.
    rig.stream.setStreamingMode(true);
    rig.process(streamMessage(50, 2, 1));
    rig.stream.setStreamingMode(false);
    // The next stream's first message overtakes the switch to streaming mode.
    rig.stream.resetSampleLossDetection();
    // The reset has forgotten tic 50. Without it, 9000 would be measured against an expected 51
    // and count as 8949 lost samples.
    rig.process(streamMessage(9000, 2, 1));
    rig.stream.setStreamingMode(true);
    rig.process(streamMessage(9001, 2, 1));
    EXPECT_EQ(rig.stream.getDroppedSampleCount(), 0);
}

// The size of a sample set is the divisor in the framing check, and with no channels it would be
// zero. The message must be consumed whole without setData being reached, which the call counter
// shows.
TEST(StreamProcessing, AChannelCountOfZeroIsNeverDividedBy) {
    struct ZeroQueue final : ServerModel::DataQueue {
        ServerModel::RecordSpan setData(std::span<const std::uint8_t>, std::size_t, int,
                                        bool) override {
            ++calls;
            return {};
        }
        int getNumChannels() const override { return 0; }
        int getSampleCountIncrement() const override { return 1; }
        void setSampleCount(std::uint32_t) override {}
        int calls = 0;
    } queue;
    FakeHost host;
    KestLib::ManualTimerService timers;
    SenseStreamProcessor stream(host, queue, timers);
    Bytes m = streamMessage(1, 2, 2);
    EXPECT_EQ(stream.processStreamMessage(m, 0), m.size());
    EXPECT_EQ(queue.calls, 0);
}

// The result starts at 1, which here means that the wait has not returned. It must still be 1
// after the badly framed message and become 0 only through the good one.
TEST(StreamProcessing, TheStartWaitEndsAtTheFirstGoodMessage) {
    StreamRig rig(4);
    std::atomic<int> result{1};
    std::jthread waiter([&] { result = rig.stream.waitForSenseData(20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rig.process(streamMessage(1, 4, 1, 1, testValue, 2));  // badly framed: keeps waiting
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result.load(), 1);
    rig.process(streamMessage(2, 4, 1));
    // Joined before the result is read, so that the waiter has certainly stored it.
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

// Arming ahead of the start command closes the gap in which the first message could arrive before
// anyone waits. The wait then finds it already there, so 1 ms is enough.
TEST(StreamProcessing, AMessageBeforeTheWaitBeginsEndsAnArmedWait) {
    StreamRig rig(4);
    rig.stream.expectSenseData();
    rig.process(streamMessage(2, 4, 1));  // right behind the start's answer
    EXPECT_EQ(rig.stream.waitForSenseData(1), 0);
}

// The message arrives after a timed-out wait and would satisfy the next one. Arming in between
// discards it, so the new wait needs a message of its own and times out.
TEST(StreamProcessing, ArmingForgetsAMessageOfAnEarlierWait) {
    StreamRig rig(4);
    EXPECT_EQ(rig.stream.waitForSenseData(1), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    rig.process(streamMessage(2, 4, 1));
    rig.stream.expectSenseData();
    EXPECT_EQ(rig.stream.waitForSenseData(1), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
}

// The counterpart without arming: the late message is remembered, and even a wait of 0 ms
// succeeds.
TEST(StreamProcessing, AWaitThatTimedOutIsEndedByTheNextMessageForTheNextWait) {
    StreamRig rig(4);
    EXPECT_EQ(rig.stream.waitForSenseData(1), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    rig.process(streamMessage(2, 4, 1));
    EXPECT_EQ(rig.stream.waitForSenseData(0), 0);
}

// The message at 5500 ms restarts the count of silent periods. That is why the watchdog still
// exists 9000 ms later, at 14500 ms on the clock, and is gone after 11000 ms of silence.
TEST(StreamProcessing, TheWatchdogGivesUpAfterTenSilentPeriods) {
    LogCapture logs;
    StreamRig rig(4);
    rig.stream.setStreamingMode(true);
    EXPECT_EQ(logs.count("Starting the streaming watchdog timer!!"), 1u);
    rig.timers.advance(KestLib::Millis(5500));
    rig.process(streamMessage(0, 4, 1));  // a message clears the count
    rig.timers.advance(KestLib::Millis(9000));
    EXPECT_TRUE(rig.stream.watchdogExists());
    rig.timers.advance(KestLib::Millis(2000));
    EXPECT_FALSE(rig.stream.watchdogExists());
    EXPECT_EQ(logs.count("Streaming WatchDog Timer Stopped and NOT restarted!!"), 1u);
    EXPECT_EQ(
        logs.count(
            "We have lost connection to KEST firmware but still have a valid socket connection!!"),
        1u);
    // Gone for good: starting and stopping say nothing about it.
    rig.stream.setStreamingMode(false);
    rig.stream.setStreamingMode(true);
    EXPECT_EQ(logs.count("Starting the streaming watchdog timer!!"), 1u);
    EXPECT_EQ(logs.count("Stopping the streaming watchdog timer!!"), 0u);
    // Nothing may stay armed on the timer service, even though streaming mode was switched on
    // again after the watchdog gave up.
    EXPECT_EQ(rig.timers.armedCount(), 0);
}

// The 24 bytes are the 8 filler bytes, 8 bytes of id, length and tic, and 4 channels of 2 bytes.
// The status values come from the filler: 0xAB is 171. Only the first of the two messages may
// produce a dump.
TEST(StreamProcessing, TheFirstMessageIsDumpedOnceWithItsStatusBytes) {
    StreamRig rig(4);
    rig.process(streamMessage(0, 4, 1));
    rig.process(streamMessage(1, 4, 1));
    const auto out = rig.host.viewImpl.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), "Processing first streaming message!"), 1);
    EXPECT_TRUE(rig.host.viewImpl.hasOutput("Num read = 24"));
    EXPECT_TRUE(rig.host.viewImpl.hasOutput("Len = 24"));
    EXPECT_TRUE(rig.host.viewImpl.hasOutput("cmdStatus = 171, err = True, append = True"));
    EXPECT_TRUE(rig.host.viewImpl.hasOutput("runStatus = 171, mode = Streaming, speed = 250 Hz"));
    const auto dumps = rig.host.viewImpl.commandResponses();
    ASSERT_EQ(dumps.size(), 1u);
    // The dump shows ten bytes a row, so the first row ends with FF-2A, the low and high byte of
    // the id 0x2AFF. The next row's label follows without a separator, and the last row holds only
    // bytes 20 to 24.
    EXPECT_EQ(dumps[0].rfind("Stream Data: 0 to 10: AB-AB-AB-AB-AB-AB-AB-AB-FF-2A10 to 20: ", 0),
              0u)
        << dumps[0];
    EXPECT_NE(dumps[0].find("20 to 24: "), std::string::npos) << dumps[0];
}

// The request made before streaming must not be saved up for later. The one made while streaming
// is used up by the message with tic 2, so the message with tic 3 is not dumped.
TEST(StreamProcessing, ARegisterReadAsksForOneDumpOnlyWhileStreaming) {
    StreamRig rig(4);
    rig.process(streamMessage(0, 4, 1));
    rig.stream.setGetCmdResp(true);  // not streaming: ignored
    rig.process(streamMessage(1, 4, 1));
    rig.stream.setStreamingMode(true);
    rig.stream.setGetCmdResp(true);
    rig.process(streamMessage(2, 4, 1));
    rig.process(streamMessage(3, 4, 1));
    const auto out = rig.host.viewImpl.output();
    EXPECT_EQ(
        std::count(out.begin(), out.end(), "Processing first streaming message with Cmd Response!"),
        1);
}

// Switched off, the processor queues nothing but still counts the message: two messages are
// counted, while only the second one's 3 sets are available.
TEST(StreamProcessing, MessagesAreLeftAloneWhileProcessingIsSwitchedOff) {
    StreamRig rig(4);
    rig.stream.setActivelyProcessingData(false);
    rig.process(streamMessage(0, 4, 3));
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 0);
    rig.stream.setActivelyProcessingData(true);
    rig.process(streamMessage(3, 4, 3));
    EXPECT_EQ(rig.queue.queue.getNumSamplesAvailable(), 3);
    EXPECT_EQ(rig.stream.getNumStreamMsgs(), 2);
}

// A link lost while streaming ends streaming mode at once; the stream is lost
// (its reason kept for the reads) until a new stream starts, and with the
// resume it waits for a resume instead.
TEST(StreamProcessing, ALinkLostWhileStreamingEndsStreamingModeAndKeepsWhy) {
    struct Case {
        bool resume;
        bool streaming;
        bool pending;  // expected resumePending after the loss
        const char* text;
    };
    const Case cases[] = {
        {false, true, false, "The link to the ENS was lost: the ENS reset the connection"},
        {true, true, true, "The link to the ENS was lost: the ENS reset the connection"},
        {true, false, false, ""},  // nothing streamed: nothing lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "resume " << c.resume << " streaming " << c.streaming);
        // A fresh rig for each case, so that a loss or a pending resume cannot carry over.
        StreamRig rig;
        rig.stream.setResumeAfterLinkLoss(c.resume);
        rig.stream.beginStream();
        // Beginning a stream does not by itself turn streaming mode on. The third case stops short
        // of it, and the loss then leaves no text, nothing readable and no pending resume,
        // although resuming is enabled.
        if (c.streaming) rig.stream.setStreamingMode(true);
        rig.process(streamMessage(0, 4, 2));
        rig.stream.linkLost("the ENS reset the connection");
        EXPECT_FALSE(rig.stream.isStreamingMode());
        EXPECT_EQ(rig.stream.resumePending(), c.pending);
        EXPECT_EQ(rig.stream.lostStreamText(), c.text);
        // Whether the lost stream can be read depends on having streamed, not on the resume
        // setting.
        EXPECT_EQ(rig.stream.lostStreamReadable(), c.streaming);
        // A stop (or the session's end) gives the resume up; the stream stays lost.
        rig.stream.cancelResume();
        // Giving up the resume clears only the pending flag. The reason must survive for later
        // reads, until beginStream clears it.
        EXPECT_FALSE(rig.stream.resumePending());
        EXPECT_EQ(rig.stream.lostStreamText(), c.text);
        // A new stream is no longer lost.
        rig.stream.beginStream();
        EXPECT_EQ(rig.stream.lostStreamText(), "");
        EXPECT_FALSE(rig.stream.lostStreamReadable());
    }
}
