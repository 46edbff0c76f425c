// Sense configuration and the stream in device time: counters, values from the
// seed, batching, catching up, and the stream faults.

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/SyntheticSource.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// The long form of the channel configuration: a 32-byte mask with one bit per channel, then the
// sets per message and the rate code. The default fill selects all 256 channels, 0x0F half of
// them. Other tests send the 4-byte form, which has a 16-bit channel count in place of the mask.
Bytes channelForm(std::uint8_t spp, std::uint8_t rate, std::uint8_t fill = 0xFF) {
    Bytes b(32, fill);
    b.push_back(spp);
    b.push_back(rate);
    return b;
}
// The two vectors run in parallel: values[i] holds one sample per channel for the set taken at
// tics[i].
struct Sets {
    std::vector<std::uint32_t> tics;
    std::vector<std::vector<std::int16_t>> values;
};
// Every sample set of the stream transactions, in order.
Sets sampleSets(const std::vector<PeerTransaction>& out, unsigned channels, unsigned inc) {
    Sets s;
    for (const auto& t : out) {
        // Replies to commands are skipped; stream transactions are known by this sequence number.
        if (t.header.sequenceNum != 0xFFFA) continue;
        for (const auto& m : t.messages) {
            EXPECT_TRUE(m.stream);
            const std::size_t sets = m.payload.size() / (2 * channels);
            EXPECT_EQ(m.payload.size() % (2 * channels), 0u);
            for (std::size_t k = 0; k < sets; ++k) {
                // A message carries the tic of its first set only, so later ones are worked out
                // from the set distance. At 1000 Hz inc is 1, and a message at tic 500 with two
                // sets gives 500 and 501; at 250 Hz inc is 4.
                s.tics.push_back(m.tic + static_cast<std::uint32_t>(k * inc));
                std::vector<std::int16_t> v(channels);
                // Samples lie set after set: with 8 channels, channel 3 of the second set is
                // sample 11.
                for (unsigned ch = 0; ch < channels; ++ch) v[ch] = m.sample(k * channels + ch);
                s.values.push_back(std::move(v));
            }
        }
    }
    return s;
}
}  // namespace

class SensingTest : public DeviceFixture {
  protected:
    void SetUp() override {
        // Interval 0 turns off the batching of writes, and the fixed seed lets a test work out the
        // expected values itself. Both must be set before the base SetUp.
        config.writeIntervalMs = 0;
        config.seed = 77;
        DeviceFixture::SetUp();
    }
};

TEST_F(SensingTest, StreamsConsecutiveTicsWithTheValuesTheSeedGives) {
    ASSERT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(2, 2)), 0u);
    const std::uint32_t t0 = model->tic();
    ASSERT_EQ(errorOf(STREAM, STREAM_START), 0u);
    // The first set is due at the start itself, so 999 ms give 1000 sets.
    const auto out = advance(Millis(999));
    const auto sets = sampleSets(out, 256, 1);
    ASSERT_EQ(sets.tics.size(), 1000u);  // sets at t0 .. t0+999, messages of two
    for (std::size_t i = 0; i < sets.tics.size(); ++i) {
        ASSERT_EQ(sets.tics[i], t0 + i);
        for (unsigned ch : {0u, 17u, 255u}) {
            // A value depends only on the seed, the channel and the tic, so it can be checked
            // without following the stream from its start.
            ASSERT_EQ(sets.values[i][ch], kestsim::SyntheticSource::value(77, ch, sets.tics[i]))
                << i;
        }
    }
    for (const auto& t : out) {
        EXPECT_EQ(t.header.sequenceNum, 0xFFFA);
        EXPECT_LT(t.header.transactionLen, 4200);
    }
    EXPECT_EQ(status()[0] & 0x07, 0x07);  // streaming at 1000 Hz
    EXPECT_EQ(errorOf(STREAM, STREAM_STOP), 0u);
    // After the stop not even a set that was still waiting may come out.
    EXPECT_TRUE(advance(Millis(100)).empty());
    EXPECT_EQ(status()[0] & 0x07, 0);
}

TEST_F(SensingTest, KeepsRealTimeAndCatchesUpWhenLate) {
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG,
            Bytes{8, 0, 1, 0});  // 8 channels, one set per message, 250 Hz
    const std::uint32_t t0 = model->tic();
    request(STREAM, STREAM_START);
    // Moves the clock without polling, so the single poll below has to make up the whole delay:
    // 4000 / 4 + 1 = 1001 sets.
    clock.advance(Millis(4000));  // the scheduler was four seconds late
    model->poll();
    const auto sets = sampleSets(parsed(0), 8, 4);
    ASSERT_EQ(sets.tics.size(), 1001u);  // t0, t0+4, ... t0+4000
    EXPECT_EQ(sets.tics.front(), t0);
    EXPECT_EQ(sets.tics.back(), t0 + 4000);
    // Catching up keeps the original time grid: the next set is due 4 ms after the last one, with
    // no shift from the late poll.
    EXPECT_EQ(model->sense().streamer().nextDueMs(), model->nowMs() + 4);
}

