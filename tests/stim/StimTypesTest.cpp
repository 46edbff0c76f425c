// The parameter types on the device grid: snapping, stepping, encoding,
// ceilings and the valid-value lists. Expected values are worked out by hand
// from the grid rules (50 uA steps above 250 uA, CS fractions in 64ths below;
// periods in 100 us steps; widths in 10 us steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kestlib.h"
#include "stim/StimTypes.h"

using namespace KestLib::Types;

namespace {
// Keeps the warning texts in order of arrival and checks the caption on each call, so a test only
// has to compare the texts.
struct Captured : AmplitudeWarningSink {
    std::vector<std::string> texts;
    void amplitudeWarning(const std::string& caption, const std::string& text) override {
        EXPECT_EQ(caption, "Amplitude Warning");
        texts.push_back(text);
    }
};

// rc is what changeValue returns and device what it writes back. Up to 250 uA the index stays 5
// and cs counts 64ths of 250 uA; above that cs stays 64 and the index counts 50 uA steps. A
// refusal leaves both at 0.
struct AmplitudeCase {
    int request;
    int rc;
    int device;
    int index;
    int cs;
};
}  // namespace

TEST(AmplitudeType, SnapsRequestsOntoTheGrid) {
    // Requests snap down to a grid point: 100 uA is 25.6 sixty-fourths of 250 uA, so CS 25 is
    // taken, and 25 x 250 / 64 = 97.7 reads as 98. In the same way 299 falls back to 250. Requests
    // out of range write -11 into the argument, negative ones -10.
    const AmplitudeCase cases[] = {
        {4, 0, 4, 5, 1},
        {7, 0, 4, 5, 1},
        {8, 0, 8, 5, 2},
        {100, 0, 98, 5, 25},
        {249, 0, 246, 5, 63},
        {250, 0, 250, 5, 64},
        {299, 0, 250, 5, 64},
        {300, 0, 300, 6, 64},
        {1234, 0, 1200, 24, 64},
        {12750, 0, 12750, 255, 64},
        {3, WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR, -11, 0, 0},
        {12751, WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR, -11, 0, 0},
        {-1, WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR, -10, 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh object for each case keeps the previous value at the constructor's 1000,
        // whatever the case before did.
        AmplitudeType a(1000);
        int v = c.request;
        EXPECT_EQ(a.changeValue(v), c.rc) << c.request;
        EXPECT_EQ(v, c.device) << c.request;
        EXPECT_EQ(a.DeviceValue(), c.device) << c.request;
        EXPECT_EQ(a.DeviceIndexValue(), c.index) << c.request;
        EXPECT_EQ(a.DeviceCSIndexValue(), c.cs) << c.request;
        EXPECT_EQ(a.PreviousDeviceValue(), 1000) << c.request;
    }
}

// A step goes to the neighbouring grid point, so its size varies: 246, 250 and 300 cross from the
// fractions into the 50 uA range, while 16, 20 and 23 are CS 4, 5 and 6 (15.6, 19.5 and 23.4 uA).
// A step off either end is refused like a request out of range.
TEST(AmplitudeType, StepsOneGridPointAndRefusesFromMarkers) {
    struct Step {
        int from;
        int marker;
        int rc;
        int to;
    };
    const Step steps[] = {
        {249, KEST_INCREMENT_PREVIOUS_VALUE, 0, 250},  // 249 is held as 246 (CS 63)
        {250, KEST_INCREMENT_PREVIOUS_VALUE, 0, 300},
        {250, KEST_DECREMENT_PREVIOUS_VALUE, 0, 246},
        {300, KEST_DECREMENT_PREVIOUS_VALUE, 0, 250},
        {20, KEST_DECREMENT_PREVIOUS_VALUE, 0, 16},
        {20, KEST_INCREMENT_PREVIOUS_VALUE, 0, 23},
        {4, KEST_DECREMENT_PREVIOUS_VALUE, WAVEFORM_AMPLITUDE_BELOW_MINIMUM_ERROR, -11},
        {12750, KEST_INCREMENT_PREVIOUS_VALUE, WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR, -11},
    };
    for (const auto& s : steps) {
        AmplitudeType a(s.from);
        int v = s.marker;
        EXPECT_EQ(a.changeValue(v), s.rc) << s.from;
        EXPECT_EQ(v, s.to) << s.from;
        EXPECT_EQ(a.RequestedValue(), s.to) << s.from;
    }
    // The refused step leaves the object out of range, with no grid point to step from. Later
    // steps then fail with codes of their own, which tell the out-of-range state from the negative
    // one.
    AmplitudeType a(4);
    int v = KEST_DECREMENT_PREVIOUS_VALUE;
    a.changeValue(v);
    // The refused call has overwritten v with -11, so the marker must be set again before the next
    // step.
    v = KEST_DECREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(a.changeValue(v), WAVEFORM_CANNOT_DECREMENT_FROM_OOR_VALUE);
    v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(a.changeValue(v), WAVEFORM_CANNOT_INCREMENT_FROM_OOR_VALUE);
    // A negative request replaces the out-of-range state with the negative one, so the next step
    // reports the NEG code and the display reads ERR.
    v = -1;
    a.changeValue(v);
    v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(a.changeValue(v), WAVEFORM_CANNOT_INCREMENT_FROM_NEG_VALUE);
    EXPECT_EQ(a.getDisplayedDeviceValue(), "ERR");
}

TEST(AmplitudeType, CeilingsClipWithAWarningAndTheMessage) {
    // Declared before the scope object, so it is destroyed after it and outlives its time as the
    // installed sink.
    Captured sink;
    ScopedAmplitudeWarningSink scope(&sink);
    AmplitudeType a(1000);
    a.setMaxValueChargeDensity(100);
    int v = 200;
    EXPECT_EQ(a.changeValue(v), AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
    // The ceiling of 100 is not on the grid: CS 25 is 98 uA and CS 26 would be 101.6. The value
    // ends below the ceiling, while the warning text names the ceiling itself.
    EXPECT_EQ(v, 98);
    EXPECT_EQ(a.DeviceCSIndexValue(), 25);
    EXPECT_EQ(a.PreviousDeviceValue(), 1000);  // a warning is no success
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0],
              "Charge Density Limit Exceeded, changing amplitude to max value = 100");

    AmplitudeType s(1000);
    s.setMaxValueSafety(120);
    for (int request : {300, 200}) {  // either range: the grid point under 120 (CS 30)
        v = request;
        EXPECT_EQ(s.changeValue(v), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING) << request;
        EXPECT_EQ(v, 117) << request;
        EXPECT_EQ(s.DeviceIndexValue(), 5);
        EXPECT_EQ(s.DeviceCSIndexValue(), 30);
    }
    EXPECT_EQ(sink.texts.back(),
              "Safety Maximum Limit Exceeded, changing amplitude to max value = 120");

    // The request exceeds both ceilings. The lower one decides the value as well as the warning
    // code, and 500 is a grid point, so it is reached exactly.
    AmplitudeType both(1000);
    both.setMaxValueChargeDensity(1000);
    both.setMaxValueSafety(500);
    v = 2000;
    EXPECT_EQ(both.changeValue(v), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(v, 500);
    EXPECT_EQ(both.MaxValue(), 500);
}

TEST(AmplitudeType, AClippedValueIsAlwaysAGridValue) {
    AmplitudeType a(1000);
    a.setMaxValueSafety(40);
    int v = 300;  // 40 uA is no 50 uA step: the grid point under it is CS 10 (39 uA)
    EXPECT_EQ(a.changeValue(v), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(v, 39);
    EXPECT_EQ(a.DeviceIndexValue(), 5);
    EXPECT_EQ(a.DeviceCSIndexValue(), 10);
    const auto& grid = AmplitudeType::getValidValues();
    // The limits lie on or between grid points of both ranges; 251 gives 250 and 12749 gives
    // 12700, for example. The request of 12750 is above each of them, so every pass clips.
    for (int limit : {4, 5, 99, 249, 251, 299, 1234, 12749}) {
        AmplitudeType b(1000);
        b.setMaxValueSafety(limit);
        v = 12750;
        b.changeValue(v);
        EXPECT_LE(v, limit);
        EXPECT_TRUE(std::binary_search(grid.begin(), grid.end(), v)) << limit;
    }
}

// With no grid point under the ceiling there is nothing to clip to, so the result is an error with
// -11 and not a warning with a reduced value. Even 4 uA, the smallest amplitude, is refused.
TEST(AmplitudeType, ACeilingBelowTheSmallestAmplitudeRefusesEveryRequest) {
    AmplitudeType a(1000);
    a.setMaxValueChargeDensity(AmplitudeType::NO_AMPLITUDE_ALLOWED);
    for (int request : {4, 100, 12750}) {
        int v = request;
        EXPECT_EQ(a.changeValue(v), WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR) << request;
        EXPECT_EQ(v, -11) << request;
        EXPECT_EQ(a.DeviceIndexValue(), 0);
    }
}

TEST(AmplitudeType, StepsHonourTheCeilings) {
    AmplitudeType a(1000);
    a.setMaxValueSafety(1000);
    // One step up from 1000 would be 1050, above the ceiling. The clip holds the value at 1000,
    // which is still a valid device value, so the step down to 950 works afterwards.
    int v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(a.changeValue(v), AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
    EXPECT_EQ(v, 1000);
    v = KEST_DECREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(a.changeValue(v), 0);
    EXPECT_EQ(v, 950);
}

// With false the fraction comes back as its two's complement in one byte: 256 - 64 = 192, which is
// 0xC0.
TEST(AmplitudeType, CathodeGetsTheNegatedFraction) {
    AmplitudeType a(1000);
    EXPECT_EQ(a.getCSValue(true), 64);
    EXPECT_EQ(a.getCSValue(false), 0xC0);
    AmplitudeType low(100);
    EXPECT_EQ(low.getCSValue(false), 0xE7);  // 256 - 25
}

TEST(PulseWidthType, SnapsStepsAndRefuses) {
    struct Case {
        int request, rc, device, index;
    };
    // Widths round to the nearest 10 us with halves going up, unlike amplitudes, which snap down.
    // The range applies to the request itself: 29 and 1221 are refused although they would round
    // to 30 and 1220.
    const Case cases[] = {
        {35, 0, 40, 4},
        {34, 0, 30, 3},
        {30, 0, 30, 3},
        {1220, 0, 1220, 122},
        {1221, WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR, -11, 0},
        {29, WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR, -11, 0},
        {-5, WAVEFORM_PULSE_WIDTH_NEGATIVE_VAL_ERROR, -10, 0},
    };
    for (const auto& c : cases) {
        PulseWidthType p(100);
        int v = c.request;
        EXPECT_EQ(p.changeValue(v), c.rc) << c.request;
        EXPECT_EQ(v, c.device) << c.request;
        EXPECT_EQ(p.DeviceIndexValue(), c.index) << c.request;
    }
    PulseWidthType top(1220);
    int v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(top.changeValue(v), WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(v, -11);
    PulseWidthType bottom(30);
    v = KEST_DECREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(bottom.changeValue(v), WAVEFORM_PULSE_WIDTH_BELOW_MINIMUM_ERROR);
    PulseWidthType mid(100);
    v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(mid.changeValue(v), 0);
    EXPECT_EQ(v, 110);
}

// Requests are in mHz, but the device gets a period of index x 100 us. 130000 mHz is 7692 us,
// which rounds to index 77 and reads back as 129870. The lowest request, 153, is expected at the
// longest period, index 65535, although 10000000 / 153 rounds to 65359; both periods read back as
// 153.
TEST(PulseFrequencyType, ProgramsThePeriodAndReportsItsFrequency) {
    struct Case {
        int request, rc, index, mHz;
    };
    const Case cases[] = {
        {153, 0, 65535, 153},
        {154, 0, 64935, 154},
        {130000, 0, 77, 129870},
        {200000, 0, 50, 200000},
        {400000, 0, 25, 400000},
        {1000000, 0, 10, 1000000},
        {152, WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR, 0, -11},
        {1000001, WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR, 0, -11},
        {-3000, WAVEFORM_PULSE_FREQUENCY_NEGATIVE_VAL_ERROR, 0, -10},
    };
    for (const auto& c : cases) {
        PulseFrequencyType f(200000);
        int v = c.request;
        EXPECT_EQ(f.changeValue(v), c.rc) << c.request;
        EXPECT_EQ(v, c.mHz) << c.request;
        EXPECT_EQ(f.DeviceIndexValue(), c.index) << c.request;
        if (c.rc == 0) {
            // The device value is the period in us, not the frequency that changeValue writes
            // back.
            EXPECT_EQ(f.DeviceValue(), c.index * 100);
        }
    }
    PulseFrequencyType f(130000);
    EXPECT_EQ(f.DeviceIndexValueHi(), 0x00);
    EXPECT_EQ(f.DeviceIndexValueLo(), 0x4D);
    EXPECT_EQ(f.getDisplayedDeviceValue(), "129.87");
    EXPECT_EQ(f.getDisplayedDeviceValue(false), "129870");

    // Raising the frequency lowers the index. 1000000 mHz is the smallest index, 10, and 153 mHz
    // the largest, 65535, so a step beyond either one is refused.
    PulseFrequencyType top(1000000);
    int v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(top.changeValue(v), WAVEFORM_PULSE_FREQUENCY_ABOVE_MAXIMUM_ERROR);
    EXPECT_EQ(v, -11);
    EXPECT_EQ(top.getDisplayedDeviceValue(), "OOR");
    PulseFrequencyType bottom(153);
    v = KEST_DECREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(bottom.changeValue(v), WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR);
    PulseFrequencyType mid(200000);  // one index down: 4900 us
    v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(mid.changeValue(v), 0);
    EXPECT_EQ(v, 204082);
    EXPECT_EQ(mid.RequestedValue(), 204082);
}

TEST(NumPulsesAndBurstFrequency, RangesAndSteps) {
    struct Case {
        int request, rc, device;
    };
    for (const auto& c :
         std::initializer_list<Case>{{1, 0, 1},
                                     {511, 0, 511},
                                     {0, WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR, -11},
                                     {512, WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR, -11},
                                     {-1, WAVEFORM_NUM_PULSES_NEGATIVE_VAL_ERROR, -10}}) {
        NumPulsesType n(4);
        int v = c.request;
        EXPECT_EQ(n.changeValue(v), c.rc) << c.request;
        EXPECT_EQ(v, c.device) << c.request;
    }
    NumPulsesType n(511);
    int v = KEST_INCREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(n.changeValue(v), WAVEFORM_NUM_PULSES_ABOVE_MAXIMUM_ERROR);
    NumPulsesType one(1);
    v = KEST_DECREMENT_PREVIOUS_VALUE;
    EXPECT_EQ(one.changeValue(v), WAVEFORM_NUM_PULSES_BELOW_MINIMUM_ERROR);

    for (const auto& c : std::initializer_list<Case>{
             {100, 0, 100},
             {10000000, 0, 10000000},
             {99, WAVEFORM_BURST_FREQUENCY_BELOW_MINIMUM_ERROR, -11},
             {10000001, WAVEFORM_BURST_FREQUENCY_ABOVE_MAXIMUM_ERROR, -11}}) {
        BurstFrequencyType b(6301);
        int w = c.request;
        EXPECT_EQ(b.changeValue(w), c.rc) << c.request;
        EXPECT_EQ(w, c.device) << c.request;
    }
    // Burst frequencies cannot be stepped: both markers return the unimplemented code and leave
    // -11 in the argument, even from a valid value such as 6301.
    for (int marker : {KEST_INCREMENT_PREVIOUS_VALUE, KEST_DECREMENT_PREVIOUS_VALUE}) {
        BurstFrequencyType b(6301);
        int w = marker;
        EXPECT_EQ(b.changeValue(w), UNIMPLEMENTED_METHOD_ERROR);
        EXPECT_EQ(w, -11);
    }
}

// At this level -1 is refused as a plain negative number, so a caller that gives it a meaning of
// its own has to handle it before changeValue sees it.
TEST(StimTypes, KeepPreviousIsNoSpecialValueForTheTypes) {
    int v = -1;
    EXPECT_EQ(AmplitudeType(100).changeValue(v), WAVEFORM_AMPLITUDE_NEGATIVE_VAL_ERROR);
    EXPECT_EQ(v, -10);
    v = -1;
    EXPECT_EQ(PulseWidthType(100).changeValue(v), WAVEFORM_PULSE_WIDTH_NEGATIVE_VAL_ERROR);
    v = -1;
    EXPECT_EQ(PulseFrequencyType(1000).changeValue(v), WAVEFORM_PULSE_FREQUENCY_NEGATIVE_VAL_ERROR);
    v = -1;
    EXPECT_EQ(NumPulsesType(1).changeValue(v), WAVEFORM_NUM_PULSES_NEGATIVE_VAL_ERROR);
    v = -1;
    EXPECT_EQ(BurstFrequencyType(1000).changeValue(v), WAVEFORM_BURST_FREQUENCY_NEGATIVE_VAL_ERROR);
    EXPECT_EQ(v, -10);
}

TEST(StimTypes, ValidValueLists) {
    const auto& amplitudes = AmplitudeType::getValidValues();
    // The 64 fractions of 250 uA and the 250 steps from 300 to 12750 make 314.
    ASSERT_EQ(amplitudes.size(), 314u);
    EXPECT_EQ(std::vector<int>(amplitudes.begin(), amplitudes.begin() + 10),
              (std::vector<int>{4, 8, 12, 16, 20, 23, 27, 31, 35, 39}));
    EXPECT_EQ(amplitudes[63], 250);
    EXPECT_EQ(amplitudes[64], 300);
    EXPECT_EQ(amplitudes.back(), 12750);

    const auto& widths = PulseWidthType::getValidValues();
    ASSERT_EQ(widths.size(), 120u);
    EXPECT_EQ(widths.front(), 30);
    EXPECT_EQ(widths.back(), 1220);

    const auto& pulses = NumPulsesType::getValidValues();
    ASSERT_EQ(pulses.size(), 511u);
    EXPECT_EQ(pulses.front(), 1);
    EXPECT_EQ(pulses.back(), 511);

    const auto& f = PulseFrequencyType::getValidValues();
    // One entry for each index from 10 to 65535, with repeated frequencies kept: 65535 - 10 + 1 =
    // 65526.
    ASSERT_EQ(f.size(), 65526u);
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
    // At long periods neighbouring indices round to the same mHz. 153 stands for 152.5 up to
    // 153.5, which the indices 65147 to 65535 fall into, 389 of them.
    EXPECT_EQ(std::count(f.begin(), f.end(), 153), 389);
    EXPECT_EQ(std::set<int>(f.begin(), f.end()).size(), 6163u);
    EXPECT_EQ(std::vector<int>(f.end() - 5, f.end()),
              (std::vector<int>{714286, 769231, 833333, 909091, 1000000}));
}

// What a copy carries differs by type. The frequency keeps both bounds but restarts its previous
// value at 0, the width returns to the largest int as its maximum, and the amplitude keeps both
// ceilings, the lower of which is its maximum.
TEST(StimTypes, CopiesFollowTheirRules) {
    PulseFrequencyType f(130000);
    f.setMaxValue(400000);
    f.setMinValue(200);
    const PulseFrequencyType fc(f);
    EXPECT_EQ(fc.DeviceValueIn_mHz(), 129870);
    EXPECT_EQ(fc.DeviceIndexValue(), 77);
    EXPECT_EQ(fc.MaxValue(), 400000);
    EXPECT_EQ(fc.MinValue(), 200);
    EXPECT_EQ(fc.PreviousDeviceValue(), 0);

    PulseWidthType p(100);
    p.setMaxValue(500);
    const PulseWidthType pc(p);
    EXPECT_EQ(pc.DeviceValue(), 100);
    EXPECT_EQ(pc.MaxValue(), 2147483647);

    AmplitudeType a(1000);
    a.setMaxValueSafety(2000);
    a.setMaxValueChargeDensity(3000);
    const AmplitudeType ac(a);
    EXPECT_EQ(ac.MaxValueSafety(), 2000);
    EXPECT_EQ(ac.MaxValueChargeDensity(), 3000);
    EXPECT_EQ(ac.MaxValue(), 2000);
    EXPECT_EQ(ac.DeviceIndexValue(), 20);
}
