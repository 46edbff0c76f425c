// The simple-stimulation operations of the stimulation configuration manager
// against a recording host: the registry set-up, the slot configuration with its
// CS block, the on/off switching with and without a sample count, and the
// editor rows of the simple-stimulation channels.
#include <gtest/gtest.h>

#include "FakeStimHost.h"
#include "base/Failure.h"
#include "base/Text.h"
#include "kestlib.h"
#include "protocol/wire/MessageIds.h"
#include "stim/StimConfigManager.h"
#include "support/TempDir.h"

using namespace KestLib::Types;
using kesttest::FakeStimHost;
using kesttest::SentCommand;

namespace {
std::string hex(const std::vector<std::uint8_t>& b) {
    return KestLib::hexDump(b);
}

class SimpleStim : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.write("Left.Motor.stimcf", "header\nA-E5:A-E6\nEOF\n");
        m.setupServerAppTabs();
    }
    std::vector<SentCommand> sent() { return host.takeCommands(); }

    kesttest::TempDir dir;  // the data folder
    FakeStimHost host;
    StimConfigManager m{host};
};
}  // namespace

TEST_F(SimpleStim, SetUpRegistersTheSimpleStimulationContentOnce) {
    for (const char* c : {"All-Off", "Test_E3-4", "Test_E14-15", "Test_E1-2-3-4", "Test_E1-2",
                          "SS_Chn-0", "SS_Chn-1", "SS_Chn-2", "SS_Chn-3", "Left"})
        EXPECT_TRUE(m.getStimChannel(c)) << c;
    EXPECT_EQ(hex(m.getStimChannel("Test_E1-2-3-4")->getContactPairInfo()),
              "00-C0-01-40-02-C0-03-40");
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        const auto simple = m.getStimWaveform("SA_SimpleStim" + n);
        ASSERT_TRUE(simple);
        EXPECT_EQ(simple->Mode(), WaveformMode::SIMPLE_STIM);
        EXPECT_EQ(m.getStimWaveform("SA_SimpleStimNow" + n)->Mode(), WaveformMode::STIM_NOW);
        EXPECT_EQ(m.getAssignment("SS_Chn-" + n), std::optional<std::string>("SA_SimpleStim" + n));
        const SlotView slot = m.getSlot(i);
        EXPECT_EQ(slot.waveform, "SA_DWBM" + n);
        EXPECT_EQ(slot.channel, "All-Off");
        EXPECT_EQ(slot.mode, WaveformMode::OFF);
    }
    EXPECT_FALSE(m.getStimWaveform("SA_DWBM0"));  // the slots' waveforms are not registered
    // A second call meets its names and changes nothing.
    EXPECT_THROW(m.setupServerAppTabs(), KestLib::KestError);
    EXPECT_THROW(m.addSomeDefaultStimChannels(), KestLib::KestError);
    EXPECT_TRUE(sent().empty());
}

TEST_F(SimpleStim, ConfigureSendsTheSlotSettingsWithTheChannelsCsBlock) {
    ASSERT_TRUE(m.configureOneWaveform(0));
    auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "Configure0");
    ASSERT_EQ(t[0].commands.size(), 1u);
    const SentCommand& c = t[0].commands[0];
    EXPECT_EQ(c.sub, KestLib::STIM_WF_WRITE);
    ASSERT_EQ(c.payload.size(), 268u);
    // Slot 0; 200 Hz (index 50), 1000 uA (index 20), 100 us (index 10), PAR, 0, 0, 8.
    EXPECT_EQ(hex({c.payload.begin(), c.payload.begin() + 12}),
              "00-00-00-00-00-32-14-0A-87-00-00-08");
    EXPECT_EQ(c.payload[12 + 2], 0xC0);  // cathode 2
    EXPECT_EQ(c.payload[12 + 3], 0x40);  // anode 3
    EXPECT_EQ(std::count(c.payload.begin() + 12, c.payload.end(), 0), 254);
    EXPECT_TRUE(m.getSlot(0).simpleStimSelected);

    // SS_Chn-1 has no pairs: invalid unless the check is skipped, and then the
    // slot is configured but not selected.
    EXPECT_FALSE(m.configureOneWaveform(1));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(m.configureOneWaveform(1, true));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_FALSE(m.getSlot(1).simpleStimSelected);
    EXPECT_THROW(m.configureOneWaveform(4, true), KestLib::KestError);
}

TEST_F(SimpleStim, OnThenOffAsTheSlotsSelectionAndBusyFlagSay) {
    ASSERT_TRUE(m.configureOneWaveform(0));
    host.take();
    m.simpleStimOnOff(0, {});
    auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "Simple Stim On-Off transaction (with delays and durations)");
    ASSERT_EQ(t[0].commands.size(), 2u);
    EXPECT_EQ(t[0].commands[0].sub, KestLib::STIM_WRITE_MODE);  // the slot held a burst waveform
    EXPECT_EQ(hex(t[0].commands[0].payload), "01-00-00-00");
    EXPECT_EQ(t[0].commands[1].sub, KestLib::STIM_ON_OFF_STRUCT_WRITE);
    EXPECT_EQ(hex(t[0].commands[1].payload), "01-01-00-00");
    SlotView slot = m.getSlot(0);
    EXPECT_TRUE(slot.busy);
    EXPECT_EQ(slot.channel, "SS_Chn-0");
    EXPECT_EQ(slot.mode, WaveformMode::SIMPLE_STIM);
    int available = 0;
    m.numWaveformsAvailable(available);
    EXPECT_EQ(available, 3);

    // Nothing to switch: nothing is sent.
    m.simpleStimOnOff(0, {});
    EXPECT_TRUE(sent().empty());

    m.setSimpleStimSelected(0, false);
    m.simpleStimOnOff(0, {});
    const auto off = sent();
    ASSERT_EQ(off.size(), 1u);  // the device holds the mode already
    EXPECT_EQ(off[0].sub, KestLib::STIM_ON_OFF_STRUCT_WRITE);
    EXPECT_EQ(hex(off[0].payload), "01-00-00-00");
    slot = m.getSlot(0);
    EXPECT_FALSE(slot.busy);
    EXPECT_EQ(slot.mode, WaveformMode::OFF);
    EXPECT_EQ(slot.channel, "");
}

