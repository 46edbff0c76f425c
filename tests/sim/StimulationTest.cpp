// Waveform slots in device time: modes, images, starts and stops, the busy
// bits, delayed commands and their 0xFFFC reports, the keep-alive watchdog.

#include "DeviceFixture.h"
#include "protocol/wire/MessageIds.h"
#include "sim/WaveformImage.h"

using namespace simtest;
using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
// Appends the high byte first, as the image's register pairs need it; the words in the image's
// head are low byte first.
void be(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// The image as the host builds it.
Bytes image(int slot, std::uint16_t amp, std::uint16_t period, std::uint16_t pulses,
            std::uint16_t gap) {
    // The 10-byte head is followed by eight register and value pairs and a closing zero word, 46
    // bytes in all. The refusal cases below change bytes by their offset in this layout, so a
    // change here moves them.
    Bytes b = cat({u16(static_cast<std::uint16_t>(slot)), u16(1), u16(2), u16(9), u16(36)});
    const std::uint16_t a = kestsim::amplitudeAddress(slot), hi = kestsim::rateHighAddress(slot),
                        lo = kestsim::rateLowAddress(slot);
    // The order of the pairs matters: amplitude, period and pulse count describe the burst, then
    // the same rate registers are written again with the gap and the amplitude goes to 0. Each
    // 16-bit time is split over two registers: a gap of 1279 is 4 in the high one and 255 in the
    // low one.
    for (const auto& [reg, v] : std::initializer_list<std::pair<std::uint16_t, std::uint16_t>>{
             {a, amp},
             {hi, static_cast<std::uint16_t>(period >> 8)},
             {lo, static_cast<std::uint16_t>(period & 0xFF)},
             {0x80, pulses},
             {hi, static_cast<std::uint16_t>(gap >> 8)},
             {lo, static_cast<std::uint16_t>(gap & 0xFF)},
             {a, 0},
             {0x80, 0}}) {
        be(b, reg);
        be(b, v);
    }
    return cat({b, u32(0)});
}
// The top bit marks the time word as a delay from now and not an absolute tic: 200 ms become
// 0x800000C8. Absolute tics can therefore use only the lower 31 bits.
Bytes relative(std::uint32_t ms) {
    return u32(ms | 0x80000000u);
}
}  // namespace

class StimulationTest : public DeviceFixture {
  protected:
    // Slot `slot` in DW_STIM mode with a 4-pulse waveform at 7.7 ms.
    void setUpDw(int slot) {
        // The mode command writes all four slots at once, so the current modes are read back
        // first. Without this, setting up a second slot would reset the first.
        Bytes modes(4, 0);
        for (int i = 0; i < 4; ++i)
            modes[i] = static_cast<std::uint8_t>(model->stim().slot(i).mode);
        modes[static_cast<std::size_t>(slot)] = 3;
        ASSERT_EQ(errorOf(STIM, STIM_WRITE_MODE, modes), 0u);
        // Must follow the mode change, since an image for a slot in another mode is refused. A
        // failed ASSERT in this helper leaves only the helper, not the test that called it.
        ASSERT_EQ(errorOf(STIM, STIM_DW_LOAD_IMAGE, image(slot, 20, 77, 4, 1279)), 0u);
    }
    // The mask names the slots the command is about, and the other two say which of them repeat
    // and which start. A slot in the mask without its start bit is stopped.
    Bytes onOff(std::uint8_t mask, std::uint8_t repeat, std::uint8_t start) {
        return {mask, repeat, start, 0};
    }
};

TEST_F(StimulationTest, DecodesTheWaveformImage) {
    setUpDw(0);
    const auto& s = model->stim().slot(0);
    ASSERT_TRUE(s.image.has_value());
    EXPECT_EQ(s.image->amplitudeIndex, 20);
    EXPECT_EQ(s.image->periodIndex, 77);
    EXPECT_EQ(s.image->pulses, 4);
    EXPECT_EQ(s.image->gap, 1279);
}

