#pragma once
// Payloads of the sense configuration commands (docs/protocol.md, SENSE and
// STREAM) and the multiplexer tables they carry.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/SenseChannel.h"

namespace ServerModel::SenseCommands {

inline constexpr int MAXIMUM_SENSE_CHANNELS = 256;
inline constexpr int DEFAULT_ELECTRODES_PER_SLICE = 32;
inline constexpr std::uint8_t MUX_NO_CONTACT = 32;  // input not wired
inline constexpr std::uint8_t MUX_UNDEFINED = 63;   // channel the file does not define
inline constexpr std::uint8_t FILTER_SELECTOR = 9;  // first byte of every filter command

// SENSE_WRITE_SENSE_CH_CFG, channel form: the 32-byte channel mask, samples
// per packet, data-rate index (34 bytes).
std::vector<std::uint8_t> channelForm(std::span<const std::uint8_t> channelBits,
                                      std::uint8_t samplesPerPacket, std::uint8_t dataRateIndex);
// The mask of all 256 channels (32 x 0xFF).
std::vector<std::uint8_t> allChannelsMask();
// Count form: u16 channel count, samples per packet, data-rate index (4 bytes).
std::vector<std::uint8_t> countForm(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                    std::uint8_t dataRateIndex);
// SENSE_WRITE_SENSE_MUX_CFG: byte 2i = negative input of channel i, 2i+1 positive.
std::vector<std::uint8_t> muxPayload(std::span<const std::uint8_t> negDataSettings,
                                     std::span<const std::uint8_t> posDataSettings);

struct MuxTables {
    std::vector<std::uint8_t> negative;
    std::vector<std::uint8_t> positive;
};
// The default tables: channel i on contact index i mod 32, the other side not
// wired (reversePolarity swaps the sides).
MuxTables defaultMux(bool reversePolarity);
// One table from a configuration file's sense channels: the contact numbers
// (posData) or the reference numbers; 32 for 0, otherwise the number minus 1;
// 63 beyond the file's channels. Empty (none) for more than 256 channels.
std::optional<std::vector<std::uint8_t>> getSenseSettings(
    bool posData, const std::vector<KestLib::SenseChannel>& senseChannels);

// Filter codes (LPF1_..., LPF2_..., HPF_...) to the firmware value sent; none
// for a code the filter does not have.
std::optional<std::uint8_t> lowPass1FirmwareValue(int code);
std::optional<std::uint8_t> lowPass2FirmwareValue(int code);
std::optional<std::uint8_t> highPassFirmwareValue(int code);

// "250 Hz", "500 Hz" or "1000 Hz" (any other index).
const char* rateText(int dataRateIndex);

// UTF-8 text to UTF-16 little-endian code units, no terminator; a byte that
// is not valid UTF-8 becomes U+FFFD.
std::vector<std::uint8_t> utf16le(const std::string& utf8);

}  // namespace ServerModel::SenseCommands
