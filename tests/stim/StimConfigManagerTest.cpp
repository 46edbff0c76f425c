// The stimulation configuration manager against a recording host: registries,
// limits, starts, changes, stops, busy tracking, and every payload checked
// byte by byte against values worked out by hand.
//
// The example configuration has StimA (pairs cathode/anode 1/0, 2/1, 0/2, the
// smallest contact 1.5 mm2) and StimB (one pair, cathode 2, anode 0). The
// example waveform (1000 uA, 100 us, 130000 mHz, 4 pulses, 6301 mHz) has
// amplitude index 20, period index 77 (7700 us, 129870 mHz) and gap 1279
// (burst period 158704 us minus a 30800 us train).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakeStimHost.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "config/KestConfigFile.h"
#include "kestlib.h"
#include "stim/StimConfigManager.h"
#include "support/TempDir.h"

using namespace KestLib::Types;
using kesttest::FakeStimHost;
using kesttest::SentCommand;

namespace {
// Turns bytes into the dash-separated hex that the expected strings of this file are written in,
// so a failed comparison shows both sides readably.
std::string hex(const std::vector<std::uint8_t>& b) {
    return KestLib::hexDump(b);
}

// "sub: AA-BB-..." per command.
std::vector<std::string> describe(const std::vector<SentCommand>& commands) {
    // Main number 1 is left out and another one is put in front with a slash; the sub number is
    // decimal and the payload hex. Main 2, sub 7 with the byte 0x12 therefore reads "2/7: 12", and
    // a sub 22 of main 1 reads "22: ...".
    std::vector<std::string> out;
    for (const auto& c : commands)
        out.push_back((c.main == 1 ? "" : std::to_string(c.main) + "/") + std::to_string(c.sub) +
                      ": " + hex(c.payload));
    return out;
}

// The payload of command 21 for the example waveform in slot 0. A 500 ms run and a run without a
// duration both expect it, so the length of a run is not part of it.
const std::string kImageSlot0 =
    "00-00-01-00-02-00-09-00-24-00-00-81-00-14-00-20-00-00-00-21-00-4D-00-80-00-04-00-20-00-04-"
    "00-21-00-FF-00-81-00-00-00-80-00-00-00-00-00-00";

// Googletest builds a new fixture for each test, so a test begins with four free slots, the
// channels StimA and StimB, no waveform and an empty record in the host.
class Manager : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no test goes on with a half-loaded
    // configuration.
    void SetUp() override {
        KestLib::KestConfigFile file(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg");
        ASSERT_EQ(file.readFile(), 0);
        ASSERT_EQ(m.applyConfigFileData(file), 0);
    }
    // The arguments are copies, so the device values that setWaveformName writes back are lost
    // here. A test that wants to see them calls setWaveformName with its own variables.
    int define(const std::string& name, int amp = 1000, int pw = 100, int f = 130000, int n = 4,
               int b = 6301) {
        return m.setWaveformName(name, amp, pw, f, n, b);
    }
    // Returns void because the ASSERT macros need it. A failure ends this helper but not the
    // calling test, which then goes on without the assignment.
    void defineAndAssign(const std::string& name, const std::string& channel, int amp = 1000) {
        ASSERT_EQ(define(name, amp), 0);
        ASSERT_EQ(m.assignWaveformToChannel(name, channel), 0);
    }
    // Empties the host's record as it reads it, so a call whose result is dropped serves to forget
    // what was sent so far.
    std::vector<std::string> sent() { return describe(host.takeCommands()); }

    // Must stay declared before m: members are built in the order of their declaration and
    // destroyed in reverse, so the host exists for the whole life of the manager that was given
    // it.
    FakeStimHost host;
    StimConfigManager m{host};
};
}  // namespace

TEST_F(Manager, BuildsChannelsFromTheConfiguration) {
    EXPECT_EQ(m.getStimChannels(), (std::vector<std::string>{"StimA", "StimB"}));
    const auto a = m.getStimChannel("StimA");
    ASSERT_TRUE(a);
    EXPECT_FLOAT_EQ(a->MinSurfaceArea(), 1.5f);
    // Four bytes per pair: cathode electrode, its register, anode electrode, its register. Full
    // scale is 64, so the anode holds 0x40 and the cathode the negated value, 0x100 - 0x40 = 0xC0.
    EXPECT_EQ(hex(a->getContactPairInfo()), "01-C0-00-40-02-C0-01-40-00-C0-02-40");
    // Applying the same file a second time meets the channel names registered by SetUp and is
    // refused.
    KestLib::KestConfigFile again(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg");
    ASSERT_EQ(again.readFile(), 0);
    EXPECT_EQ(m.applyConfigFileData(again), CFILE_STIM_CHANNEL_DUPLICATED_ERROR);
}

TEST_F(Manager, SetWaveformNameWritesBackTheDeviceValues) {
    // Amplitudes lie 50 uA apart here (index 20 is 1000 uA), so 1001 comes back as 1000. The
    // period goes to a 100 us step: 130000 mHz is about 7692 us, which becomes 7700 us and reads
    // back as 129870 mHz.
    int amp = 1001, pw = 35, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(m.setWaveformName("w", amp, pw, f, n, b), 0);
    EXPECT_EQ(amp, 1000);
    EXPECT_EQ(pw, 40);
    EXPECT_EQ(f, 129870);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(b, 6301);
    const auto w = m.getStimWaveform("w");
    ASSERT_TRUE(w);
    // The burst period less the train is 158704 - 30800 = 127904 us, which is cut down to 1279
    // whole steps of 100 us.
    EXPECT_EQ(w->StimPeriodBetweenPulsesIn100Us(), 1279);
    EXPECT_EQ(w->Mode(), WaveformMode::DW_STIM);
    // Defining a waveform changes the model alone; the device hears of it when a channel is
    // started.
    EXPECT_TRUE(sent().empty());
}

TEST_F(Manager, ARefusedChangeLeavesTheWaveformAsItWas) {
    ASSERT_EQ(define("w"), 0);
    // In a change, -1 means that the value is not given and the waveform keeps its own. A refused
    // value is overwritten with a negative marker, so the variable has to be set again before the
    // next call.
    int amp = 20000, pw = -1, f = -1, n = -1, b = -1;
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b), WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(amp, -11);
    EXPECT_EQ(m.getStimWaveform("w")->Amplitude().DeviceValue(), 1000);
    // The amplitude is acceptable and the frequency is one above the highest value allowed. The
    // change is all or nothing, so the good amplitude must not reach the waveform either.
    amp = 2000, pw = 100, f = 1000001;
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b),
              WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(amp, 2000);  // processed before the refusal
    EXPECT_EQ(m.getStimWaveform("w")->Amplitude().DeviceValue(), 1000);
    EXPECT_EQ(m.getStimWaveform("w")->PulseFrequency().DeviceValueIn_mHz(), 129870);
    EXPECT_EQ(m.changeWaveform("nope", amp, pw, f, n, b), WAVEFORM_NOT_FOUND_ERROR);
}