TEST(WaveformImage, RefusesMalformedImages) {
    const auto good = image(1, 20, 77, 4, 1279);
    // Changes one byte of an image for slot 1 that is otherwise accepted, so each refusal has a
    // single cause.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // Offsets 0, 2 and 4 are the low bytes of head words. The pairs begin at 10: offset 16 is the
    // high byte of the first rate value, and 37 the low byte of the amplitude that belongs to the
    // gap. The pulse count may run from 1 to 511, so 0 and 512 are the nearest refused values.
    const std::pair<Bytes, std::uint32_t> cases[] = {
        {Bytes(good.begin(), good.end() - 1), COM_ERR_PARM_OUT_OF_RANGE},
        {cat({good, Bytes{0}}), COM_ERR_DW_IMAGE_2_BIG},
        {with(0, 4), COM_ERR_DW_NUM_OOR},
        {with(2, 2), COM_ERR_DW_TYPE_NOT_SUPPORTED},
        {with(4, 3), COM_ERR_DW_SEGMENT_NUM_MUST_BE_EVEN},
        {with(11, 0x81),
         COM_ERR_ADDR_OUT_OF_RANGE},               // slot 0's amplitude register in slot 1's image
        {with(16, 1), COM_ERR_PARM_OUT_OF_RANGE},  // a rate byte above 255
        {with(37, 5), COM_ERR_PARM_OUT_OF_RANGE},  // current in the gap
        {image(1, 20, 0, 4, 10), COM_ERR_CANT_ZERO_FREQ_IN_DW_MODE},
        {image(1, 20, 77, 0, 10), COM_ERR_MIN_DW_MODE_PC_IS_1},
        {image(1, 20, 77, 512, 10), COM_ERR_MAX_DW_MODE_PC_IS_511},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto r = kestsim::decodeWaveformImage(cases[i].first, 4);
        // The variant is checked before std::get, which would throw if the image had been
        // accepted.
        ASSERT_TRUE(std::holds_alternative<std::uint32_t>(r)) << "case " << i;
        EXPECT_EQ(std::get<std::uint32_t>(r), cases[i].second) << "case " << i;
    }
    EXPECT_TRUE(
        std::holds_alternative<kestsim::WaveformImage>(kestsim::decodeWaveformImage(good, 4)));
    // The same image is refused when the device has one slot, because slot numbers start at 0.
    EXPECT_EQ(std::get<std::uint32_t>(kestsim::decodeWaveformImage(good, 1)), COM_ERR_DW_NUM_OOR);
}

TEST_F(StimulationTest, RunsAWaveformUntilItsDelayedStopAndReportsTheStop) {
    setUpDw(2);
    const std::uint32_t t0 = model->tic();
    // Both commands travel in one transaction, so the delay of the second counts from the same tic
    // as t0. The repeat bit keeps the slot running until that stop arrives.
    const auto t =
        transact({{STIM, STIM_DW_ON_OFF, onOff(0x04, 0x04, 0x04)},
                  {STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(200), onOff(0x04, 0, 0)})}});
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_FALSE(t.messages[0].header.isError());
    EXPECT_FALSE(t.messages[1].header.isError());
    const std::uint16_t stopSeq = t.messages[1].header.sequenceNum;
    ASSERT_TRUE(t.status.has_value());
    EXPECT_EQ((*t.status)[9], 0x04);         // slot 2 busy
    EXPECT_EQ((*t.status)[0] & 0x08, 0x08);  // a command is pending

    // One millisecond early nothing may be sent and the slot must still run; the next step reaches
    // the due tic exactly.
    EXPECT_TRUE(advance(Millis(199)).empty());
    EXPECT_EQ(model->stim().busyBits(), 0x04);
    const auto out = advance(Millis(1));
    ASSERT_EQ(out.size(), 1u);
    const auto& report = out[0];
    // 0xFFFC marks the transaction as a report of a delayed command. The message inside keeps the
    // command's own sequence number, which lets the host match the two.
    EXPECT_EQ(report.header.sequenceNum, 0xFFFC);
    ASSERT_EQ(report.messages.size(), 1u);
    EXPECT_EQ(report.messages[0].header.commandId, STIM);
    EXPECT_EQ(report.messages[0].header.subCommandId, STIM_DW_ON_OFF_ON_MS);
    EXPECT_EQ(report.messages[0].header.sequenceNum, stopSeq);
    ASSERT_EQ(report.messages[0].payload.size(), 8u);
    // The payload is two 32-bit tics, low byte first. They are equal here because the clock stops
    // exactly at the due time; a late poll could make the second larger.
    EXPECT_EQ(Wire::readU32(report.messages[0].payload.data()), t0 + 200);      // due
    EXPECT_EQ(Wire::readU32(report.messages[0].payload.data() + 4), t0 + 200);  // executed
    ASSERT_TRUE(report.status.has_value());
    EXPECT_EQ((*report.status)[9], 0);  // the busy bit is cleared
}

