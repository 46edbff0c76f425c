#pragma once
// StimTypes: the five stimulation parameter types on the ENS device grid
// (docs/stimulation.md). Each value object keeps side by side the value the
// caller asked for, the value the device will really produce (the request
// snapped onto the device grid, or a marker), and the device encoding (the
// register indexes that go into command payloads).
//
// Markers: -10 (VALUE_ERROR_NEGATIVE) when the request was negative, -11
// (VALUE_ERROR_OUT_OF_RANGE) when it, or a step, left the allowed range. An
// object in a marker state has all its indexes 0 and leaves that state only
// through a new valid request (a step from it is refused).
//
// Amplitude ceilings: a request above the charge-density or the safety limit
// is clipped to the highest grid value under that limit and answered with a
// warning (-1 or -2), shown to the user through the amplitude-warning sink of
// the calling thread. Steps honour the ceilings the same way. A ceiling below
// the smallest amplitude refuses every amplitude
// (WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR).
//
// Value types: each waveform owns its five objects; copies follow the rules
// of the copy constructors below. Not thread-safe; the stimulation model
// guards them.

#include <cstdint>
#include <string>
#include <vector>

namespace KestLib::Types {

// Where the amplitude warnings of the calling thread go (the application
// shows them as a message box). Called on the thread that changes the value.
class AmplitudeWarningSink {
  public:
    virtual ~AmplitudeWarningSink() = default;
    virtual void amplitudeWarning(const std::string& caption, const std::string& text) = 0;
};

// Routes the calling thread's amplitude warnings to `sink` while it lives
// (nested scopes restore the outer sink). Without one they are only logged.
class ScopedAmplitudeWarningSink {
  public:
    explicit ScopedAmplitudeWarningSink(AmplitudeWarningSink* sink);
    ~ScopedAmplitudeWarningSink();
    ScopedAmplitudeWarningSink(const ScopedAmplitudeWarningSink&) = delete;
    ScopedAmplitudeWarningSink& operator=(const ScopedAmplitudeWarningSink&) = delete;

  private:
    AmplitudeWarningSink* previous_;
};

class StimTypes {
  public:
    static constexpr int VALUE_ERROR_NEGATIVE = -10;
    static constexpr int VALUE_ERROR_OUT_OF_RANGE = -11;
    static constexpr const char* VALUE_ERROR_NEGATIVE_STRING = "ERR";
    static constexpr const char* VALUE_ERROR_OUT_OF_RANGE_STRING = "OOR";
    static constexpr std::uint8_t ERROR_UNSET_DEVICE_BYTE = 0;
    static constexpr int ERROR_UNSET_DEVICE_INT = 0;

    static bool isMarker(int deviceValue) {
        return deviceValue == VALUE_ERROR_NEGATIVE || deviceValue == VALUE_ERROR_OUT_OF_RANGE;
    }

    class CommonStimType;
    class AmplitudeType;
    class PulseWidthType;
    class PulseFrequencyType;
    class NumPulsesType;
    class BurstFrequencyType;
};

class StimTypes::CommonStimType {
  public:
    virtual ~CommonStimType() = default;

    int RequestedValue() const { return requestedValue_; }
    // The raw field: for the pulse frequency the device period in µs.
    int DeviceValue() const { return deviceValue_; }
    int PreviousDeviceValue() const { return prevDeviceValue_; }
    int MaxValue() const { return maxValue_; }
    void setMaxValue(int v) { maxValue_ = v; }
    int MinValue() const { return minValue_; }
    void setMinValue(int v) { minValue_ = v; }

    // The one entry point for a change: -3 steps down, -2 steps up, any other
    // value is a request. The device value (for the pulse frequency in mHz) or
    // the marker is written back. prevDeviceValue moves only on success.
    int changeValue(int& aNewRequestedValue);
    bool isChanged() const { return prevDeviceValue_ != deviceValue_; }
    void resetPreviousValue() { prevDeviceValue_ = deviceValue_; }
    // "OOR", "ERR" or the device value in decimal.
    std::string getDisplayedDeviceValue() const;

    virtual int decrementValue() = 0;
    virtual int incrementValue() = 0;

    bool isInMarkerState() const { return StimTypes::isMarker(deviceValue_); }
    // The result code that put the object into its marker state; 0 when it holds
    // a device value.
    int markerCode() const { return isInMarkerState() ? markerCode_ : 0; }

  protected:
    explicit CommonStimType(int aRequestedValue) : requestedValue_(aRequestedValue) {}
    CommonStimType(const CommonStimType& other);
    CommonStimType& operator=(const CommonStimType&) = delete;

