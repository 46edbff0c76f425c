#pragma once
// StimConfiguration: the host-side picture of one of the ENS's four waveform
// slots (which waveform it holds now and held before, which channel it drives,
// its mode, whether it is busy, its timing) and the builder of the STIM
// commands that start, change and stop stimulation in it. Every payload is
// described in docs/stimulation.md.
//
// Only what differs from what the slot held before is sent. Besides the
// waveform it held before, the slot remembers what it has programmed into the
// device: the CS register pairs (with their CS value) of its channel, so a
// switch clears every pair the device still holds and a CS value that changed
// (an amplitude below 250 µA is a CS fraction) is written again; and the mode
// the device holds for it (SlotContext::deviceMode), so a mode that another
// slot's mode command overwrote is written again. forgetDeviceState() drops
// that picture when the device was reset.
//
// Builders return transactions; the caller queues them. Not thread-safe: the
// configuration manager guards the slot table.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Transaction.h"
#include "stim/StimChannel.h"
#include "stim/StimWaveform.h"

namespace KestLib::Types {

// What a slot needs from the slot table that holds it.
class SlotContext {
  public:
    virtual ~SlotContext() = default;
    // The registered channel of that name, or nullptr.
    virtual const StimChannel* findChannel(const std::string& name) const = 0;
    // The modes of slots 0 to 3 as the mode command carries them.
    virtual std::array<WaveformMode, 4> slotModes() const = 0;
    // The mode the device holds for a slot, as the last mode command wrote it;
    // none when not known.
    virtual std::optional<WaveformMode> deviceMode(int slot) const = 0;
    virtual void modesWritten(const std::array<WaveformMode, 4>& modes) = 0;
    virtual bool isStreamingMode() const = 0;
    virtual bool allowPulseWidthChangeOnTheFly() const = 0;
    // Records the sequence number of the delayed stop sent for a slot.
    virtual void setPendedStopSequenceNum(int slot, std::uint16_t sequenceNum) = 0;
};

class StimConfiguration final : public WaveformBinding {
  public:
    static constexpr int MINIMUM_BURST_GAP_IN_MS = 2;
    static constexpr int MAXIMUM_STIM_DELAY_IN_MS = 10000;
    static constexpr int MAXIMUM_DURATION_IN_MS = 60000;
    static constexpr std::uint16_t INITIAL_PENDED_STOP_SEQUENCE_NUM = 0xFFF9;
    static constexpr const char* ALL_OFF_CHANNEL = "All-Off";

    // Binds aStimWaveform to this slot.
    StimConfiguration(std::uint8_t theWaveformIndex, std::shared_ptr<StimWaveform> aStimWaveform,
                      SlotContext& context);
    ~StimConfiguration() override;
    StimConfiguration(const StimConfiguration&) = delete;
    StimConfiguration& operator=(const StimConfiguration&) = delete;

    WaveformMode Mode = WaveformMode::OFF;
    std::uint16_t PendedStopSequenceNum = INITIAL_PENDED_STOP_SEQUENCE_NUM;
    std::uint8_t WaveformIndex;
    std::string StimChannelName;
    std::string PreviousStimChannelName;
    int StimDelayInMs = 0;
    bool Repeat = true;
    std::uint16_t NumDelays = 1;
    bool SimpleStimSelected = false;
    bool SimpleStimNowSelected = false;
    bool SimpleStimActiveMask = true;
    // Of the last transaction generateStimTransaction built: the message
    // sequence numbers of its start and of its delayed stop, when it has them.
    std::optional<std::uint16_t> BuiltStartSequenceNum;
    std::optional<std::uint16_t> BuiltStopSequenceNum;

    bool IsBusy() const { return isBusy_; }
    // Also sets IsUsed of the current waveform.
    void setIsBusy(bool busy);
    int NumBursts() const { return numBursts_; }
    // Stores the count, then the duration and the repeat flag follow from it.
    void setNumBursts(int n);
    int StimDurationInMs() const { return stimDurationInMs_; }
    // Stores the duration, then the burst count and the repeat flag follow.
    void setStimDurationInMs(int ms);
    std::string WaveformName() const { return theStimWaveform_->WaveformName(); }
    void setWaveformName(std::string name) { theStimWaveform_->setWaveformName(std::move(name)); }

    const std::shared_ptr<StimWaveform>& getStimWaveform() const { return theStimWaveform_; }
    const std::shared_ptr<StimWaveform>& getPreviousStimWaveform() const {
        return thePreviousStimWaveform_;
    }
    // Previous = current, current = the new one, Mode = its mode. The new
    // waveform is not bound.
    void setStimWaveform(std::shared_ptr<StimWaveform> aStimWaveform);

    // ms: numBursts > 1: (n - 1) x burst period + pulse train + 1; 1: -1; else 0.
    int getStimDurationFromNumBursts() const;
    // The same for a given waveform and burst count.
    static int durationFromNumBursts(const StimWaveform& w, int numBursts);
    int getNumBurstsFromStimDuration(int durationInMs) const;

