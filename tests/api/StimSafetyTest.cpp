// Subject safety under delays, lost answers and refusals, through the exported
// functions with kest-ens-sim as the device: what the device executed (its
// running slots, their electrodes and amplitude, the commands it received) is
// the witness. Where a device that runs a repeated transaction again behaves
// otherwise than one that ignores it, both are tested (the parameter).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "SafetyFixture.h"

using safety::SafetySession;
using safety::sleepMs;
using safety::waitFor;

namespace {

class Safety : public ::testing::TestWithParam<bool> {
  protected:
    virtual std::vector<std::string> emulatorOptions() const { return {}; }
    void SetUp() override {
        s = std::make_unique<SafetySession>(GetParam(), emulatorOptions());
        ASSERT_EQ(SafetySession::define("w"), 0);
        ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
        ASSERT_EQ(assignWaveformToChannel("w", "StimC"), 0);
    }
    void TearDown() override { s.reset(); }
    std::unique_ptr<SafetySession> s;
};

// The emulator reconnects only when told to.
class SafetyLinkLoss : public Safety {
  protected:
    // Its keep-alive watchdog off: a slot runs on after the link is lost.
    std::vector<std::string> emulatorOptions() const override {
        return {"--no-reconnect", "--keepalive-ms", "0"};
    }
};

std::string behaviour(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "IgnoringRepeats" : "RunningRepeats";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(BothDevices, Safety, ::testing::Bool(), behaviour);
INSTANTIATE_TEST_SUITE_P(BothDevices, SafetyLinkLoss, ::testing::Bool(), behaviour);

// 1. Nothing queued before an emergency stop's answer runs after it: neither a
// start still in the queue behind late answers nor one whose answer was lost.
TEST_P(Safety, NoStartOvertakesAConfirmedEmergencyStop) {
    s->fault("delay 1/*:50");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(stimulateForDuration("StimC", 0, 0), 0);
    ASSERT_EQ(performEmergencyStop(1000), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
    EXPECT_EQ(s->libraryBusy("StimC"), 0);
    EXPECT_FALSE(waitFor([&] { return s->deviceBusyBits() != 0; }, 600));
    EXPECT_EQ(s->runningOn("StimC"), 0);

    // The start's answer is lost: it is not written again after the stop.
    s->ctl().call("fault clear");
    s->fault("drop 1/22:1");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->deviceBusyBits() != 0; }, 1000));
    ASSERT_EQ(performEmergencyStop(1000), 0);
    EXPECT_FALSE(waitFor([&] { return s->deviceBusyBits() != 0; }, 2500));
    EXPECT_EQ(s->repeatedTransactions(), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
    // And the slots serve again.
    ASSERT_EQ(stimulateForDuration("StimC", 0, 0), 0);
    EXPECT_TRUE(waitFor([&] { return s->runningOn("StimC") == 1; }, 1000));
    EXPECT_EQ(stopAllStim(1000), 0);
}

// 2. A stop waits behind the starts queued before it and for its own answer.
TEST_P(Safety, AStopIsNotOvertakenByQueuedStarts) {
    s->fault("delay 1/*:50");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(stimulateForDuration("StimC", 0, 0), 0);
    ASSERT_EQ(stopStim("StimC", 1000), 0);
    EXPECT_EQ(s->runningOn("StimC"), 0);
    EXPECT_EQ(s->libraryBusy("StimC"), 0);
    EXPECT_FALSE(waitFor([&] { return s->runningOn("StimC") != 0; }, 300));
    ASSERT_EQ(stimulateForDuration("StimC", 0, 0), 0);
    ASSERT_EQ(stopAllStim(1000), 0);
    EXPECT_EQ(s->deviceBusyBits(), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
    EXPECT_FALSE(waitFor([&] { return s->deviceBusyBits() != 0; }, 300));
}

// 3. A stop during a start's delay switches the slot off: the delayed start is
// refused when due, and the slot serves again once that was reported.
TEST_P(Safety, AStopDuringTheDelayPreventsTheDelayedStart) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "stopAllStim" : "stopStim");
        s->ctl().call("clear-commands");
        ASSERT_EQ(stimulateForDuration("StimB", 0, 600), 0);
        sleepMs(150);
        ASSERT_EQ(all ? stopAllStim(1000) : stopStim("StimB", 1000), 0);
        EXPECT_EQ(s->libraryBusy("StimB"), 0);
        const auto sent = s->stimCommands();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[sent.size() - 2], "22: 01-00-00-00");  // the stop, then the modes
        EXPECT_EQ(sent.back().substr(0, 4), "23: ");
        EXPECT_EQ(sent.back().substr(4, 2), "00");  // slot 0 off
        EXPECT_FALSE(waitFor([&] { return s->deviceBusyBits() != 0; }, 800));
        EXPECT_EQ(s->libraryBusy("StimB"), 0);
        EXPECT_EQ(stopStim("StimB", 1000), 0);  // nothing runs: nothing sent
    }
    // The delayed start was reported (refused): slot 0 serves again.
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_TRUE(waitFor([&] { return s->slots()[0].running; }, 1000));
    EXPECT_EQ(s->slots()[0].channel(), "StimB");
    EXPECT_EQ(stopAllStim(1000), 0);
}