TEST_F(StimulationTest, AStartOnABusySlotIsRefused) {
    setUpDw(0);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), COM_ERR_WF_BUSY);
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_MODE, {0, 0, 0, 0}),
              COM_ERR_WF_BUSY);                                    // nor its mode changed
    // An explicit stop frees the slot at once, so the same start is accepted again below.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 0, 0)), 0u);  // stop
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), 0u);
}

TEST_F(StimulationTest, RefusesStartsThatDoNotFitTheSlot) {
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), COM_ERR_WF_DISABLED);  // mode OFF
    // Slot 0 is now in the waveform mode but has no image, and slot 1 is in the simple mode. The
    // next lines need this state to reach their different errors.
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_MODE, {3, 1, 0, 0}), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), COM_ERR_DW_NOT_SET_UP);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(2, 2, 2)), COM_ERR_WF_NOT_IN_DW_MODE);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(0, 0, 0)), COM_ERR_STIM_ON_NO_MASK);
    // The start bit names slot 1 while the mask holds only slot 0: a start must lie within the
    // mask.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 0, 2)), COM_ERR_STIM_ON_OFF_OOR);
    EXPECT_EQ(errorOf(STIM, STIM_DW_LOAD_IMAGE, image(1, 1, 77, 4, 10)), COM_ERR_WF_NOT_IN_DW_MODE);
    // Each on/off command serves its own kind of mode, so the simple form refuses slot 0 and then
    // accepts slot 1.
    EXPECT_EQ(errorOf(STIM, STIM_ON_OFF_STRUCT_WRITE, {1, 1, 0, 0}), COM_ERR_NOT_AVAIL_IN_DW_MODE);
    EXPECT_EQ(errorOf(STIM, STIM_ON_OFF_STRUCT_WRITE, {2, 2, 0, 0}), 0u);  // slot 1 in SIMPLE_STIM
    EXPECT_EQ(model->stim().busyBits(), 0x02);
    // With two slots only 0 and 1 exist, so both commands below, which address slot 2, are
    // refused.
    config.waveformSlots = 2;
    rebuild();
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_MODE, {0, 0, 3, 0}), COM_ERR_WF_NUM_OOR);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_CS, {2, 0, 0, 0}), COM_ERR_WF_NUM_OOR);
}

TEST_F(StimulationTest, AOneBurstWaveformEndsByItself) {
    setUpDw(1);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(2, 0, 2)), 0u);  // no repeat: one burst
    // 4 pulses of 7.7 ms and a 127.9 ms gap: 158.7 ms.
    advance(Millis(158));
    EXPECT_EQ(model->stim().busyBits(), 0x02);
    advance(Millis(1));
    EXPECT_EQ(model->stim().busyBits(), 0);
}

