// The simple-stimulation parameters and encoder against a recording host: the
// amplitude ceiling (also before setMaxAmplitude was called), the text setters,
// the CS values, and every command body checked byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/Text.h"
#include "kestlib.h"
#include "protocol/wire/MessageIds.h"
#include "stim/SimpleStimulationOperation.h"
#include "stim/SimpleStimulationParameters.h"

using ServerModel::SimpleStimulationOperation;
using ServerModel::SimpleStimulationParameters;

namespace {
std::string hex(const std::vector<std::uint8_t>& b) {
    return KestLib::hexDump(b);
}

// Answers the encoder from plain arrays and keeps what it hands over in direct, queued and
// markedBusy. The lists grow in call order, so direct[1] is the second direct write of a test.
class RecordingHost final : public ServerModel::SimpleStimHost {
  public:
    struct Direct {
        std::uint16_t sub;
        std::vector<std::uint8_t> body;
    };
    RecordingHost() {
        for (int i = 0; i < 4; ++i)
            params.push_back(std::make_unique<SimpleStimulationParameters>(i, 32, 1));
    }
    SimpleStimulationParameters& simpleStimulationParameters(int slot) override {
        return *params.at(static_cast<std::size_t>(slot));
    }
    bool isWaveformEnabled(int slot) override { return enabled[static_cast<std::size_t>(slot)]; }
    // A slot belongs to the mask for a delay when its active flag is set and its own waveform
    // delay equals that delay. With the flags as initialised and the delays at 0, delay 0 gives
    // slots 0 to 3 and delay 500 gives none.
    bool isWaveformActiveMask(int slot, int delay) override {
        return active[static_cast<std::size_t>(slot)] &&
               params[static_cast<std::size_t>(slot)]->getWaveformDelay() == delay;
    }
    // The payload is recorded before the result is returned, so a write that reports an error
    // still shows up in direct.
    int sendDirect(std::uint16_t mainId, std::uint16_t subId, std::span<const std::uint8_t> payload,
                   std::vector<std::uint8_t>& written) override {
        EXPECT_EQ(mainId, KestLib::STIM);
        direct.push_back({subId, {payload.begin(), payload.end()}});
        written.assign(16, 0);
        written.insert(written.end(), payload.begin(), payload.end());
        return writeResult;
    }
    void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                          const std::string& label) override {
        queued.emplace_back(std::move(t), label);
    }
    void setSimpleStimUsage(int slot, bool busy) override {
        if (busy) markedBusy.push_back(slot);
    }

    std::vector<std::unique_ptr<SimpleStimulationParameters>> params;
    std::array<bool, 4> enabled{};
    std::array<bool, 4> active{true, true, true, true};
    int writeResult = 0;
    std::vector<Direct> direct;
    std::vector<std::pair<std::shared_ptr<KestLib::Transaction>, std::string>> queued;
    std::vector<int> markedBusy;
};

// 130 Hz, 1000 uA, 100 us: rate index 77, amplitude index 20, CS 64.
void setExample(SimpleStimulationParameters& p) {
    // 130 Hz is a period of about 7692 us, held as 7700 us or 77 steps of 100 us; 1000 uA is 20
    // steps of 50 uA. A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_EQ(p.setRate("130"), "130");
    ASSERT_EQ(p.setAmplitude("1000"), "1000");
    ASSERT_EQ(p.setPulseWidth("100"), "100");
}
}  // namespace

// The ceiling is a static shared by the parameter objects, so the first check needs a process in
// which setMaxAmplitude has not run yet. The test ends with 1200 in force, which still admits the
// 1000 uA that setExample sets later.
TEST(SimpleStimParameters, AmplitudeCeilingIsSafeBeforeItWasEverSet) {
    // Before setMaxAmplitude: the documented default ceiling, never an unset one.
    EXPECT_EQ(SimpleStimulationParameters::getMaxAmplitude(), 7000);
    SimpleStimulationParameters p(0, 32, 1);
    EXPECT_EQ(p.setAmplitude("9000"), "7000");
    EXPECT_EQ(p.getAmplitude().DeviceValue(), 7000);
    p.setAmplitude(12750);  // the integer setter keeps the ceiling too
    EXPECT_EQ(p.getAmplitude().DeviceValue(), 7000);

    // 1234 is cut down to a whole 50 uA step, 24 x 50 = 1200, although 1250 would be nearer. The
    // object p was built earlier and still meets the new ceiling in the next line.
    EXPECT_EQ(SimpleStimulationParameters::setMaxAmplitude("1234"), "1200");
    EXPECT_EQ(p.setAmplitude("5000"), "1200");
    // Texts that are no amplitude leave the ceiling as it is.
    const std::pair<const char*, const char*> refused[] = {
        {"abc", "ERR"}, {"-5", "ERR"}, {"20000", "OOR"}, {"3", "OOR"}, {"", ""}};
    for (const auto& [text, result] : refused)
        EXPECT_EQ(SimpleStimulationParameters::setMaxAmplitude(text), result) << text;
    EXPECT_EQ(SimpleStimulationParameters::getMaxAmplitude(), 1200);
}

