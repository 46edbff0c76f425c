/*
 * Stores the latest status block and extracts bits and small fields from it. isChanged is the one
 * method that replaces the block; the queries go through byteAt and the bit helpers, which turn a
 * missing block or a bad index into 0 or false. There is no locking here, so sharing an object
 * between threads needs outside protection, or a copy for each thread.
 */
#include "protocol/wire/EnsStatusInfo.h"

#include <algorithm>

#include "base/KestLogger.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.EnsStatusInfo");
    return l;
}
// Shifts the field down to bit 0, then masks it: value 0x06 with start 1 and length 2 gives 3. An
// invalid start or length gives 0.
int field(unsigned value, int bitStart, int bitLen) {
    if (bitStart < 0 || bitStart > 15 || bitLen <= 0) return 0;
    // Lengths of 16 and up use a fixed mask, because shifting by the full width of unsigned or
    // more is undefined.
    const unsigned mask = bitLen >= 16 ? 0xFFFFu : ((1u << bitLen) - 1u);
    return static_cast<int>((value >> bitStart) & mask);
}
}  // namespace

bool EnsStatusInfo::isChanged(std::span<const std::uint8_t> buffer, std::size_t offset) {
    // The offset is tested first, since the unsigned subtraction would wrap round for an offset
    // past the end.
    if (offset > buffer.size() || buffer.size() - offset < STATUS_BLOCK_SIZE) return false;
    const auto block = buffer.subspan(offset, STATUS_BLOCK_SIZE);
    if (statusBytes_ && std::equal(block.begin(), block.end(), statusBytes_->begin())) return false;
    Block copy{};
    std::copy(block.begin(), block.end(), copy.begin());
    statusBytes_ = copy;
    return true;
}

// A 0 may mean a real zero byte, no block yet, or an index outside 0 to 15; callers cannot tell
// these apart.
int EnsStatusInfo::byteAt(int index) const {
    if (!statusBytes_ || index < 0 || index >= STATUS_BLOCK_SIZE) return 0;
    return (*statusBytes_)[static_cast<std::size_t>(index)];
}

// An index that leads outside bits 0 to 7 answers false.
bool EnsStatusInfo::isWfBusy(int waveformIndex) const {
    return getBitFromByte(WF_BUSY_BYTE, WFB_WAVEFORM_BUSY_START_BIT + waveformIndex);
}
bool EnsStatusInfo::isKeepAliveFailureBitSet() const {
    return getBitFromByte(STIM_STATUS_BYTE, SS_KEEP_ALIVE_FAILURE_BIT);
}
bool EnsStatusInfo::isRtFifoBitSet() const {
    return getBitFromByte(STIM_STATUS_BYTE, SS_RT_FIFO_BIT);
}
bool EnsStatusInfo::isPorInitStateBitSet() const {
    return getBitFromByte(HW_MODE_STATUS_BYTE, HWM_POR_INIT_STATE_BIT);
}
int EnsStatusInfo::getKeepAliveByteCountdown() const {
    return byteAt(KEEP_ALIVE_BYTE);
}

// Takes bits 1 and 2 of the run status byte: 0x05 is binary 101, which gives 2, reported as "500"
// by getSensingDataSpeedStr.
int EnsStatusInfo::getSensingDataSpeed() const {
    return field(static_cast<unsigned>(byteAt(RUN_STATUS_BYTE)), RS_SPEED_START_BIT,
                 RS_SPEED_START_LEN);
}

std::string EnsStatusInfo::getSensingDataSpeedStr() const {
    const int speed = getSensingDataSpeed();
    const int runStatus = byteAt(RUN_STATUS_BYTE);
    log().debug("getSensingDataSpeedStr:  bit1 = {}, bit2 = {}, speed = {}", (runStatus >> 1) & 1,
                (runStatus >> 2) & 1, speed);
    switch (speed) {
        case 1:
            return "250";
        case 2:
            return "500";
        case 3:
            return "1000";
        // A two-bit field cannot exceed 3, so this case stands for 0, which is also the result
        // when no block is stored.
        default:
            return "Off";
    }
}

bool EnsStatusInfo::getBitFromByte(int theByteIndex, int bitnum) const {
    if (!statusBytes_ || theByteIndex < 0 || theByteIndex >= STATUS_BLOCK_SIZE) return false;
    return getBitFromByte(static_cast<std::uint8_t>(byteAt(theByteIndex)), bitnum);
}

int EnsStatusInfo::getIntFromByteIndex(int theByteIndex, int bitStart, int bitLen) const {
    log().debug("getIntFromByte:  theByteNum = {}, bitStart = {}, bitLen = {}", theByteIndex,
                bitStart, bitLen);
    return field(static_cast<unsigned>(byteAt(theByteIndex)), bitStart, bitLen);
}

// The range test comes before the shift, because a negative shift count is undefined.
bool EnsStatusInfo::getBitFromByte(std::uint8_t theByte, int bitnum) {
    return bitnum >= 0 && bitnum < 8 && ((theByte >> bitnum) & 1) != 0;
}

bool EnsStatusInfo::getBitFromWord(std::uint16_t theWord, int bitnum) {
    return bitnum >= 0 && bitnum < 16 && ((theWord >> bitnum) & 1) != 0;
}

int EnsStatusInfo::getIntFromByte(std::uint8_t theByte, int bitStart, int bitLen) {
    log().debug("getIntFromByte:  theByte = {}, bitStart = {}, bitLen = {}", theByte, bitStart,
                bitLen);
    return field(theByte, bitStart, bitLen);
}

}  // namespace ServerModel