TEST_F(Manager, AssignmentRules) {
    ASSERT_EQ(define("w"), 0);
    EXPECT_EQ(m.assignWaveformToChannel("x", "StimB"), WAVEFORM_NOT_FOUND_ERROR);
    EXPECT_EQ(m.assignWaveformToChannel("w", "StimC"), STIM_CHANNEL_NOT_FOUND_ERROR);
    // A channel takes its first waveform through assignWaveformToChannel and a later one through
    // changeWaveformAssignment. Each call refuses the other's case, even when the waveform named
    // is the one already assigned.
    EXPECT_EQ(m.assignWaveformToChannel("w", "StimB"), 0);
    EXPECT_EQ(m.assignWaveformToChannel("w", "StimB"), WAVEFORM_ALREADY_ASSIGNED_ERROR);
    EXPECT_EQ(m.changeWaveformAssignment("w", "StimA"), WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
    // An unknown waveform is reported by an exception here, whereas assignWaveformToChannel
    // returns a code for it.
    EXPECT_THROW(m.changeWaveformAssignment("x", "StimB"), KestLib::KestError);
    ASSERT_EQ(define("v", 500), 0);
    EXPECT_EQ(m.changeWaveformAssignment("v", "StimB"), 0);
    EXPECT_EQ(m.getAssignment("StimB"), std::optional<std::string>("v"));
}

TEST(ManagerLimits, DurationDelayAndBurstChecksInOrder) {
    // With bursts set, value is a number of bursts; otherwise it is a duration in ms. The delay is
    // in ms in both cases, and rc is the expected result.
    struct Case {
        bool bursts;
        int value, delay, rc;
    };
    // Rows with two bad values fix the order of the checks: 60001 with a delay of 20000 reports
    // the duration, not the delay. The sum has its own limit of 60000 ms, so 50001 + 10000 fails
    // although each part is allowed. Ten bursts with a 10000 ms delay pass, since they last 1463
    // ms.
    const Case cases[] = {
        {false, 60000, 1, STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR},
        {false, 60001, 20000, STIM_DURATION_ABOVE_MAXIMUM_ERROR},
        {false, -1, -1, STIM_DURATION_NEGATIVE_ERROR},
        {false, 100, -1, STIM_DELAY_NEGATIVE_ERROR},
        {false, 100, 10001, STIM_DELAY_ABOVE_MAXIMUM_ERROR},
        {false, 50001, 10000, STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR},
        {false, 60000, 0, 0},
        {false, 50000, 10000, 0},
        {true, -1, 0, STIM_NUM_BURSTS_NEGATIVE_ERROR},
        {true, 10001, 0, STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR},
        {true, 10, -1, STIM_DELAY_NEGATIVE_ERROR},
        {true, 10, 10001, STIM_DELAY_ABOVE_MAXIMUM_ERROR},
        {true, 10000, 0, STIM_DURATION_ABOVE_MAXIMUM_ERROR},  // 9999 x 159 ms + 32 ms
        {true, 10, 10000, 0},
    };
    // A new host and manager per case, because an accepted start leaves slot 0 busy and would make
    // the next case use another slot.
    for (const auto& c : cases) {
        FakeStimHost host;
        StimConfigManager m(host);
        KestLib::KestConfigFile file(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg");
        ASSERT_EQ(file.readFile(), 0);
        ASSERT_EQ(m.applyConfigFileData(file), 0);
        // Before a waveform is assigned, the missing assignment is reported for all these values,
        // so that check comes ahead of the range checks.
        EXPECT_EQ(c.bursts ? m.stimulateForNumBursts("StimB", c.value, c.delay)
                           : m.stimulateForDuration("StimB", c.value, c.delay),
                  WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
        int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
        ASSERT_EQ(m.setWaveformName("w", amp, pw, f, n, b), 0);
        ASSERT_EQ(m.assignWaveformToChannel("w", "StimB"), 0);
        const int rc = c.bursts ? m.stimulateForNumBursts("StimB", c.value, c.delay)
                                : m.stimulateForDuration("StimB", c.value, c.delay);
        EXPECT_EQ(rc, c.rc) << c.bursts << " " << c.value << " " << c.delay;
        // An accepted call takes slot 0 and sends; a refused one must do neither.
        EXPECT_EQ(m.getSlot(0).busy, c.rc == 0);
        EXPECT_EQ(host.take().empty(), c.rc != 0);
    }
}

TEST_F(Manager, FirstStartSendsModeCsImageStartAndDelayedStop) {
    defineAndAssign("w", "StimB");
    // The delayed stop counts from the moment of sending, not from the start, so it carries delay
    // plus duration: 100 + 500 = 600 = 0x0258, low byte first as 58-02. In the CS command the 02
    // in third place counts the electrode entries that follow.
    ASSERT_EQ(m.stimulateForDuration("StimB", 500, 100), 0);
    const auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "stimulateForDuration");
    EXPECT_FALSE(t[0].synchronized);
    EXPECT_EQ(describe(t[0].commands),
              (std::vector<std::string>{
                  "23: 03-00-00-00", "16: 00-00-02-00-02-C0-00-40", "21: " + kImageSlot0,
                  "33: 64-00-00-80-01-01-01-00",  // start after 100 ms, repeating
                  "33: 58-02-00-80-01-00-00-00",  // stop after 600 ms
              }));
    const SlotView slot = m.getSlot(0);
    EXPECT_TRUE(slot.busy);
    EXPECT_EQ(slot.channel, "StimB");
    // The manager keeps the sequence number of the delayed stop, the fifth command, because the
    // device's later report of that stop is matched by it.
    EXPECT_EQ(slot.pendedStopSequenceNum, t[0].commands[4].seq);
    EXPECT_GE(host.stimInProgressSets, 1);
    int busy = 0;
    EXPECT_EQ(m.isStimChannelBusy("StimB", busy), 0);
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(m.isStimChannelBusy("StimA", busy), 0);
    EXPECT_EQ(busy, 0);
    // Starts from a value that is neither answer, to show that a failed call still clears the
    // output.
    busy = 7;
    EXPECT_EQ(m.isStimChannelBusy("Nope", busy), STIM_CHANNEL_NOT_FOUND_ERROR);
    EXPECT_EQ(busy, 0);
}

TEST_F(Manager, BurstsBecomeADurationAndASingleBurstDoesNotRepeat) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForNumBursts("StimB", 10, 0), 0);
    // A burst period of 158704 us rounds up to 159 ms and a train of 30800 us to 31 ms. Ten bursts
    // have nine periods between their starts, hence 9 x 159 + 31 + 1 = 1463 = 0x05B7, sent as
    // B7-05.
    EXPECT_EQ(m.getSlot(0).durationInMs, 1463);  // 9 x 159 + 31 + 1
    EXPECT_EQ(m.getSlot(0).numBursts, 10);
    auto commands = sent();
    EXPECT_EQ(commands.back(), "33: B7-05-00-80-01-00-00-00");
    // In command 22 the first byte selects the slot by its bit, the second asks for repetition and
    // the third switches on. The single burst below leaves the second byte at 0.
    EXPECT_EQ(commands[commands.size() - 2], "22: 01-01-01-00");
    ASSERT_EQ(m.stopAllStim(0), 0);
    sent();
    // Slot 0 waits for the report of its delayed stop: the next slot is taken.
    ASSERT_EQ(m.stimulateForNumBursts("StimB", 1, 0), 0);
    commands = sent();
    EXPECT_EQ(commands.back(), "22: 02-00-02-00");  // one burst: no repeat, no stop needed
}

