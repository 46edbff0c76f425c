#pragma once
// The bits of an EDF+ recording's status signal, one 16-bit value per sample
// set (docs/recording-files.md, "The status signal").

#include <cstdint>

namespace ServerModel::StatusBits {

// Bits 0 to 3: waveform slot 0 to 3 stimulates (from its start until its stop).
constexpr std::uint16_t slot(int s) {
    return static_cast<std::uint16_t>(1u << s);
}
constexpr std::uint16_t ALL_SLOTS = 0x000F;
constexpr std::uint16_t EMERGENCY_STOP = 1u << 4;  // the set at which it was sent
constexpr std::uint16_t FILLED = 1u << 5;          // a lost set, filled with the last values
constexpr std::uint16_t LINK_LOST = 1u << 6;       // from the loss of the link until it is back
constexpr std::uint16_t MARKER = 1u << 7;          // the set at which a marker came
// Annotations wait beyond what the file can hold so far; at the end those
// that still do not fit are lost (counted, logged, in the sidecar).
constexpr std::uint16_t ANNOTATIONS_BEYOND_CAPACITY = 1u << 8;

}  // namespace ServerModel::StatusBits
