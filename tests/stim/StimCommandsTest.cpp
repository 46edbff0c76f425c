// Payloads of the slot's command builders, byte by byte, worked out by hand
// from the image layout (little-endian header, big-endian register pairs) and
// the on/off structure (optional delay word with bit 31, then the masks).
#include <gtest/gtest.h>

#include "base/Text.h"
#include "stim/StimConfiguration.h"

using namespace KestLib::Types;

namespace {
std::string hex(const std::vector<std::uint8_t>& b) {
    return KestLib::hexDump(b);
}

// Gives the slot its surroundings as settable data. deviceMode answers from written, which is
// empty until modesWritten has run, so a test can tell the modes given to the device from those
// merely set in modes.
struct Table : SlotContext {
    std::map<std::string, StimChannel> channels;
    std::array<WaveformMode, 4> modes{};
    std::array<std::optional<WaveformMode>, 4> written{};
    std::uint16_t pended = 0;
    const StimChannel* findChannel(const std::string& name) const override {
        const auto it = channels.find(name);
        return it == channels.end() ? nullptr : &it->second;
    }
    std::array<WaveformMode, 4> slotModes() const override { return modes; }
    std::optional<WaveformMode> deviceMode(int slot) const override {
        return written[static_cast<std::size_t>(slot)];
    }
    void modesWritten(const std::array<WaveformMode, 4>& m) override {
        for (std::size_t i = 0; i < 4; ++i) written[i] = m[i];
    }
    bool isStreamingMode() const override { return false; }
    bool allowPulseWidthChangeOnTheFly() const override { return false; }
    void setPendedStopSequenceNum(int, std::uint16_t seq) override { pended = seq; }
};
}  // namespace

TEST(StimCommands, WaveformImageOfSlotZero) {
    Table table;
    StimConfiguration slot(0, std::make_shared<StimWaveform>("w", 1000, 100, 130000, 4, 6301),
                           table);
    // Five little-endian words come first, ending with 9 register pairs and their 0x24 = 36 bytes.
    // In the pairs register 0x0081 gets the amplitude index 0x14, 0x21 the period index 0x4D and
    // 0x80 the 4 pulses. The gap is split over 0x20 and 0x21: 4 x 256 + 255 = 1279 units of 100
    // us.
    EXPECT_EQ(hex(slot.getDwImageCommandBytes()),
              "00-00-01-00-02-00-09-00-24-00-00-81-00-14-00-20-00-00-00-21-00-4D-00-80-00-04-00-"
              "20-00-04-00-21-00-FF-00-81-00-00-00-80-00-00-00-00-00-00");
}

TEST(StimCommands, WaveformImageOfSlotTwo) {
    // 300 uA: index 6; 200000 mHz: period index 50 (0x32); 10 pulses; a burst
    // period of 100000 us less a 50000 us train: gap 500 (0x01F4).
    Table table;
    StimConfiguration slot(2, std::make_shared<StimWaveform>("v", 300, 100, 200000, 10, 10000),
                           table);
    // The slot number leads the header and also moves the registers: 0x0081 becomes 0x0101 and
    // 0x20/0x21 become 0x24/0x25, while 0x80 with the pulse count stays.
    EXPECT_EQ(hex(slot.getDwImageCommandBytes()),
              "02-00-01-00-02-00-09-00-24-00-01-01-00-06-00-24-00-00-00-25-00-32-00-80-00-0A-00-"
              "24-00-01-00-25-00-F4-01-01-00-00-00-80-00-00-00-00-00-00");
}

TEST(StimCommands, OnOffStructures) {
    using M = WaveformMode;
    // For DW_STIM the first mask names the slot, the second the repeat and the third the on state;
    // slot 2 is bit 0x04 in each.
    EXPECT_EQ(hex(StimConfiguration::getOnOffCommandBytes(2, true, true, 0, M::DW_STIM)),
              "04-04-04-00");
    EXPECT_EQ(hex(StimConfiguration::getOnOffCommandBytes(2, true, true, 500, M::DW_STIM)),
              "F4-01-00-80-04-04-04-00");
    // With bit 7 set the argument is taken as a mask, not as a slot number: 0x83 addresses slots 0
    // and 1 at once.
    EXPECT_EQ(hex(StimConfiguration::getOnOffCommandBytes(0x83, false, false, 0, M::SIMPLE_STIM)),
              "03-00-00-00");
    // The last argument makes 1000 a sample count, so bit 31 stays clear, unlike the 500 ms above.
    // For SIMPLE_STIM the on state sits in the second mask.
    EXPECT_EQ(
        hex(StimConfiguration::getOnOffCommandBytes(1, true, false, 1000, M::SIMPLE_STIM, true)),
        "E8-03-00-00-02-02-00-00");
    // STIM_NOW gets the slot mask alone, although on and repeat are both true.
    EXPECT_EQ(hex(StimConfiguration::getOnOffCommandBytes(3, true, true, 0, M::STIM_NOW)),
              "08-00-00-00");
    EXPECT_EQ(hex(StimConfiguration::getOnOffCommandBytes(1, false, true, 0, M::DW_STIM)),
              "02-02-00-00");
}

