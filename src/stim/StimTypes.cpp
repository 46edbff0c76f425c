/*
 * Snaps requested stimulation parameters onto values the device can produce and, where a type has
 * one, keeps the register index that goes with them. A change enters through changeValue, which
 * hands a plain request to the type's setOtherValues or runs one of its step methods. The outcome
 * is a device value, or a marker state with the index cleared and the reason remembered. Steps
 * start from the current device value, so a marker state refuses them until a valid request
 * arrives. Amplitudes over a ceiling are clipped instead of refused, and the warning goes to a
 * sink pointer held per thread.
 */
#include "stim/StimTypes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/KestLogger.h"
#include "kestlib_codes.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
namespace {

// Held per thread, so a scope opened on one thread cannot redirect another's warnings. The pointer
// is not owned: the sink must outlive the scope that set it.
thread_local AmplitudeWarningSink* tlsWarningSink = nullptr;

Logger& waveformLog() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimWaveform");
    return l;
}
Logger& frequencyLog() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimTypes+PulseFrequencyType");
    return l;
}

// One point of the amplitude grid and its encoding.
struct AmplitudePoint {
    // In uA, equal to index * 50 * cs / 64 after rounding: index 5 with cs 32 gives 125, index 6
    // with cs 64 gives 300.
    int value;
    std::uint8_t index;
    std::uint8_t cs;
};

// Built on first use and only read afterwards. The points must stay in ascending order, because
// steps and clipping find theirs by binary search on value.
const std::vector<AmplitudePoint>& amplitudeGrid() {
    static const std::vector<AmplitudePoint> grid = [] {
        std::vector<AmplitudePoint> g;
        for (int cs = 1; cs <= AmplitudeType::LOW_RANGE_INCREMENTS; ++cs) {
            g.push_back({TypeUtil::roundedIntegerDivision(cs * AmplitudeType::HINGE_POINT_VALUE,
                                                          AmplitudeType::LOW_RANGE_INCREMENTS),
                         static_cast<std::uint8_t>(AmplitudeType::HINGE_POINT_INDEX),
                         static_cast<std::uint8_t>(cs)});
        }
        // Starts one above the hinge, since index 5 with cs 64 has already supplied 250 and would
        // otherwise appear twice. The two loops give 64 + 250 = 314 points.
        for (int i = AmplitudeType::HINGE_POINT_INDEX + 1;
             i <= AmplitudeType::HIGH_RANGE_INCREMENTS; ++i) {
            g.push_back({i * AmplitudeType::HIGH_RANGE_INCREMENT_VALUE,
                         static_cast<std::uint8_t>(i),
                         static_cast<std::uint8_t>(AmplitudeType::LOW_RANGE_INCREMENTS)});
        }
        return g;
    }();
    return grid;
}

// Builds a valid-value list the documented way: start at the minimum and
// step up for as long as the step succeeds.
template <class T>
std::vector<int> stepThrough(int minimum) {
    std::vector<int> values;
    T t(minimum);
    // Reads the requested value because a successful step sets it to the value callers see; for
    // the pulse frequency DeviceValue() would be the period in µs. The step that ends the loop
    // leaves t in a marker state, which is not appended.
    values.push_back(t.RequestedValue());
    while (t.incrementValue() == 0) values.push_back(t.RequestedValue());
    return values;
}

}  // namespace

// ---- Warning sink ----

ScopedAmplitudeWarningSink::ScopedAmplitudeWarningSink(AmplitudeWarningSink* sink)
    : previous_(tlsWarningSink) {
    // The outer sink is already saved by the initialiser above. A null sink is allowed and leaves
    // the inner scope with logging only.
    tlsWarningSink = sink;
}
ScopedAmplitudeWarningSink::~ScopedAmplitudeWarningSink() {
    // Scopes must end in reverse order and on the thread that opened them, or a pointer to the
    // wrong sink is put back.
    tlsWarningSink = previous_;
}

// ---- CommonStimType ----

StimTypes::CommonStimType::CommonStimType(const CommonStimType& other)
    : requestedValue_(other.requestedValue_),
      deviceValue_(other.deviceValue_),
      markerCode_(other.markerCode_) {}