TEST_F(StimulationTest, AppliesCsChangesAndOnTheFlyChanges) {
    setUpDw(0);
    // Clear electrode 4, set cathode 2 and anode 3 at full scale.
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_CS, {0, 0, 4, 0, 4, 0, 2, 0xC0, 3, 64, 9, 0}), 0u);
    // A reference, so the checks further down see the later changes to the slot.
    const auto& s = model->stim().slot(0);
    EXPECT_EQ(s.cs[2], 0xC0);
    EXPECT_EQ(s.cs[3], 64);
    // 100 lies beyond the full scale of 64.
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_CS, {0, 0, 1, 0, 5, 100}), COM_ERR_CS_CHANGE_OOR);
    // The count promises two pairs but only one follows.
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_CS, {0, 0, 2, 0, 5, 1}), COM_ERR_PARM_OUT_OF_RANGE);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_AMP, {0, 40, 0, 0}), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_FREQ, {0, 0, 50}), 0u);
    // These values are sent high byte first: 1 * 256 + 44 = 300. The gap below is 0x0100 = 256 in
    // the same way.
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_PC, {0, 1, 44, 0}), 0u);  // 300 pulses
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_GAP, {0, 0x01, 0x00, 0}), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_PW, {0, 10, 0, 0}), 0u);
    EXPECT_EQ(s.image->amplitudeIndex, 40);
    EXPECT_EQ(s.image->periodIndex, 50);
    EXPECT_EQ(s.image->pulses, 300);
    EXPECT_EQ(s.image->gap, 256);
    EXPECT_EQ(s.pulseWidthIndex, 10);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_AMP, {0, 40}), COM_ERR_NOT_AVAIL_IN_DW_MODE);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_AMP, {1, 40, 0, 0}), COM_ERR_WF_NOT_IN_DW_MODE);
    // 2 * 256 = 512 pulses is one above the limit. The image decoder has an error of its own for
    // this, while the change command answers with the general range error.
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_DW_PC, {0, 2, 0, 0}), COM_ERR_PARM_OUT_OF_RANGE);
    EXPECT_EQ(errorOf(STIM, STIM_CHANGE_PW, {0, 0}), COM_ERR_CANT_ZERO_PW);
}

TEST_F(StimulationTest, DelayedCommandsRunAtTheirTimeInOrder) {
    // Both slots need their images before the commands are queued, because a delayed start is
    // carried out against the slot as it is when its time comes.
    setUpDw(0);
    setUpDw(1);
    const std::uint32_t t0 = model->tic();
    // An absolute start of slot 1 at t0 + 50, a relative start of slot 0 after 20 ms,
    // an amplitude change of slot 0 after 30 ms.
    transact({{STIM, STIM_DW_ON_OFF_ON_MS, cat({u32(t0 + 50), onOff(2, 2, 2)})},
              {STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(20), onOff(1, 1, 1)})},
              {STIM, STIM_CHANGE_DW_AMP_ON_MS, cat({relative(30), Bytes{0, 99, 0, 0}})}});
    EXPECT_EQ(model->stim().pended().size(), 3u);
    const auto out = advance(Millis(60));
    // Each command gets its own report, and they come by due time (20, 30, 50 ms), not in the
    // order sent.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].messages[0].header.subCommandId, STIM_DW_ON_OFF_ON_MS);
    EXPECT_EQ(Wire::readU32(out[0].messages[0].payload.data()), t0 + 20);
    EXPECT_EQ(out[1].messages[0].header.subCommandId, STIM_CHANGE_DW_AMP_ON_MS);
    EXPECT_EQ(Wire::readU32(out[2].messages[0].payload.data()), t0 + 50);
    // Slot 0 is still busy after its amplitude change: a change on the fly does not stop the
    // waveform.
    EXPECT_EQ(model->stim().busyBits(), 0x03);
    EXPECT_EQ(model->stim().slot(0).image->amplitudeIndex, 99);
}