TEST_F(SensingTest, BatchesStreamWritesByTheWritingInterval) {
    config.writeIntervalMs = 50;
    // The device must be built again to take up the changed interval.
    rebuild();
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{4, 0, 1, 2});
    request(STREAM, STREAM_START);
    std::size_t writes = 0, sets = 0;
    for (int i = 0; i < 500; ++i) {
        for (const auto& t : advance(Millis(1))) {
            ++writes;
            // The configuration puts one set in each message, so counting messages counts sets.
            // 500 sets in 10 writes make 50 a write.
            sets += t.messages.size();
        }
    }
    EXPECT_EQ(sets, 500u);
    EXPECT_EQ(writes, 10u);  // one write per 50 ms
}

TEST_F(SensingTest, WrapsTheTicAt32Bits) {
    // Two tics below the wrap, so the third set must carry 0. The sums in sampleSets are 32-bit
    // too and wrap in the same way.
    config.startTic = 0xFFFFFFFEu;
    rebuild();
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{1, 0, 1, 2});
    request(STREAM, STREAM_START);
    advance(Millis(4));
    const auto sets = sampleSets(parsed(0), 1, 1);
    ASSERT_GE(sets.tics.size(), 4u);
    EXPECT_EQ(sets.tics[1], 0xFFFFFFFFu);
    EXPECT_EQ(sets.tics[2], 0u);
}

TEST_F(SensingTest, StreamFaultsSkipOrRepeatSamples) {
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{2, 0, 1, 2});
    // Skips three sets from index 2 on. An empty string from add means that the fault was
    // accepted.
    ASSERT_EQ(faults.add("skip-samples", "3:2"), "");
    // The index counts messages sent, from 0, not tics. After the skip, messages 0 to 5 hold sets
    // 0, 1, 5, 6, 7 and 8, so set 8 is the one repeated.
    ASSERT_EQ(faults.add("repeat-samples", "5"), "");
    const std::uint32_t t0 = model->tic();
    request(STREAM, STREAM_START);
    advance(Millis(10));
    const auto sets = sampleSets(parsed(0), 2, 1);
    // Sets 0 and 1, three skipped (2 to 4), then 5 on; the sixth message (set 8) comes twice.
    const std::vector<std::uint32_t> expected = {t0,     t0 + 1, t0 + 5, t0 + 6, t0 + 7,
                                                 t0 + 8, t0 + 8, t0 + 9, t0 + 10};
    EXPECT_EQ(sets.tics, expected);
}

TEST_F(SensingTest, RefusesConfigurationsItCannotStream) {
    // Must come first, while no channels are configured yet.
    EXPECT_EQ(errorOf(STREAM, STREAM_START), COM_ERR_NO_STREAM_ZERO_CH_CONFIG);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(2, 3)),
              COM_ERR_PARM_OUT_OF_RANGE);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(0, 2)),
              COM_ERR_PARM_OUT_OF_RANGE);
    // 9 sets of 256 channels are 4608 bytes of samples. 8 sets, accepted below, are 4096, and 8
    // more bytes make the 4104 noted there.
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(9, 2)),
              COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT);
    // The count is 0x0101, low byte first: 257 channels, one more than the mask form can select.
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{0x01, 0x01, 1, 2}),
              COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(8, 2)),
              0u);  // 4104 bytes still fit
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(2, 2, 0x0F)), 0u);
    // 0x0F sets 4 bits in each of the 32 bytes: 128 channels.
    EXPECT_EQ(model->sense().config().channels, 128u);  // the set bits of the mask
    EXPECT_EQ(errorOf(STREAM, STREAM_START), 0u);
    EXPECT_EQ(errorOf(STREAM, STREAM_START), COM_ERR_ALREADY_IN_RUNMODE);
    // The same configuration is accepted when nothing streams, so it is the running stream that
    // refuses it here.
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, channelForm(2, 2)),
              COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE);
    EXPECT_EQ(errorOf(STREAM, STREAM_SINGLE_FRAME), COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE);
}

TEST_F(SensingTest, StoresMultiplexerFiltersAndBlanking) {
    Bytes mux(512);
    for (std::size_t i = 0; i < 256; ++i) {
        mux[2 * i] = 32;
        mux[2 * i + 1] = static_cast<std::uint8_t>(i % 32);
    }
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_MUX_CFG, mux), 0u);
    // The reply must return all 512 bytes unchanged, in the order they were written.
    EXPECT_EQ(request(SENSE, SENSE_READ_SENSE_MUX_CFG).payload, mux);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_MUX_CFG, Bytes{64, 0}), COM_ERR_PARM_OUT_OF_RANGE);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_INPUT_LPF, {9, 2}), 0u);
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_HPF, {9, 7}), COM_ERR_PARM_OUT_OF_RANGE);
    // The refused high-pass write just before must not have touched the low-pass setting.
    EXPECT_EQ(request(SENSE, SENSE_READ_INPUT_LPF).payload, (Bytes{9, 2}));
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_BLANK_VAL, u32(1234)), 0u);
    EXPECT_EQ(request(SENSE, SENSE_READ_SENSE_BLANK_VAL).payload, u32(1234));
}

TEST_F(SensingTest, ConnectionLossEndsTheStream) {
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, Bytes{2, 0, 1, 2});
    request(STREAM, STREAM_START);
    // No stop command is sent: losing the connection has to be enough.
    model->onDisconnected();
    EXPECT_FALSE(model->sense().streamer().running());
}
