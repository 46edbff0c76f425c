#pragma once
// The 46-byte waveform image of STIM_DW_LOAD_IMAGE: a header (slot, type 1, two
// segments, gang write 9, block length 36, little-endian u16 each), then
// (register address, value) pairs in big-endian u16 - pulse train: amplitude,
// rate high, rate low, pulse count; gap: rate high, rate low, amplitude 0,
// pulse count (delays - 1) - and a zero u32 terminator.

#include <cstdint>
#include <span>
#include <variant>

namespace kestsim {

struct WaveformImage {
    std::uint8_t slot = 0;
    std::uint8_t amplitudeIndex = 0;  // 50 uA steps
    std::uint16_t periodIndex = 0;    // pulse period in 100 us
    std::uint16_t pulses = 0;         // per burst, 1 to 511
    std::uint16_t gap = 0;            // quiet time after the train, 100 us
    std::uint16_t delaysMinusOne = 0;

    // One burst: the pulse train and the gap, in microseconds.
    std::uint64_t burstMicros() const {
        return std::uint64_t{pulses} * periodIndex * 100 + std::uint64_t{gap} * 100;
    }
};

inline constexpr std::size_t kWaveformImageSize = 46;

// The image, or the device error code that refuses it (slots 0..slots-1).
std::variant<WaveformImage, std::uint32_t> decodeWaveformImage(
    std::span<const std::uint8_t> payload, int slots);

// The register addresses of a slot's image.
std::uint16_t amplitudeAddress(int slot);
std::uint16_t rateHighAddress(int slot);
std::uint16_t rateLowAddress(int slot);
inline constexpr std::uint16_t kNumPulsesAddress = 0x0080;

}  // namespace kestsim
