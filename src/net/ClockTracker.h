#pragma once
// ClockTracker: a consumer of the sample stream that keeps the device-tic to
// host-clock mapping (ClockFit) from the batches' arrival times, for the
// publisher's clock messages, the host time of a tic asked for locally, and
// whoever else wants the fit (the shared-memory ring's header: `onFit`,
// called at most once a second on the tracker's delivery thread).
//
// Each batch gives one point: its last set's tic against the batch's arrival,
// since the set was complete before the transaction that carried it left the
// device. mapping() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "net/ClockFit.h"
#include "sense/SampleConsumer.h"

namespace ServerModel {

class ClockTracker final : public SampleConsumer {
  public:
    using FitSink = std::function<void(const ClockMapping&)>;
    explicit ClockTracker(FitSink onFit = {});

    void onBatch(const SampleBatch& batch) override;

    std::optional<ClockMapping> mapping() const;
    // Host steady-clock ns of a device tic (32 bits as the device counts,
    // taken as the one nearest the fit's reference); nullopt before any batch.
    std::optional<std::int64_t> hostTimeForTic(std::uint32_t tic) const;

  private:
    FitSink onFit_;
    mutable std::mutex mutex_;
    ClockFit fit_;  // guarded by mutex_
    std::chrono::steady_clock::time_point lastSink_{};
};

}  // namespace ServerModel
