/*
 * Encodes the simple-stimulation state of four waveform slots into STIM command bytes and hands
 * them to the host for sending. A slot description takes two steps: it is first encoded or stored
 * in the slot's byte buffer, then queued from there, so the order of those calls matters.
 * Parameter changes instead run from an encoder straight into a direct write, and nothing of them
 * is kept here. The editor rows are a separate per-slot table whose selections are also written
 * through to the host's parameters. Slot numbers pass one range check before they index a table or
 * go into a command as an argument.
 */
#include "stim/SimpleStimulationOperation.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
// The function-local static is bound on the first call, so the logger is not looked up during
// static initialisation, whose order across source files is not fixed.
KestLib::Logger& log() {
    static KestLib::Logger& l =
        KestLib::KestLogger::getLogger("ServerModel.SimpleStimulationOperation");
    return l;
}

// Appends the low byte first whatever the byte order of the machine: 0x80000064 goes out as 64 00
// 00 80.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string countText(std::optional<std::uint32_t> count) {
    return count ? std::to_string(*count) : std::string("NOT_USED");
}

// [count] slot, value bytes; the second sub id with a count.
SimpleStimulationOperation::Encoded change(std::uint16_t subId, std::uint16_t subIdWithCount,
                                           int waveform, std::optional<std::uint32_t> count,
                                           std::initializer_list<std::uint8_t> value) {
    // Slot 2 with the value byte 0x19 and a count of 1000 gives E8 03 00 00 02 19; without a count
    // the body is just 02 19.
    SimpleStimulationOperation::Encoded e;
    // Tests whether a count is present, not its value, so a count of 0 still selects the timed sub
    // id and adds four zero bytes.
    e.subId = count ? subIdWithCount : subId;
    if (count) putU32(e.body, *count);
    e.body.push_back(static_cast<std::uint8_t>(waveform));
    e.body.insert(e.body.end(), value);
    return e;
}
}  // namespace

// Only a reference to the host is kept, so the host has to outlive this object.
SimpleStimulationOperation::SimpleStimulationOperation(SimpleStimHost& host) : host_(host) {
    // The member initialisers leave zeros, and 0 is a real electrode number here; without this
    // fill each row would start out as using electrode 0 on both sides.
    for (auto& rows : cathodeSettingValues_) rows.fill(-1);
    for (auto& rows : anodeSettingValues_) rows.fill(-1);
}

std::size_t SimpleStimulationOperation::checkedSlot(int waveform) {
    // The sign is tested before the cast, since a negative number turned into size_t would be a
    // huge index.
    if (waveform < 0 || waveform >= NUM_WAVEFORMS)
        throw KestLib::KestError(fmt::format("waveform slot {} is not one of 0 to 3", waveform));
    return static_cast<std::size_t>(waveform);
}

void SimpleStimulationOperation::requireAmplitudeWithinCeiling(
    const SimpleStimulationParameters& stimParams) {
    // Asked again at encoding time because the ceiling is not part of the stored amplitude and can
    // drop after that was set. The full description and the amplitude change call this; the pulse
    // width and rate changes carry no amplitude and do not.
    if (stimParams.isAmplitudeWithinCeiling()) return;
    throw KestLib::KestError(fmt::format(
        "amplitude {} uA of waveform slot {} is above the maximum amplitude of {} uA; set it "
        "again",
        stimParams.getAmplitude().DeviceValue(), stimParams.waveFormNum(),
        SimpleStimulationParameters::getMaxAmplitude()));
}

// ---- Editor state ----