TEST_F(Manager, RestartingTheSameWaveformSendsOnlyTheChannelAndTheStart) {
    defineAndAssign("w", "StimB");
    // A duration of 0 runs until it is stopped: no delayed stop is sent and the slot waits for no
    // report, so it can be taken again right after a confirmed stop.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    sent();
    ASSERT_EQ(m.stopStim("StimB"), 0);
    const auto stop = host.take();
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].label, "Export.stopStim(StimB) API");
    EXPECT_EQ(describe(stop[0].commands), (std::vector<std::string>{"22: 01-00-00-00"}));
    EXPECT_FALSE(m.getSlot(0).busy);
    EXPECT_EQ(m.getSlot(0).channel, "");

    // Slot 0 still has the mode and the image of this waveform on the device, so commands 23 and
    // 21 are left out. After stopStim the CS registers are written in full again.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"16: 00-00-02-00-02-C0-00-40", "22: 01-01-01-00"}));

    ASSERT_EQ(m.stopAllStim(), 0);
    const auto all = host.take();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].label, "Export.stopAllStim() API");
    EXPECT_EQ(describe(all[0].commands), (std::vector<std::string>{"22: 01-00-00-00"}));
    // Stopping everything differs from stopStim in what the slot remembers: StimB stays as the
    // previous channel, and the restart below sends a CS command with no electrode entries.
    EXPECT_EQ(m.getSlot(0).mode, WaveformMode::OFF);
    EXPECT_EQ(m.getSlot(0).previousChannel, "StimB");

    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"16: 00-00-00-00", "22: 01-01-01-00"}));
}

TEST_F(Manager, StopStimFindsTheSlotThatRunsTheChannelNow) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForDuration("StimB", 500, 0), 0);  // slot 0
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);    // slot 1
    // The first transaction belongs to slot 0, and its last command is the delayed stop because
    // that run has a duration.
    const std::uint16_t stop0 = host.take()[0].commands.back().seq;
    m.pendedCmdStatusEventReceived(stop0);  // slot 0 ends, keeping its channel name
    ASSERT_FALSE(m.getSlot(0).busy);
    ASSERT_EQ(m.getSlot(0).channel, "StimB");
    // Two slots now carry the name StimB and only slot 1 is running. A search by name alone would
    // stop slot 0 (bit 01) and leave slot 1 stimulating; the expected command selects bit 02.
    ASSERT_EQ(m.stopStim("StimB"), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"22: 02-00-00-00"}));
    EXPECT_FALSE(m.getSlot(1).busy);
}

TEST_F(Manager, StopsWithNothingRunningSendNothing) {
    defineAndAssign("w", "StimB");
    // Even with a timeout there is nothing to wait for, so a stop without a running slot returns 0
    // at once.
    EXPECT_EQ(m.stopStim("StimB", 500), 0);
    EXPECT_EQ(m.stopAllStim(500), 0);
    EXPECT_TRUE(host.take().empty());
}