// The two step codes are compared first, so these negative numbers are never judged as negative
// requests.
int StimTypes::CommonStimType::changeValue(int& aNewRequestedValue) {
    // Taken before the branches below overwrite it. This is the raw field, so for the pulse
    // frequency prevDeviceValue_ holds a period, like deviceValue_ itself.
    const int remembered = deviceValue_;
    int rc = 0;
    if (aNewRequestedValue == KEST_DECREMENT_PREVIOUS_VALUE) {
        rc = decrementValue();
    } else if (aNewRequestedValue == KEST_INCREMENT_PREVIOUS_VALUE) {
        rc = incrementValue();
    } else {
        // Stored before the check, so a refused request stays readable: asking an amplitude for
        // 20000 leaves 20000 as the requested value beside the marker -11.
        requestedValue_ = aNewRequestedValue;
        rc = setOtherValues(aNewRequestedValue);
    }
    // Goes through the virtual getter so that a pulse frequency answers in mHz. After a failure
    // the caller receives the marker here as well as the code.
    aNewRequestedValue = getDeviceValue();
    // A clipped amplitude also returns non-zero: going from 500 to 900 under a limit of 600 writes
    // back 600, yet prevDeviceValue_ keeps its older value.
    if (rc == 0) prevDeviceValue_ = remembered;
    return rc;
}

// Not virtual: called through a CommonStimType reference, a pulse frequency prints its period in
// µs, not its frequency.
std::string StimTypes::CommonStimType::getDisplayedDeviceValue() const {
    if (deviceValue_ == StimTypes::VALUE_ERROR_OUT_OF_RANGE)
        return StimTypes::VALUE_ERROR_OUT_OF_RANGE_STRING;
    if (deviceValue_ == StimTypes::VALUE_ERROR_NEGATIVE)
        return StimTypes::VALUE_ERROR_NEGATIVE_STRING;
    return std::to_string(deviceValue_);
}

void StimTypes::CommonStimType::enterMarkerState(int marker, int code) {
    deviceValue_ = marker;
    // A later valid request does not clear this; markerCode() hides it once deviceValue_ is no
    // longer a marker.
    markerCode_ = code;
}

// Changes nothing, so a step refused here leaves the object with its original marker and code.
// Step methods must call it first, since a marker is no position on the grid.
int StimTypes::CommonStimType::checkForBadDeviceValues(bool incrementCheck) const {
    if (deviceValue_ == StimTypes::VALUE_ERROR_NEGATIVE)
        return incrementCheck ? WAVEFORM_CANNOT_INCREMENT_FROM_NEG_VALUE
                              : WAVEFORM_CANNOT_DECREMENT_FROM_NEG_VALUE;
    if (deviceValue_ == StimTypes::VALUE_ERROR_OUT_OF_RANGE)
        return incrementCheck ? WAVEFORM_CANNOT_INCREMENT_FROM_OOR_VALUE
                              : WAVEFORM_CANNOT_DECREMENT_FROM_OOR_VALUE;
    return 0;
}

int StimTypes::CommonStimType::stepOutOfRange(int code) {
    // The virtual call also clears the indexes of the derived type. Unlike a refused request, a
    // failed step overwrites the requested value, because the caller named none.
    enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE, code);
    requestedValue_ = StimTypes::VALUE_ERROR_OUT_OF_RANGE;
    return code;
}

// ---- AmplitudeType ----

StimTypes::AmplitudeType::AmplitudeType(int aRequestedValue) : CommonStimType(aRequestedValue) {
    // Called here and not in the base constructor, where setOtherValues is still pure virtual and
    // the limits it reads are not yet initialised. The result code is dropped, but markerCode()
    // still gives the reason for a refusal.
    setOtherValues(aRequestedValue);
    // Makes a new amplitude count as unchanged. The other four types leave prevDeviceValue_ at 0,
    // so isChanged() is true for them right after construction.
    prevDeviceValue_ = deviceValue_;
}