    // Sets the delay and the duration, then builds the command set with only
    // what changed, a start (repeating unless the duration means a single
    // burst) and (with a duration) the delayed stop. The caller queues it as
    // "stimulateForDuration".
    std::shared_ptr<Transaction> stimulateForDuration(const std::string& aStimChannelName,
                                                      int durationInMs, int delayInMs);
    std::shared_ptr<Transaction> generateStimTransaction(const std::string& newStimChannelName,
                                                         std::uint8_t wfNum, bool start,
                                                         bool repeat, bool sendOnlyChanges = false,
                                                         bool noStartStop = false);
    std::shared_ptr<Transaction> generateOnOffTransaction(std::uint8_t wfNum, bool start,
                                                          bool repeat, int sampleCount = 0);
    std::shared_ptr<Transaction> generateImageTransaction();
    std::shared_ptr<Transaction> generateModeTransaction();
    // Switches the slot from its present channel to the named one.
    std::shared_ptr<Transaction> generateCsRegisterChangeTransaction(
        const std::string& newStimChannelName);
    std::shared_ptr<Transaction> generateChangeAmplOnTheFlyTransaction(
        std::uint32_t msTickCount = 0);
    std::shared_ptr<Transaction> generateChangePulseFreqOnTheFlyTransaction(
        std::uint32_t msTickCount = 0);
    std::shared_ptr<Transaction> generateChangePWOnTheFlyTransaction(std::uint32_t msTickCount = 0);
    std::shared_ptr<Transaction> generateChangePulseCountOnTheFlyTransaction();
    std::shared_ptr<Transaction> generateChangeGapOnTheFlyTransaction();

    // Payloads.
    std::vector<std::uint8_t> getDwImageCommandBytes() const;
    std::vector<std::uint8_t> getModeCommandBytes() const;
    // Records the CS pairs it programs (the slot's picture of the device).
    std::vector<std::uint8_t> getCsRegisterChangeCommandBytes(const std::string& newStimChannelName,
                                                              bool csRegValueChangeOnly = false);
    static std::vector<std::uint8_t> getOnOffCommandBytes(std::uint8_t wfNum, bool start,
                                                          bool repeat, int delay = 0,
                                                          WaveformMode mode = WaveformMode::DW_STIM,
                                                          bool absoluteDelay = false);
    static std::vector<std::uint8_t> getChangePWOnTheFlyCommandBytes(
        std::uint8_t theWaveformIndex, const PulseWidthType& thePulseWidth,
        std::uint32_t msTickCount = 0);

    bool modeHasChanged() const;
    bool isWaveformDataValid(const std::string& simpleStimChannelName) const;

    // A start was sent: until the device shows the slot busy, a status that
    // shows it idle comes from before the start (or its delay) and is no stop.
    void noteStarted() { awaitingDeviceBusy_ = true; }
    void noteStopped() { awaitingDeviceBusy_ = false; }
    void deviceShowedBusy() { awaitingDeviceBusy_ = false; }
    bool awaitingDeviceBusy() const { return awaitingDeviceBusy_; }
    // The device was reset: nothing it held for this slot is known any more.
    void forgetDeviceState();
    // The device refused a command of this slot or did not answer: it may hold
    // anything the slot programmed since the picture was last confirmed. The
    // next command set is sent in full, and its CS change clears every pair the
    // slot may have programmed that the new channel lacks.
    void deviceStateUncertain();
    // Every transaction of the slot was answered without error: the picture is
    // what the device holds.
    void devicePictureConfirmed();
    // The device may hold a CS value for an electrode of the channel in this
    // slot (what the slot programmed, confirmed or not).
    bool mayDriveAny(const StimChannel& channel) const;
    // A configuration that replaces `old` in the slot table takes over what the
    // device holds for the slot (the CS register pairs), so a later switch
    // clears them.
    void takeDevicePictureFrom(const StimConfiguration& old);

    // WaveformBinding (the waveform this slot was built with).
    std::optional<float> boundChannelMinSurfaceArea() const override;
    void waveformTimingChanged() override;

  private:
    bool channelHasChanged(const StimChannel* newChannel) const;
    bool isChangeCSRegRequiredFromAmplitudeChange() const;
    bool pwHasChanged() const;
    bool dwImageHasChanged() const;
    bool amplitudeHasChanged() const;
    bool pulseFreqHasChanged() const;
    // The device does not hold exactly this channel's pairs at the present CS value.
    bool deviceCsDiffers(const StimChannel& channel) const;
    std::uint8_t csValueOfAmplitude() const;
    std::vector<std::uint8_t> amplitudeChangeBytes(std::uint32_t msTickCount) const;
    std::vector<std::uint8_t> pulseFrequencyChangeBytes(std::uint32_t msTickCount) const;
    std::uint16_t amplitudeSubId(bool dw, std::uint32_t msTickCount) const;

    SlotContext& context_;
    bool isBusy_ = false;
    int numBursts_ = 0;
    int stimDurationInMs_ = 0;
    std::shared_ptr<StimWaveform> theStimWaveform_;
    std::shared_ptr<StimWaveform> thePreviousStimWaveform_;
    // The pairs, with their CS values, the slot last programmed into the device.
    std::vector<ContactPair> heldPairs_;
    // Every pair the slot programmed since its picture was last confirmed.
    std::vector<ContactPair> maybeHeldPairs_;
    bool awaitingDeviceBusy_ = false;
    bool deviceStateKnown_ = true;
};

}  // namespace KestLib::Types
