/*
 * Builds a ready-to-number transaction from plain ids and bytes by creating its single command and
 * filling it before adding it.
 */
#include "protocol/wire/OneCommandTransaction.h"

#include <algorithm>

namespace KestLib {

OneCommandTransaction::OneCommandTransaction(std::uint16_t commandId, std::uint16_t subCommandId,
                                             std::uint16_t sequenceNum, std::uint16_t payloadLength,
                                             std::span<const std::uint8_t> payload) {
    command_ = std::make_shared<Command>(commandId, subCommandId);
    if (payloadLength > 0) {
        // The declared length wins: length 4 with 2 payload bytes gives those 2 plus two zeros.
        std::vector<std::uint8_t> copy(payloadLength, 0);
        std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), payloadLength),
                    copy.begin());
        command_->setPayloadBytes(copy);
    }
    addCommand(command_);
    setSequenceNumber(sequenceNum);
}

}  // namespace KestLib