bool SimpleStimulationOperation::applyComboBoxSelection(int theSelectedIndex, int theSettingsIndex,
                                                        int waveform, bool cathode) {
    log().info(
        "applyComboBoxSelection() called, theSelectedIndex = {}, theSettingsIndex = {}, waveform "
        "= {}, cathode = {}",
        theSelectedIndex, theSettingsIndex, waveform, KestLib::boolText(cathode));
    // Slot, row and electrode are all checked before the tables or the parameters are written, so
    // a refused call leaves both as they were.
    const std::size_t slot = checkedSlot(waveform);
    if (theSettingsIndex < 0 || theSettingsIndex >= NUM_PAIRS)
        throw KestLib::KestError(
            fmt::format("editor row {} is not one of 0 to {}", theSettingsIndex, NUM_PAIRS - 1));
    SimpleStimulationParameters& params = host_.simpleStimulationParameters(waveform);
    // List entry 0 stands for none, so entry k maps to electrode k - 1; for entry 0 this is -1 and
    // is not used as an index.
    const int e = theSelectedIndex - 1;
    // Checked before anything changes.
    if (theSelectedIndex > 0 && e >= params.numDataItems())
        throw KestLib::KestError(
            fmt::format("electrode {} is not one of the {} electrodes", e, params.numDataItems()));
    const auto row = static_cast<std::size_t>(theSettingsIndex);
    // References into the two tables let the rest of the method work on this side and the other
    // side without asking again which one is the cathode.
    int& thisSide = (cathode ? cathodeSettingValues_ : anodeSettingValues_)[slot][row];
    int& otherSide = (cathode ? anodeSettingValues_ : cathodeSettingValues_)[slot][row];
    // A copy, because thisSide is a reference and may be overwritten below.
    const int previous = thisSide;
    bool result = false;
    // The old electrode is cleared before the new one is set. When the same electrode is picked
    // again, the reverse order would wipe the data just written.
    if (previous != -1) {
        log().debug("applyComboBoxSelection:  clearing CSdata for waveform {}, at index = {}",
                    waveform, previous);
        params.clearCSData(previous);
    }
    if (theSelectedIndex > 0) {
        log().debug(
            "applyComboBoxSelection:  setting CSdata for waveform {}, at index = {}, "
            "cathode = {}",
            waveform, e, KestLib::boolText(cathode));
        params.setCSData(e, cathode);
        thisSide = e;
        // One electrode cannot be both sides of a row. With electrode 7 as the anode, picking
        // entry 8 for the cathode gives e = 7, sets the anode entry to -1 and returns true. Only
        // the row entry is reset: the electrode's data already holds the new side, and clearing it
        // would lose that. Other rows are not looked at; isElectrodeIndexUnused answers for them.
        if (otherSide == e) {
            log().info("Resetting CSdata for waveform {}, at index = {} to N/A", waveform, e);
            otherSide = -1;
            result = true;
        }
    } else {
        log().info("applyComboBoxSelection:  processing user selected N/A clear here.");
    }
    return result;
}

bool SimpleStimulationOperation::isElectrodeIndexUnused(int waveformIndex, int electrodeIndex,
                                                        int excludeRowIndex) const {
    const std::size_t slot = checkedSlot(waveformIndex);
    for (int row = 0; row < NUM_PAIRS; ++row) {
        // The default of -1 matches no row, so then all 128 are searched.
        if (row == excludeRowIndex) continue;
        const auto r = static_cast<std::size_t>(row);
        // An exact comparison, so asking for -1 finds rows that have a side set to none and
        // reports it as used.
        if (cathodeSettingValues_[slot][r] == electrodeIndex ||
            anodeSettingValues_[slot][r] == electrodeIndex)
            return false;
    }
    return true;
}

void SimpleStimulationOperation::clearStimPairSettings(int waveformIndex) {
    // Resets the editor rows only; the electrode data in the host's parameters is not touched
    // here.
    const std::size_t slot = checkedSlot(waveformIndex);
    cathodeSettingValues_[slot].fill(-1);
    anodeSettingValues_[slot].fill(-1);
}

int SimpleStimulationOperation::cathodeSetting(int waveformIndex, int row) const {
    // A row out of range reads as none, while a bad slot throws. The row is tested first, so a
    // call with both wrong returns -1.
    if (row < 0 || row >= NUM_PAIRS) return -1;
    return cathodeSettingValues_[checkedSlot(waveformIndex)][static_cast<std::size_t>(row)];
}

int SimpleStimulationOperation::anodeSetting(int waveformIndex, int row) const {
    // Same order of tests as in cathodeSetting.
    if (row < 0 || row >= NUM_PAIRS) return -1;
    return anodeSettingValues_[checkedSlot(waveformIndex)][static_cast<std::size_t>(row)];
}