TEST(SimpleStimParameters, TextSettersRefuseWhatTheDeviceCannotDo) {
    struct Case {
        const char* what;
        std::string text, result;
        int deviceValue;  // after the call (the previous value when refused)
    };
    SimpleStimulationParameters p(0, 32, 1);
    setExample(p);
    // The rows run in order on one object, so a refused row expects what the last accepted row of
    // its kind left behind. 200.5 Hz is a period of 4987.5 us and becomes 5000 us, yet the
    // returned text is the request. 249 uA is held as a fraction of 250 uA: 249 x 64 / 250 is cut
    // to 63, and 63 x 250 / 64 gives 246.
    const Case cases[] = {
        {"rate", "", "", 7700},           {"rate", "-1", "ERR", 7700},
        {"rate", "1001", "OOR", 7700},    {"rate", "fast", "ERR", 7700},
        {"rate", "200.5", "200.5", 5000}, {"pw", "-30", "ERR", 100},
        {"pw", "1221", "OOR", 100},       {"pw", "35", "40", 40},
        {"amp", "20000", "OOR", 1000},    {"amp", "-1", "ERR", 1000},
        {"amp", "2", "OOR", 1000},        {"amp", "249", "246", 246},
    };
    for (const Case& c : cases) {
        // A std::string makes the comparisons below compare text; a const char pointer against a
        // literal would compare addresses.
        const std::string what = c.what;
        if (what == "rate") {
            EXPECT_EQ(p.setRate(c.text), c.result) << c.text;
            EXPECT_EQ(p.getRate().DeviceValue(), c.deviceValue) << c.text;
        } else if (what == "pw") {
            EXPECT_EQ(p.setPulseWidth(c.text), c.result) << c.text;
            EXPECT_EQ(p.getPulseWidth(), c.deviceValue) << c.text;
        } else {
            EXPECT_EQ(p.setAmplitude(c.text), c.result) << c.text;
            EXPECT_EQ(p.getAmplitude().DeviceValue(), c.deviceValue) << c.text;
        }
    }
}

TEST(SimpleStimParameters, CsValuesFollowTheAmplitude) {
    SimpleStimulationParameters p(0, 32, 1);
    // The flag picks the sign: false stores +64, true stores -64, which reads back as the byte
    // 0xC0 (256 - 64).
    p.setCSData(2, false);  // no amplitude yet: full scale
    p.setCSData(3, true);
    EXPECT_EQ(p.getCSData(2), 64);
    EXPECT_EQ(p.getCSData(3), 0xC0);
    EXPECT_FALSE(p.isWaveformDataValid());
    setExample(p);
    EXPECT_TRUE(p.isWaveformDataValid());
    // 100 uA is the CS fraction 25 of 64: both electrodes follow, a refused
    // amplitude changes nothing.
    EXPECT_EQ(p.setAmplitude("100"), "98");
    EXPECT_EQ(p.getCSData(2), 25);
    // -25 as a byte is 256 - 25 = 231, or 0xE7, so the cathode keeps its sign when the fraction
    // changes.
    EXPECT_EQ(p.getCSData(3), 0xE7);
    EXPECT_EQ(p.setAmplitude("20000"), "OOR");
    EXPECT_EQ(p.getCSData(3), 0xE7);
    p.setAmplitude(-1);  // no device value: the electrodes keep theirs
    EXPECT_EQ(p.getCSData(2), 25);
    EXPECT_FALSE(p.isWaveformDataValid());
    p.clearCSData(3);
    EXPECT_EQ(p.getCSData(3), 0);
    EXPECT_THROW(p.setCSData(32, true), KestLib::KestError);
    EXPECT_THROW(p.getCSData(-1), KestLib::KestError);
    // A copy shares the parameter objects and has CS values of its own.
    SimpleStimulationParameters copy(p);
    copy.clearAllCSData();
    EXPECT_EQ(p.getCSData(2), 25);
    EXPECT_EQ(&copy.getRate(), &p.getRate());
}