StimTypes::AmplitudeType::AmplitudeType(const AmplitudeType& other)
    : CommonStimType(other),
      deviceIndexValue_(other.deviceIndexValue_),
      deviceCSIndexValue_(other.deviceCSIndexValue_) {
    // The base copy leaves the bounds at their defaults, so they are carried over here. maxValue_
    // comes first because the two setters only lower what is already in it.
    maxValue_ = other.maxValue_;
    setMaxValueChargeDensity(other.maxValueChargeDensity_);
    setMaxValueSafety(other.maxValueSafety_);
}

// The value already held is not clipped again; the new limit counts from the next request or step.
// Clipping reads the stored limit, not maxValue_.
void StimTypes::AmplitudeType::setMaxValueChargeDensity(int limit) {
    maxValueChargeDensity_ = limit;
    maxValue_ = std::min(maxValue_, limit);
}

void StimTypes::AmplitudeType::setMaxValueSafety(int limit) {
    maxValueSafety_ = limit;
    maxValue_ = std::min(maxValue_, limit);
}

std::uint8_t StimTypes::AmplitudeType::getCSValue(bool isAnode) const {
    // A cs of 64 gives 192 for the cathode. In a marker state cs is 0, and the cast turns 256 into
    // 0, so both polarities yield 0.
    return isAnode ? deviceCSIndexValue_ : static_cast<std::uint8_t>(256 - deviceCSIndexValue_);
}

void StimTypes::AmplitudeType::enterMarkerState(int marker, int code) {
    CommonStimType::enterMarkerState(marker, code);
    deviceIndexValue_ = StimTypes::ERROR_UNSET_DEVICE_BYTE;
    deviceCSIndexValue_ = StimTypes::ERROR_UNSET_DEVICE_BYTE;
}

void StimTypes::AmplitudeType::applyLowRange(int v) {
    // Truncates, so the result does not exceed the request: 100 gives 6400 / 250 = 25, and 25 *
    // 250 / 64 rounds to 98. The smallest allowed request, 4, still reaches cs 1.
    deviceCSIndexValue_ = static_cast<std::uint8_t>((v * LOW_RANGE_INCREMENTS) / HINGE_POINT_VALUE);
    deviceIndexValue_ = static_cast<std::uint8_t>(HINGE_POINT_INDEX);
    deviceValue_ = TypeUtil::roundedIntegerDivision(deviceCSIndexValue_ * HINGE_POINT_VALUE,
                                                    LOW_RANGE_INCREMENTS);
}

void StimTypes::AmplitudeType::applyHighRange(int v) {
    deviceCSIndexValue_ = static_cast<std::uint8_t>(LOW_RANGE_INCREMENTS);
    // Truncates as well: 299 becomes index 5, which is 250 uA. The largest request, 12750, gives
    // 255 and just fits the byte.
    deviceIndexValue_ = static_cast<std::uint8_t>(v / HIGH_RANGE_INCREMENT_VALUE);
    deviceValue_ = deviceIndexValue_ * HIGH_RANGE_INCREMENT_VALUE;
}

// Takes value and encoding straight from the table, so v must be a grid value; anything above
// 12750 would run past its end. Converting through applyLowRange would not do: 27 is the point for
// cs 7, but 27 * 64 / 250 truncates to 6, which is 23 uA.
void StimTypes::AmplitudeType::applyGridValue(int v) {
    const auto& grid = amplitudeGrid();
    const auto it = std::lower_bound(grid.begin(), grid.end(), v,
                                     [](const AmplitudePoint& p, int x) { return p.value < x; });
    deviceIndexValue_ = it->index;
    deviceCSIndexValue_ = it->cs;
    deviceValue_ = it->value;
}

// Finds the first point above v and goes back one: 610 gives 600, and 240 gives 238.
int StimTypes::AmplitudeType::gridFloor(int v) {
    const auto& grid = amplitudeGrid();
    const auto it = std::upper_bound(grid.begin(), grid.end(), v,
                                     [](int x, const AmplitudePoint& p) { return x < p.value; });
    return it == grid.begin() ? grid.front().value : std::prev(it)->value;
}

