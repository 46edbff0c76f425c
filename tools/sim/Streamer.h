#pragma once
// The sense stream in device time: sample set k of a stream is taken at
// firstMs + k * increment (4, 2 or 1 ms at data-rate index 0, 1, 2) and carries
// that time's low 32 bits as its tic; a stream message holds samplesPerPacket
// consecutive sets and is due once its last set has been taken. Times come
// from the schedule, never from counting elapsed intervals, so the stream
// keeps real time without drift and catches up when its caller was late.

#include <cstdint>
#include <optional>
#include <vector>

#include "FaultInjector.h"
#include "SampleSource.h"
#include "SimTypes.h"

namespace kestsim {

struct StreamConfig {
    unsigned channels = 0;
    unsigned samplesPerPacket = 1;
    unsigned rateIndex = 2;

    unsigned incrementMs() const { return rateIndex == 0 ? 4 : rateIndex == 1 ? 2 : 1; }
    std::size_t messageBytes() const { return 8 + 2 * std::size_t{channels} * samplesPerPacket; }
};

class Streamer {
  public:
    void start(std::uint64_t nowMs, const StreamConfig& config);
    void stop();
    bool running() const { return running_; }
    const StreamConfig& config() const { return config_; }

    // The stream messages due at nowMs, in order.
    std::vector<Bytes> takeDue(std::uint64_t nowMs, const SampleSource& source,
                               FaultInjector& faults);
    // When the next message is due; none while stopped.
    std::optional<std::uint64_t> nextDueMs() const;

    std::uint32_t nextTic() const {
        return static_cast<std::uint32_t>(firstMs_ + nextSet_ * config_.incrementMs());
    }
    std::uint64_t messagesSent() const { return messages_; }
    std::uint64_t setsSent() const { return sets_; }
    std::uint64_t setsSkipped() const { return skipped_; }

  private:
    bool running_ = false;
    StreamConfig config_;
    std::uint64_t firstMs_ = 0;
    std::uint64_t nextSet_ = 0;
    std::uint64_t messages_ = 0, sets_ = 0, skipped_ = 0;
    Bytes last_;
};

}  // namespace kestsim