TEST(SimpleStimEncoder, FullCommandAndItsQueuedConfiguration) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    SimpleStimulationParameters& p = *host.params[1];
    setExample(p);
    p.setCSData(2, false);
    p.setCSData(3, true);
    op.encodeFullCommand(1, p, 32, 1);
    // The body has 40 bytes: an 8-byte head and one CS byte for each of 32 electrodes. It opens
    // with the period index 77 as 00-4D, the amplitude index 20 as 14 and the pulse width in 10 us
    // units as 0A. Electrode 2 stands at offset 8 + 2, and the loop adds the zeros of electrodes 4
    // to 31.
    std::string expected = "00-4D-14-0A-87-00-00-08-00-00-40-C0";
    for (int i = 0; i < 28; ++i) expected += "-00";
    EXPECT_EQ(hex(op.getCommandData(1)), expected);
    // 33 does not agree with the 32 that p was built with. The refusal leaves the stored body
    // alone, as the queued bytes below show.
    EXPECT_THROW(op.encodeFullCommand(1, p, 33, 1), KestLib::KestError);
    op.sendFullCommand(1);
    ASSERT_EQ(host.queued.size(), 1u);
    EXPECT_EQ(host.queued[0].second, "Simple Stim Configuration Waveform Index #1");
    const auto& c = *host.queued[0].first->getFirstCommand();
    EXPECT_EQ(c.getSubCommandId(), KestLib::STIM_WF_WRITE);
    // Four bytes beginning with the slot number go in front of the 40-byte body, hence 44.
    ASSERT_EQ(c.getPayloadLength(), 44u);
    EXPECT_EQ(hex({c.payload().begin(), c.payload().begin() + 8}), "01-00-00-00-00-4D-14-0A");
    EXPECT_EQ(host.queued[0].first->TransactionTimeout.load(), 1000);
    EXPECT_TRUE(host.direct.empty());
}

TEST(SimpleStimEncoder, AmplitudeAboveALoweredCeilingIsNeverEncoded) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    SimpleStimulationParameters& p = *host.params[1];
    setExample(p);  // 1000 uA under the default ceiling
    p.setCSData(2, false);
    p.setCSData(3, true);
    op.encodeFullCommand(1, p, 32, 1);
    // A copy of the stored body, taken to show that the refused encode below does not alter the
    // slot's data.
    const std::vector<std::uint8_t> before = op.getCommandData(1);

    // Lowering the ceiling does not rewrite an amplitude that is already set: p keeps 1000 uA. The
    // setter alone therefore cannot hold the limit, and the encoder and both amplitude commands
    // check it again.
    ASSERT_EQ(SimpleStimulationParameters::setMaxAmplitude("500"), "500");
    EXPECT_FALSE(p.isAmplitudeWithinCeiling());
    EXPECT_THROW(op.encodeFullCommand(1, p, 32, 1), KestLib::KestError);
    EXPECT_EQ(op.getCommandData(1), before);
    EXPECT_THROW(op.sendStimSetAmplCommand(1, p), KestLib::KestError);
    EXPECT_THROW(op.sendStimSetAmplAtSampleCountCommand(1, 9, p), KestLib::KestError);
    EXPECT_TRUE(host.direct.empty());

    // Set again, the amplitude meets the ceiling and goes out.
    EXPECT_EQ(p.setAmplitude("1000"), "500");
    EXPECT_TRUE(p.isAmplitudeWithinCeiling());
    op.sendStimSetAmplCommand(1, p);
    ASSERT_EQ(host.direct.size(), 1u);
    EXPECT_EQ(hex(host.direct[0].body), "01-0A");
    // The ceiling outlives this test; left at 500 it would make setExample fail in tests that
    // follow in the same process.
    SimpleStimulationParameters::setMaxAmplitude(
        SimpleStimulationParameters::DEFAULT_MAX_AMPLITUDE);
}

TEST(SimpleStimEncoder, EncodedPulseWidths) {
    SimpleStimulationParameters p(0, 32, 1);
    // The code is the width in units of 10 us, so 1220 us gives 122 and fits one byte. The integer
    // setter takes 0 as well.
    for (const auto& [pw, code] : std::vector<std::pair<int, int>>{{30, 3}, {1220, 122}, {0, 0}}) {
        p.setPulseWidth(pw);
        EXPECT_EQ(SimpleStimulationOperation::encodePw(p), code) << pw;
    }
}