// 4. A start whose answer is lost is written once; its slot is stopped and
// reads busy until that stop is answered; the next call says the state was
// unknown. The device runs it once, whatever it does with repeats.
TEST_P(Safety, AStartWithoutAnswerIsWrittenOnceAndStopped) {
    s->fault("drop 1/22:1");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    EXPECT_EQ(s->libraryBusy("StimB"), 1);
    // After its time-out (2 s) the library stops it; until then it reads busy.
    EXPECT_TRUE(waitFor([&] { return s->deviceBusyBits() == 0; }, 4000));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
    EXPECT_EQ(s->repeatedTransactions(), 0);
    EXPECT_EQ(s->slots()[0].starts, 1);
    int amp = -1, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    EXPECT_NE(SafetySession::debugText().find("unknown"), std::string::npos)
        << SafetySession::debugText();
}

// 5. A refused stop leaves the slot busy; a repeated stop sends again.
TEST_P(Safety, ARefusedStopLeavesTheSlotBusyAndARepeatedStopSendsAgain) {
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    s->fault("error 1/22:0xFEEEEE1D:1");
    EXPECT_EQ(stopStim("StimB", 1000), static_cast<int>(0xFEEEEE1Du));
    EXPECT_EQ(s->runningOn("StimB"), 1);
    EXPECT_EQ(s->libraryBusy("StimB"), 1);
    EXPECT_EQ(stopStim("StimB", 1000), 0);
    EXPECT_EQ(s->runningOn("StimB"), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
}

// 6. A refusal makes the slot forget what the device holds: the next command
// set is sent in full, and what runs is what was asked for.
TEST_P(Safety, ARefusedStartFreesTheSlotAndTheNextStartIsSentInFull) {
    ASSERT_EQ(SafetySession::define("big", 5000), 0);
    ASSERT_EQ(changeWaveformAssignment("big", "StimB"), 0);
    s->fault("error 1/22:0xFEEEEE1D:1");  // the start is refused, the image of 5000 uA loaded
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
    ASSERT_EQ(changeWaveformAssignment("w", "StimB"), 0);
    int limit = 1000;
    ASSERT_EQ(setSafetyMaxAmplitudeLimit("StimB", &limit), 0);
    s->ctl().call("clear-commands");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    const auto sent = s->stimCommands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().substr(0, 4), "23: ") << ::testing::PrintToString(sent);
    const auto slot0 = s->slots()[0];
    EXPECT_EQ(slot0.amplitudeIndex, 20);
    EXPECT_LE(slot0.microAmps(), 1000);
    EXPECT_EQ(stopAllStim(1000), 0);
}