// Only reports and hands back the limit; the caller still has to snap it onto the grid. The sink
// therefore runs while the object holds its old device value.
int StimTypes::AmplitudeType::handleMaximumValue(int warnCode, int& valueToApply, int limit) {
    valueToApply = limit;
    const std::string text =
        warnCode == CD_MAX_WARNING
            ? fmt::format("Charge Density Limit Exceeded, changing amplitude to max value = {}",
                          limit)
            : fmt::format("Safety Maximum Limit Exceeded, changing amplitude to max value = {}",
                          limit);
    waveformLog().warn("{}", text);
    if (tlsWarningSink) tlsWarningSink->amplitudeWarning("Amplitude Warning", text);
    return warnCode;
}

int StimTypes::AmplitudeType::setOtherValues(int r) {
    // Tested before the minimum so that a negative request gets its own marker and code instead of
    // the out-of-range ones.
    if (r < 0) {
        enterMarkerState(StimTypes::VALUE_ERROR_NEGATIVE, WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR);
        return WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR;
    }
    if (r < MINIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR);
        return WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR;
    }
    // Comes before the ceilings, so a request above 12750 is refused and not clipped, even when a
    // lower limit is in force.
    if (r > MAXIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR;
    }
    if (maxValueChargeDensity_ < MINIMUM_VALUE || maxValueSafety_ < MINIMUM_VALUE) {
        // No amplitude of the grid is allowed: nothing to clip to.
        waveformLog().warn(
            "Amplitude refused: the limit in force ({} uA charge density, {} uA safety) is below "
            "the smallest amplitude of {} uA",
            maxValueChargeDensity_, maxValueSafety_, MINIMUM_VALUE);
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR;
    }
    int v = r;
    int rc = 0;
    if (r > maxValueChargeDensity_)
        rc = handleMaximumValue(CD_MAX_WARNING, v, maxValueChargeDensity_);
    // Tests v, not r, so the safety limit applies to what the first clip left. With limits of 800
    // and 600, a request of 1000 warns twice and returns -2; with 600 and 800 it warns once and
    // returns -1.
    if (v > maxValueSafety_) rc = handleMaximumValue(SAFE_MAX_WARNING, v, maxValueSafety_);
    if (rc != 0) {
        // A clipped value goes to the highest grid point under the ceiling, so
        // it is a value of the grid whatever range the request was in.
        applyGridValue(gridFloor(v));
    } else if (r < HINGE_POINT_VALUE) {
        applyLowRange(r);
    } else {
        applyHighRange(r);
    }
    return rc;
}

// nextValue must be a grid value, as both callers take it from the table. With 500 held and a
// limit of 520, a step up asks for 550, is clipped back to 500 and returns the warning. A step
// down can be clipped too, when a limit was lowered after the value was set.
int StimTypes::AmplitudeType::finishStep(int nextValue) {
    if (nextValue > std::min(maxValueChargeDensity_, maxValueSafety_)) {
        // A step meets the ceilings exactly as a request of that value would.
        requestedValue_ = nextValue;
        const int rc = setOtherValues(nextValue);
        requestedValue_ = deviceValue_;
        return rc;
    }
    applyGridValue(nextValue);
    requestedValue_ = deviceValue_;
    return 0;
}

int StimTypes::AmplitudeType::incrementValue() {
    if (const int bad = checkForBadDeviceValues(true)) return bad;
    const auto& grid = amplitudeGrid();
    const auto it = std::upper_bound(grid.begin(), grid.end(), deviceValue_,
                                     [](int x, const AmplitudePoint& p) { return x < p.value; });
    // The end of the grid is not a stop: stepping up from 12750 gives up the value, and a new
    // request is needed to leave the marker state.
    if (it == grid.end()) return stepOutOfRange(WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR);
    return finishStep(it->value);
}

int StimTypes::AmplitudeType::decrementValue() {
    if (const int bad = checkForBadDeviceValues(false)) return bad;
    const auto& grid = amplitudeGrid();
    // Finds the current point itself, so the one before it is the next lower: 300 goes to 250, and
    // 250 to 246.
    const auto it = std::lower_bound(grid.begin(), grid.end(), deviceValue_,
                                     [](const AmplitudePoint& p, int x) { return p.value < x; });
    if (it == grid.begin()) return stepOutOfRange(WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR);
    return finishStep(std::prev(it)->value);
}