    virtual int setOtherValues(int aNewRequestedValue) = 0;
    virtual int getDeviceValue() const { return deviceValue_; }
    // Puts the object into a marker state (indexes 0) and remembers why.
    virtual void enterMarkerState(int marker, int code);
    // A step from a marker state: the matching CANNOT_... code, else 0.
    int checkForBadDeviceValues(bool incrementCheck) const;
    // A step left the range: out-of-range state, requested value -11.
    int stepOutOfRange(int code);

    int requestedValue_;
    int deviceValue_ = StimTypes::ERROR_UNSET_DEVICE_INT;
    int prevDeviceValue_ = 0;
    int maxValue_ = 2147483647;
    int minValue_ = -2147483647 - 1;
    int markerCode_ = 0;
};

// Amplitude in µA: deviceIndexValue steps of 50 µA, deviceCSIndexValue a
// fraction in 64ths written to the CS registers. The grid: 4, 8, 12, ... 246,
// 250 (CS 1 to 64 at index 5), then 300, 350, ... 12750 (index 6 to 255).
class StimTypes::AmplitudeType : public StimTypes::CommonStimType {
  public:
    static constexpr int MINIMUM_VALUE = 4;
    static constexpr int HINGE_POINT_VALUE = 250;
    static constexpr int HIGH_RANGE_INCREMENT_VALUE = 50;
    static constexpr int HIGH_RANGE_INCREMENTS = 255;
    static constexpr int LOW_RANGE_INCREMENTS = 64;
    static constexpr int HINGE_POINT_INDEX = HINGE_POINT_VALUE / HIGH_RANGE_INCREMENT_VALUE;
    static constexpr int MAXIMUM_VALUE = HIGH_RANGE_INCREMENTS * HIGH_RANGE_INCREMENT_VALUE;
    static constexpr int CD_MAX_WARNING = -1;
    static constexpr int SAFE_MAX_WARNING = -2;
    // A ceiling that allows no amplitude at all (a charge-density limit below
    // MINIMUM_VALUE).
    static constexpr int NO_AMPLITUDE_ALLOWED = 0;

    explicit AmplitudeType(int aRequestedValue);
    // Copies values, indexes and the three limits; prevDeviceValue starts at 0.
    AmplitudeType(const AmplitudeType& other);

    int MaxValueChargeDensity() const { return maxValueChargeDensity_; }
    int MaxValueSafety() const { return maxValueSafety_; }
    // Store the ceiling; MaxValue becomes the smaller of itself and the ceiling.
    void setMaxValueChargeDensity(int limit);
    void setMaxValueSafety(int limit);

    std::uint8_t DeviceIndexValue() const { return deviceIndexValue_; }
    std::uint8_t DeviceCSIndexValue() const { return deviceCSIndexValue_; }
    // Anode: the CS index; cathode: its two's complement ((256 - CS) mod 256).
    std::uint8_t getCSValue(bool isAnode) const;

    int incrementValue() override;
    int decrementValue() override;

    // Every grid value, ascending (314 entries); computed once.
    static const std::vector<int>& getValidValues();

  protected:
    int setOtherValues(int r) override;
    void enterMarkerState(int marker, int code) override;

  private:
    // v onto the grid: the low range (CS fraction at index 5) or the high range.
    void applyLowRange(int v);
    void applyHighRange(int v);
    void applyGridValue(int v);
    int finishStep(int nextValue);
    // The highest grid value not above v (v >= MINIMUM_VALUE).
    static int gridFloor(int v);
    int handleMaximumValue(int warnCode, int& valueToApply, int limit);

    std::uint8_t deviceIndexValue_ = 0;
    std::uint8_t deviceCSIndexValue_ = 0;
    int maxValueChargeDensity_ = 2147483647;
    int maxValueSafety_ = 2147483647;
};

// Pulse width in µs, in steps of 10 µs from 30 to 1220.
class StimTypes::PulseWidthType : public StimTypes::CommonStimType {
  public:
    static constexpr int DEVICE_RANGE_INCREMENT_VALUE = 10;
    static constexpr int KEST_MINIMUM_VALUE = 30;
    static constexpr int KEST_MAXIMUM_VALUE = 1220;

    explicit PulseWidthType(int aRequestedValue);
    // Copies values and index; the bound (MaxValue) starts unlimited again.
    PulseWidthType(const PulseWidthType& other);

    std::uint8_t DeviceIndexValue() const { return deviceIndexValue_; }
    int incrementValue() override;
    int decrementValue() override;
    static const std::vector<int>& getValidValues();  // 30, 40, ... 1220