std::string SimpleStimulationOperation::getCurrentStimDefinition(
    const std::vector<std::uint8_t>& stimNowBits) const {
    std::string text = "StimNow bits = " + KestLib::hexDump(stimNowBits) + "\n";
    // The heading dumps the whole vector, but only its first byte selects slots. An empty vector
    // counts as no bits and leaves the heading alone.
    const std::uint8_t bits = stimNowBits.empty() ? 0 : stimNowBits[0];
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        // Bits 0 to 3 stand for the slots; higher bits appear in the dump but select nothing.
        if (!(bits & (1u << i))) continue;
        const SimpleStimulationParameters& p = host_.simpleStimulationParameters(i);
        text += fmt::format("\nBit:[{}], PW:[{}], Ampl:[{}], Freq:[{}]\nConfig:[", i,
                            p.getPulseWidth(), p.getAmplitude().getDisplayedDeviceValue(),
                            p.getRate().getDisplayedDeviceValue());
        // Puts the comma before each entry except the first printed one. The electrode number
        // cannot decide this, as electrodes with the value 0 are skipped.
        bool first = true;
        for (int e = 0; e < p.numDataItems(); ++e) {
            const std::uint8_t v = p.getCSData(e);
            if (v == 0) continue;
            text += fmt::format("{}E{}:0x{:02X}", first ? "" : ",", e, v);
            first = false;
        }
        text += "]";
    }
    return text;
}

// ---- Slot descriptions ----

const std::vector<std::uint8_t>& SimpleStimulationOperation::getCommandData(int waveform) const {
    // The caller gets a view of the stored buffer, not a copy: a later encodeFullCommand or
    // setCommandData for the slot changes it and can invalidate iterators into it.
    return waveformCommandData_[checkedSlot(waveform)];
}

void SimpleStimulationOperation::setCommandData(int waveform, std::vector<std::uint8_t> bytes) {
    // Takes a ready-made description in place of encodeFullCommand; sendFullCommand then sends
    // these bytes as given.
    waveformCommandData_[checkedSlot(waveform)] = std::move(bytes);
}

std::uint8_t SimpleStimulationOperation::encodePw(const SimpleStimulationParameters& stimParams) {
    // A pulse width without a device value (-10, -11) comes out as 0, which the
    // device refuses.
    int v = (stimParams.getPulseWidth() + 5) / 10;
    // Adding 5 before the division rounds to the nearest ten: 64 gives 6 and 65 gives 7. The
    // largest width that fits the byte is 2554, giving 255; 2555 gives 256 and is cut to 255. The
    // -10 and -11 cases reach 0 because integer division truncates toward zero.
    if (v > 255 || v < 0) {
        log().error("encodePw():  PulseWidth of {} is too large, resetting to 255", v);
        v = 255;
    }
    log().debug("encodePw():  pulseWidth = {}", v);
    return static_cast<std::uint8_t>(v);
}

void SimpleStimulationOperation::encodeFullCommand(int waveform,
                                                   const SimpleStimulationParameters& stimParams,
                                                   int aNumElectrodes, int /*aNumSlices*/) {
    // All three checks come before the stored buffer is touched, so a refused call keeps the
    // slot's earlier description.
    const std::size_t slot = checkedSlot(waveform);
    requireAmplitudeWithinCeiling(stimParams);
    if (aNumElectrodes < 0 || aNumElectrodes > stimParams.numDataItems())
        throw KestLib::KestError(fmt::format("{} electrodes asked for, the parameters hold {}",
                                             aNumElectrodes, stimParams.numDataItems()));
    std::vector<std::uint8_t>& d = waveformCommandData_[slot];
    const std::size_t size = DESCRIPTION_HEADER_SIZE + static_cast<std::size_t>(aNumElectrodes);
    // 32 electrodes need 8 + 32 = 40 bytes. A buffer of the right size is reused without clearing,
    // which works because every header byte and every electrode byte is written below; a header
    // field added later must be written too, or old bytes would remain.
    if (d.size() != size) d.assign(size, 0);
    const auto rate = stimParams.getRate().DeviceIndexValueHiLo();
    d[0] = rate.at(0);
    d[1] = rate.at(1);
    d[2] = stimParams.getAmplitude().DeviceIndexValue();
    d[3] = encodePw(stimParams);
    d[4] = PAR_BYTE;
    log().debug("PAR (Passive Active Recharge) byte = {:02X}", PAR_BYTE);
    d[5] = 0;
    d[6] = 0;
    d[7] = 8;
    const auto& cs = stimParams.getCSData();
    // The count was checked above against the electrodes the parameters hold, and the buffer was
    // sized from it, so it bounds both the read and the write.
    std::copy_n(cs.begin(), aNumElectrodes, d.begin() + DESCRIPTION_HEADER_SIZE);
}

