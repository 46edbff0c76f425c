#pragma once
// The sensing side of the device: channel configuration, multiplexer, filters,
// blanking, and the stream (STREAM_START/STOP) fed by the synthetic source or
// a recording chosen with SIMULATE_ENS_DATA_FROM_FILE. Register reads and
// writes are the register file's (RegisterFile).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "FaultInjector.h"
#include "RecordedSource.h"
#include "SimTypes.h"
#include "Streamer.h"
#include "SyntheticSource.h"

namespace kestsim {

class SenseEngine {
  public:
    explicit SenseEngine(std::uint64_t seed) : synthetic_(seed) { reset(); }

    Reply handleSense(const Request& request);
    Reply handleStream(const Request& request, std::uint64_t nowMs, std::uint32_t droppedPackets);
    // SIMULATE_ENS_DATA_FROM_FILE: payload = UTF-16LE file name; looked up as
    // given, then in the data folder.
    Reply playFile(std::span<const std::uint8_t> utf16Name);
    void playSynthetic() { recorded_.reset(); }

    std::vector<Bytes> takeDue(std::uint64_t nowMs, FaultInjector& faults) {
        return streamer_.takeDue(nowMs, source(), faults);
    }
    std::optional<std::uint64_t> nextDueMs() const { return streamer_.nextDueMs(); }
    void stopStream() { streamer_.stop(); }

    void reset();  // power-on state; the chosen recording stays

    const Streamer& streamer() const { return streamer_; }
    const StreamConfig& config() const { return config_; }
    const std::array<std::uint8_t, 32>& channelMask() const { return mask_; }
    const std::array<std::uint8_t, 512>& mux() const { return mux_; }
    std::uint32_t blanking() const { return blanking_; }
    const std::array<std::array<std::uint8_t, 2>, 3>& filters() const { return filters_; }
    const std::string& recordingPath() const { return recordingPath_; }
    const RecordedSource* recording() const { return recorded_.get(); }

  private:
    const SampleSource& source() const {
        return recorded_ ? static_cast<const SampleSource&>(*recorded_) : synthetic_;
    }
    Reply writeChannelConfig(std::span<const std::uint8_t> b);
    Bytes readChannelConfig() const;

    SyntheticSource synthetic_;
    std::unique_ptr<RecordedSource> recorded_;
    std::string recordingPath_;
    Streamer streamer_;
    StreamConfig config_;
    std::array<std::uint8_t, 32> mask_{};
    std::array<std::uint8_t, 512> mux_{};
    std::uint32_t blanking_ = 0;
    std::array<std::array<std::uint8_t, 2>, 3> filters_{};  // input LPF, output LPF, HPF
};

// UTF-16LE code units to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf16leToUtf8(std::span<const std::uint8_t> bytes);

}  // namespace kestsim
