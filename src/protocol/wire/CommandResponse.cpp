/*
 * Turns received bytes into a response object that owns a copy of its payload, so the receive
 * buffer may be reused afterwards. fromMessage is the checked way in from raw bytes.
 */
#include "protocol/wire/CommandResponse.h"

#include "protocol/wire/Wire.h"

namespace KestLib {

CommandResponse::CommandResponse(std::uint16_t commandId, std::uint16_t subCommandId,
                                 std::uint16_t sequenceNum, std::span<const std::uint8_t> payload)
    : commandId_(commandId),
      subCommandId_(subCommandId),
      sequenceNum_(sequenceNum),
      payload_(payload.begin(), payload.end()) {}

std::optional<CommandResponse> CommandResponse::fromMessage(std::span<const std::uint8_t> message) {
    // The header must be complete before its length field can be read; the second size check then
    // uses that length. Bytes after the declared message are ignored.
    if (message.size() < Wire::COMMON_MESSAGE_HEADER_SIZE) return std::nullopt;
    const auto h = Wire::MessageHeader::read(message.data());
    if (message.size() < h.totalSize()) return std::nullopt;
    return CommandResponse(h.commandId, h.subCommandId, h.sequenceNum,
                           message.subspan(Wire::COMMON_MESSAGE_HEADER_SIZE, h.payloadLength));
}

}  // namespace KestLib
