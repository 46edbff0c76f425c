/*
 * Keeps one waveform's pulse and burst timing consistent while its parameters are changed one at a
 * time. A setter first lets the parameter object accept or reject the value, then moves the bounds
 * of related parameters, then derives either the gap from the burst frequency or the burst
 * frequency from the gap. The stored gap, its valid flag and the blocking code are shared by these
 * derivations and decide which direction the next one takes. Setters can leave a waveform that
 * cannot run, so the readiness check has to pass before it is used. A bound slot is told after
 * timing updates.
 */
#include "stim/StimWaveform.h"

#include <cmath>

#include "base/KestLogger.h"
#include "kestlib_codes.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
namespace {
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimWaveform");
    return l;
}

// 10^1.5: the k of Shannon's criterion, log10(D) + log10(Q) <= k with k = 1.5.
constexpr double kShannonFactor = 31.6227766016837933;
// In the gap's own unit: 2000 µs / 100 = 20.
constexpr int kMinimumGapIn100Us = BurstFrequencyType::MINIMUM_BURST_GAP_IN_MICROSECONDS / 100;

// The highest burst frequency that leaves the 2 ms gap after n pulses of the
// period (µs); a train too long for any burst period gives 0.
int burstFrequencyBound(long long n, int period) {
    // The 64-bit count keeps the product from overflowing before the range test below. For 4
    // pulses of 12000 µs the shortest burst period is 48000 + 2000 = 50000 µs, which gives 20000
    // mHz.
    const long long shortest = n * period + BurstFrequencyType::MINIMUM_BURST_GAP_IN_MICROSECONDS;
    if (shortest > 2147483647LL) return 0;
    return TypeUtil::periodToFrequency(static_cast<int>(shortest));
}

// The device value must be above zero; both callers test that first. The fraction is dropped, not
// rounded: 60000 mHz gives 16666 µs.
long long burstPeriodInMicroseconds(const BurstFrequencyType& burst) {
    return TypeUtil::truncate(1000000.0 / (burst.DeviceValue() / 1000.0));
}
}  // namespace

