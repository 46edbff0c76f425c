/*
 * Scales between mHz and µs in double, adds a half and lets truncate cut the fraction, so positive
 * results round to nearest in both directions.
 */
#include "stim/TypeUtil.h"

#include <cmath>
#include <limits>

#include "base/KestLogger.h"

namespace KestLib::Types {

// Widening to long long keeps the added half from overflowing. Rounds to nearest for positive
// operands: 7 / 2 gives (7 + 1) / 2 = 4.
int TypeUtil::roundedIntegerDivision(int valueNumerator, int valueDenominator) {
    if (valueDenominator == 0) return 0;
    const long long sum = static_cast<long long>(valueNumerator) + valueDenominator / 2;
    return static_cast<int>(sum / valueDenominator);
}

int TypeUtil::truncate(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// 153 mHz gives 6535948 µs; zero divides to infinity, which truncate turns into the int maximum.
int TypeUtil::frequencyToPeriod(int aFrequency) {
    return truncate(1000000.0 / (aFrequency / 1000.0) + 0.5);
}

int TypeUtil::periodToFrequency(int aTimePeriod) {
    const double seconds = aTimePeriod / 1000000.0;
    const int result = truncate(1000.0 / seconds + 0.5);
    static Logger& log = KestLogger::getLogger("KestLib.Types.TypeUtil");
    if (log.isDebugEnabled())
        log.debug("periodToFrequency:  aTimePeriod = {}, period in s = {}, frequency = {}",
                  aTimePeriod, seconds, result);
    return result;
}

}  // namespace KestLib::Types
