#include "net/ClockFit.h"

#include <algorithm>
#include <cmath>

namespace ServerModel {
namespace {
constexpr double NS_PER_TIC = 1.0e6;

std::int64_t offsetOf(std::uint64_t tic, std::int64_t hostNs) {
    return hostNs - static_cast<std::int64_t>(tic) * 1000000;
}
}  // namespace

std::int64_t ClockMapping::hostTimeFor(std::uint64_t tic64) const {
    const double ticks = static_cast<double>(static_cast<std::int64_t>(tic64 - tic));
    return hostNs + static_cast<std::int64_t>(std::llround(ticks * nsPerTic));
}

std::uint64_t ClockMapping::widen(std::uint32_t tic32) const {
    const auto delta = static_cast<std::int32_t>(tic32 - static_cast<std::uint32_t>(tic));
    return tic + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
}

ClockFit::ClockFit(std::uint64_t binTics, std::size_t windowBins)
    : binTics_(binTics == 0 ? 1 : binTics), windowBins_(windowBins < 2 ? 2 : windowBins) {}

void ClockFit::reset() {
    bins_.clear();
}

void ClockFit::add(std::uint64_t tic64, std::int64_t hostNs) {
    const std::uint64_t index = tic64 / binTics_;
    if (!bins_.empty() && index + windowBins_ < bins_.back().index) reset();
    const std::int64_t offset = offsetOf(tic64, hostNs);
    if (bins_.empty() || index > bins_.back().index) {
        bins_.push_back({index, tic64, offset, 1, 0.0, 0.0});
        while (bins_.size() > windowBins_ ||
               bins_.back().index - bins_.front().index >= windowBins_)
            bins_.pop_front();
        return;
    }
    // A late set of an earlier bin still in the window (rare: sets arrive in order).
    auto it = bins_.end();
    while (it != bins_.begin() && (it - 1)->index >= index) --it;
    if (it == bins_.end() || it->index != index) return;
    Bin& b = *it;
    if (offset < b.minOffset) {
        // The earlier points' delays grow by the shift of the minimum.
        const double shift = static_cast<double>(b.minOffset - offset);
        b.sumDelaySq += 2.0 * shift * b.sumDelay + static_cast<double>(b.count) * shift * shift;
        b.sumDelay += static_cast<double>(b.count) * shift;
        b.minOffset = offset;
        b.minTic = tic64;
    } else {
        const double d = static_cast<double>(offset - b.minOffset);
        b.sumDelay += d;
        b.sumDelaySq += d * d;
    }
    ++b.count;
}

std::optional<ClockMapping> ClockFit::mapping() const {
    if (bins_.empty()) return std::nullopt;
    // Fit offset = c + d x (tic - tic0) through the bin minima, in doubles
    // relative to the first bin so the sums keep their precision.
    const std::uint64_t tic0 = bins_.front().minTic;
    const std::int64_t off0 = bins_.front().minOffset;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    double count = 0, sumD = 0, sumDD = 0;
    for (const Bin& b : bins_) {
        const double x = static_cast<double>(b.minTic - tic0);
        const double y = static_cast<double>(b.minOffset - off0);
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        count += static_cast<double>(b.count);
        sumD += b.sumDelay;
        sumDD += b.sumDelaySq;
    }
    double slope = 0;  // ns of offset per tic = ppm
    const double den = n * sxx - sx * sx;
    if (n >= 2 && den > 0) slope = (n * sxy - sx * sy) / den;
    const double intercept = (sy - slope * sx) / n;

    ClockMapping m;
    m.tic = bins_.back().minTic;
    const double xRef = static_cast<double>(m.tic - tic0);
    m.hostNs = static_cast<std::int64_t>(m.tic) * 1000000 + off0 +
               static_cast<std::int64_t>(std::llround(intercept + slope * xRef));
    m.nsPerTic = NS_PER_TIC + slope;
    m.skewPpm = slope;
    const double mean = sumD / count;
    m.jitterNs = std::sqrt(std::max(0.0, sumDD / count - mean * mean));
    m.points = static_cast<std::uint32_t>(bins_.size());
    m.samples = static_cast<std::uint64_t>(count);
    return m;
}

}  // namespace ServerModel
