// The waveform model: modes, the derived gap and burst frequency, the
// interdependent bounds and the charge-density limit (values worked out by
// hand: a period of 7700 us gives 129870 mHz; the gap is the burst period
// minus the pulse train, in 100 us).
#include <gtest/gtest.h>

#include "kestlib.h"
#include "stim/StimWaveform.h"

using namespace KestLib::Types;

namespace {
// Common starting point: 1000 uA, 100 us, 130000 mHz, 4 pulses and a burst frequency of 6301 mHz.
// The pulse frequency is held as 7700 us, on which the timing numbers below rest.
StimWaveform example() {
    return StimWaveform("w", 1000, 100, 130000, 4, 6301);
}

// Plays the slot a waveform is bound to: it hands out a surface area, if one is set, and counts
// the timing notifications.
struct FakeBinding : WaveformBinding {
    std::optional<float> area;
    int timingChanges = 0;
    std::optional<float> boundChannelMinSurfaceArea() const override { return area; }
    void waveformTimingChanged() override { ++timingChanges; }
};
}  // namespace

TEST(StimWaveform, DeterminesTheModeFromTheRawRequest) {
    struct Case {
        int f, n, b;
        WaveformMode mode;
    };
    // The mode is taken from the raw numbers, since the types replace negative ones with -10. A
    // pulse count of -4 gives SIMPLE_STIM even beside a frequency of -5, a -5 in the burst
    // frequency alone is enough for STIM_NOW, and -1 selects no special mode.
    const Case cases[] = {
        {130000, 4, 6301, WaveformMode::DW_STIM},  {200000, -4, -4, WaveformMode::SIMPLE_STIM},
        {-5, -5, -5, WaveformMode::STIM_NOW},      {130000, 0, 6301, WaveformMode::OFF},
        {-1, -1, -1, WaveformMode::DW_STIM},       {-5, -4, 0, WaveformMode::SIMPLE_STIM},
        {-5, -4, 6301, WaveformMode::SIMPLE_STIM}, {130000, 4, -5, WaveformMode::STIM_NOW},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StimWaveform::determineMode(c.f, c.n, c.b), c.mode)
            << c.f << " " << c.n << " " << c.b;
}

TEST(StimWaveform, DerivesTheGapFromTheBurstFrequency) {
    StimWaveform w = example();
    EXPECT_EQ(w.PulseFrequency().DeviceValueIn_mHz(), 129870);
    // burst period 1e9 / 6301 = 158704 us, train 4 x 7700 = 30800 us
    EXPECT_EQ(w.StimPeriodBetweenPulsesIn100Us(), 1279);
    EXPECT_EQ(w.derivationBlockedBy(), 0);
    EXPECT_EQ(w.checkReadyToRun(), 0);
}

TEST(StimWaveform, APulseCountChangeKeepsTheGapAndMovesTheBurstFrequency) {
    StimWaveform w = example();
    // The gap of 127900 us is held while the burst period grows by one pulse of 7700 us to 166400
    // us, so the burst frequency drops from 6301 to 6009 mHz.
    int n = 5;
    EXPECT_EQ(w.setNumPulses(n), 0);
    // 1e9 / (127900 + 5 x 7700)
    EXPECT_EQ(w.BurstFrequency().DeviceValue(), 6009);
    EXPECT_EQ(w.StimPeriodBetweenPulsesIn100Us(), 1279);
}

