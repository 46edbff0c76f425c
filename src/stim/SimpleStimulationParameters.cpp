/*
 * Turns integers or typed text into immutable rate, amplitude and pulse width objects and keeps
 * one CS byte per electrode in step with the amplitude. The text setters parse, refuse negatives,
 * build a candidate and test its marker state before touching a member, while the integer setters
 * store what they are given. Both amplitude paths meet in applyAmplitude, which limits the value
 * to a ceiling shared by the instances behind a mutex and then rewrites the CS bytes in use.
 * Electrodes may be chosen before or after the amplitude, because setCSData stores a nonzero
 * placeholder that a later amplitude replaces.
 */
#include "stim/SimpleStimulationParameters.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"

namespace ServerModel {
namespace {
using KestLib::Types::StimTypes;

KestLib::Logger& log() {
    static KestLib::Logger& l =
        KestLib::KestLogger::getLogger("ServerModel.SimpleStimulationParameters");
    return l;
}

// A decimal integer (blanks around it and a sign allowed); none for anything
// else, also for a value outside int.
std::optional<int> parseInt(const std::string& text) {
    std::string_view digits = KestLib::trimBlanks(text);
    // from_chars accepts a leading minus but no plus, so one plus is taken off by hand.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text: "12x" parses as 12 but stops one character early. A
    // number too large for int shows up in ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The fixed format takes no exponent, so "1e3" stops at the "e" and is refused by the end check.
// from_chars also reads "inf" and "nan" as numbers, which is why the result must be finite as
// well.
std::optional<double> parseDecimal(const std::string& text) {
    std::string_view digits = KestLib::trimBlanks(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           std::chars_format::fixed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Two's complement in eight bits: 50 becomes 206, and 206 becomes 50 again. Zero stays zero, so
// callers handle a CS index of 0 before they come here.
std::uint8_t negated(std::uint8_t cs) {
    return static_cast<std::uint8_t>(256 - cs);
}

// The class-wide ceiling. Created once and never destroyed (threads of the
// library may outlive static destruction).
struct Ceiling {
    // Guards the pointer, not the object behind it: that one is const, so a reader may go on using
    // its copy after unlocking.
    std::mutex mutex;
    std::shared_ptr<const KestLib::Types::AmplitudeType> amplitude;
};
Ceiling& ceiling() {
    // A local static is initialised once even when several threads arrive together, so the default
    // ceiling is in place before a caller gets the reference.
    static Ceiling* c = [] {
        auto* made = new Ceiling();
        made->amplitude = std::make_shared<const KestLib::Types::AmplitudeType>(
            std::stoi(SimpleStimulationParameters::DEFAULT_MAX_AMPLITUDE));
        return made;
    }();
    return *c;
}
// Returns a shared copy taken under the lock, which keeps the ceiling alive for the caller even if
// another thread replaces it meanwhile.
std::shared_ptr<const KestLib::Types::AmplitudeType> currentCeiling() {
    Ceiling& c = ceiling();
    std::lock_guard lock(c.mutex);
    return c.amplitude;
}
}  // namespace

// A negative electrode count is raised to 0, since converted to size_t it would ask for a huge
// vector. With no electrodes, checkedElectrode throws for whatever index it gets.
SimpleStimulationParameters::SimpleStimulationParameters(int aWaveFormNum, int numElectrodes,
                                                         int /*numSlices*/)
    : rate_(std::make_shared<const PulseFrequencyType>(0)),
      amplitude_(std::make_shared<const AmplitudeType>(0)),
      pulseWidth_(std::make_shared<const PulseWidthType>(0)),
      csData_(static_cast<std::size_t>(std::max(0, numElectrodes)), 0),
      waveFormNum_(aWaveFormNum) {}

// The members are listed by hand, so a field added to the class must be added here too or copies
// will not carry it over.
SimpleStimulationParameters::SimpleStimulationParameters(const SimpleStimulationParameters& other)
    : rate_(other.rate_),
      amplitude_(other.amplitude_),
      pulseWidth_(other.pulseWidth_),
      csData_(other.csData_),
      waveFormNum_(other.waveFormNum_),
      waveformDelayInMs_(other.waveformDelayInMs_),
      waveformDurationInMs_(other.waveformDurationInMs_) {}

// ---- Integer setters ----

void SimpleStimulationParameters::setRate(int rateInMilliHz) {
    // There is no marker state test here, unlike in the text overload: a rate the device cannot
    // produce replaces the previous one.
    rate_ = std::make_shared<const PulseFrequencyType>(rateInMilliHz);
}

void SimpleStimulationParameters::setAmplitude(int amplitudeInMicroAmp) {
    applyAmplitude(std::make_shared<const AmplitudeType>(amplitudeInMicroAmp));
}

void SimpleStimulationParameters::setPulseWidth(int pulseWidthInMicroseconds) {
    pulseWidth_ = std::make_shared<const PulseWidthType>(pulseWidthInMicroseconds);
}

void SimpleStimulationParameters::applyAmplitude(std::shared_ptr<const AmplitudeType> a) {
    // The ceiling is fetched once, so the comparison, the log line and the replacement agree even
    // if another thread changes it during the call.
    const auto limit = currentCeiling();
    if (a->DeviceValue() > limit->DeviceValue()) {
        log().warn(
            "setAmplitude() called, ampl = {} exceeds the maximum amplitude of {}, using "
            "the maximum!!",
            a->DeviceValue(), limit->DeviceValue());
        a = limit;
    }
    amplitude_ = std::move(a);
    // The electrodes in use carry the amplitude's CS fraction (an amplitude
    // without a device value has none and leaves them as they are).
    const std::uint8_t cs = amplitude_->DeviceCSIndexValue();
    if (cs == 0) return;
    for (std::uint8_t& v : csData_) {
        if (v == 0) continue;
        // The upper half of the byte range marks a cathode, and the electrode keeps its side when
        // the amplitude changes. With a new CS index of 50, an anode at 56 becomes 50 and a
        // cathode at 200 becomes 206.
        v = v > 127 ? negated(cs) : cs;
    }
}

// ---- Text setters ----

std::string SimpleStimulationParameters::setRate(const std::string& rateInHz) {
    if (rateInHz.empty()) return "";
    const auto hz = parseDecimal(rateInHz);
    if (!hz) {
        log().error("setRate() called, rate = {} is not a number, value ignored!!", rateInHz);
        return NEGATIVE_TEXT;
    }
    if (*hz < 0) {
        log().error("setRate() called, rate = {} is negative, value ignored!!", rateInHz);
        return NEGATIVE_TEXT;
    }
    // Fractions of a millihertz are cut off, not rounded: "12.3456" gives 12345 mHz.
    const double milliHz = std::trunc(*hz * 1000.0);
    // Converting a double beyond the int range is undefined, so such a rate is swapped for a value
    // just past the device maximum and then goes through the ordinary range test. For example,
    // "3000000" would be 3000000000 mHz, above the int limit of 2147483647.
    const auto candidate = std::make_shared<const PulseFrequencyType>(
        milliHz > std::numeric_limits<int>::max() ? PulseFrequencyType::KEST_MAXIMUM_VALUE + 1
                                                  : static_cast<int>(milliHz));
    if (candidate->isInMarkerState()) {
        log().error(
            "setRate() called, rate = {} is out of acceptable range for the device, value "
            "ignored!!",
            rateInHz);
        return OUT_OF_RANGE_TEXT;
    }
    rate_ = candidate;
    // The answer is built from the requested value, so 12345 mHz reads "12.345"; the other text
    // setters answer with device values.
    return fmt::format("{}", rate_->RequestedValue() / 1000.0);
}

std::string SimpleStimulationParameters::setPulseWidth(const std::string& text) {
    if (text.empty()) return "";
    const auto value = parseInt(text);
    if (!value) {
        log().error("setPulseWidth() called, pulseWidth = {} is not a number, value ignored!!",
                    text);
        return NEGATIVE_TEXT;
    }
    if (*value < 0) {
        log().error("setPulseWidth() called, pulseWidth = {} is negative, value ignored!!", *value);
        return NEGATIVE_TEXT;
    }
    // The candidate stays apart from the member until it has passed the range test, so a refusal
    // leaves the old pulse width in force.
    const auto candidate = std::make_shared<const PulseWidthType>(*value);
    if (candidate->isInMarkerState()) {
        log().error(
            "setPulseWidth() called, pulseWidth = {} is out of acceptable range for the device, "
            "value ignored!!",
            *value);
        return OUT_OF_RANGE_TEXT;
    }
    pulseWidth_ = candidate;
    return std::to_string(pulseWidth_->DeviceValue());
}

std::string SimpleStimulationParameters::setAmplitude(const std::string& text) {
    if (text.empty()) return "";
    const auto value = parseInt(text);
    if (!value) {
        log().error("setAmplitude() called, ampl = {} is not a number, value ignored!!", text);
        return NEGATIVE_TEXT;
    }
    if (*value < 0) {
        log().error("setAmplitude() called, ampl = {} is negative, value ignored!!", *value);
        return NEGATIVE_TEXT;
    }
    auto candidate = std::make_shared<const AmplitudeType>(*value);
    if (candidate->isInMarkerState()) {
        log().error(
            "setAmplitude() called, ampl = {} is out of acceptable range for the device, value "
            "ignored!!",
            *value);
        return OUT_OF_RANGE_TEXT;
    }
    applyAmplitude(std::move(candidate));
    // Read back after applyAmplitude, so a request above the ceiling is answered with the ceiling
    // and not with the number typed.
    return std::to_string(amplitude_->DeviceValue());
}

std::string SimpleStimulationParameters::setMaxAmplitude(const std::string& text) {
    if (text.empty()) return "";
    const auto value = parseInt(text);
    if (!value) {
        log().error("setMaxAmplitude() called, maxAmplitude = {} is not a number, value ignored!!",
                    text);
        return NEGATIVE_TEXT;
    }
    if (*value < 0) {
        log().error("setMaxAmplitude() called, maxAmplitude = {} is negative, value ignored!!",
                    *value);
        return NEGATIVE_TEXT;
    }
    auto candidate = std::make_shared<const AmplitudeType>(*value);
    // A ceiling without a device value would allow no amplitude and wipe the
    // CS values of every later amplitude: it is refused, the one in force stays.
    if (candidate->isInMarkerState()) {
        log().error(
            "setMaxAmplitude() called, maxAmplitude = {} is out of acceptable range for the "
            "device, value ignored!!",
            *value);
        return OUT_OF_RANGE_TEXT;
    }
    // Read before the candidate is moved into the ceiling, because the pointer is empty after that
    // and the value is still needed for the log and the answer.
    const int deviceValue = candidate->DeviceValue();
    {
        Ceiling& c = ceiling();
        // The lock covers the swap alone; logging happens after it is released, so readers of the
        // ceiling do not wait for the logger.
        std::lock_guard lock(c.mutex);
        c.amplitude = std::move(candidate);
    }
    log().debug("setMaxAmplitude() called, maxAmplitude = {}", deviceValue);
    return std::to_string(deviceValue);
}

int SimpleStimulationParameters::getMaxAmplitude() {
    return currentCeiling()->DeviceValue();
}

// The answer holds for the moment of the call, as another thread may move the ceiling right
// afterwards.
bool SimpleStimulationParameters::isAmplitudeWithinCeiling() const {
    return amplitude_->DeviceValue() <= getMaxAmplitude();
}

// ---- CS values ----

std::size_t SimpleStimulationParameters::checkedElectrode(int electrode) const {
    // The sign is tested before the conversion to size_t, which would turn -1 into a very large
    // index.
    if (electrode < 0 || electrode >= numDataItems())
        throw KestLib::KestError(
            fmt::format("electrode {} is not one of the {} electrodes", electrode, numDataItems()));
    return static_cast<std::size_t>(electrode);
}

void SimpleStimulationParameters::setCSData(int electrode, bool cathode) {
    const std::size_t e = checkedElectrode(electrode);
    // Without a CS index the byte must still be nonzero, since 0 means not in use and
    // applyAmplitude would pass over the electrode. The placeholders 64 and 0xC0 (192, which is
    // 256 - 64) lie on either side of 127, so the side chosen here survives until an amplitude
    // with a CS index arrives.
    const std::uint8_t cs = amplitude_->DeviceCSIndexValue();
    if (cathode)
        csData_[e] = cs == 0 ? 0xC0 : negated(cs);
    else
        csData_[e] = cs == 0 ? 64 : cs;
}

std::uint8_t SimpleStimulationParameters::getCSData(int electrode) const {
    return csData_[checkedElectrode(electrode)];
}

// A cleared electrode no longer follows amplitude changes; setCSData has to be called again to
// bring it back with its side.
void SimpleStimulationParameters::clearCSData(int electrode) {
    csData_[checkedElectrode(electrode)] = 0;
}

void SimpleStimulationParameters::clearAllCSData() {
    std::fill(csData_.begin(), csData_.end(), 0);
}

bool SimpleStimulationParameters::isWaveformDataValid() const {
    // Counts nonzero bytes, so anodes and cathodes count alike and so do electrodes still holding
    // a placeholder.
    const int inUse =
        static_cast<int>(std::count_if(csData_.begin(), csData_.end(), [](auto v) { return v; }));
    log().debug("isWaveformDataValid():  rate index = {}", rate_->DeviceIndexValue());
    log().debug("isWaveformDataValid():  amplitude = {}", amplitude_->DeviceValue());
    log().debug("isWaveformDataValid():  pulse width = {}", pulseWidth_->DeviceValue());
    log().debug("isWaveformDataValid():  electrodes in use = {}", inUse);
    // An amplitude of 0 passes, while the rate index and the pulse width must be above 0. The
    // ceiling is not looked at here; isAmplitudeWithinCeiling is the separate test for that.
    return rate_->DeviceIndexValue() > 0 && amplitude_->DeviceValue() >= 0 &&
           pulseWidth_->DeviceValue() > 0 && inUse >= 2;
}

}  // namespace ServerModel