const char* modeName(WaveformMode mode) {
    switch (mode) {
        case WaveformMode::OFF:
            return "OFF";
        case WaveformMode::SIMPLE_STIM:
            return "SIMPLE_STIM";
        case WaveformMode::STIM_NOW:
            return "STIM_NOW";
        case WaveformMode::DW_STIM:
            return "DW_STIM";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw byte.
    return "?";
}

// The mode comes from the raw arguments, not from the parameter objects, because mode_ is
// initialised before them. computeGap() has to wait for the body, when every parameter exists. The
// cross-parameter bounds are not set here; the setters do that.
StimWaveform::StimWaveform(std::string theWaveformName, int theAmpInMicroAmp,
                           int thePwInMicroseconds, int thePulseFreqInMilliHertz, int theNumPulses,
                           int theBurstFreqInMilliHertz)
    : waveformName_(std::move(theWaveformName)),
      mode_(determineMode(thePulseFreqInMilliHertz, theNumPulses, theBurstFreqInMilliHertz)),
      amplitude_(theAmpInMicroAmp),
      pulseWidth_(thePwInMicroseconds),
      pulseFrequency_(thePulseFreqInMilliHertz),
      numPulses_(theNumPulses),
      burstFrequency_(theBurstFreqInMilliHertz) {
    computeGap();
}

// Every copied member is listed by hand, so a new member left out here silently takes its default
// in copies. The gap is copied rather than derived again, which keeps a gap set through
// setBurstGap() and leaves the derivation count unchanged.
StimWaveform::StimWaveform(const StimWaveform& other)
    : waveformName_(other.waveformName_),
      isUsed_(other.isUsed_),
      waveformIndex_(other.waveformIndex_),
      mode_(other.mode_),
      amplitude_(other.amplitude_),
      pulseWidth_(other.pulseWidth_),
      pulseFrequency_(other.pulseFrequency_),
      numPulses_(other.numPulses_),
      burstFrequency_(other.burstFrequency_),
      stimPeriodBetweenPulsesIn100Us_(other.stimPeriodBetweenPulsesIn100Us_),
      holdBurstFrequency_(other.holdBurstFrequency_),
      derivationBlockedBy_(other.derivationBlockedBy_),
      gapValid_(other.gapValid_),
      derivationCount_(other.derivationCount_),
      binding_(other.binding_) {}

StimWaveform StimWaveform::getDefault() {
    return StimWaveform("", 0, 0, PulseFrequencyType::MINIMUM_VALUE, 0, 0);
}

// The order of the tests decides mixed requests. Zero pulses wins over any marker, so n = 0 with b
// = -4 is OFF, and n = -4 with f = -5 is SIMPLE_STIM because that test comes before the one-shot
// test.
WaveformMode StimWaveform::determineMode(int f, int n, int b) {
    if (n == 0) return WaveformMode::OFF;
    if (n == SIMPLE_STIM_NUM_PULSES_VALUE || b == SIMPLE_STIM_BURST_FREQUENCY_VALUE)
        return WaveformMode::SIMPLE_STIM;
    if (f == ONE_SHOT_PULSE_FREQUENCY_VALUE || n == ONE_SHOT_NUM_PULSES_VALUE ||
        b == ONE_SHOT_BURST_FREQUENCY_VALUE)
        return WaveformMode::STIM_NOW;
    return WaveformMode::DW_STIM;
}

// The first marker found wins, burst frequency before pulse count before pulse frequency. The last
// return covers a derivation withheld with no marker set, because a frequency was not positive.
int StimWaveform::withheldBecauseOf() const {
    if (burstFrequency_.isInMarkerState()) return burstFrequency_.markerCode();
    if (numPulses_.isInMarkerState()) return numPulses_.markerCode();
    if (pulseFrequency_.isInMarkerState()) return pulseFrequency_.markerCode();
    return WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR;
}

bool StimWaveform::computeGap() {
    ++derivationCount_;
    const int mHz = pulseFrequency_.DeviceValueIn_mHz();
    // Both frequencies are divisors below, so they must be positive as well as free of markers.
    // When withheld, the old gap stays stored but is flagged invalid, which makes the next
    // dependent update derive the gap again instead of using it.
    if (pulseFrequency_.isInMarkerState() || numPulses_.isInMarkerState() ||
        burstFrequency_.isInMarkerState() || mHz <= 0 || burstFrequency_.DeviceValue() <= 0) {
        derivationBlockedBy_ = withheldBecauseOf();
        gapValid_ = false;
        log().debug(
            "getStimPeriodBetweenPulsesIn100Us:  not derived, a parameter holds no device "
            "value (code 0x{:08X})",
            static_cast<std::uint32_t>(derivationBlockedBy_));
        return false;
    }
    const long long pulsePeriod = 1000000000LL / mHz;
    const long long burstPeriod = burstPeriodInMicroseconds(burstFrequency_);
    // With 100000 mHz, 5 pulses and a 10000 mHz burst, the periods are 10000 µs and 100000 µs, so
    // the gap is (100000 - 50000) / 100 = 500.
    const long long gap = (burstPeriod - pulsePeriod * numPulses_.DeviceValue()) / 100;
    // Only the low 16 bits are kept, so a gap of 70000 is stored as 4464 and a negative one as a
    // large positive number. checkBurstLeavesGap() therefore repeats the calculation at full width
    // instead of testing this field.
    stimPeriodBetweenPulsesIn100Us_ = static_cast<std::uint16_t>(gap & 0xFFFF);
    log().info("getStimPeriodBetweenPulsesIn100Us:  pulse frequency = {} mHz", mHz);
    log().info("getStimPeriodBetweenPulsesIn100Us:  burst period = {} us", burstPeriod);
    log().info(
        "getStimPeriodBetweenPulsesIn100Us:  pulsePeriod_us = {}, burstPeriod_us = {}, stimPeriod "
        "= {}",
        pulsePeriod, burstPeriod, stimPeriodBetweenPulsesIn100Us_);
    derivationBlockedBy_ = 0;
    gapValid_ = true;
    return true;
}

// Unlike the plain accessor, this derives the gap again and counts as a derivation. If that is
// withheld, the previously stored gap is returned.
std::uint16_t StimWaveform::getStimPeriodBetweenPulsesIn100Us() {
    computeGap();
    return stimPeriodBetweenPulsesIn100Us_;
}

// Inverse of computeGap(): a gap of 500 with 5 pulses of 10000 µs gives 50000 + 50000 = 100000 µs,
// hence 10000 mHz. Markers are not tested here, so callers must rule them out first. A result of 0
// means no usable period.
int StimWaveform::getBurstFrequencyInMilliHz() const {
    const int mHz = pulseFrequency_.DeviceValueIn_mHz();
    if (mHz <= 0) return 0;
    const long long pulsePeriod = 1000000000LL / mHz;
    const long long burstPeriod = static_cast<long long>(stimPeriodBetweenPulsesIn100Us_) * 100 +
                                  pulsePeriod * numPulses_.DeviceValue();
    const int result = burstPeriod > 0 ? static_cast<int>(1000000000LL / burstPeriod) : 0;
    log().info(
        "getBurstFrequencyInMilliHz:  pulsePeriod_us = {}, burstPeriod_us = {}, "
        "burstFrequency = {}",
        pulsePeriod, burstPeriod, result);
    return result;
}

// The binding is a plain pointer this class never frees, and copies share it, so the slot must
// outlive every waveform bound to it.
void StimWaveform::slotTimingChanged() {
    if (binding_) binding_->waveformTimingChanged();
}

// Chooses which value gives way after a pulse change. Take 5 pulses of 10000 µs with gap 500,
// raised to 6 pulses: with the burst frequency held, the 100000 µs burst period stays and the gap
// becomes 400; otherwise the gap stays and the burst period grows to 110000 µs, or 9090 mHz.
void StimWaveform::updateDependentValues() {
    if (holdBurstFrequency_ || !gapValid_) {
        // Without a gap derived from device values there is nothing to derive the
        // burst frequency from: the gap follows the burst frequency instead.
        computeGap();
    } else if (pulseFrequency_.isInMarkerState() || numPulses_.isInMarkerState()) {
        ++derivationCount_;
        derivationBlockedBy_ = pulseFrequency_.isInMarkerState() ? pulseFrequency_.markerCode()
                                                                 : numPulses_.markerCode();
        log().debug("burst frequency not derived: a parameter holds no device value");
    } else {
        ++derivationCount_;
        int v = getBurstFrequencyInMilliHz();
        burstFrequency_.changeValue(v);  // outside its bounds it is left in the marker state
        // The result of changeValue() is not returned from here, so this code is how a failed
        // derivation reaches checkReadyToRun().
        derivationBlockedBy_ = burstFrequency_.markerCode();
    }
    slotTimingChanged();
}

int StimWaveform::setAmplitude(int& newAmpInMicroAmp) {
    // Saved for the log, since changeValue() overwrites the argument.
    const int requested = newAmpInMicroAmp;
    const int rc = amplitude_.changeValue(newAmpInMicroAmp);
    log().debug("setAmplitude:  requested = {}, device value = {}, rc = 0x{:08X}", requested,
                newAmpInMicroAmp, static_cast<std::uint32_t>(rc));
    return rc;
}

int StimWaveform::setPulseWidth(int& w) {
    const int requested = w;
    int rc = pulseWidth_.changeValue(w);
    log().debug("setPulseWidth:  requested = {}, device value = {}, rc = 0x{:08X}", requested, w,
                static_cast<std::uint32_t>(rc));
    if (rc != 0) return rc;
    // w now holds the device value, so the bound follows the width in effect, not the one
    // requested. A width of 420 µs needs a period of 1000 µs, which caps the pulse frequency at
    // 1000000 mHz. The gap does not depend on the width, so no timing is derived again.
    pulseFrequency_.setMaxValue(TypeUtil::periodToFrequency(minPulsePeriodFor(w)));
    if (binding_) {
        if (const auto area = binding_->boundChannelMinSurfaceArea())
            rc = setChargeDensityAmplLimit(*area);
    }
    return rc;
}

std::optional<int> StimWaveform::chargeDensityLimit(float minSurfaceArea, int pulseWidthUs) {
    // Written as a negated comparison so that a NaN area is refused too.
    if (!(minSurfaceArea > 0.0f) || pulseWidthUs <= 0) return std::nullopt;
    const double areaCm2 = static_cast<double>(minSurfaceArea / 100.0f);
    // With D = Q / area, the criterion becomes Q * Q <= area * 10^1.5, hence the square root. For
    // 6 mm² that is sqrt(0.06 * 31.62) = 1.377 µC, and at 200 µs the limit is about 6887 µA before
    // it is put on the grid.
    const double allowableCharge = std::sqrt(areaCm2 * kShannonFactor);  // µC per phase
    const double divisor = pulseWidthUs / 1000000.0;                     // s
    const double exact = std::nearbyint(allowableCharge / divisor);      // ties to even
    int limit = AmplitudeType::MAXIMUM_VALUE;
    // The range is tested on the double, so the cast to int below only sees values that fit. A
    // result above the maximum matches neither branch and keeps the initial limit.
    if (exact < AmplitudeType::MINIMUM_VALUE) {
        limit = AmplitudeType::NO_AMPLITUDE_ALLOWED;
    } else if (exact <= AmplitudeType::MAXIMUM_VALUE) {
        limit = AmplitudeType(static_cast<int>(exact)).DeviceValue();
    }
    log().debug(
        "chargeDensityLimit:  minSurfaceArea = {} mm2, area = {} cm2, allowableCharge = {} uC, "
        "divisor = {} s, limit = {} uA, on the grid = {} uA",
        minSurfaceArea, areaCm2, allowableCharge, divisor, exact, limit);
    return limit;
}

int StimWaveform::setChargeDensityAmplLimit(float minSurfaceArea) {
    if (!(minSurfaceArea > 0.0f)) {
        // Only the recorded value changes here; the ceiling held by amplitude_ is not touched.
        maxAmplValuePerChargeDensity_ = UNKNOWN_MAX_AMPL_PER_CHARGE_DENSITY_VALUE;
        log().debug("setChargeDensityAmplLimit:  minSurfaceArea = {}, no limit", minSurfaceArea);
        return 0;
    }
    const auto found = chargeDensityLimit(minSurfaceArea, pulseWidth_.DeviceValue());
    if (!found) {
        log().debug("setChargeDensityAmplLimit:  no pulse width, limit left as it is");
        return 0;
    }
    const int limit = *found;
    maxAmplValuePerChargeDensity_ = limit;
    amplitude_.setMaxValueChargeDensity(limit);
    return 0;
}

int StimWaveform::setPulseFrequency(int& f) {
    const int requested = f;
    int rc = pulseFrequency_.changeValue(f);
    log().debug("setPulseFrequency:  requested = {}, device value = {}, rc = 0x{:08X}", requested,
                f, static_cast<std::uint32_t>(rc));
    if (rc != 0) return rc;
    // This period is rounded to nearest, while computeGap() truncates: at 60000 mHz the bounds use
    // 16667 µs and the gap uses 16666 µs.
    const int period = TypeUtil::frequencyToPeriod(pulseFrequency_.DeviceValueIn_mHz());
    const int maxPulseWidth = maxPulseWidthFor(period);
    pulseWidth_.setMaxValue(maxPulseWidth);
    // By now the new frequency is already stored, and the dependent values are still updated
    // below. An error from this branch therefore does not mean the waveform is unchanged; a caller
    // that must refuse the change whole has to try it on a copy.
    if (pulseWidth_.DeviceValue() > maxPulseWidth) {
        f = StimTypes::VALUE_ERROR_OUT_OF_RANGE;
        rc = WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR;
    } else {
        if (!numPulses_.isInMarkerState())
            burstFrequency_.setMaxValue(burstFrequencyBound(numPulses_.DeviceValue(), period));
        rc = 0;
    }
    updateDependentValues();
    return rc;
}

int StimWaveform::setNumPulses(int& n) {
    const int requested = n;
    const int rc = numPulses_.changeValue(n);
    log().debug("setNumPulses:  requested = {}, device value = {}, rc = 0x{:08X}", requested, n,
                static_cast<std::uint32_t>(rc));
    if (rc != 0) return rc;
    // A pulse frequency in a marker state gives no period, so the burst bound stays as it was.
    if (!pulseFrequency_.isInMarkerState()) {
        const int period = TypeUtil::frequencyToPeriod(pulseFrequency_.DeviceValueIn_mHz());
        burstFrequency_.setMaxValue(burstFrequencyBound(numPulses_.DeviceValue(), period));
    }
    updateDependentValues();
    return 0;
}

int StimWaveform::setBurstFrequency(int& b) {
    const int rc = burstFrequency_.changeValue(b);
    log().debug("setBurstFrequency:  newBurstFrequency = {}, rc = {}", b, rc);
    if (rc == 0) {
        // The gap is derived directly, whatever the hold flag says. Going through
        // updateDependentValues() could derive the burst frequency from the old gap and overwrite
        // the value just set.
        computeGap();
        slotTimingChanged();
    }
    return rc;
}

int StimWaveform::setBurstGap(std::uint16_t& g) {
    // The gap is stored before any check and stays even if the burst frequency derived from it is
    // rejected. Marking it valid makes later pulse changes derive the burst frequency from it,
    // unless that frequency is held.
    stimPeriodBetweenPulsesIn100Us_ = g;
    gapValid_ = true;
    ++derivationCount_;
    if (pulseFrequency_.isInMarkerState() || numPulses_.isInMarkerState()) {
        derivationBlockedBy_ = withheldBecauseOf();
        log().debug("setBurstGap:  newBurstGap = {}, burst frequency not derived", g);
        return derivationBlockedBy_;
    }
    int v = getBurstFrequencyInMilliHz();
    const int rc = burstFrequency_.changeValue(v);
    derivationBlockedBy_ = burstFrequency_.markerCode();
    log().debug("setBurstGap:  newBurstGap = {}, newBurstFrequency = {}, rc = {}", g, v, rc);
    if (rc == 0) slotTimingChanged();
    return rc;
}

int StimWaveform::getWaveformData(int dataMemberIndex) const {
    switch (dataMemberIndex) {
        case 0:
            return amplitude_.RequestedValue();
        case 1:
            return pulseWidth_.RequestedValue();
        case 2:
            return pulseFrequency_.RequestedValue();
        case 3:
            return numPulses_.RequestedValue();
        case 4:
            return burstFrequency_.RequestedValue();
        default:
            return WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR;
    }
}

int StimWaveform::checkBurstLeavesGap() const {
    const int mHz = pulseFrequency_.DeviceValueIn_mHz();
    // Without usable values there is no gap to judge, so 0 here does not prove that the timing
    // fits. checkReadyToRun() looks for markers before it calls this.
    if (pulseFrequency_.isInMarkerState() || numPulses_.isInMarkerState() ||
        burstFrequency_.isInMarkerState() || mHz <= 0 || burstFrequency_.DeviceValue() <= 0)
        return 0;
    const long long train = (1000000000LL / mHz) * numPulses_.DeviceValue();
    const long long gap = burstPeriodInMicroseconds(burstFrequency_) - train;
    if (gap < BurstFrequencyType::MINIMUM_BURST_GAP_IN_MICROSECONDS)
        return WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR;
    // The division truncates, so gaps up to 6553599 µs pass as 65535, and 6553600 µs is the first
    // one refused.
    if (gap / 100 > 0xFFFF) return WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR;
    return 0;
}

int StimWaveform::checkReadyToRun() const {
    switch (mode_) {
        case WaveformMode::OFF:
            return 0;
        case WaveformMode::SIMPLE_STIM:
        case WaveformMode::STIM_NOW:
            // The pulse count and burst frequency may hold markers in these modes, since such
            // markers are what select them, so they are not tested.
            if (amplitude_.isInMarkerState()) return amplitude_.markerCode();
            if (pulseFrequency_.isInMarkerState()) return pulseFrequency_.markerCode();
            return 0;
        case WaveformMode::DW_STIM:
            break;
    }
    // The casts give the list one common pointer type. The first marker in this order supplies the
    // returned code.
    for (const CommonStimType* p : {static_cast<const CommonStimType*>(&amplitude_),
                                    static_cast<const CommonStimType*>(&pulseFrequency_),
                                    static_cast<const CommonStimType*>(&numPulses_),
                                    static_cast<const CommonStimType*>(&burstFrequency_)}) {
        if (p->isInMarkerState()) return p->markerCode();
    }
    if (derivationBlockedBy_ != 0) return derivationBlockedBy_;
    if (const int rc = checkBurstLeavesGap()) return rc;
    // The check above works from the burst frequency, while this one tests the stored gap, which
    // setBurstGap() takes without a range check. A stored gap of 19 is refused here, and 20
    // passes.
    if (stimPeriodBetweenPulsesIn100Us_ < kMinimumGapIn100Us)
        return WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR;
    return 0;
}

}  // namespace KestLib::Types