const std::vector<int>& StimTypes::AmplitudeType::getValidValues() {
    static const std::vector<int> values = stepThrough<AmplitudeType>(MINIMUM_VALUE);
    return values;
}

// ---- PulseWidthType ----

StimTypes::PulseWidthType::PulseWidthType(int aRequestedValue) : CommonStimType(aRequestedValue) {
    setOtherValues(aRequestedValue);
}

StimTypes::PulseWidthType::PulseWidthType(const PulseWidthType& other)
    : CommonStimType(other), deviceIndexValue_(other.deviceIndexValue_) {}

void StimTypes::PulseWidthType::enterMarkerState(int marker, int code) {
    CommonStimType::enterMarkerState(marker, code);
    deviceIndexValue_ = StimTypes::ERROR_UNSET_DEVICE_BYTE;
}

int StimTypes::PulseWidthType::setOtherValues(int r) {
    if (r < 0) {
        enterMarkerState(StimTypes::VALUE_ERROR_NEGATIVE, WAVEFORM_PULSE_WIDTH_NEGATIVE_VAL_ERROR);
        return WAVEFORM_PULSE_WIDTH_NEGATIVE_VAL_ERROR;
    }
    if (r < KEST_MINIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR);
        return WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR;
    }
    if (r > KEST_MAXIMUM_VALUE || r > maxValue_) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR;
    }
    // Rounds to the nearest step where amplitudes truncate: 34 becomes 30 and 36 becomes 40.
    deviceIndexValue_ = static_cast<std::uint8_t>(
        TypeUtil::roundedIntegerDivision(r, DEVICE_RANGE_INCREMENT_VALUE));
    deviceValue_ = deviceIndexValue_ * DEVICE_RANGE_INCREMENT_VALUE;
    return 0;
}

int StimTypes::PulseWidthType::incrementValue() {
    if (const int bad = checkForBadDeviceValues(true)) return bad;
    if (deviceValue_ >= KEST_MAXIMUM_VALUE)
        return stepOutOfRange(WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR);
    // The index is at most 121 here, so it stays within the byte. Index and value move together,
    // keeping deviceValue_ at ten times the index.
    ++deviceIndexValue_;
    deviceValue_ = deviceIndexValue_ * DEVICE_RANGE_INCREMENT_VALUE;
    requestedValue_ = deviceValue_;
    return 0;
}

int StimTypes::PulseWidthType::decrementValue() {
    if (const int bad = checkForBadDeviceValues(false)) return bad;
    if (deviceValue_ <= KEST_MINIMUM_VALUE)
        return stepOutOfRange(WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR);
    --deviceIndexValue_;
    deviceValue_ = deviceIndexValue_ * DEVICE_RANGE_INCREMENT_VALUE;
    requestedValue_ = deviceValue_;
    return 0;
}

const std::vector<int>& StimTypes::PulseWidthType::getValidValues() {
    static const std::vector<int> values = stepThrough<PulseWidthType>(KEST_MINIMUM_VALUE);
    return values;
}

// ---- PulseFrequencyType ----

StimTypes::PulseFrequencyType::PulseFrequencyType(int aRequestedValue)
    : CommonStimType(aRequestedValue) {
    setOtherValues(aRequestedValue);
}

StimTypes::PulseFrequencyType::PulseFrequencyType(const PulseFrequencyType& other)
    : CommonStimType(other),
      deviceIndexValue_(other.deviceIndexValue_),
      deviceValueIn_mHz_(other.deviceValueIn_mHz_) {
    maxValue_ = other.maxValue_;
    minValue_ = other.minValue_;
}

std::vector<std::uint8_t> StimTypes::PulseFrequencyType::DeviceIndexValueHiLo() const {
    std::vector<std::uint8_t> bytes{DeviceIndexValueHi(), DeviceIndexValueLo()};
    // Checked first so that the bytes are not formatted when debug output is off.
    if (frequencyLog().isDebugEnabled())
        frequencyLog().debug("rateBytes = {:02X}-{:02X}", bytes[0], bytes[1]);
    return bytes;
}