TEST_F(Manager, SynchronisedStopsReturnWhatTheSendGives) {
    defineAndAssign("w", "StimB");
    // The host now keeps transactions waiting and returns syncResult from a synchronized send, so
    // the result of a stop can be chosen freely.
    host.autoAnswer = false;  // the stops' answers do not come in time
    host.syncResult = METHOD_PROCESSING_TIMEOUT_EXPIRED;
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    // A timeout above 0 makes the stop synchronized, and the result of the send is handed on. The
    // record holds the start first and the stop second.
    EXPECT_EQ(m.stopStim("StimB", 300), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    EXPECT_TRUE(m.getSlot(0).busy);  // not confirmed: still busy
    auto t = host.take();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[1].synchronized);
    EXPECT_EQ(t[1].timeoutMs, 300);

    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    // A device error code has its top bit set, so it becomes a negative int; it must come through
    // unchanged rather than be turned into a general failure.
    host.syncResult = static_cast<int>(0xFEEEEE1Du);  // COM_ERR_WF_BUSY
    EXPECT_EQ(m.stopAllStim(250), static_cast<int>(0xFEEEEE1Du));
    t = host.take();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[1].synchronized);
    EXPECT_EQ(t[1].label, "Export.stopAllStim() API");

    // With a timeout of 0 the stop is queued, so the error still set in syncResult must not show.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_EQ(m.stopStim("StimB", 0), 0);  // queued stops keep returning 0
}

TEST_F(Manager, AFifthStartFindsNoSlot) {
    defineAndAssign("w", "StimB");
    // One channel may occupy several slots at once. These runs have no duration, so none ends by
    // itself and the fifth start finds all four taken.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0) << i;
    EXPECT_EQ(m.stimulateForDuration("StimB", 0, 0), WAVEFORM_NOT_AVAILABLE_ERROR);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(m.getSlot(i).busy);
}

TEST_F(Manager, ChangingARunningWaveformSendsOnlyWhatChanged) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForDuration("StimB", 500, 100), 0);
    sent();
    // The values at -1 are left as they are by the call, so pw, n and b can be passed again below
    // without being reset.
    int amp = 2000, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(m.changeWaveform("w", amp, pw, f, n, b), 0);
    auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "changeWaveform");
    // the amplitude index 40; the run keeps its end (no new delayed stop)
    EXPECT_EQ(describe(t[0].commands), (std::vector<std::string>{"27: 00-28-00-00"}));
    EXPECT_EQ(t[0].retryCount, 1);  // written once
    EXPECT_EQ(t[0].transactionTimeoutMs, StimConfigManager::STIM_TRANSACTION_TIMEOUT_MS);
    // The amplitude goes back to -1 so that the frequency is the one change in this request; the
    // waveform keeps its 2000 uA.
    f = 200000;  // 5000 us: the image is reloaded (the burst frequency follows the gap)
    amp = -1;
    ASSERT_EQ(m.changeWaveform("w", amp, pw, f, n, b), 0);
    const auto commands = sent();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].substr(0, 4), "21: ");
}

TEST_F(Manager, ALowRangeAmplitudeIsWrittenToTheCsRegisters) {
    defineAndAssign("w", "StimB", 100);  // CS 25 of 64 at index 5
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    auto commands = sent();
    ASSERT_GE(commands.size(), 2u);
    // Index 5 stands for 250 uA at full scale, and 25/64 of that is about 98 uA. The anode
    // register holds 25 = 0x19 and the cathode its negative, 0x100 - 0x19 = 0xE7.
    EXPECT_EQ(commands[1], "16: 00-00-02-00-02-E7-00-19");
    int amp = 200, pw = -1, f = -1, n = -1, b = -1;  // CS 51: the registers change
    ASSERT_EQ(m.changeWaveform("w", amp, pw, f, n, b), 0);
    // 250 uA x 51 / 64 is 199.2 uA, so 199 is written back. The registers become 0x33 and 0x100 -
    // 0x33 = 0xCD.
    EXPECT_EQ(amp, 199);
    // the CS fraction, then the amplitude (the same 50 uA index 5)
    EXPECT_EQ(sent(), (std::vector<std::string>{"16: 00-00-02-00-02-CD-00-33", "27: 00-05-00-00"}));
    // Going back to full scale changes both the fraction and the index, so both commands are
    // needed, again with the registers ahead of the amplitude.
    amp = 1000;  // index 20 at full scale
    ASSERT_EQ(m.changeWaveform("w", amp, pw, f, n, b), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"16: 00-00-02-00-02-C0-00-40", "27: 00-14-00-00"}));
}

TEST_F(Manager, ANewChannelInASlotClearsEveryPairTheDeviceStillHolds) {
    defineAndAssign("w", "StimA");
    ASSERT_EQ(define("v"), 0);
    ASSERT_EQ(m.assignWaveformToChannel("v", "StimB"), 0);
    ASSERT_EQ(m.stimulateForDuration("StimA", 0, 0), 0);
    // StimA has three pairs, hence six electrode entries. Electrodes 0, 1 and 2 each occur twice,
    // once as cathode and once as anode.
    EXPECT_EQ(sent()[1], "16: 00-00-06-00-01-C0-00-40-02-C0-01-40-00-C0-02-40");
    ASSERT_EQ(m.stopStim("StimA"), 0);
    sent();
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    const auto commands = sent();
    ASSERT_GE(commands.size(), 2u);
    // The six old entries are sent with 0 and the two new ones follow, 8 in all. The zeros must
    // come first: electrodes 2 and 0 belong to StimB as well, and clearing them last would wipe
    // its pair.
    EXPECT_EQ(commands[0], "16: 00-00-08-00-01-00-00-00-02-00-01-00-00-00-02-00-02-C0-00-40");
}

