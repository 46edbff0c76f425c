#pragma once
// SimpleStimulationParameters: the simple-stimulation settings of one of the
// ENS's four waveform slots, for a program that drives the slots directly (an
// engineering user interface): pulse rate, amplitude, pulse width and one CS
// register value per electrode (0: not in use; the amplitude's CS index for an
// anode; its 8-bit negation, above 127, for a cathode). SimpleStimulationOperation
// turns them into device commands (docs/stimulation.md, "Simple stimulation").
//
// Amplitude ceiling: no setter leaves an amplitude above the class-wide ceiling
// (a higher request becomes the ceiling itself). Until setMaxAmplitude is
// called the ceiling is DEFAULT_MAX_AMPLITUDE, 7000 µA. A ceiling lowered
// later leaves the amplitudes already set as they are (isAmplitudeWithinCeiling
// tells; the encoder refuses them). A change of the
// amplitude rewrites the CS values of the electrodes in use, so they always
// carry the present amplitude's CS fraction.
//
// The three parameter objects are immutable and shared: a copy shares them with
// the original, and a setter replaces an object rather than changing it.
//
// Threads: one object is used by one thread at a time (the embedding
// program's); the ceiling may be set and read from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stim/StimTypes.h"

namespace ServerModel {

class SimpleStimulationParameters {
  public:
    using AmplitudeType = KestLib::Types::AmplitudeType;
    using PulseFrequencyType = KestLib::Types::PulseFrequencyType;
    using PulseWidthType = KestLib::Types::PulseWidthType;

    // The text offered for setMaxAmplitude, and the ceiling until it is called.
    static constexpr const char* DEFAULT_MAX_AMPLITUDE = "7000";
    static constexpr const char* NEGATIVE_TEXT = "ERR";
    static constexpr const char* OUT_OF_RANGE_TEXT = "OOR";

    // Rate, amplitude and pulse width start out of range (built from 0), every
    // CS value 0, delay and duration 0. numSlices is not used.
    SimpleStimulationParameters(int aWaveFormNum, int numElectrodes, int numSlices);
    // Shares the other's parameter objects, copies its CS values.
    SimpleStimulationParameters(const SimpleStimulationParameters& other);
    SimpleStimulationParameters& operator=(const SimpleStimulationParameters&) = delete;

    const PulseFrequencyType& getRate() const { return *rate_; }
    const AmplitudeType& getAmplitude() const { return *amplitude_; }
    const PulseWidthType& pulseWidthObject() const { return *pulseWidth_; }
    // The pulse width's device value in µs.
    int getPulseWidth() const { return pulseWidth_->DeviceValue(); }

    // Replace the object with one built from the value: mHz, µA, µs. The
    // amplitude keeps the ceiling and rewrites the CS values in use.
    void setRate(int rateInMilliHz);
    void setAmplitude(int amplitudeInMicroAmp);
    void setPulseWidth(int pulseWidthInMicroseconds);
    // Text forms: "" for an empty text (nothing changes); "ERR" for a negative
    // value or a text that is no number, "OOR" for a value the device cannot
    // produce (both logged; the previous value stays); otherwise the value in
    // force as text (the rate in Hz, the others as device values).
    std::string setRate(const std::string& rateInHz);
    std::string setAmplitude(const std::string& amplitudeInMicroAmp);
    std::string setPulseWidth(const std::string& pulseWidthInMicroseconds);

    // The class-wide ceiling: "" for an empty text (nothing changes); a text that
    // is no amplitude of the device ("ERR" negative or no number, "OOR" out of
    // range) is refused and the ceiling stays; otherwise the ceiling becomes that
    // amplitude (snapped onto the device grid) and its device value is returned.
    static std::string setMaxAmplitude(const std::string& text);
    // The ceiling's device value in µA (7000 until setMaxAmplitude succeeds).
    static int getMaxAmplitude();
    // False when the ceiling was lowered below the amplitude after it was set:
    // such an amplitude must not reach the device.
    bool isAmplitudeWithinCeiling() const;

    // Electrode `electrode` takes part: the amplitude's CS index for an anode,
    // its negation for a cathode (64 and 0xC0 while the amplitude has no CS
    // index). An electrode outside 0 to numDataItems - 1 throws KestError.
    void setCSData(int electrode, bool cathode);
    std::uint8_t getCSData(int electrode) const;
    const std::vector<std::uint8_t>& getCSData() const { return csData_; }
    void clearCSData(int electrode);
    void clearAllCSData();
    int numDataItems() const { return static_cast<int>(csData_.size()); }

    int waveFormNum() const { return waveFormNum_; }
    void setWaveformDelay(int delayInMs) { waveformDelayInMs_ = delayInMs; }
    int getWaveformDelay() const { return waveformDelayInMs_; }
    void setWaveformDuration(int durationInMs) { waveformDurationInMs_ = durationInMs; }
    int getWaveformDuration() const { return waveformDurationInMs_; }

    // True when the rate's period index is above 0, the amplitude and the pulse
    // width hold device values and at least 2 electrodes take part.
    bool isWaveformDataValid() const;

  private:
    std::size_t checkedElectrode(int electrode) const;
    // The amplitude in force becomes `a`, limited to the ceiling; the CS values
    // in use follow its CS index.
    void applyAmplitude(std::shared_ptr<const AmplitudeType> a);

    std::shared_ptr<const PulseFrequencyType> rate_;
    std::shared_ptr<const AmplitudeType> amplitude_;
    std::shared_ptr<const PulseWidthType> pulseWidth_;
    std::vector<std::uint8_t> csData_;
    int waveFormNum_;
    int waveformDelayInMs_ = 0;
    int waveformDurationInMs_ = 0;
};

}  // namespace ServerModel