void SimpleStimulationOperation::sendFullCommand(int waveform) {
    const std::size_t slot = checkedSlot(waveform);
    std::vector<std::uint8_t> payload;
    // The slot number takes four bytes here, but a single byte in the parameter changes. With a
    // 40-byte description the payload is 44 bytes.
    putU32(payload, static_cast<std::uint32_t>(waveform));
    // Sends what is stored without encoding again, so encodeFullCommand or setCommandData has to
    // run first, and once more after a parameter change that should reach the device.
    payload.insert(payload.end(), waveformCommandData_[slot].begin(),
                   waveformCommandData_[slot].end());
    log().debug(
        "Queuing up a Simple Stim Configuration for Waveform Index #{}, payload len = {}, payload "
        "= {}",
        waveform, payload.size(), KestLib::hexDump(payload));
    auto t = std::make_shared<KestLib::Transaction>();
    t->TransactionTimeout = 1000;
    t->addCommand(std::make_shared<KestLib::Command>(KestLib::STIM, KestLib::STIM_WF_WRITE,
                                                     static_cast<std::uint16_t>(payload.size()),
                                                     payload));
    host_.queueTransaction(std::move(t),
                           fmt::format("Simple Stim Configuration Waveform Index #{}", waveform));
}

// ---- Direct commands ----

int SimpleStimulationOperation::sendDirect(std::uint16_t subId,
                                           const std::vector<std::uint8_t>& body,
                                           const char* what) {
    std::vector<std::uint8_t> written;
    // The write's code is passed up, but of the callers here only sendStimWithSampleCountCommand
    // acts on it.
    const int code = host_.sendDirect(KestLib::STIM, subId, body, written);
    log().debug("{} = {}", what, KestLib::hexDump(written));
    return code;
}

void SimpleStimulationOperation::simpleStimWriteMode(
    const std::array<KestLib::Types::WaveformMode, 4>& modes) {
    std::vector<std::uint8_t> body;
    // One byte per slot, in slot order, so the position in the array decides which slot a mode
    // belongs to.
    for (const auto m : modes) body.push_back(static_cast<std::uint8_t>(m));
    sendDirect(KestLib::STIM_WRITE_MODE, body, "simpleStimWriteMode()");
}

void SimpleStimulationOperation::sendStimNowCommand(const std::vector<std::uint8_t>& stimNowBits) {
    // Must precede the read of element 0. Unlike getCurrentStimDefinition, which takes an empty
    // vector as no bits, a command needs a byte to send.
    if (stimNowBits.empty()) throw KestLib::KestError("sendStimNowCommand(): no stim-now bits");
    sendDirect(KestLib::STIM_NOW, {stimNowBits[0]}, "sendStimNowCommand()");
}

std::uint8_t SimpleStimulationOperation::getWaveformBits(int delay) const {
    // With slots 0, 1 and 3 active and only 1 and 3 enabled, the result is 0x0A, while
    // getWaveformActiveMaskBits gives 0x0B.
    std::uint8_t bits = 0;
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (host_.isWaveformActiveMask(i, delay) && host_.isWaveformEnabled(i))
            bits |= static_cast<std::uint8_t>(1u << i);
    return bits;
}

std::uint8_t SimpleStimulationOperation::getWaveformActiveMaskBits(int delay) const {
    // Leaves out the enabled flag, so it also holds slots that are active for this delay but
    // switched off.
    std::uint8_t bits = 0;
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (host_.isWaveformActiveMask(i, delay)) bits |= static_cast<std::uint8_t>(1u << i);
    return bits;
}

std::shared_ptr<KestLib::Command> SimpleStimulationOperation::getStimEnableCommand(
    std::uint16_t aMsgSubId, int delay, bool newFW) const {
    log().error("getStimEnableCommand() called, aMsgId = {}, delay = {}", aMsgSubId, delay);
    std::vector<std::uint8_t> body;
    std::uint16_t subId = aMsgSubId;
    // A positive delay replaces the caller's sub id, because the body then starts with a time
    // word. At 0 or below the caller's sub id stays and no word is added.
    if (delay > 0) {
        subId = KestLib::STIM_ON_OFF_STRUCT_MS_WRITE;
        // The flag bit marks the word as a delay relative to now rather than an absolute sample
        // count: a delay of 100 becomes 0x80000064.
        const std::uint32_t word =
            static_cast<std::uint32_t>(delay) | static_cast<std::uint32_t>(DURATION_DELTA_BIT_MASK);
        log().error("sendStimEnableCommand() called, copying delayBytes = {:08X}", word);
        putU32(body, word);
    }
    // The mask byte goes before the waveform bits. Both are looked up with the same delay, so
    // slots active under another delay are in neither. The longest body is 4 + 1 + 1 = 6 bytes.
    if (newFW) body.push_back(getWaveformActiveMaskBits(delay));
    body.push_back(getWaveformBits(delay));
    auto command = std::make_shared<KestLib::Command>(
        KestLib::STIM, subId, static_cast<std::uint16_t>(body.size()), body);
    log().error("Write WaveForm Enable Command Data = {}",
                KestLib::hexDump(command->getByteBuffer()));
    return command;
}