TEST(StimCommands, OnTheFlyChanges) {
    Table table;
    // 300 pulses need two bytes in the payload, 0x012C. Their train of 300 x 7700 us = 2.31 s fits
    // the 10 s burst period of 100 mHz.
    StimConfiguration slot(3, std::make_shared<StimWaveform>("w", 1000, 100, 130000, 300, 100),
                           table);
    slot.Mode = WaveformMode::DW_STIM;
    const auto pc = slot.generateChangePulseCountOnTheFlyTransaction();
    ASSERT_EQ(pc->CommandCount(), 1u);
    EXPECT_EQ(pc->getFirstSubCommandId(), 34);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(pc->getFirstCommand()->payload().begin(),
                                            pc->getFirstCommand()->payload().end())),
              "03-01-2C-00");
    // The count goes low byte first in front of the slot; index 0x14 is followed by two zero
    // bytes, while the frequency change below has no padding.
    const auto amp = slot.generateChangeAmplOnTheFlyTransaction(0x01020304);
    EXPECT_EQ(amp->getFirstSubCommandId(), 28);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(amp->getFirstCommand()->payload().begin(),
                                            amp->getFirstCommand()->payload().end())),
              "04-03-02-01-03-14-00-00");
    const auto freq = slot.generateChangePulseFreqOnTheFlyTransaction();
    EXPECT_EQ(freq->getFirstSubCommandId(), 29);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(freq->getFirstCommand()->payload().begin(),
                                            freq->getFirstCommand()->payload().end())),
              "03-00-4D");
    const PulseWidthType pw(40);
    EXPECT_EQ(hex(StimConfiguration::getChangePWOnTheFlyCommandBytes(1, pw)), "01-04-00-00");
}

TEST(StimCommands, TimingConversions) {
    Table table;
    StimConfiguration slot(0, std::make_shared<StimWaveform>("w", 1000, 100, 130000, 4, 6301),
                           table);
    slot.setNumBursts(10);
    // A burst period of 158.7 ms counts as 159 and the last train of 30.8 ms as 31; after nine
    // full periods the tenth burst needs just its train.
    EXPECT_EQ(slot.StimDurationInMs(), 1463);  // 9 x 159 + 31 + 1
    EXPECT_TRUE(slot.Repeat);
    slot.setStimDurationInMs(1463);
    EXPECT_EQ(slot.NumBursts(), 10);
    slot.setNumBursts(1);
    EXPECT_EQ(slot.StimDurationInMs(), -1);
    EXPECT_FALSE(slot.Repeat);
    // 1 ms is covered by a single burst, so nothing repeats, whereas 0 means no limit: the repeat
    // is on and the burst count is 0.
    slot.setStimDurationInMs(1);
    EXPECT_FALSE(slot.Repeat);
    slot.setStimDurationInMs(0);
    EXPECT_TRUE(slot.Repeat);
    EXPECT_EQ(slot.NumBursts(), 0);
}

TEST(StimCommands, ModeCommandCarriesTheFourSlots) {
    Table table;
    table.modes = {WaveformMode::DW_STIM, WaveformMode::OFF, WaveformMode::SIMPLE_STIM,
                   WaveformMode::STIM_NOW};
    StimConfiguration slot(0, std::make_shared<StimWaveform>(StimWaveform::getDefault()), table);
    EXPECT_EQ(hex(slot.getModeCommandBytes()), "03-00-01-02");
    const auto t = slot.generateModeTransaction();
    EXPECT_EQ(t->getFirstSubCommandId(), 23);
    // Building the transaction already tells the context which modes were written; nothing is sent
    // in this test.
    EXPECT_EQ(table.written[2], WaveformMode::SIMPLE_STIM);
}

TEST(StimCommands, ASlotWithoutAChannelGetsNoCsChange) {
    Table table;
    table.channels.emplace("A", StimChannel("A", {ContactPair(2, 3, 64)}));
    StimConfiguration slot(1, std::make_shared<StimWaveform>("w", 1000, 100, 130000, 4, 6301),
                           table);
    // Neither an empty name nor All-Off finds a channel here, and the result is an empty
    // transaction rather than a null pointer.
    EXPECT_EQ(slot.generateCsRegisterChangeTransaction("")->CommandCount(), 0u);
    EXPECT_EQ(slot.generateCsRegisterChangeTransaction("All-Off")->CommandCount(), 0u);
    const auto t = slot.generateCsRegisterChangeTransaction("A");
    ASSERT_EQ(t->CommandCount(), 1u);
    // Slot 1 and the number of register entries, 2 for one pair, are little-endian words;
    // electrode and value follow for cathode and anode.
    EXPECT_EQ(hex(std::vector<std::uint8_t>(t->getFirstCommand()->payload().begin(),
                                            t->getFirstCommand()->payload().end())),
              "01-00-02-00-02-C0-03-40");
    EXPECT_EQ(slot.StimChannelName, "A");
}