TEST_F(Manager, AModeOverwrittenByAnotherSlotIsWrittenAgain) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.assignWaveformToChannel("w", "StimA"), 0);
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);  // slot 0
    ASSERT_EQ(m.stimulateForDuration("StimA", 0, 0), 0);  // slot 1
    ASSERT_EQ(m.stopAllStim(), 0);
    // A pulse count and burst frequency of -4 make this a simple stimulation waveform, which runs
    // in mode 1 and is started by command 5 instead of 22.
    int amp = 1000, pw = 100, f = 200000, n = -4, b = -4;
    ASSERT_EQ(m.setWaveformName("s", amp, pw, f, n, b), 0);
    // StimA already has w, so its waveform has to be replaced through the changing call.
    ASSERT_EQ(m.changeWaveformAssignment("s", "StimA"), 0);
    sent();
    ASSERT_EQ(m.stimulateForDuration("StimA", 0, 0), 0);  // slot 0, simple stimulation
    auto commands = sent();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "23: 01-00-00-00");
    EXPECT_EQ(commands.back(), "5: 01-01-00-00");
    // The mode command carries one byte per slot and writes all four together. The start in slot 0
    // therefore set the byte of slot 1 to 0, and sending 01-03 restores it while keeping mode 1
    // for slot 0.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);  // slot 1: its DW_STIM mode is gone
    commands = sent();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "23: 01-03-00-00");
    EXPECT_EQ(commands.back(), "22: 02-02-02-00");
}

TEST_F(Manager, ASimpleStimulationWaveformCannotTurnIntoBurstsWhileRunning) {
    int amp = 1000, pw = 100, f = 200000, n = -4, b = -4;
    ASSERT_EQ(m.setWaveformName("s", amp, pw, f, n, b), 0);
    ASSERT_EQ(m.assignWaveformToChannel("s", "StimB"), 0);
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    // The same five values are an accepted change without effect for a burst waveform. Here a
    // pulse count of -1 in place of -4 counts as a turn to bursts, which a running slot refuses.
    amp = pw = f = n = b = -1;
    EXPECT_EQ(m.changeWaveform("s", amp, pw, f, n, b), WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR);
}

TEST_F(Manager, SetPulseWidthReachesEverySlotAndTheSenseBlanking) {
    ASSERT_EQ(define("w"), 0);
    int pw = 35;
    // The pulse width is common to all waveforms, so it goes to all four slots though none is
    // running: 35 becomes 40 us, index 4. The blanking value depends on it and travels in the same
    // transaction.
    ASSERT_EQ(m.setPulseWidth(pw), 0);
    EXPECT_EQ(pw, 40);
    const auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "SetPulseWidth + SetBlankingValue");
    EXPECT_EQ(describe(t[0].commands),
              (std::vector<std::string>{"12: 00-04-00-00", "12: 01-04-00-00", "12: 02-04-00-00",
                                        "12: 03-04-00-00", "2/7: 12"}));  // (80 + 100) / 10 = 18
    EXPECT_EQ(m.getStimWaveform("w")->PulseWidth().DeviceValue(), 40);
    EXPECT_EQ(m.commonPulseWidth(), 40);

    pw = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(m.setPulseWidth(pw), WAVEFORM_CANNOT_INCREMENT_FROM_OOR_VALUE);
    // 129870 mHz is a 7700 us period: at most 3770 us; the type allows 1220 us
    pw = 1220;
    ASSERT_EQ(m.setPulseWidth(pw), 0);
    host.take();
    int amp = -1, w = 100, f = 1000000, n = 1, b = 1000;  // 1000 us periods: at most 420 us
    ASSERT_EQ(m.setWaveformName("fast", amp, w, f, n, b), 0);
    // 500 us would suit w but exceeds the 420 us that fast allows. All waveforms are checked
    // before one is changed, otherwise w would already have the new width when fast refuses it.
    pw = 500;  // refused whole: nothing changes, nothing is sent
    EXPECT_EQ(m.setPulseWidth(pw), WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(pw, -11);
    EXPECT_EQ(m.getStimWaveform("w")->PulseWidth().DeviceValue(), 1220);
    EXPECT_EQ(m.commonPulseWidth(), 1220);
    EXPECT_TRUE(host.take().empty());
    // While streaming, the pulse width is locked both for the common setting and for a change of a
    // single waveform, each with its own error code.
    host.streaming = true;
    pw = 100;
    EXPECT_EQ(m.setPulseWidth(pw), METHOD_ERROR_NOT_IN_STREAMING_MODE);
    int a2 = -1, p2 = 200, f2 = -1, n2 = -1, b2 = -1;
    EXPECT_EQ(m.changeWaveform("w", a2, p2, f2, n2, b2), WAVEFORM_PULSE_WIDTH_NOT_CHANGEABLE_ERROR);
}

TEST_F(Manager, SafetyLimitIsSnappedRefusedOutsideTheRangeAndAppliesAtOnce) {
    defineAndAssign("w", "StimB");
    // The limit is cut down to the 50 uA step below, 1200, although 1250 is nearer. A limit is
    // thus not raised above what was asked for.
    int limit = 1234;
    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit("StimB", limit), 0);
    EXPECT_EQ(limit, 1200);
    // The caller gets the highest permitted value back, but the waveform stays at 1000 uA. To run
    // at 1200 the caller has to send a second request with that value.
    int amp = 1500, pw = -1, f = -1, n = -1, b = -1;
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(amp, 1200);
    EXPECT_EQ(m.getStimWaveform("w")->Amplitude().DeviceValue(), 1000);  // a warning is a refusal
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0],
              "Amplitude Warning: Safety Maximum Limit Exceeded, changing amplitude to max value = "
              "1200");

    struct Refused {
        int limit, rc, marker;
    };
    // A limit out of range comes back as -11 and a negative one as -10. After each refusal the
    // earlier limit of 1200 must still hold; a limit lost here would let the 5000 uA request below
    // through.
    for (const auto& r : {Refused{20000, WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR, -11},
                          Refused{12751, WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR, -11},
                          Refused{3, WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR, -11},
                          Refused{-5, WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR, -10}}) {
        limit = r.limit;
        EXPECT_EQ(m.setSafetyMaxAmplitudeLimit("StimB", limit), r.rc) << r.limit;
        EXPECT_EQ(limit, r.marker);
        EXPECT_EQ(m.getStimWaveform("w")->Amplitude().MaxValueSafety(), 1200) << r.limit;
    }
    amp = 5000;
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(amp, 1200);

    // A limit under the present amplitude brings it down, on the device too.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    sent();
    // This limit is accepted, and the warning tells that the present 1000 uA was lowered to it.
    // The running slot gets index 500 / 50 = 10 = 0x0A.
    limit = 500;
    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit("StimB", limit),
              AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(limit, 500);
    EXPECT_EQ(m.getStimWaveform("w")->Amplitude().DeviceValue(), 500);
    EXPECT_EQ(sent(), (std::vector<std::string>{"27: 00-0A-00-00"}));

    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit("StimX", limit), STIM_CHANNEL_NOT_FOUND_ERROR);
    // The limit is kept with the assigned waveform, so a known channel without one has nowhere to
    // store it and gives a different error from an unknown channel.
    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit("StimA", limit), WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
}