void SimpleStimulationOperation::sendStimWithSampleCountCommand(std::uint32_t sampleCount,
                                                                std::uint16_t subMsgId,
                                                                bool newFW) {
    std::vector<std::uint8_t> body;
    putU32(body, sampleCount);  // an absolute sample count: no flag bit
    // The extra mask byte belongs to the on/off structure alone; for the stim-now sub id newFW
    // changes nothing.
    if (newFW && subMsgId == KestLib::STIM_ON_OFF_STRUCT_MS_WRITE)
        body.push_back(getWaveformActiveMaskBits(0));
    body.push_back(getWaveformBits(0));
    const std::string what = fmt::format("sendStimWithSampleCountCommand({})", subMsgId);
    if (sendDirect(subMsgId, body, what.c_str()) != 0) {
        // Nothing reached the device: no slot is taken.
        log().error("{}: the command was not written, no slot is marked busy", what);
        return;
    }
    // Goes by the active mask, not the enabled flag, so an active slot that is switched off is
    // marked busy as well.
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (host_.isWaveformActiveMask(i, 0)) host_.setSimpleStimUsage(i, true);
}

void SimpleStimulationOperation::sendStimNowAtSampleCountCommand(std::uint32_t sampleCount,
                                                                 bool newFW) {
    // Differs from sendStimAtSampleCountCommand in the sub id alone, and through it in whether the
    // mask byte can be added.
    sendStimWithSampleCountCommand(sampleCount, KestLib::STIM_NOW_ON_MS, newFW);
}

void SimpleStimulationOperation::sendStimAtSampleCountCommand(std::uint32_t sampleCount,
                                                              bool newFW) {
    sendStimWithSampleCountCommand(sampleCount, KestLib::STIM_ON_OFF_STRUCT_MS_WRITE, newFW);
}

SimpleStimulationOperation::Encoded SimpleStimulationOperation::encodeStimSetPwCommand(
    int waveform, std::optional<std::uint32_t> sampleCount,
    const SimpleStimulationParameters& stimParams) {
    // Called for its exception only. The slot is later narrowed to one byte, where an unchecked
    // 256 would turn into slot 0.
    checkedSlot(waveform);
    Encoded e = change(KestLib::STIM_CHANGE_PW, KestLib::STIM_CHANGE_PW_ON_MS, waveform,
                       sampleCount, {encodePw(stimParams)});
    log().debug("encodeStimSetPwCommand({}, {}) = {}", waveform, countText(sampleCount),
                KestLib::hexDump(e.body));
    return e;
}

SimpleStimulationOperation::Encoded SimpleStimulationOperation::encodeStimSetAmplCommand(
    int waveform, std::optional<std::uint32_t> sampleCount,
    const SimpleStimulationParameters& stimParams) {
    checkedSlot(waveform);
    // Comes before encoding, so an amplitude above the ceiling throws and the send methods built
    // on this write nothing.
    requireAmplitudeWithinCeiling(stimParams);
    Encoded e = change(KestLib::STIM_CHANGE_AMP, KestLib::STIM_CHANGE_AMP_ON_MS, waveform,
                       sampleCount, {stimParams.getAmplitude().DeviceIndexValue()});
    log().debug("encodeStimSetAmplCommand({}, {}) = {}", waveform, countText(sampleCount),
                KestLib::hexDump(e.body));
    return e;
}

SimpleStimulationOperation::Encoded SimpleStimulationOperation::encodeStimSetFreqCommand(
    int waveform, std::optional<std::uint32_t> sampleCount,
    const SimpleStimulationParameters& stimParams) {
    checkedSlot(waveform);
    const auto& rate = stimParams.getRate();
    // The rate index goes high byte first, as in the full description, although a sample count in
    // the same body goes low byte first.
    Encoded e = change(KestLib::STIM_CHANGE_FREQ, KestLib::STIM_CHANGE_FREQ_ON_MS, waveform,
                       sampleCount, {rate.DeviceIndexValueHi(), rate.DeviceIndexValueLo()});
    log().debug("encodeStimSetFreqCommand({}, {}) = {}", waveform, countText(sampleCount),
                KestLib::hexDump(e.body));
    return e;
}

