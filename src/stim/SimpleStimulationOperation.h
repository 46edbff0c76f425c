#pragma once
// SimpleStimulationOperation: the simple-stimulation encoder. It turns the
// per-slot SimpleStimulationParameters into device commands (the slot's
// waveform description, the on/off and stim-now commands, immediate and
// sample-count-timed parameter changes) and keeps the editor state of an
// embedding program (which electrode each of the 128 editor rows of a slot
// uses as cathode and anode). Byte layouts: docs/stimulation.md, "Simple
// stimulation".
//
// "Direct" commands are written to the link at once, past the transaction
// queue (SimpleStimHost::sendDirect); the slot descriptions are queued.
// Nothing is reported back: the command manager logs refused or failed writes.
// Slot numbers outside 0 to 3, electrode numbers outside a slot's parameters
// and an amplitude above the ceiling in force (lowered after the amplitude was
// set) throw KestError before anything is encoded or sent.
//
// Threads: used by one thread at a time (the embedding program's).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Command.h"
#include "stim/SimpleStimHost.h"
#include "stim/SimpleStimulationParameters.h"
#include "stim/StimWaveform.h"

namespace ServerModel {

class SimpleStimulationOperation {
  public:
    static constexpr int NUM_WAVEFORMS = 4;
    static constexpr int NUM_PAIRS = 128;  // editor rows per slot
    static constexpr int MAXIMUM_STIM_AT_DELTA_TIC_COUNT = 5000;
    static constexpr int OVERRRIDE_MAXIMUM_STIM_AT_DELTA_TIC_COUNT = 10800000;  // 3 hours
    static constexpr std::uint8_t PAR_BYTE = 0x87;  // passive/active recharge: bits 7, 2, 1, 0
    static constexpr std::size_t DESCRIPTION_HEADER_SIZE = 8;

    // A command body and the sub id it goes out with.
    struct Encoded {
        std::uint16_t subId = 0;
        std::vector<std::uint8_t> body;
    };

    explicit SimpleStimulationOperation(SimpleStimHost& host);
    SimpleStimulationOperation(const SimpleStimulationOperation&) = delete;
    SimpleStimulationOperation& operator=(const SimpleStimulationOperation&) = delete;

    // ---- Editor state ----
    void setCathodeItems(std::vector<std::string> theDataItems) {
        cathodeItems_ = std::move(theDataItems);
    }
    void setAnodeItems(std::vector<std::string> theDataItems) {
        anodeItems_ = std::move(theDataItems);
    }
    const std::vector<std::string>& cathodeItems() const { return cathodeItems_; }
    const std::vector<std::string>& anodeItems() const { return anodeItems_; }
    // Row theSettingsIndex of slot `waveform` now uses list entry
    // theSelectedIndex (0: none, k: electrode k - 1) on its cathode side
    // (cathode true) or anode side. True when the other side of the row used
    // that electrode and was reset to none.
    bool applyComboBoxSelection(int theSelectedIndex, int theSettingsIndex, int waveform,
                                bool cathode);
    // False when a row of the slot other than excludeRowIndex uses the electrode.
    bool isElectrodeIndexUnused(int waveformIndex, int electrodeIndex,
                                int excludeRowIndex = -1) const;
    // Every row of the slot back to none on both sides.
    void clearStimPairSettings(int waveformIndex);
    // The row's electrodes (-1: none).
    int cathodeSetting(int waveformIndex, int row) const;
    int anodeSetting(int waveformIndex, int row) const;

    // "StimNow bits = {hex}", then per slot whose bit is set in stimNowBits[0]:
    // its pulse width, amplitude, rate and electrodes in use.
    std::string getCurrentStimDefinition(const std::vector<std::uint8_t>& stimNowBits) const;

    // ---- Slot descriptions ----
    const std::vector<std::uint8_t>& getCommandData(int waveform) const;
    void setCommandData(int waveform, std::vector<std::uint8_t> bytes);
    // (pulse width + 5) / 10, 255 when that leaves a byte; 0 for a pulse width
    // without a device value.
    static std::uint8_t encodePw(const SimpleStimulationParameters& stimParams);
    // The slot's description: rate period index (high byte first), amplitude
    // index, encoded pulse width, PAR byte, 0, 0, 8, then the CS values of
    // electrodes 0 to aNumElectrodes - 1 (more than the parameters hold throws).
    void encodeFullCommand(int waveform, const SimpleStimulationParameters& stimParams,
                           int aNumElectrodes, int aNumSlices);
    // Queues STIM_WF_WRITE with the slot number (u32) and its description.
    void sendFullCommand(int waveform);

