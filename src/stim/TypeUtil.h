#pragma once
// TypeUtil: the integer conversions of the stimulation parameter types.
// Frequencies are in mHz, periods in µs. Results that do not fit an int (a
// zero or marker argument) saturate instead of overflowing.

namespace KestLib::Types {

struct TypeUtil {
    // (numerator + denominator / 2) / denominator in integer arithmetic; 0 for a
    // zero denominator.
    static int roundedIntegerDivision(int valueNumerator, int valueDenominator);
    // truncate(1000000.0 / (aFrequency / 1000.0) + 0.5): the period in µs.
    static int frequencyToPeriod(int aFrequency);
    // truncate(1000.0 / (aTimePeriod / 1000000.0) + 0.5): the frequency in mHz.
    static int periodToFrequency(int aTimePeriod);
    // Drops the fraction (toward zero), saturating at the int range; NaN gives 0.
    static int truncate(double value);
};

}  // namespace KestLib::Types
