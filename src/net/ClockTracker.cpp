/*
 * Gives the fit one point per non-empty batch under the mutex, and hands the sink a copy of the
 * mapping at most once a second.
 */
#include "net/ClockTracker.h"

namespace ServerModel {

ClockTracker::ClockTracker(FitSink onFit) : onFit_(std::move(onFit)) {}

void ClockTracker::onBatch(const SampleBatch& batch) {
    if (batch.size() == 0) return;
    std::optional<ClockMapping> forSink;
    {
        std::lock_guard lock(mutex_);
        fit_.add(batch.tics64()[batch.size() - 1], batch.arrivalMonotonicNs());
        const auto now = std::chrono::steady_clock::now();
        if (onFit_ && now - lastSink_ >= std::chrono::seconds(1)) {
            lastSink_ = now;
            forSink = fit_.mapping();
        }
    }
    // Called with mutex_ released, so a sink that calls mapping() or hostTimeForTic() does not
    // wait on its own thread.
    if (forSink) onFit_(*forSink);
}

std::optional<ClockMapping> ClockTracker::mapping() const {
    std::lock_guard lock(mutex_);
    return fit_.mapping();
}

std::optional<std::int64_t> ClockTracker::hostTimeForTic(std::uint32_t tic) const {
    const auto m = mapping();
    if (!m) return std::nullopt;
    return m->hostTimeFor(m->widen(tic));
}

}  // namespace ServerModel
