#pragma once
// Device register addresses and header words of the 46-byte waveform image
// (docs/stimulation.md), indexed by waveform slot 0 to 3.

#include <array>
#include <cstdint>

namespace KestLib::Types::StimConstants {

inline constexpr std::array<std::uint16_t, 4> DW_WF_AMPLITUDE_ADDRESSES = {0x0081, 0x00C1, 0x0101,
                                                                           0x0141};
inline constexpr std::array<std::uint16_t, 4> DW_WF_RATE_HI_ADDRESS = {0x0020, 0x0022, 0x0024,
                                                                       0x0026};
inline constexpr std::array<std::uint16_t, 4> DW_WF_RATE_LO_ADDRESS = {0x0021, 0x0023, 0x0025,
                                                                       0x0027};
// One address shared by the four slots.
inline constexpr std::array<std::uint16_t, 4> DW_WF_NUM_PULSES_ADDRESS = {0x0080, 0x0080, 0x0080,
                                                                          0x0080};
inline constexpr std::uint16_t DW_TYPE_ONE_VALUE = 1;
inline constexpr std::uint16_t DW_TWO_SEGMENT_VALUE = 2;
inline constexpr std::uint16_t DW_GANG_WRITE_VALUE = 9;
inline constexpr std::uint16_t DW_TWO_SEGMENT_BLOCK_LEN = 36;
inline constexpr std::uint16_t DW_WF_SEG2_AMPLITUDE_VALUE = 0;

}  // namespace KestLib::Types::StimConstants
