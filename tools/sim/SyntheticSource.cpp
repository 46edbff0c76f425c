/*
 * Produces sample values as a pure function of seed, channel and tic. mix() turns seed and channel
 * into one 64-bit parameter word, value() cuts offset, amplitude, frequency and start phase out of
 * it, and scaledSine() and a second hash add the wave and the noise. The seed is the object's only
 * state, so calls may come in any order or be repeated.
 */
#include "SyntheticSource.h"

#include <algorithm>

namespace kestsim {

namespace {
std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// amplitude * sin(2 pi phase / 65536), phase in 1/65536 turns.
std::int64_t scaledSine(std::int64_t amplitude, std::uint32_t phase) {
    // At a quarter turn, p = 16384 gives q = 2^28, the divisor becomes 2^32 and 16 * q is 2^32
    // too, so the result is exactly the amplitude.
    const std::int64_t p = phase & 0x7FFF;  // position in the half wave
    const std::int64_t q = p * (32768 - p);
    const std::int64_t s = 32768ll * 32768ll;
    const std::int64_t v = amplitude * 16 * q / (5 * s - 4 * q);
    return (phase & 0x8000) ? -v : v;
}
}  // namespace

std::int16_t SyntheticSource::value(std::uint64_t seed, unsigned channel, std::uint32_t tic) {
    const std::uint64_t params = mix(seed ^ mix(0x5EED0000ull + channel));
    const std::int64_t offset = static_cast<std::int64_t>(params % 4001) - 2000;
    const std::int64_t amplitude = 200 + static_cast<std::int64_t>((params >> 16) % 1001);
    const std::uint64_t freq_mHz = 1000 + (params >> 32) % 39001;  // 1 to 40 Hz
    const std::uint32_t phase0 = static_cast<std::uint32_t>(params >> 48);
    // mHz times ms gives millionths of a turn: 1000 mHz at tic 250 is 250000, a quarter turn, or
    // 16384 phase units. The 64-bit product stays far from overflow even at 40000 mHz and the
    // largest tic.
    const std::uint64_t turnsMicro = (freq_mHz * tic) % 1000000;  // fraction of a turn, in 1e-6
    const std::uint32_t phase =
        static_cast<std::uint32_t>((turnsMicro * 65536 / 1000000 + phase0) & 0xFFFF);
    // Channel and tic occupy separate halves of the key, so no two pairs share one.
    const std::uint64_t n = mix(seed ^ mix((static_cast<std::uint64_t>(channel) << 32) | tic));
    const std::int64_t noise = static_cast<std::int64_t>(n % 101) - 50;
    const std::int64_t v = offset + scaledSine(amplitude, phase) + noise;
    // The extremes are 2000 + 1200 + 50 = 3250 either way, so the clamp only matters if the ranges
    // above grow.
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

void SyntheticSource::fill(std::uint64_t, std::uint32_t tic, std::span<std::int16_t> out) const {
    for (std::size_t ch = 0; ch < out.size(); ++ch)
        out[ch] = value(seed_, static_cast<unsigned>(ch), tic);
}

}  // namespace kestsim