  protected:
    int setOtherValues(int r) override;
    void enterMarkerState(int marker, int code) override;

  private:
    std::uint8_t deviceIndexValue_ = 0;
};

// Pulse frequency in mHz; the device is programmed with the period in steps of
// 100 µs (deviceIndexValue). DeviceValue() is that period in µs; the value
// reported to callers is DeviceValueIn_mHz().
class StimTypes::PulseFrequencyType : public StimTypes::CommonStimType {
  public:
    static constexpr int DEVICE_RANGE_INCREMENT_VALUE = 100;
    static constexpr int MAXIMUM_DEVICE_INDEX_VALUE = 65535;
    static constexpr int MAXIMUM_DEVICE_VALUE = 6553500;
    static constexpr int MINIMUM_VALUE = 153;
    static constexpr int KEST_MINIMUM_DEVICE_VALUE = 1000;
    static constexpr int KEST_MAXIMUM_VALUE = 1000000;

    explicit PulseFrequencyType(int aRequestedValue);
    // Copies values, the mHz value, the index and both bounds.
    PulseFrequencyType(const PulseFrequencyType& other);

    std::uint16_t DeviceIndexValue() const { return deviceIndexValue_; }
    int DeviceValueIn_mHz() const { return deviceValueIn_mHz_; }
    std::uint8_t DeviceIndexValueHi() const {
        return static_cast<std::uint8_t>(deviceIndexValue_ >> 8);
    }
    std::uint8_t DeviceIndexValueLo() const { return static_cast<std::uint8_t>(deviceIndexValue_); }
    // High byte first.
    std::vector<std::uint8_t> DeviceIndexValueHiLo() const;
    // The marker text, or the device frequency in Hz (single precision) or mHz.
    std::string getDisplayedDeviceValue(bool inHertz = true) const;
    // The marker text (judged on the device value), or the requested value.
    std::string getDisplayedRequestedValue(bool inHertz = true) const;

    int incrementValue() override;
    int decrementValue() override;
    // periodToFrequency(i x 100) for i = 65535 down to 10 (65526 entries, with
    // repeats); computed once.
    static const std::vector<int>& getValidValues();

  protected:
    int setOtherValues(int r) override;
    int getDeviceValue() const override { return deviceValueIn_mHz_; }
    void enterMarkerState(int marker, int code) override;

  private:
    void applyIndex(std::uint16_t index);

    std::uint16_t deviceIndexValue_ = 0;
    int deviceValueIn_mHz_ = 0;
};

// Pulses per burst, 1 to 511; the device value is the request.
class StimTypes::NumPulsesType : public StimTypes::CommonStimType {
  public:
    static constexpr int MINIMUM_VALUE = 1;
    static constexpr int MAXIMUM_VALUE = 511;

    explicit NumPulsesType(int aRequestedValue);
    NumPulsesType(const NumPulsesType& other);

    int incrementValue() override;
    int decrementValue() override;
    static const std::vector<int>& getValidValues();  // 1 to 511

  protected:
    int setOtherValues(int r) override;
};

// Burst frequency in mHz, 100 to 10000000, no grid; cannot be stepped.
class StimTypes::BurstFrequencyType : public StimTypes::CommonStimType {
  public:
    static constexpr int DEVICE_RANGE_INCREMENT_VALUE = 100;
    static constexpr int MINIMUM_DEVICE_VALUE = 100;       // µs
    static constexpr int MAXIMUM_DEVICE_VALUE = 10000000;  // µs
    static constexpr int MINIMUM_VALUE = 100;              // mHz
    static constexpr int MAXIMUM_VALUE = 10000000;         // mHz
    static constexpr int MINIMUM_BURST_GAP_IN_MICROSECONDS = 2000;

    explicit BurstFrequencyType(int aRequestedValue);
    // Copies the values; the bound starts unlimited again.
    BurstFrequencyType(const BurstFrequencyType& other);

    // Both refuse: out-of-range state and UNIMPLEMENTED_METHOD_ERROR.
    int incrementValue() override;
    int decrementValue() override;

  protected:
    int setOtherValues(int r) override;
};

using CommonStimType = StimTypes::CommonStimType;
using AmplitudeType = StimTypes::AmplitudeType;
using PulseWidthType = StimTypes::PulseWidthType;
using PulseFrequencyType = StimTypes::PulseFrequencyType;
using NumPulsesType = StimTypes::NumPulsesType;
using BurstFrequencyType = StimTypes::BurstFrequencyType;

}  // namespace KestLib::Types
