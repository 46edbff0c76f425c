#pragma once
// StimWaveform: a named set of stimulation parameters (amplitude, pulse width,
// pulse frequency, pulses per burst, burst frequency), the quiet gap between
// bursts that follows from them, a mode and two amplitude ceilings.
//
// Setting one parameter moves the bounds of the others and recomputes the
// derived gap or burst frequency:
//  - pulse period T >= 2 x pulse width + 160 µs;
//  - burst period >= pulses x T + 2000 µs;
//  - burst period = pulses x T + gap x 100 µs (up to integer rounding).
// A derived value is only ever computed from parameters that hold device
// values: while one of them is in a marker state the derivation is withheld
// and derivationBlockedBy() names the reason, so a change that would leave a
// burst-stimulation waveform with such a value can be refused whole.
//
// Binding: a waveform passed to a slot configuration's constructor is bound to
// that slot (copies keep the binding); a pulse-width change of a bound
// waveform computes the charge-density limit from the slot's channel, and each
// dependent-value update rewrites the slot's duration. Waveforms made with the
// six-value constructor (the registered ones) are unbound.
//
// Not thread-safe; the stimulation model guards its waveforms.

#include <cstdint>
#include <optional>
#include <string>

#include "stim/StimTypes.h"

namespace KestLib::Types {

enum class WaveformMode : std::uint8_t { OFF = 0, SIMPLE_STIM = 1, STIM_NOW = 2, DW_STIM = 3 };
const char* modeName(WaveformMode mode);

// What a bound waveform needs from its slot.
class WaveformBinding {
  public:
    virtual ~WaveformBinding() = default;
    // The minimum surface area (mm²) of the channel the slot drives now, or none
    // when it drives no known channel.
    virtual std::optional<float> boundChannelMinSurfaceArea() const = 0;
    // The pulse train or burst timing changed: the slot recomputes its duration
    // from its number of bursts.
    virtual void waveformTimingChanged() = 0;
};

class StimWaveform {
  public:
    static constexpr int UNKNOWN_MAX_AMPL_PER_CHARGE_DENSITY_VALUE = -1;
    static constexpr std::uint8_t UNASSIGNED_WAVEFORM_INDEX = 255;

    // A pulse period holds both phases of the pulse and 160 µs besides:
    // period >= 2 x width + 160 (µs). The one rule between pulse width and pulse
    // frequency, from either side.
    static constexpr int minPulsePeriodFor(int pulseWidthInMicroseconds) {
        return 2 * pulseWidthInMicroseconds + 160;
    }
    static constexpr int maxPulseWidthFor(int pulsePeriodInMicroseconds) {
        return (pulsePeriodInMicroseconds - 160) / 2;
    }

    StimWaveform(std::string theWaveformName, int theAmpInMicroAmp, int thePwInMicroseconds,
                 int thePulseFreqInMilliHertz, int theNumPulses, int theBurstFreqInMilliHertz);
    // Copies the binding, name, IsUsed, WaveformIndex, gap, HoldBurstFrequency and
    // Mode, and each parameter by its own copy rules; durations and the
    // charge-density value start at 0.
    StimWaveform(const StimWaveform& other);
    StimWaveform& operator=(const StimWaveform&) = delete;

    // Name "", amplitude 0, pulse width 0, 153 mHz, 0 pulses, burst 0: mode OFF.
    static StimWaveform getDefault();
    // On the raw request values: n = 0 OFF; -4 in n or b SIMPLE_STIM; -5 in f, n
    // or b STIM_NOW; anything else (also -1) DW_STIM.
    static WaveformMode determineMode(int thePulseFreqInMilliHertz, int theNumPulses,
                                      int theBurstFreqInMilliHertz);

    AmplitudeType& Amplitude() { return amplitude_; }
    const AmplitudeType& Amplitude() const { return amplitude_; }
    PulseWidthType& PulseWidth() { return pulseWidth_; }
    const PulseWidthType& PulseWidth() const { return pulseWidth_; }
    PulseFrequencyType& PulseFrequency() { return pulseFrequency_; }
    const PulseFrequencyType& PulseFrequency() const { return pulseFrequency_; }
    NumPulsesType& NumPulses() { return numPulses_; }
    const NumPulsesType& NumPulses() const { return numPulses_; }
    BurstFrequencyType& BurstFrequency() { return burstFrequency_; }
    const BurstFrequencyType& BurstFrequency() const { return burstFrequency_; }
    std::uint16_t StimPeriodBetweenPulsesIn100Us() const { return stimPeriodBetweenPulsesIn100Us_; }

