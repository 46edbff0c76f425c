#pragma once
// Deterministic synthetic samples: every channel is an offset plus a sine plus
// noise, with parameters drawn from the seed. A value depends only on (seed,
// channel, tic), so a test can predict every sample the emulator streams. Integer
// arithmetic only (the sine is Bhaskara's rational approximation), so the values
// are the same in every build.

#include "SampleSource.h"

namespace kestsim {

class SyntheticSource final : public SampleSource {
  public:
    explicit SyntheticSource(std::uint64_t seed) : seed_(seed) {}
    void fill(std::uint64_t setIndex, std::uint32_t tic,
              std::span<std::int16_t> out) const override;

    static std::int16_t value(std::uint64_t seed, unsigned channel, std::uint32_t tic);

  private:
    std::uint64_t seed_;
};

}  // namespace kestsim