std::string StimTypes::PulseFrequencyType::getDisplayedDeviceValue(bool inHertz) const {
    // Without this test, the marker would be shown as a frequency, -11 as -0.011 Hz.
    if (isInMarkerState()) return CommonStimType::getDisplayedDeviceValue();
    if (inHertz) return fmt::format("{}", static_cast<float>(deviceValueIn_mHz_) / 1000.0f);
    return std::to_string(deviceValueIn_mHz_);
}

std::string StimTypes::PulseFrequencyType::getDisplayedRequestedValue(bool inHertz) const {
    // A refused request shows its marker text here, not the number asked for, although
    // RequestedValue() still returns that number.
    if (isInMarkerState()) return CommonStimType::getDisplayedDeviceValue();
    if (inHertz) return fmt::format("{}", static_cast<float>(requestedValue_) / 1000.0f);
    return std::to_string(requestedValue_);
}

void StimTypes::PulseFrequencyType::enterMarkerState(int marker, int code) {
    CommonStimType::enterMarkerState(marker, code);
    deviceIndexValue_ = 0;
    // changeValue reports this field to the caller, so the marker has to be here as well as in
    // deviceValue_.
    deviceValueIn_mHz_ = marker;
}

// Sets index, period and frequency together, so the three cannot drift apart. Index 333 gives
// 33300 µs and 30030 mHz. Callers keep the index between 10 and 65535.
void StimTypes::PulseFrequencyType::applyIndex(std::uint16_t index) {
    deviceIndexValue_ = index;
    deviceValue_ = index * DEVICE_RANGE_INCREMENT_VALUE;
    deviceValueIn_mHz_ = TypeUtil::periodToFrequency(deviceValue_);
    if (frequencyLog().isDebugEnabled())
        frequencyLog().debug(
            "deviceIndexValue = {}, device period = {} us, device frequency = {} mHz",
            deviceIndexValue_, deviceValue_, deviceValueIn_mHz_);
}

int StimTypes::PulseFrequencyType::setOtherValues(int r) {
    if (r < 0) {
        enterMarkerState(StimTypes::VALUE_ERROR_NEGATIVE,
                         WAVEFORM_PULSE_FREQUENCY_NEGATIVE_VAL_ERROR);
        return WAVEFORM_PULSE_FREQUENCY_NEGATIVE_VAL_ERROR;
    }
    if (r < MINIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR);
        return WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR;
    }
    if (r > KEST_MAXIMUM_VALUE || r > maxValue_) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR;
    }
    // Converting 153 mHz would give about 6535948 µs and index 65359. Going straight to the last
    // index makes the lowest request reach the longest period, which is also where getValidValues
    // has to start.
    if (r == MINIMUM_VALUE) {
        applyIndex(static_cast<std::uint16_t>(MAXIMUM_DEVICE_INDEX_VALUE));
        return 0;
    }
    // The grid is even in period, not in frequency, so the result can lie on either side of the
    // request: 30000 mHz is 33333 µs, index 333, and comes out as 30030 mHz.
    const int period = TypeUtil::frequencyToPeriod(r);
    applyIndex(static_cast<std::uint16_t>(
        TypeUtil::roundedIntegerDivision(period, DEVICE_RANGE_INCREMENT_VALUE)));
    return 0;
}