TEST_P(Safety, ARefusedChangeStopsTheSlot) {
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    s->fault("error 1/27:0xFEEEEE1D:1");
    int amp = 2000, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    EXPECT_TRUE(waitFor([&] { return s->runningOn("StimB") == 0; }, 1000));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
    ASSERT_EQ(stopAllStim(0), 0);
    EXPECT_NE(SafetySession::debugText().find("refused"), std::string::npos)
        << SafetySession::debugText();

    // A refused lowering of the limit: the slot is stopped too.
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    s->fault("error 1/27:0xFEEEEE1D:1");
    int limit = 100;
    EXPECT_EQ(setSafetyMaxAmplitudeLimit("StimB", &limit), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_TRUE(waitFor([&] { return s->runningOn("StimB") == 0; }, 1000));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
}

TEST_P(Safety, ARefusedChannelSwitchNeverLeavesTheOldElectrodesDriven) {
    ASSERT_EQ(stimulateForDuration("StimC", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimC") == 1; }, 1000));
    ASSERT_EQ(stopStim("StimC", 1000), 0);
    s->fault("error 1/16:0xFEEEEE1D:1");  // the switch to StimB's electrodes is refused
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    // The start ran on the old electrodes: the library stops it.
    EXPECT_TRUE(waitFor([&] { return s->deviceBusyBits() == 0; }, 1000));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->deviceBusyBits() != 0; }, 1000));
    for (const auto& slot : s->slots())
        if (slot.running) {
            EXPECT_EQ(slot.channel(), "StimB");
        }
    EXPECT_EQ(stopAllStim(1000), 0);
}

// 7. A one-shot ends by itself; the library shows it busy while the device
// does, also after stopAllStim, which does not stop it by command.
TEST_P(Safety, AOneShotIsNeverShownFreeWhileTheDeviceRunsIt) {
    // One pulse at 2 Hz: the device runs it for one 500 ms period.
    int amp = 1000, pw = 100, f = 2000, n = ONE_SHOT_NUM_PULSES_VALUE,
        b = ONE_SHOT_BURST_FREQUENCY_VALUE;
    ASSERT_EQ(setWaveformName("once", &amp, &pw, &f, &n, &b), 0);
    ASSERT_EQ(changeWaveformAssignment("once", "StimB"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    ASSERT_EQ(stopAllStim(1000), 0);
    const int shown = s->libraryBusy("StimB");
    if (s->runningOn("StimB")) {
        EXPECT_EQ(shown, 1);
    }
    EXPECT_TRUE(waitFor([&] { return s->runningOn("StimB") == 0; }, 1500));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 2000));
    EXPECT_EQ(s->slots()[0].starts, 1);
}

// 8. A burst count means nothing for a waveform without bursts.
TEST_P(Safety, ABurstCountOfAContinuousWaveformIsRefused) {
    int amp = 1000, pw = 100, f = 130000, n = SIMPLE_STIM_NUM_PULSES_VALUE,
        b = SIMPLE_STIM_BURST_FREQUENCY_VALUE;
    ASSERT_EQ(setWaveformName("simple", &amp, &pw, &f, &n, &b), 0);
    ASSERT_EQ(changeWaveformAssignment("simple", "StimB"), 0);
    EXPECT_EQ(stimulateForNumBursts("StimB", 1, 0), STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR);
    EXPECT_TRUE(s->stimCommands().empty());
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
}