    // ---- Direct commands ----
    void simpleStimWriteMode(const std::array<KestLib::Types::WaveformMode, 4>& modes);
    // STIM_NOW with stimNowBits[0] (no bits: KestError).
    void sendStimNowCommand(const std::vector<std::uint8_t>& stimNowBits);
    // Builds, does not send: [delay | 0x80000000 when delay > 0, and then the
    // sub id is STIM_ON_OFF_STRUCT_MS_WRITE] [active-mask bits when newFW]
    // waveform bits.
    std::shared_ptr<KestLib::Command> getStimEnableCommand(std::uint16_t aMsgSubId, int delay,
                                                           bool newFW = false) const;
    // At an absolute sample count; the slots in the active mask are marked busy
    // when the command was written.
    void sendStimNowAtSampleCountCommand(std::uint32_t sampleCount, bool newFW = false);
    void sendStimAtSampleCountCommand(std::uint32_t sampleCount, bool newFW = false);
    void sendStimSetPwCommand(int waveform, const SimpleStimulationParameters& stimParams);
    void sendStimSetPwAtSampleCountCommand(int waveform, std::uint32_t sampleCount,
                                           const SimpleStimulationParameters& stimParams);
    void sendStimSetAmplCommand(int waveform, const SimpleStimulationParameters& stimParams);
    void sendStimSetAmplAtSampleCountCommand(int waveform, std::uint32_t sampleCount,
                                             const SimpleStimulationParameters& stimParams);
    void sendStimSetFreqCommand(int waveform, const SimpleStimulationParameters& stimParams);
    void sendStimSetFreqAtSampleCountCommand(int waveform, std::uint32_t sampleCount,
                                             const SimpleStimulationParameters& stimParams);
    // The bodies of the direct parameter changes: [count u32] slot, value bytes.
    static Encoded encodeStimSetPwCommand(int waveform, std::optional<std::uint32_t> sampleCount,
                                          const SimpleStimulationParameters& stimParams);
    static Encoded encodeStimSetAmplCommand(int waveform, std::optional<std::uint32_t> sampleCount,
                                            const SimpleStimulationParameters& stimParams);
    static Encoded encodeStimSetFreqCommand(int waveform, std::optional<std::uint32_t> sampleCount,
                                            const SimpleStimulationParameters& stimParams);

    // Bit i: slot i is in the active mask for `delay` (and, for the waveform
    // bits, enabled).
    std::uint8_t getWaveformBits(int delay = 0) const;
    std::uint8_t getWaveformActiveMaskBits(int delay = 0) const;

    // ---- Stimulation delta (ms) ----
    int getStimDeltaCount() const { return stimDeltaCount_; }
    // The ceiling: 3 hours with the override, else 5000 ms.
    void overrideMaximumStimAtDeltaTicCount(bool applyOverride);
    // "" for an empty text; a text that is no number counts as 0; a value above
    // the ceiling becomes the ceiling. Returns the value stored.
    std::string setStimDeltaCountMS(const std::string& text);

    void decodeCommand() {}
    void updateUI() {}

  private:
    static std::size_t checkedSlot(int waveform);
    static void requireAmplitudeWithinCeiling(const SimpleStimulationParameters& stimParams);
    // Writes one STIM command directly; the write's code.
    int sendDirect(std::uint16_t subId, const std::vector<std::uint8_t>& body, const char* what);
    void sendStimWithSampleCountCommand(std::uint32_t sampleCount, std::uint16_t subMsgId,
                                        bool newFW);
    void sendChange(const Encoded& change, const char* what);

    SimpleStimHost& host_;
    std::array<std::vector<std::uint8_t>, NUM_WAVEFORMS> waveformCommandData_{};
    std::array<std::array<int, NUM_PAIRS>, NUM_WAVEFORMS> cathodeSettingValues_{};
    std::array<std::array<int, NUM_PAIRS>, NUM_WAVEFORMS> anodeSettingValues_{};
    std::vector<std::string> cathodeItems_;
    std::vector<std::string> anodeItems_;
    int maximumStimAtDeltaTicCount_ = MAXIMUM_STIM_AT_DELTA_TIC_COUNT;
    int stimDeltaCount_ = 0;
};

}  // namespace ServerModel