    const std::string& WaveformName() const { return waveformName_; }
    void setWaveformName(std::string name) { waveformName_ = std::move(name); }
    bool IsUsed() const { return isUsed_; }
    void setIsUsed(bool used) { isUsed_ = used; }
    std::uint8_t WaveformIndex() const { return waveformIndex_; }
    void setWaveformIndex(std::uint8_t index) { waveformIndex_ = index; }
    WaveformMode Mode() const { return mode_; }
    void setMode(WaveformMode mode) { mode_ = mode; }
    int StimDurationInMs() const { return stimDurationInMs_; }
    void setStimDurationInMs(int ms) { stimDurationInMs_ = ms; }
    int StimDelayInMs() const { return stimDelayInMs_; }
    void setStimDelayInMs(int ms) { stimDelayInMs_ = ms; }
    int MaxAmplValuePerChargeDensity() const { return maxAmplValuePerChargeDensity_; }
    void setMaxAmplValuePerChargeDensity(int v) { maxAmplValuePerChargeDensity_ = v; }
    bool HoldBurstFrequency() const { return holdBurstFrequency_; }
    void setHoldBurstFrequency(bool hold) { holdBurstFrequency_ = hold; }

    // All write the device value (or marker) back into their argument.
    int setAmplitude(int& newAmpInMicroAmp);
    int setPulseWidth(int& newPwInMicroseconds);
    int setPulseFrequency(int& newPulseFreqInMilliHertz);
    int setNumPulses(int& newNumPulses);
    int setBurstFrequency(int& newBurstFrequency);
    int setBurstGap(std::uint16_t& newBurstGap);
    // Shannon's criterion with k = 1.5 for the smallest contact area (mm²) at
    // the present pulse width. A limit above the amplitude range becomes the
    // range's maximum; one below its minimum allows no amplitude. Always 0.
    int setChargeDensityAmplLimit(float minSurfaceArea);
    // The charge-density ceiling (Shannon, k = 1.5) of contacts of that smallest
    // surface area (mm2) at that pulse width (us), on the amplitude grid:
    // 12750 above the range, NO_AMPLITUDE_ALLOWED below it; none without an area
    // or a pulse width.
    static std::optional<int> chargeDensityLimit(float minSurfaceArea, int pulseWidthUs);

    // Requested value of amplitude (0), pulse width (1), pulse frequency (2),
    // pulses (3), burst frequency (4); else WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR.
    int getWaveformData(int dataMemberIndex) const;

    // The gap from the present device values (low 16 bits), in 100 µs.
    std::uint16_t getStimPeriodBetweenPulsesIn100Us();

    // 0 when the derived gap and burst frequency follow from device values;
    // else the result code of the parameter whose marker withheld them.
    int derivationBlockedBy() const { return derivationBlockedBy_; }
    // Counts the derivations tried so far (withheld ones included), so a caller
    // can tell whether a change derived anything.
    unsigned derivationCount() const { return derivationCount_; }
    // For burst stimulation: 0 when the gap after the pulse train is at least
    // 2 ms and fits the device's 16-bit gap register (6.5535 s), or a parameter
    // is in a marker state; else WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR
    // (burst period too short) or ..._BELOW_MINIMUM_ERROR (too long).
    int checkBurstLeavesGap() const;
    // 0 when the waveform can run in its mode: every parameter its commands
    // carry holds a device value and (burst stimulation) the burst period
    // leaves the 2 ms gap after the pulse train; else the code that refuses it.
    int checkReadyToRun() const;

    // Module-internal: binds the waveform (slot configuration constructor).
    void setStimConfig(WaveformBinding* aStimConfig) { binding_ = aStimConfig; }
    WaveformBinding* stimConfig() const { return binding_; }

  private:
    // Computes the gap when its inputs hold device values, else withholds it.
    bool computeGap();
    // The burst frequency from the gap, pulse period and count (mHz).
    int getBurstFrequencyInMilliHz() const;
    void updateDependentValues();
    void slotTimingChanged();
    int withheldBecauseOf() const;

    std::string waveformName_;
    bool isUsed_ = false;
    std::uint8_t waveformIndex_ = UNASSIGNED_WAVEFORM_INDEX;
    WaveformMode mode_ = WaveformMode::OFF;
    int stimDurationInMs_ = 0;
    int stimDelayInMs_ = 0;
    AmplitudeType amplitude_;
    PulseWidthType pulseWidth_;
    PulseFrequencyType pulseFrequency_;
    NumPulsesType numPulses_;
    BurstFrequencyType burstFrequency_;
    std::uint16_t stimPeriodBetweenPulsesIn100Us_ = 0;
    int maxAmplValuePerChargeDensity_ = 0;
    bool holdBurstFrequency_ = false;
    int derivationBlockedBy_ = 0;
    bool gapValid_ = false;
    unsigned derivationCount_ = 0;
    WaveformBinding* binding_ = nullptr;
};

}  // namespace KestLib::Types