TEST_F(Manager, TheSlotWideSafetyLimitBringsARunningAmplitudeDownToo) {
    defineAndAssign("w", "StimB");
    defineAndAssign("v", "StimA", 200);
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(m.stimulateForDuration("StimA", 0, 0), 0);
    sent();
    // Without a channel name the limit goes to all waveforms. One out of range is refused before
    // anything is changed or sent.
    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit(20000), WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(m.setSafetyMaxAmplitudeLimit(500), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(m.getStimWaveform("w")->Amplitude().DeviceValue(), 500);
    EXPECT_EQ(m.getStimWaveform("v")->Amplitude().DeviceValue(), 199);  // under the limit
    EXPECT_EQ(m.getStimWaveform("v")->Amplitude().MaxValueSafety(), 500);
    // Slot 1 runs v at 199 uA, which is under the limit, so a command goes out for slot 0 alone.
    EXPECT_EQ(sent(), (std::vector<std::string>{"27: 00-0A-00-00"}));
    // Later requests meet the limit.
    int amp = 1000, pw = -1, f = -1, n = -1, b = -1;
    EXPECT_EQ(m.changeWaveform("v", amp, pw, f, n, b), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(amp, 500);
}

TEST_F(Manager, NoTimingIsDerivedFromAMarkerAndNothingWithoutDeviceValuesStarts) {
    // For an existing waveform -1 keeps the old value, but a new one has none to keep. The burst
    // gap cannot be worked out without a frequency, so the waveform is not registered at all.
    int amp = 1000, pw = 100, f = 130000, n = 4, b = -1;  // a new waveform has no burst frequency
    EXPECT_EQ(m.setWaveformName("x", amp, pw, f, n, b),
              WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR);
    EXPECT_FALSE(m.getStimWaveform("x"));

    amp = -1, pw = 100, f = 130000, n = 4, b = 6301;  // an amplitude still to come
    ASSERT_EQ(m.setWaveformName("y", amp, pw, f, n, b), 0);
    EXPECT_EQ(amp, -1);  // kept: not processed
    ASSERT_EQ(m.assignWaveformToChannel("y", "StimB"), 0);
    // A missing amplitude is allowed in a definition but stops the start, before a slot is taken
    // or a command is sent.
    EXPECT_EQ(m.stimulateForDuration("StimB", 100, 0), WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR);
    EXPECT_FALSE(m.getSlot(0).busy);
    EXPECT_TRUE(host.take().empty());

    ASSERT_EQ(define("w"), 0);
    amp = pw = f = n = -1;
    b = 40000;  // a 25000 us burst period cannot hold a 30800 us train
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b),
              WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(b, -11);
    EXPECT_EQ(m.getStimWaveform("w")->BurstFrequency().DeviceValue(), 6301);
    // The gap would be (10000000 - 30800) / 100 = 99692 steps, above the 65535 that 16 bits can
    // hold. At 153 mHz the period is 6535947 us, which gives 65051 steps.
    b = 100;  // a 10 s burst period leaves a gap the 16-bit gap register cannot hold
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b),
              WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR);
    b = 153;  // 6.5 s: a gap of 65051 x 100 us fits
    EXPECT_EQ(m.changeWaveform("w", amp, pw, f, n, b), 0);
}

TEST_F(Manager, BusyFlagsFollowTheDeviceAndTheDelayedStopReport) {
    defineAndAssign("w", "StimB");
    std::vector<StimStatusArgs> events;
    // The host answers at once, so the events have arrived by the time each call returns and can
    // be counted directly.
    m.add_StimStatusEvent(
        [&](StimConfigManager&, const StimStatusArgs& a) { events.push_back(a); });
    ASSERT_EQ(m.stimulateForDuration("StimB", 500, 0), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].StimOn);
    EXPECT_EQ(events[0].WaveformIndex, 0);
    EXPECT_EQ(events[0].Mode, WaveformMode::DW_STIM);
    const auto t = host.take();
    const std::uint16_t stopSeq = t[0].commands.back().seq;

    // A status from before the device ran the start does not free the slot.
    m.setWaveformBusy(0, false);
    EXPECT_TRUE(m.getSlot(0).busy);
    // Once the device has reported the slot busy, a later report of not busy is believed. Before
    // that it could describe the time ahead of the start.
    m.setWaveformBusy(0, true);
    m.setNumWaveformsAvailable(3);
    int n = 0;
    m.numWaveformsAvailable(n);
    EXPECT_EQ(n, 3);

    // A report with a sequence number that belongs to no waiting stop must leave the slot alone.
    m.pendedCmdStatusEventReceived(static_cast<std::uint16_t>(stopSeq + 100));
    EXPECT_TRUE(m.getSlot(0).busy);
    m.pendedCmdStatusEventReceived(stopSeq);
    EXPECT_FALSE(m.getSlot(0).busy);
    EXPECT_EQ(m.getSlot(0).channel, "StimB");  // the slot keeps its channel and mode
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].StimOn);
    // An event for the end of stimulation carries 255 in place of a slot number.
    EXPECT_EQ(events[1].WaveformIndex, 255);

    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    m.setWaveformBusy(0, false);  // from before the start
    EXPECT_TRUE(m.getSlot(0).busy);
    m.setWaveformBusy(0, true);
    m.setWaveformBusy(0, false);  // the device ended it
    EXPECT_FALSE(m.getSlot(0).busy);
}