void SimpleStimulationOperation::sendChange(const Encoded& e, const char* what) {
    // The write's code is dropped here, so a caller of the parameter changes gets no sign of a
    // failed write.
    sendDirect(e.subId, e.body, what);
}

void SimpleStimulationOperation::sendStimSetPwCommand(int waveform,
                                                      const SimpleStimulationParameters& p) {
    // nullopt selects the immediate form of the command; the sample-count variants pass their
    // number, which makes the optional hold a value even when it is 0.
    sendChange(encodeStimSetPwCommand(waveform, std::nullopt, p), "sendStimSetPwCommand()");
}
void SimpleStimulationOperation::sendStimSetPwAtSampleCountCommand(
    int waveform, std::uint32_t sampleCount, const SimpleStimulationParameters& p) {
    sendChange(encodeStimSetPwCommand(waveform, sampleCount, p),
               "sendStimSetPwAtSampleCountCommand()");
}
void SimpleStimulationOperation::sendStimSetAmplCommand(int waveform,
                                                        const SimpleStimulationParameters& p) {
    sendChange(encodeStimSetAmplCommand(waveform, std::nullopt, p), "sendStimSetAmplCommand()");
}
void SimpleStimulationOperation::sendStimSetAmplAtSampleCountCommand(
    int waveform, std::uint32_t sampleCount, const SimpleStimulationParameters& p) {
    sendChange(encodeStimSetAmplCommand(waveform, sampleCount, p),
               "sendStimSetAmplAtSampleCountCommand()");
}
void SimpleStimulationOperation::sendStimSetFreqCommand(int waveform,
                                                        const SimpleStimulationParameters& p) {
    sendChange(encodeStimSetFreqCommand(waveform, std::nullopt, p), "sendStimSetFreqCommand()");
}
void SimpleStimulationOperation::sendStimSetFreqAtSampleCountCommand(
    int waveform, std::uint32_t sampleCount, const SimpleStimulationParameters& p) {
    sendChange(encodeStimSetFreqCommand(waveform, sampleCount, p),
               "sendStimSetFreqAtSampleCountCommand()");
}

// ---- Stimulation delta ----

void SimpleStimulationOperation::overrideMaximumStimAtDeltaTicCount(bool applyOverride) {
    // Changes the limit for later calls of setStimDeltaCountMS; a count already stored is not
    // adjusted.
    maximumStimAtDeltaTicCount_ =
        applyOverride ? OVERRRIDE_MAXIMUM_STIM_AT_DELTA_TIC_COUNT : MAXIMUM_STIM_AT_DELTA_TIC_COUNT;
}

std::string SimpleStimulationOperation::setStimDeltaCountMS(const std::string& text) {
    log().debug("setStimDeltaCountMS() called, text = {}", text);
    // Returns before anything is stored, so an empty text keeps the earlier count.
    if (text.empty()) return "";
    long long v = 0;
    try {
        std::size_t used = 0;
        v = std::stoll(text, &used);
        // stoll stops at the first character that is no digit, so "12x" would otherwise pass as
        // 12. Blanks after the number are accepted.
        if (KestLib::trimBlanks(text.substr(used)).size() != 0)
            throw std::invalid_argument("trailing characters");
        // Keeps the later cast to int from changing the value. Such a number ends as 0, not as the
        // ceiling: "9999999999" fits a long long but gives 0.
        if (v > 2147483647LL || v < -2147483648LL) throw std::out_of_range("not an int");
    } catch (const std::invalid_argument& e) {
        log().error("Format Exception:  e = {}", e.what());
        v = 0;
    } catch (const std::out_of_range& e) {
        log().error("Overflow Exception:  e = {}", e.what());
        v = 0;
    }
    // With the default ceiling "20000" is stored as 5000; with the override it stays 20000.
    if (v > maximumStimAtDeltaTicCount_) {
        log().error(
            "setStimDeltaCountMS() called, requested stimDeltaCount = {} exceeds max of {} "
            "millseconds (3 hours).",
            v, maximumStimAtDeltaTicCount_);
        v = maximumStimAtDeltaTicCount_;
    }
    stimDeltaCount_ = static_cast<int>(v);
    // Returns the stored number rather than the text passed in, so the caller can show what was
    // really taken over.
    return std::to_string(stimDeltaCount_);
}

}  // namespace ServerModel