int StimTypes::PulseFrequencyType::incrementValue() {
    if (const int bad = checkForBadDeviceValues(true)) return bad;
    // A higher frequency means a shorter period, so the upper end of the range is the smallest
    // period, 1000 µs at index 10.
    if (deviceValue_ <= KEST_MINIMUM_DEVICE_VALUE)
        return stepOutOfRange(WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    // Steps by index and not by mHz, because neighbouring long periods round to the same
    // frequency: 65535 and 65534 both give 153 mHz, and a search by frequency could not move on.
    applyIndex(static_cast<std::uint16_t>(deviceIndexValue_ - 1));
    requestedValue_ = deviceValueIn_mHz_;
    return 0;
}

int StimTypes::PulseFrequencyType::decrementValue() {
    if (const int bad = checkForBadDeviceValues(false)) return bad;
    if (deviceValue_ >= MAXIMUM_DEVICE_VALUE)
        return stepOutOfRange(WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR);
    // Lengthens the period by 100 µs. The test above keeps the index below 65535, so adding one
    // cannot wrap round to 0.
    applyIndex(static_cast<std::uint16_t>(deviceIndexValue_ + 1));
    requestedValue_ = deviceValueIn_mHz_;
    return 0;
}

const std::vector<int>& StimTypes::PulseFrequencyType::getValidValues() {
    static const std::vector<int> values = stepThrough<PulseFrequencyType>(MINIMUM_VALUE);
    return values;
}

// ---- NumPulsesType ----

StimTypes::NumPulsesType::NumPulsesType(int aRequestedValue) : CommonStimType(aRequestedValue) {
    setOtherValues(aRequestedValue);
}

StimTypes::NumPulsesType::NumPulsesType(const NumPulsesType& other) : CommonStimType(other) {}

int StimTypes::NumPulsesType::setOtherValues(int r) {
    if (r < 0) {
        // This type has no index of its own, so the base version of enterMarkerState clears all
        // there is to clear.
        enterMarkerState(StimTypes::VALUE_ERROR_NEGATIVE, WAVEFORM_NUM_PULSES_NEGATIVE_VAL_ERROR);
        return WAVEFORM_NUM_PULSES_NEGATIVE_VAL_ERROR;
    }
    if (r < MINIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR);
        return WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR;
    }
    if (r > MAXIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR;
    }
    deviceValue_ = r;
    return 0;
}

int StimTypes::NumPulsesType::incrementValue() {
    if (const int bad = checkForBadDeviceValues(true)) return bad;
    if (deviceValue_ >= MAXIMUM_VALUE)
        return stepOutOfRange(WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR);
    // Every whole number in the range is a device value, so requested and device value stay equal
    // after a step.
    requestedValue_ = ++deviceValue_;
    return 0;
}

int StimTypes::NumPulsesType::decrementValue() {
    if (const int bad = checkForBadDeviceValues(false)) return bad;
    if (deviceValue_ <= MINIMUM_VALUE)
        return stepOutOfRange(WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR);
    requestedValue_ = --deviceValue_;
    return 0;
}

const std::vector<int>& StimTypes::NumPulsesType::getValidValues() {
    static const std::vector<int> values = stepThrough<NumPulsesType>(MINIMUM_VALUE);
    return values;
}

// ---- BurstFrequencyType ----

StimTypes::BurstFrequencyType::BurstFrequencyType(int aRequestedValue)
    : CommonStimType(aRequestedValue) {
    setOtherValues(aRequestedValue);
}

StimTypes::BurstFrequencyType::BurstFrequencyType(const BurstFrequencyType& other)
    : CommonStimType(other) {}

int StimTypes::BurstFrequencyType::setOtherValues(int r) {
    if (r < 0) {
        enterMarkerState(StimTypes::VALUE_ERROR_NEGATIVE,
                         WAVEFORM_BURST_FREQUENCY_NEGATIVE_VAL_ERROR);
        return WAVEFORM_BURST_FREQUENCY_NEGATIVE_VAL_ERROR;
    }
    if (r < MINIMUM_VALUE) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR);
        return WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR;
    }
    // maxValue_ is a bound set from outside through setMaxValue; a request above it is refused,
    // not clipped.
    if (r > MAXIMUM_VALUE || r > maxValue_) {
        enterMarkerState(StimTypes::VALUE_ERROR_OUT_OF_RANGE,
                         WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR);
        return WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR;
    }
    // Kept exactly as asked, since there is no grid to snap to.
    deviceValue_ = r;
    return 0;
}

int StimTypes::BurstFrequencyType::incrementValue() {
    if (const int bad = checkForBadDeviceValues(true)) return bad;
    // Refusing the step also costs the held value: changeValue then writes back -11, and a new
    // request is needed. From a marker state the line above answers first, with its own code.
    return stepOutOfRange(UNIMPLEMENTED_METHOD_ERROR);
}

int StimTypes::BurstFrequencyType::decrementValue() {
    if (const int bad = checkForBadDeviceValues(false)) return bad;
    return stepOutOfRange(UNIMPLEMENTED_METHOD_ERROR);
}

}  // namespace KestLib::Types