TEST_F(Manager, AResetDeviceGetsTheWholeCommandSetAgain) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    sent();
    // A reset makes the manager forget what the device holds. If it kept that knowledge, the next
    // start would leave out the mode and the image, as a plain restart does.
    m.deviceWasReset();
    EXPECT_FALSE(m.getSlot(0).busy);
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    const auto commands = sent();
    // Mode, CS registers, image and start; a run without a duration has no delayed stop.
    ASSERT_EQ(commands.size(), 4u) << ::testing::PrintToString(commands);
    EXPECT_EQ(commands[0], "23: 03-00-00-00");
    EXPECT_EQ(commands[2], "21: " + kImageSlot0);
}

TEST_F(Manager, ChannelDefinitionFiles) {
    kesttest::TempDir dir;
    // The first line is skipped, N/A adds no pair, and reading ends at EOF, so the pair after it
    // is ignored. Electrode numbers are one less than in the file: A-E3 is 02, and B-E1 is 0x40,
    // the first of the second group.
    dir.write("Left.Motor.stimcf", "header\nA-E3:A-E4\nN/A\nB-E1:B-E2\nEOF\nA-E5:A-E6\n");
    // The channel takes the file name up to its first dot. The result is its position among the
    // channels, counted from 0.
    EXPECT_EQ(m.addStimChannel(dir.file("Left.Motor.stimcf")), 2);  // StimA, StimB, Left
    const auto left = m.getStimChannel("Left");
    ASSERT_TRUE(left);
    EXPECT_EQ(hex(left->getContactPairInfo()), "02-C0-03-40-40-C0-41-40");
    EXPECT_FLOAT_EQ(left->MinSurfaceArea(), -1.0f);

    // Windows line ends are accepted, and a file without pairs still makes a channel.
    dir.write("Empty.stimcf", "header\r\nN/A\r\nEOF\r\n");
    EXPECT_EQ(m.addStimChannel(dir.file("Empty.stimcf")), 3);
    EXPECT_EQ(m.getStimChannel("Empty")->numPairs(), 0);

    // One file has a line without the colon, the other lacks EOF. Each begins with a valid pair,
    // so the checks below also show that no partly read channel stays behind.
    dir.write("Bad.stimcf", "header\nA-E3:A-E4\nA-E3A-E4\nEOF\n");
    dir.write("Open.stimcf", "header\nA-E3:A-E4\n");
    EXPECT_EQ(m.addStimChannel(dir.file("Bad.stimcf")), -1);
    EXPECT_EQ(m.addStimChannel(dir.file("Open.stimcf")), -1);
    EXPECT_EQ(m.addStimChannel(dir.file("Left.Motor.stimcf")), -1);  // registered already
    EXPECT_FALSE(m.getStimChannel("Bad"));
    EXPECT_FALSE(m.getStimChannel("Open"));
    EXPECT_EQ(m.addStimChannel(dir.file("Missing.stimcf")), STIM_CONFIG_FILE_NOT_FOUND);
    EXPECT_EQ(m.addStimChannel(""), STIM_CONFIG_FILE_NOT_FOUND);
}

TEST_F(Manager, ClearAllStimDataEmptiesTheRegistries) {
    defineAndAssign("w", "StimB");
    m.clearAllStimData();
    EXPECT_TRUE(m.getStimChannels().empty());
    EXPECT_FALSE(m.getStimWaveform("w"));
    EXPECT_FALSE(m.getAssignment("StimB"));
}

TEST_F(Manager, DeviceNotificationsFromTheReceiveThreadRaceNoCall) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.assignWaveformToChannel("w", "StimA"), 0);
    // Atomic because the handler may run on either thread.
    std::atomic<int> events{0};
    m.add_StimStatusEvent([&](StimConfigManager&, const StimStatusArgs&) { ++events; });
    std::atomic<bool> done{false};
    // Plays the device: it walks through the four slots, reporting them busy for one round and
    // free for the next, and sends sequence numbers that may or may not match a waiting stop.
    std::thread receiver([&] {
        for (int i = 0; i < 20000 && !done.load(); ++i) {
            m.setWaveformBusy(i % 4, (i / 4) % 2 == 0);
            m.setNumWaveformsAvailable(i % 5);
            m.pendedCmdStatusEventReceived(static_cast<std::uint16_t>(i));
        }
    });
    // The results are not checked, as they depend on how the threads interleave. What counts is
    // that the calls neither crash nor hang, and that a thread sanitizer finds nothing to report.
    for (int i = 0; i < 2000; ++i) {
        m.stimulateForDuration(i % 2 ? "StimA" : "StimB", 100, 0);
        // Set anew in each round, because the call writes its result back into these variables.
        int amp = 100 + i % 2000, pw = -1, f = -1, n = -1, b = -1;
        m.changeWaveform("w", amp, pw, f, n, b);
        int busy = 0;
        m.isStimChannelBusy("StimB", busy);
        if (i % 3 == 0) m.stopStim("StimB");
        if (i % 7 == 0) m.stopAllStim();
        // Drops the record so that it does not grow over 2000 rounds.
        host.take();
    }
    done = true;
    // The thread uses m and the local variables, so it must have ended before they go out of
    // scope.
    receiver.join();
    EXPECT_GT(events.load(), 0);
}

