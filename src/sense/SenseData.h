#pragma once
// SenseData: one sample set as it travels to the readers, and the record held
// in every node of the shared-memory ring (docs/sense-ring.md): 258 signed
// 16-bit values - the configured channels in channel order, then the derived
// power value when it is computed, the rest 0 - followed by the u32 tic in ms
// of device time. 520 bytes, little-endian, no padding.

#include <cstddef>
#include <cstdint>

namespace ServerModel {

struct SenseData {
    static constexpr int NUM_VALUES = 258;
    // The tic of a result that holds no sample.
    static constexpr std::uint32_t NO_SAMPLE = 0xFFFFFFFFu;

    std::int16_t data[NUM_VALUES] = {};
    std::uint32_t sampleCount = 0;
};

static_assert(sizeof(SenseData) == 520, "the record layout is shared with other processes");
static_assert(offsetof(SenseData, sampleCount) == 516);

}  // namespace ServerModel