TEST_F(SimpleStim, StartAtASampleCountWaitsAsPending) {
    ASSERT_TRUE(m.configureOneWaveform(0));
    host.take();
    m.simpleStimOnOff(5000, {});
    const auto c = sent();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].sub, KestLib::STIM_ON_OFF_STRUCT_MS_WRITE);
    EXPECT_EQ(hex(c[1].payload), "88-13-00-00-01-01-00-00");  // absolute count, no flag bit
    EXPECT_EQ(m.getSlot(0).channel, "Pending");
    EXPECT_TRUE(host.forceOneUpdate);
}

TEST_F(SimpleStim, ReconfigureSendsWhatChangedWithoutStartingTheSlot) {
    m.reconfigureWaveform(0);
    auto t = host.take();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].label, "Simple Stim Reconfigure Waveform Channel SS_Chn-0");
    std::vector<std::uint16_t> subs;
    for (const auto& c : t[0].commands) subs.push_back(c.sub);
    EXPECT_EQ(subs,
              (std::vector<std::uint16_t>{KestLib::STIM_WRITE_MODE, KestLib::STIM_CHANGE_CS,
                                          KestLib::STIM_CHANGE_AMP, KestLib::STIM_CHANGE_FREQ}));
    EXPECT_EQ(hex(t[0].commands[1].payload), "00-00-02-00-02-C0-03-40");
    const SlotView slot = m.getSlot(0);
    EXPECT_TRUE(slot.simpleStimSelected);
    EXPECT_FALSE(slot.busy);
    EXPECT_EQ(slot.waveform, "SA_SimpleStim0");
}

TEST_F(SimpleStim, EditorRowsOfTheSimpleStimulationChannels) {
    // Row 0 of SS_Chn-1: anode electrode 3, then electrode 3 as cathode.
    EXPECT_FALSE(m.applySSComboBoxSelection(4, 0, 1, false));
    EXPECT_FALSE(m.isSSElectrodeIndexUnused(1, 3));
    EXPECT_TRUE(m.isSSElectrodeIndexUnused(1, 3, 0));
    EXPECT_TRUE(m.applySSComboBoxSelection(4, 0, 1, true));
    auto pair = m.getStimChannel("SS_Chn-1")->pairs().at(0).second;
    EXPECT_EQ(pair.cathodeIndex, 3);
    EXPECT_EQ(pair.anodeIndex, -1);
    EXPECT_EQ(pair.csRegValue, 0xC0);  // the negated CS index of 1000 uA
    // A row with a side missing leaves the slot's data invalid.
    EXPECT_FALSE(m.configureOneWaveform(1));
    EXPECT_FALSE(m.applySSComboBoxSelection(5, 0, 1, false));
    EXPECT_TRUE(m.configureOneWaveform(1));
    // No such channel, no such row or electrode: refused.
    EXPECT_FALSE(m.applySSComboBoxSelection(4, 0, 7, true));
    EXPECT_FALSE(m.applySSComboBoxSelection(258, 0, 1, true));
    EXPECT_FALSE(m.applySSComboBoxSelection(4, 128, 1, true));
    m.clearSimpleStimPairs(1);
    EXPECT_EQ(m.getStimChannel("SS_Chn-1")->numPairs(), 0);
}

TEST(SimpleStimSetUp, RefusedWhileASlotStimulates) {
    kesttest::TempDir dir;
    FakeStimHost host;
    StimConfigManager m(host);
    m.setSimpleStimUsage(2, true);
    EXPECT_THROW(m.setupServerAppTabs(), KestLib::KestError);
    EXPECT_FALSE(m.getStimChannel("All-Off"));
    EXPECT_FALSE(m.getStimWaveform("SA_SimpleStim0"));
}

TEST(SimpleStimSetUp, AWaveformWithoutDeviceValuesIsNeverSent) {
    kesttest::TempDir dir;
    FakeStimHost host;
    StimConfigManager m(host);
    m.addSomeDefaultStimChannels();
    // Registered by hand (no set-up): an amplitude without a device value.
    int amp = -1, pw = 100, f = 200000, n = SIMPLE_STIM_NUM_PULSES_VALUE,
        b = SIMPLE_STIM_NUM_PULSES_VALUE;
    ASSERT_EQ(m.setWaveformName("SA_SimpleStim0", amp, pw, f, n, b), 0);
    EXPECT_FALSE(m.configureOneWaveform(0, true));
    m.reconfigureWaveform(0);
    EXPECT_TRUE(host.take().empty());
    // Without the set-up the operations fail.
    EXPECT_THROW(m.configureOneWaveform(1, true), KestLib::KestError);
    m.setSimpleStimSelected(1, true);
    EXPECT_THROW(m.simpleStimOnOff(0, {}), KestLib::KestError);
    EXPECT_TRUE(host.take().empty());
}
