#pragma once
// Where streamed samples come from: the synthetic generator or a recording.

#include <cstdint>
#include <span>

namespace kestsim {

class SampleSource {
  public:
    virtual ~SampleSource() = default;
    // Fills one sample set (one value per channel, in channel order): the
    // setIndex-th set since the stream started, taken at device tic `tic`.
    virtual void fill(std::uint64_t setIndex, std::uint32_t tic,
                      std::span<std::int16_t> out) const = 0;
};

}  // namespace kestsim