TEST_F(StimulationTest, ADelayedCommandThatFailsAtItsTimeIsReportedAsAnError) {
    setUpDw(0);
    request(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1));
    // Accepted although slot 0 is already running: whether the slot is free is judged when the
    // command runs, so the refusal comes with the report 10 ms later.
    request(STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(10), onOff(1, 1, 1)}));
    const auto out = advance(Millis(10));
    ASSERT_EQ(out.size(), 1u);
    // The top bit of the command id marks an error, as in an ordinary reply.
    EXPECT_EQ(out[0].messages[0].header.commandId, STIM | 0x8000);
    EXPECT_EQ(out[0].messages[0].errorCode(), COM_ERR_WF_BUSY);
}

TEST_F(StimulationTest, RefusesDelayedCommandsItCannotKeep) {
    config.startTic = 100000;  // absolute tics in the past stay below 2^31
    rebuild();
    setUpDw(0);
    const std::uint32_t now = model->tic();
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, onOff(1, 0, 0)),
              COM_ERR_PARM_OUT_OF_RANGE);  // the word eats it
    // Two bytes are too few for the 32-bit time word.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, {1, 0}), COM_ERR_COMMAND_PENDING_NO_MS);
    // Five tics late is refused with the margin the device starts with. The same command passes
    // once the margin is 10.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, cat({u32(now - 5), onOff(1, 0, 0)})),
              COM_ERR_COMMAND_PENDING_TARDY_MS);
    EXPECT_EQ(errorOf(STIM, STIM_PEND_TARDY_MARGIN_WR, u16(10)), 0u);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, cat({u32(now - 5), onOff(1, 0, 0)})),
              0u);  // within the margin
    EXPECT_EQ(errorOf(STIM, STIM_PEND_TARDY_MARGIN_WR, u16(2001)),
              COM_ERR_PENDING_TARDY_MARGIN_OOR);
    // Three hours are 10,800,000 ms, so this delay is one millisecond more.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(10800001), onOff(1, 0, 0)})),
              COM_ERR_PENDING_TOO_LONG);
    // Lets the late stop accepted above run and leave the queue, so that the loop can fill all 32
    // places. Without this step the queue would be full one command sooner.
    advance(Millis(1));
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(1000), onOff(1, 0, 0)})), 0u)
            << i;
    }
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(1000), onOff(1, 0, 0)})),
              COM_ERR_COMMAND_PENDING_BUF_OVERFLOW);
}

TEST_F(StimulationTest, EmergencyStopEndsEverySlotAndDropsWaitingCommands) {
    setUpDw(0);
    setUpDw(3);
    // 9 is binary 1001, slots 0 and 3, matching the two set up above.
    request(STIM, STIM_DW_ON_OFF, onOff(9, 9, 9));
    request(STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(100), onOff(9, 0, 0)}));
    EXPECT_EQ(model->stim().busyBits(), 0x09);
    EXPECT_EQ(errorOf(EMERGENCY_STOP, 0), 0u);
    EXPECT_EQ(model->stim().busyBits(), 0);
    EXPECT_TRUE(model->stim().pended().empty());
    // The wait goes past the 100 ms of the queued stop, so its report would show up here if the
    // command had survived.
    EXPECT_TRUE(advance(Millis(200)).empty());
}

TEST_F(StimulationTest, StopsStimulationWhenKeepAlivePingsPause) {
    config.keepAliveTimeoutMs = 2000;
    rebuild();
    setUpDw(0);
    request(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1));
    // The pings span 2450 ms, more than the timeout of 2000, so the slot survives only if each
    // ping starts the wait again.
    for (int i = 0; i < 5; ++i) {  // pings every 490 ms keep it going
        advance(Millis(490));
        request(PING, PING_STIM_KEEP_ALIVE);
    }
    EXPECT_EQ(model->stim().busyBits(), 1);
    // Exactly 2000 ms after the last ping is still in time; the watchdog acts once that is
    // exceeded, at 2001.
    advance(Millis(2000));
    EXPECT_EQ(model->stim().busyBits(), 1);
    advance(Millis(1));
    EXPECT_EQ(model->stim().busyBits(), 0);
    EXPECT_EQ(status()[1] & 0x40, 0x40);  // keep-alive failure bit
    // Stopping is not enough: new starts stay refused until a ping has cleared the failure.
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), COM_ERR_NO_STIM_ON_KAF);
    // The next ping's answer still shows the bit; it is cleared after it.
    const auto t = transact({{PING, PING_STIM_KEEP_ALIVE, {}}});
    // A reply may come without a status block; if it has one, the bit must still be set.
    EXPECT_TRUE(!t.status || ((*t.status)[1] & 0x40));
    EXPECT_EQ(status()[1] & 0x40, 0);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), 0u);
    // The long pause counts as one failure, and neither the refused start nor the ping adds to it.
    EXPECT_EQ(model->stim().keepAliveFailures(), 1u);
}

