/*
 * Turns the payload of a waveform load into a WaveformImage, or into the error code that refuses
 * it. The checks run from the size through the header, the register pairs and the terminator to
 * the value limits, and the first one that fails decides the code, so their order is part of the
 * behaviour. The address functions say which registers belong to a slot; the decoder compares them
 * with the addresses in the image, so pairs laid out for one slot are refused under another slot's
 * number. No state is kept between calls.
 */
#include "WaveformImage.h"

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

// Slots lie 0x40 apart here, so slot 1 gives 0x00C1; the rate registers below are packed in pairs,
// so slot 1 has 0x0022 and 0x0023.
std::uint16_t amplitudeAddress(int slot) {
    return static_cast<std::uint16_t>(0x0081 + 0x40 * slot);
}
std::uint16_t rateHighAddress(int slot) {
    return static_cast<std::uint16_t>(0x0020 + 2 * slot);
}
std::uint16_t rateLowAddress(int slot) {
    return static_cast<std::uint16_t>(0x0021 + 2 * slot);
}

namespace {
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
}  // namespace

std::variant<WaveformImage, std::uint32_t> decodeWaveformImage(std::span<const std::uint8_t> b,
                                                               int slots) {
    if (b.size() > kWaveformImageSize) return COM_ERR_DW_IMAGE_2_BIG;
    // From here on the size is exactly 46, which the fixed offsets below rely on.
    if (b.size() < kWaveformImageSize) return COM_ERR_PARM_OUT_OF_RANGE;
    const std::uint16_t slot = Wire::readU16(b.data());
    if (slot >= slots) return COM_ERR_DW_NUM_OOR;
    if (Wire::readU16(b.data() + 2) != 1) return COM_ERR_DW_TYPE_NOT_SUPPORTED;
    const std::uint16_t segments = Wire::readU16(b.data() + 4);
    // Three segments give the must-be-even code; 0 or 4 give the multi-segment one.
    if (segments != 2)
        return segments % 2 ? COM_ERR_DW_SEGMENT_NUM_MUST_BE_EVEN : COM_ERR_NOT_AVAIL_FOR_MULTI_SEG;
    if (Wire::readU16(b.data() + 6) != 9) return COM_ERR_DW_TYPE_NOT_SUPPORTED;
    if (Wire::readU16(b.data() + 8) != 36) return COM_ERR_PARM_OUT_OF_RANGE;
    // The order is that of the pairs in the image: entries 0 to 3 are the pulse train, 4 to 7 the
    // gap, where the rate comes before the amplitude.
    const std::uint16_t expected[] = {
        amplitudeAddress(slot), rateHighAddress(slot), rateLowAddress(slot),   kNumPulsesAddress,
        rateHighAddress(slot),  rateLowAddress(slot),  amplitudeAddress(slot), kNumPulsesAddress};
    std::uint16_t value[8];
    for (int i = 0; i < 8; ++i) {
        // Pair i has its address at 10 + 4 * i and its value two bytes later; the last value is at
        // 40, just before the terminator at 42.
        if (be16(b.data() + 10 + 4 * i) != expected[i]) return COM_ERR_ADDR_OUT_OF_RANGE;
        value[i] = be16(b.data() + 12 + 4 * i);
    }
    if (Wire::readU32(b.data() + 42) != 0) return COM_ERR_PARM_OUT_OF_RANGE;
    // These values must each fit in one byte, or the casts and joins below would lose or mix bits.
    // The counts in value[3] and value[7] may use all 16 bits.
    if (value[0] > 255 || value[1] > 255 || value[2] > 255 || value[4] > 255 || value[5] > 255) {
        return COM_ERR_PARM_OUT_OF_RANGE;
    }
    if (value[6] != 0) return COM_ERR_PARM_OUT_OF_RANGE;  // the gap carries no current
    WaveformImage w;
    w.slot = static_cast<std::uint8_t>(slot);
    w.amplitudeIndex = static_cast<std::uint8_t>(value[0]);
    // High byte 0x01 and low byte 0xF4 join to 500, a period of 50 ms.
    w.periodIndex = static_cast<std::uint16_t>(value[1] << 8 | value[2]);
    w.pulses = value[3];
    w.gap = static_cast<std::uint16_t>(value[4] << 8 | value[5]);
    w.delaysMinusOne = value[7];
    if (w.periodIndex == 0) return COM_ERR_CANT_ZERO_FREQ_IN_DW_MODE;
    if (w.pulses < 1) return COM_ERR_MIN_DW_MODE_PC_IS_1;
    if (w.pulses > 511) return COM_ERR_MAX_DW_MODE_PC_IS_511;
    return w;
}

}  // namespace kestsim