TEST(SimpleStimEncoder, SampleCountStartMarksTheActiveSlotsOnlyWhenWritten) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    host.enabled = {true, false, true, false};
    op.sendStimAtSampleCountCommand(1000, true);
    ASSERT_EQ(host.direct.size(), 1u);
    EXPECT_EQ(host.direct[0].sub, KestLib::STIM_ON_OFF_STRUCT_MS_WRITE);
    // 1000 is 0x03E8 and goes out low byte first. Then comes the active mask 0F and last the
    // enabled mask 05 for slots 0 and 2.
    EXPECT_EQ(hex(host.direct[0].body), "E8-03-00-00-0F-05");
    // The busy marks follow the active mask, so slots 1 and 3 are marked although they are not
    // enabled.
    EXPECT_EQ(host.markedBusy, (std::vector<int>{0, 1, 2, 3}));

    // Slot 1 waits for another delay: not in the active mask for delay 0.
    host.params[1]->setWaveformDelay(20);
    host.markedBusy.clear();
    op.sendStimNowAtSampleCountCommand(7, true);
    EXPECT_EQ(host.direct[1].sub, KestLib::STIM_NOW_ON_MS);
    EXPECT_EQ(hex(host.direct[1].body), "07-00-00-00-05");  // no mask byte for stim-now
    EXPECT_EQ(host.markedBusy, (std::vector<int>{0, 2, 3}));

    // The host still records this third body, so it can be checked while the busy marks stay away.
    // Passing false leaves the active mask out, and the enabled mask follows the count directly.
    host.writeResult = SESSION_NOT_STARTED_ERROR;
    host.markedBusy.clear();
    op.sendStimAtSampleCountCommand(1000, false);
    EXPECT_EQ(hex(host.direct[2].body), "E8-03-00-00-05");
    EXPECT_TRUE(host.markedBusy.empty());
}

TEST(SimpleStimEncoder, EnableCommandsAndDirectChanges) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    host.enabled = {false, true, false, false};
    auto plain = op.getStimEnableCommand(KestLib::STIM_ON_OFF_STRUCT_WRITE, 0, false);
    EXPECT_EQ(plain->getSubCommandId(), KestLib::STIM_ON_OFF_STRUCT_WRITE);
    EXPECT_EQ(hex(plain->getPayloadBytes().value()), "02");
    // A delay other than 0 turns the plain sub command into its delayed form and puts a word in
    // front: 500 is 0x01F4, and with bit 31 set it goes out as F4-01-00-80. Sample counts carry no
    // such bit.
    auto delayed = op.getStimEnableCommand(KestLib::STIM_ON_OFF_STRUCT_WRITE, 500, true);
    EXPECT_EQ(delayed->getSubCommandId(), KestLib::STIM_ON_OFF_STRUCT_MS_WRITE);
    // No slot has a delay of 500 ms: both masks are empty.
    EXPECT_EQ(hex(delayed->getPayloadBytes().value()), "F4-01-00-80-00-00");
    EXPECT_TRUE(host.direct.empty());  // built, not sent

    SimpleStimulationParameters& p = *host.params[2];
    setExample(p);
    op.sendStimSetPwCommand(2, p);
    // Four different bytes make the low-byte-first order of the count visible: 04-03-02-01, then
    // slot 2 and the value. The period index further down goes the other way, high byte first, as
    // 00-4D.
    op.sendStimSetPwAtSampleCountCommand(2, 0x01020304, p);
    op.sendStimSetAmplCommand(2, p);
    op.sendStimSetAmplAtSampleCountCommand(2, 9, p);
    op.sendStimSetFreqCommand(2, p);
    op.sendStimSetFreqAtSampleCountCommand(2, 9, p);
    // Two bytes go in and one goes out: the body expected below is the first byte alone.
    op.sendStimNowCommand({0x05, 0xFF});
    // One byte per slot in slot order: SIMPLE_STIM is 1, OFF 0, STIM_NOW 2 and DW_STIM 3.
    op.simpleStimWriteMode(
        {KestLib::Types::WaveformMode::SIMPLE_STIM, KestLib::Types::WaveformMode::OFF,
         KestLib::Types::WaveformMode::STIM_NOW, KestLib::Types::WaveformMode::DW_STIM});
    const std::vector<std::pair<std::uint16_t, std::string>> expected = {
        {KestLib::STIM_CHANGE_PW, "02-0A"},
        {KestLib::STIM_CHANGE_PW_ON_MS, "04-03-02-01-02-0A"},
        {KestLib::STIM_CHANGE_AMP, "02-14"},
        {KestLib::STIM_CHANGE_AMP_ON_MS, "09-00-00-00-02-14"},
        {KestLib::STIM_CHANGE_FREQ, "02-00-4D"},
        {KestLib::STIM_CHANGE_FREQ_ON_MS, "09-00-00-00-02-00-4D"},
        {KestLib::STIM_NOW, "05"},
        {KestLib::STIM_WRITE_MODE, "01-00-02-03"},
    };
    ASSERT_EQ(host.direct.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host.direct[i].sub, expected[i].first) << i;
        EXPECT_EQ(hex(host.direct[i].body), expected[i].second) << i;
    }
    // Slots run from 0 to 3, so 4 is refused. Both calls throw before they write, which the
    // unchanged count confirms.
    EXPECT_THROW(op.sendStimSetPwCommand(4, p), KestLib::KestError);
    EXPECT_THROW(op.sendStimNowCommand({}), KestLib::KestError);
    EXPECT_EQ(host.direct.size(), expected.size());
}