TEST_F(StimulationTest, KeepAliveCanBeTurnedOffInTestMode) {
    setUpDw(0);
    // Test mode has to be switched on before the keep-alive setting is sent.
    request(TEST, TEST_MASTER_EN, u16(1));
    EXPECT_EQ(errorOf(TEST, TEST_EN_STIM_KEEP_ALIVE, u16(0)), 0u);
    request(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1));
    // The setting can't be changed while a slot runs, so it has to be made before the start.
    EXPECT_EQ(errorOf(TEST, TEST_EN_STIM_KEEP_ALIVE, u16(1)), COM_ERR_CANT_CHANGE_KA_WHEN_EN);
    // Ten seconds pass without a ping and the slot must still be running.
    advance(Millis(10000));
    EXPECT_EQ(model->stim().busyBits(), 1);
    EXPECT_EQ(status()[13] & 0x40, 0x40);
}

TEST_F(StimulationTest, SimpleStimulationSettingsAndOnOffForms) {
    ASSERT_EQ(errorOf(STIM, STIM_WRITE_MODE, {1, 1, 2, 0}), 0u);
    // The first word is the slot, followed by 12 bytes of settings. The last four land in cs[0] to
    // cs[3], so 0x40 and 0xC0 are 64 and -64, a balanced pair.
    Bytes settings = cat({u32(1), Bytes{0x00, 0x4D, 0x14, 0x0A, 0x87, 0, 0, 8, 0, 0, 0x40, 0xC0}});
    EXPECT_EQ(errorOf(STIM, STIM_WF_WRITE, settings), 0u);
    EXPECT_EQ(model->stim().slot(1).periodIndex, 0x4D);
    EXPECT_EQ(model->stim().slot(1).cs[3], 0xC0);
    // The read returns the settings alone, so the 4 bytes of the slot word are left out of the
    // comparison.
    EXPECT_EQ(request(STIM, STIM_WF_READ, u32(1)).payload,
              Bytes(settings.begin() + 4, settings.end()));
    // This form may be 2 bytes long, mask and start, or 4 as further down. Slot 0 is in the mask
    // without a start bit and stays off.
    EXPECT_EQ(errorOf(STIM, STIM_ON_OFF_STRUCT_WRITE, {0x03, 0x02}), 0u);  // mask 0+1, start 1
    EXPECT_EQ(model->stim().busyBits(), 0x02);
    EXPECT_EQ(errorOf(STIM, STIM_NOW, {0x04}), 0u);  // slot 2 in STIM_NOW runs, slot 1 stops
    EXPECT_EQ(model->stim().busyBits(), 0x04);
    // An empty mask is a stop for all slots here, whereas STIM_DW_ON_OFF refuses one with
    // COM_ERR_STIM_ON_NO_MASK.
    EXPECT_EQ(errorOf(STIM, STIM_ON_OFF_STRUCT_WRITE, {0, 0, 0, 0}), 0u);  // empty mask: all stop
    EXPECT_EQ(model->stim().busyBits(), 0);
    // Starting and stopping must leave the modes as they were written at the top.
    EXPECT_EQ(request(STIM, STIM_READ_MODE).payload, (Bytes{1, 1, 2, 0}));
}

