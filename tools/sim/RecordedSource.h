#pragma once
// Samples played back from a recording (RecordingReader). Sample set k of the
// stream is row k of the recording, from the start again after the last row;
// channel i takes column i, channels beyond the recording's columns give 0.

#include <cstdint>
#include <string>
#include <vector>

#include "SampleSource.h"

namespace kestsim {

struct Recording {
    std::string format;                 // "csv" or "ns2"
    unsigned channels = 0;              // values per row
    std::vector<std::int16_t> samples;  // rows one after the other
    std::uint32_t sampleRateHz = 0;     // as the file states it (0: unknown)

    std::size_t rows() const { return channels ? samples.size() / channels : 0; }
};

class RecordedSource final : public SampleSource {
  public:
    explicit RecordedSource(Recording recording) : recording_(std::move(recording)) {}
    void fill(std::uint64_t setIndex, std::uint32_t tic,
              std::span<std::int16_t> out) const override;
    const Recording& recording() const { return recording_; }

  private:
    Recording recording_;
};

}  // namespace kestsim