// 9. The safety limit belongs to the channel; the charge density to its contacts.
TEST_P(Safety, AChannelsLimitsHoldForEveryWaveformItIsGiven) {
    int limit = 1000;
    ASSERT_EQ(setSafetyMaxAmplitudeLimit("StimB", &limit), 0);
    ASSERT_EQ(SafetySession::define("big", 5000), 0);
    EXPECT_EQ(changeWaveformAssignment("big", "StimB"), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    EXPECT_LE(s->slots()[0].microAmps(), 1000);
    // Raising a waveform that runs on the channel above its limit is refused.
    int amp = 1500, pw = -1, f = -1, n = -1, b = -1;
    EXPECT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(amp, 1000);
    EXPECT_LE(s->slots()[0].microAmps(), 1000);
    EXPECT_EQ(stopAllStim(1000), 0);
    // 2.0 mm2 contacts carry at most 795 uA (650 on the grid... of 1000 us
    // pulses: sqrt(0.02 x 10^1.5) / 0.001 s = 795 uA, 750 on the grid).
    ASSERT_EQ(SafetySession::define("wide", 6000, 1000, 130000, 4, 6301), 0);
    EXPECT_EQ(assignWaveformToChannel("wide", "StimD"),
              AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
    ASSERT_EQ(SafetySession::define("narrow", 700, 1000, 130000, 4, 6301), 0);
    ASSERT_EQ(assignWaveformToChannel("narrow", "StimD"), 0);
    amp = 6000;
    f = n = b = pw = -1;
    ASSERT_EQ(changeWaveform("narrow", &amp, &pw, &f, &n, &b), 0);  // not running: the start judges
    EXPECT_EQ(stimulateForDuration("StimD", 0, 0), AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(s->runningOn("StimD"), 0);
}

// 10. A change of a timed run keeps its end and sends no second delayed stop.
TEST_P(Safety, AChangedTimedRunKeepsItsEnd) {
    ASSERT_EQ(stimulateForDuration("StimB", 800, 0), 0);
    sleepMs(300);
    int amp = 1500, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    EXPECT_TRUE(waitFor([&] { return s->runningOn("StimB") == 0; }, 1200));
    EXPECT_EQ(s->received(1, 33), 1);  // one delayed stop
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 1000));
    // The next run in that slot is not cut short.
    ASSERT_EQ(stimulateForDuration("StimB", 1500, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    sleepMs(900);
    EXPECT_EQ(s->runningOn("StimB"), 1);
    EXPECT_EQ(stopAllStim(1000), 0);
}

// 11. Without a link nothing is accepted that cannot be sent; a lost link
// leaves running slots busy until the device shows them idle.
TEST_P(SafetyLinkLoss, WithoutALinkStimulationCallsFailAndBusySlotsStayBusy) {
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    s->ctl().call("close");
    sleepMs(100);  // the library notices the closed connection
    EXPECT_EQ(stimulateForDuration("StimC", 0, 0), SESSION_NOT_STARTED_ERROR);
    EXPECT_NE(SafetySession::debugText().find("link"), std::string::npos)
        << SafetySession::debugText();
    int amp = 1500, pw = -1, f = -1, n = -1, b = -1;
    EXPECT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), SESSION_NOT_STARTED_ERROR);
    EXPECT_EQ(stopStim("StimB", 500), SESSION_NOT_STARTED_ERROR);
    ASSERT_EQ(SafetySession::define("other", 500), 0);  // the host's model only
    // The device runs on (until its keep-alive watchdog or the next link): busy.
    EXPECT_EQ(s->runningOn("StimB"), 1);
    EXPECT_EQ(s->libraryBusy("StimB"), 1);
    // The session stop cannot reset a device it cannot reach: still busy.
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 1);
    // A new session: the first status block on its link shows what runs, and a
    // slot the host cannot vouch for is stopped.
    s->ctl().call("reconnect");
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return s->deviceBusyBits() == 0; }, 3000));
    EXPECT_TRUE(waitFor([&] { return s->libraryBusy("StimB") == 0; }, 3000));
    // After the session stop's answered reset every slot is free.
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return s->runningOn("StimB") == 1; }, 1000));
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(s->libraryBusy("StimB"), 0);
    int available = 0;
    EXPECT_EQ(numWaveformsAvailable(&available), 0);
    EXPECT_EQ(available, 4);
}

// 12. Every start, change, stop, emergency stop and answer is journaled.
TEST_P(Safety, TheJournalRecordsWhatWasSentAndWhatTheDeviceAnswered) {
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    int amp = 1500, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    ASSERT_EQ(stopStim("StimB", 1000), 0);
    ASSERT_EQ(performEmergencyStop(1000), 0);
    const std::string path = s->dir().file("StimulationJournal.txt");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex head(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d mono_ms=\d+ event=[a-z-]+( .*)?$)");
    std::map<std::string, int> events;
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, head)) << l;
        const auto at = l.find("event=");
        ++events[l.substr(at + 6, l.find(' ', at) - at - 6)];
    }
    EXPECT_EQ(events["start"], 1);
    EXPECT_EQ(events["change"], 1);
    EXPECT_EQ(events["stop"], 1);
    EXPECT_EQ(events["emergency-stop"], 1);
    EXPECT_EQ(events["answer"], 4);
    const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("event=start") != std::string::npos;
    });
    ASSERT_NE(start, lines.end());
    for (const char* field : {" slot=0", " channel=StimB", " electrodes=2:0", " amplitude_uA=1000",
                              " amplitude_index=20", " pulse_width_us=100", " period_index=77",
                              " pulses=4", " duration_ms=0", " delay_ms=0", " seq="})
        EXPECT_NE(start->find(field), std::string::npos) << field << " in " << *start;
    const std::string seq = start->substr(start->find(" seq=") + 5);
    EXPECT_NE(std::find(lines.begin(), lines.end(), lines.front()), lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("event=answer seq=" + seq + " result=0") != std::string::npos;
    }));
}