TEST(SimpleStimEncoder, StimulationDeltaKeepsItsCeiling) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    EXPECT_EQ(op.setStimDeltaCountMS(""), "");
    // 6000 is cut to the ceiling of 5000, while text that is no number gives 0. 99999999999 does
    // not fit a 32-bit integer and also ends at 0, not at the ceiling. The override below raises
    // the ceiling to 10800000 and does not remove it.
    EXPECT_EQ(op.setStimDeltaCountMS("6000"), "5000");
    EXPECT_EQ(op.setStimDeltaCountMS("abc"), "0");
    EXPECT_EQ(op.setStimDeltaCountMS("99999999999"), "0");
    op.overrideMaximumStimAtDeltaTicCount(true);
    EXPECT_EQ(op.setStimDeltaCountMS("6000"), "6000");
    EXPECT_EQ(op.setStimDeltaCountMS("20000000"), "10800000");
    EXPECT_EQ(op.getStimDeltaCount(), 10800000);
}

TEST(SimpleStimEncoder, EditorRowsAndTheirCsValues) {
    RecordingHost host;
    SimpleStimulationOperation op(host);
    SimpleStimulationParameters& p = *host.params[0];
    setExample(p);
    // Entry 0 of the box means none, so entry 6 is electrode 5. The result is true when the other
    // side of the row had to change as well.
    EXPECT_FALSE(op.applyComboBoxSelection(6, 0, 0, false));  // anode electrode 5
    EXPECT_EQ(p.getCSData(5), 64);
    // Electrode 5 as cathode of the same row: the anode side becomes none.
    EXPECT_TRUE(op.applyComboBoxSelection(6, 0, 0, true));
    EXPECT_EQ(op.cathodeSetting(0, 0), 5);
    EXPECT_EQ(op.anodeSetting(0, 0), -1);
    EXPECT_EQ(p.getCSData(5), 0xC0);
    EXPECT_FALSE(op.isElectrodeIndexUnused(0, 5));
    // With row 0 passed as the exception the electrode counts as unused, since that row is the one
    // holding it.
    EXPECT_TRUE(op.isElectrodeIndexUnused(0, 5, 0));
    // Another electrode for the cathode clears the previous one.
    EXPECT_FALSE(op.applyComboBoxSelection(8, 0, 0, true));
    EXPECT_EQ(p.getCSData(5), 0);
    EXPECT_EQ(p.getCSData(7), 0xC0);
    // "None" clears the CS value and keeps the row's setting.
    EXPECT_FALSE(op.applyComboBoxSelection(0, 0, 0, true));
    EXPECT_EQ(p.getCSData(7), 0);
    EXPECT_THROW(op.applyComboBoxSelection(34, 1, 0, true), KestLib::KestError);  // electrode 33
    EXPECT_THROW(op.applyComboBoxSelection(1, 128, 0, true), KestLib::KestError);
    op.clearStimPairSettings(0);
    EXPECT_TRUE(op.isElectrodeIndexUnused(0, 7));

    p.setCSData(2, false);
    p.setCSData(3, true);
    // Byte 0x01 selects slot 0. Electrodes 5 and 7 were used and cleared above, and with a CS
    // value of 0 they do not appear in the Config list.
    EXPECT_EQ(op.getCurrentStimDefinition({0x01}),
              "StimNow bits = 01\n\nBit:[0], PW:[100], Ampl:[1000], Freq:[" +
                  p.getRate().getDisplayedDeviceValue() + "]\nConfig:[E2:0x40,E3:0xC0]");
    EXPECT_EQ(op.getCurrentStimDefinition({}), "StimNow bits = \n");
}