// The shortest period is twice the width plus 160 us, so 2 x 1220 + 160 = 2600. The largest width
// is the reverse, (period - 160) / 2.
TEST(StimWaveform, PulseWidthAndPeriodBoundEachOther) {
    StimWaveform w = example();
    int pw = 1220;
    ASSERT_EQ(w.setPulseWidth(pw), 0);
    EXPECT_EQ(w.PulseFrequency().MaxValue(), 384615);  // periodToFrequency(2600)
    int f = 400000;
    EXPECT_EQ(w.setPulseFrequency(f), WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(f, -11);

    StimWaveform v = example();
    pw = 1190;
    ASSERT_EQ(v.setPulseWidth(pw), 0);
    EXPECT_EQ(v.PulseFrequency().MaxValue(), 393701);  // periodToFrequency(2540)
    f = 393701;  // passes the type, snaps to 2500 us: too short for 1190 us
    EXPECT_EQ(v.setPulseFrequency(f), WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(f, -11);
    // The refused frequency is still held as 2500 us, and the width bound follows from it: (2500 -
    // 160) / 2 = 1170, below the 1190 set before.
    EXPECT_EQ(v.PulseFrequency().DeviceValueIn_mHz(), 400000);
    EXPECT_EQ(v.PulseWidth().MaxValue(), 1170);
}

TEST(StimWaveform, APulseFrequencySetsTheBurstBound) {
    StimWaveform w = example();
    int f = 130000;
    ASSERT_EQ(w.setPulseFrequency(f), 0);
    EXPECT_EQ(w.PulseWidth().MaxValue(), 3770);
    EXPECT_EQ(w.BurstFrequency().MaxValue(), 30488);  // periodToFrequency(4 x 7700 + 2000)
}

// The charge limit is the square root of area x 10^1.5, in uC and cm2; divided by the width it
// gives the current. For 1 mm2 and 100 us, sqrt(0.01 x 31.62) = 0.562 uC, so 5623 uA, snapped down
// to 5600. The last area allows about 0.15 uA, less than the smallest amplitude.
TEST(StimWaveform, ChargeDensityLimitByShannonWithKOneAndAHalf) {
    struct Case {
        float area;
        int pw;
        int limit;
    };
    const Case cases[] = {
        {1.0f, 100, 5600},    // 5623 uA
        {0.5f, 300, 1300},    // 1325 uA
        {2.0f, 1220, 650},    // 652 uA
        {10.0f, 100, 12750},  // 17783 uA: above the range, its maximum
        {1e-7f, 1220, AmplitudeType::NO_AMPLITUDE_ALLOWED},
    };
    for (const auto& c : cases) {
        StimWaveform w("w", 100, c.pw, 1000, 1, 100);
        EXPECT_EQ(w.setChargeDensityAmplLimit(c.area), 0);
        EXPECT_EQ(w.MaxAmplValuePerChargeDensity(), c.limit) << c.area;
        EXPECT_EQ(w.Amplitude().MaxValueChargeDensity(), c.limit) << c.area;
    }
    StimWaveform w("w", 100, 100, 1000, 1, 100);
    w.Amplitude().setMaxValueChargeDensity(3000);
    // An area of 0 yields no limit: the waveform reports -1 and the ceiling already on the
    // amplitude stays.
    EXPECT_EQ(w.setChargeDensityAmplLimit(0.0f), 0);
    EXPECT_EQ(w.MaxAmplValuePerChargeDensity(), -1);
    EXPECT_EQ(w.Amplitude().MaxValueChargeDensity(), 3000);
}

TEST(StimWaveform, ABoundWaveformTakesTheLimitOfItsSlotsChannel) {
    // The waveforms keep a plain pointer to the slot, so it is declared first and outlives them.
    FakeBinding slot;
    slot.area = 1.0f;
    StimWaveform w = example();
    w.setStimConfig(&slot);
    // Setting the width, even to the same 100 us, derives the charge limit from the slot's area.
    int pw = 100;
    ASSERT_EQ(w.setPulseWidth(pw), 0);
    EXPECT_EQ(w.Amplitude().MaxValueChargeDensity(), 5600);
    int amp = 6000;
    EXPECT_EQ(w.setAmplitude(amp), AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(amp, 5600);
    const int before = slot.timingChanges;
    int n = 6;
    w.setNumPulses(n);
    EXPECT_GT(slot.timingChanges, before);
    StimWaveform copy(w);
    EXPECT_EQ(copy.stimConfig(), &slot);  // copies keep the binding
}

TEST(StimWaveform, CopiesOwnTheirParameters) {
    StimWaveform w = example();
    StimWaveform copy(w);
    int b = 5000;
    ASSERT_EQ(copy.setBurstFrequency(b), 0);
    EXPECT_EQ(w.BurstFrequency().DeviceValue(), 6301);
    EXPECT_EQ(copy.BurstFrequency().DeviceValue(), 5000);
    EXPECT_EQ(copy.StimPeriodBetweenPulsesIn100Us(), 1692);  // (200000 - 30800) / 100
    EXPECT_EQ(w.StimPeriodBetweenPulsesIn100Us(), 1279);
}

// The missing values are filled in one at a time. The blocking code stays nonzero until the last
// one is set, and setting the pulse frequency must not turn the burst marker into a computed
// number.
TEST(StimWaveform, NoTimingIsDerivedFromAParameterWithoutADeviceValue) {
    StimWaveform w = StimWaveform::getDefault();  // 0 pulses, burst 0: markers
    EXPECT_EQ(w.Mode(), WaveformMode::OFF);
    EXPECT_NE(w.derivationBlockedBy(), 0);
    int f = 130000;
    ASSERT_EQ(w.setPulseFrequency(f), 0);
    EXPECT_NE(w.derivationBlockedBy(), 0);
    EXPECT_TRUE(w.BurstFrequency().isInMarkerState());
    int n = 4;
    ASSERT_EQ(w.setNumPulses(n), 0);
    EXPECT_EQ(w.derivationBlockedBy(), WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR);
    int b = 6301;
    ASSERT_EQ(w.setBurstFrequency(b), 0);
    EXPECT_EQ(w.derivationBlockedBy(), 0);
    EXPECT_EQ(w.StimPeriodBetweenPulsesIn100Us(), 1279);
}

TEST(StimWaveform, ReadyToRunOnlyWithDeviceValuesAndAGap) {
    StimWaveform w = example();
    w.setMode(WaveformMode::DW_STIM);
    EXPECT_EQ(w.checkReadyToRun(), 0);
    StimWaveform noAmp("w", -1, 100, 130000, 4, 6301);
    EXPECT_EQ(noAmp.checkReadyToRun(), WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR);
    // 40 pulses of 7700 us do not fit a 158704 us burst period
    StimWaveform tooShort("w", 1000, 100, 130000, 40, 6301);
    EXPECT_EQ(tooShort.checkReadyToRun(), WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    // The -4 markers have no device values, but in SIMPLE_STIM a waveform is ready without a pulse
    // count or burst frequency.
    StimWaveform simple("s", 1000, 100, 200000, -4, -4);
    EXPECT_EQ(simple.Mode(), WaveformMode::SIMPLE_STIM);
    EXPECT_EQ(simple.checkReadyToRun(), 0);
}

TEST(StimWaveform, DataMembersByIndex) {
    const StimWaveform w = example();
    EXPECT_EQ(w.getWaveformData(0), 1000);
    EXPECT_EQ(w.getWaveformData(1), 100);
    // This is the frequency as requested, not the 129870 the device gets.
    EXPECT_EQ(w.getWaveformData(2), 130000);
    EXPECT_EQ(w.getWaveformData(3), 4);
    EXPECT_EQ(w.getWaveformData(4), 6301);
    // One past the last member: the error code comes back in place of a value.
    EXPECT_EQ(w.getWaveformData(5), WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR);
}