// A stop during a start's delay switches the slot off: the delayed start, run
// as its immediate form when due, is refused and reported as refused.
TEST_F(StimulationTest, ADelayedStartOnASlotSwitchedOffMeanwhileIsRefusedWhenDue) {
    setUpDw(0);
    const auto accepted =
        transact({{STIM, STIM_DW_ON_OFF_ON_MS, cat({relative(20), onOff(1, 1, 1)})}});
    ASSERT_FALSE(accepted.messages[0].header.isError());
    const std::uint16_t startSeq = accepted.messages[0].header.sequenceNum;
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_MODE, Bytes{0, 0, 0, 0}), 0u);
    const auto out = advance(Millis(20));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header.sequenceNum, KestLib::COM_PCER_TR_SEQ);
    EXPECT_EQ(out[0].messages[0].header.sequenceNum, startSeq);
    EXPECT_EQ(out[0].messages[0].errorCode(), COM_ERR_WF_DISABLED);
    EXPECT_EQ(model->stim().busyBits(), 0);
}

TEST_F(StimulationTest, AOneShotEndsByItselfAfterOnePulsePeriod) {
    ASSERT_EQ(errorOf(STIM, STIM_WRITE_MODE, Bytes{2, 0, 0, 0}), 0u);
    ASSERT_EQ(errorOf(STIM, STIM_CHANGE_FREQ, Bytes{0, 0, 77}), 0u);  // 7.7 ms
    ASSERT_EQ(errorOf(STIM, STIM_NOW, Bytes{1, 0, 0, 0}), 0u);
    EXPECT_EQ(model->stim().busyBits(), 1);
    advance(Millis(7));
    EXPECT_EQ(model->stim().busyBits(), 1);
    advance(Millis(1));  // 8 ms
    EXPECT_EQ(model->stim().busyBits(), 0);
}

// The same transaction written twice (a retry): run twice by default, answered
// without running when the device ignores repeated transactions.
TEST_F(StimulationTest, ARepeatedTransactionRunsAgainUnlessRepeatsAreIgnored) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignoring repeats" : "running repeats");
        config.ignoreRepeatedTransactions = ignore;
        rebuild();
        setUpDw(0);
        const Bytes start = kesttest::buildCommandTransaction(
            txSeq++, {{STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)}}, msgSeq);
        const auto first = feed(start);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 0, 0)), 0u);  // stopped
        const auto again = feed(start);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].header.sequenceNum, first[0].header.sequenceNum);
        EXPECT_FALSE(again[0].messages[0].header.isError());
        EXPECT_EQ(model->stim().slot(0).starts, ignore ? 1u : 2u);
        EXPECT_EQ(model->stim().busyBits(), ignore ? 0 : 1);
        EXPECT_EQ(model->repeatsIgnored(), ignore ? 1u : 0u);
    }
}

// A transaction sent late shows the device as it is when it leaves.
TEST_F(StimulationTest, ALateTransactionCarriesTheStatusOfTheMomentItLeaves) {
    rebuild();
    feed(kesttest::buildCommandTransaction(txSeq++, {{PING, PING_ONLY, {}}}, msgSeq));
    ASSERT_EQ(sink.sent.size(), 1u);
    Bytes late = sink.sent.back().bytes;  // the first after the connect: a block, idle
    setUpDw(0);
    EXPECT_EQ(errorOf(STIM, STIM_DW_ON_OFF, onOff(1, 1, 1)), 0u);  // its answer shows busy
    model->restampStatus(late);
    const auto parsed = kesttest::parsePeerTransaction(late);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->status);
    EXPECT_EQ((*parsed->status)[9], 1);  // busy now
    // A transaction not delivered leaves its block unsent: the next one has one.
    model->noteNotDelivered();
    const auto next = transact({{PING, PING_ONLY, {}}});
    EXPECT_TRUE(next.status);
}