namespace {
// Collects the explanation that a call gives besides its result code: set replaces the text and
// append adds to it.
struct Text final : KestLib::OutcomeText {
    void set(std::string t) override { text = std::move(t); }
    void append(std::string_view t) override { text += t; }
    std::string get() const override { return text; }
    std::string text;
};
}  // namespace

// A slot is free only once the device confirmed its stop; a refused stop leaves
// it busy and a second stop sends again.
TEST_F(Manager, AStopFreesItsSlotOnlyOnTheDevicesConfirmation) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    // Switched off after the start, so the start is answered and just the stops wait.
    host.autoAnswer = false;
    // The 0 means that the stop was queued, not that the device carried it out.
    ASSERT_EQ(m.stopStim("StimB"), 0);
    EXPECT_TRUE(m.getSlot(0).busy);
    EXPECT_TRUE(m.getSlot(0).stopRequested);
    // Refuses whatever is answered next. The stop then finishes with an error, and the slot must
    // still count as running.
    host.refuse = [](const KestLib::Command&) { return 0xFEEEEE1Du; };
    host.answerAll();
    EXPECT_TRUE(m.getSlot(0).busy);
    host.refuse = nullptr;
    sent();
    ASSERT_EQ(m.stopStim("StimB"), 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"22: 01-00-00-00"}));
    // Taken out by hand so that the retry count can be read before the stop is answered.
    const auto t = host.takePending();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->RetryCount.load(), KestLib::Transaction::DEFAULT_RETRY_COUNT);  // stops retry
    host.answer(*t);
    EXPECT_FALSE(m.getSlot(0).busy);
    EXPECT_EQ(m.getSlot(0).channel, "");
}

// A start without an answer is not written again: its slot is stopped, reads
// busy until the stop is answered, and the next call says why.
TEST_F(Manager, AStartWithoutAnswerIsStoppedAndTheNextCallSaysSo) {
    defineAndAssign("w", "StimB");
    host.autoAnswer = false;
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    // Removes the start from the waiting list, so that answerAll further down finds the stop
    // alone.
    auto start = host.takePending();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->RetryCount.load(), 1);
    EXPECT_EQ(start->StimRole.load(), KestLib::Transaction::StimulationRole::StartsOrChanges);
    sent();
    // Written without an answer means that the device may be stimulating. Reporting the end of the
    // transaction makes the manager queue a stop by itself, within this call.
    FakeStimHost::drop(*start, true);
    EXPECT_EQ(sent(), (std::vector<std::string>{"22: 01-00-00-00"}));
    EXPECT_TRUE(m.getSlot(0).busy);
    EXPECT_TRUE(m.getSlot(0).stateUnknown);
    host.answerAll();
    EXPECT_FALSE(m.getSlot(0).busy);
    Text text;
    // All five at -1 change nothing; the call serves to fetch the message about the earlier start.
    int amp = -1, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(m.changeWaveform("w", amp, pw, f, n, b, &text), 0);
    EXPECT_NE(text.text.find("was unknown"), std::string::npos) << text.text;
    // A start that never left the host (dropped unsent) never ran: free at once.
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    FakeStimHost::drop(*host.takePending(), false, KestLib::Transaction::AnswerOutcome::NoLink);
    EXPECT_FALSE(m.getSlot(0).busy);
    // No stop was queued: a start that did not reach the device leaves nothing to stop.
    EXPECT_TRUE(host.pending.empty());
}

TEST_F(Manager, WithoutALinkOrDuringAnEmergencyStopNothingIsStarted) {
    defineAndAssign("w", "StimB");
    host.link = false;
    Text text;
    EXPECT_EQ(m.stimulateForDuration("StimB", 0, 0, &text), SESSION_NOT_STARTED_ERROR);
    EXPECT_NE(text.text.find("No link to the ENS"), std::string::npos) << text.text;
    // Defining a waveform needs no device, so it works while the link is down.
    EXPECT_EQ(define("other", 500), 0);  // the model alone
    host.link = true;
    host.emergency = (1u << 16) | 1u;  // generation 1, one emergency stop waiting
    EXPECT_EQ(m.stimulateForDuration("StimB", 0, 0, &text), WAVEFORM_NOT_AVAILABLE_ERROR);
    EXPECT_NE(text.text.find("emergency stop"), std::string::npos) << text.text;
    EXPECT_TRUE(host.take().empty());
    // The generation stays at 1 but no emergency stop is waiting any more, so starts are accepted
    // again.
    host.emergency = 1u << 16;
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(m.stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_TRUE(m.getSlot(1).busy);
    // A confirmed emergency stop frees all slots at once, without a stop for each.
    m.emergencyStopConfirmed();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(m.getSlot(i).available) << i;
}

TEST_F(Manager, EveryStartAndAnswerIsJournaled) {
    defineAndAssign("w", "StimB");
    ASSERT_EQ(m.stimulateForDuration("StimB", 500, 100), 0);
    // The host answers at once, so the line for the answer is already there after the line for the
    // start.
    ASSERT_EQ(host.journalLines.size(), 2u);
    const std::string& start = host.journalLines[0];
    // The leading blanks tie each entry to the beginning of a field name. Commands are written as
    // main/sub here, with main 1 included, unlike in describe.
    for (const char* field :
         {"event=start ", " slot=0", " channel=StimB", " electrodes=2:0", " amplitude_uA=1000",
          " amplitude_index=20", " cs=64", " pulse_width_us=100", " frequency_mHz=129870",
          " period_index=77", " pulses=4", " burst_frequency_mHz=6301", " duration_ms=500",
          " delay_ms=100", " commands=1/23:03-00-00-00,1/16:", " seq="})
        EXPECT_NE(start.find(field), std::string::npos) << field << " in " << start;
    // The sequence number is the last field, so the rest of the line after the five characters of
    // the key is the number itself. It links the answer to its start.
    const std::string seq = start.substr(start.find(" seq=") + 5);
    EXPECT_EQ(host.journalLines[1], "event=answer seq=" + seq + " result=0");
}
