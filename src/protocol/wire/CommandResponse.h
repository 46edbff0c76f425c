#pragma once
// CommandResponse: one response message as received, ids exactly as they came
// (an error response keeps bit 15 of commandId). getByteBuffer() gives the
// payload.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire/ByteBuffer.h"

namespace KestLib {

class CommandResponse : public ByteBuffer {
  public:
    CommandResponse() = default;
    CommandResponse(std::uint16_t commandId, std::uint16_t subCommandId, std::uint16_t sequenceNum,
                    std::span<const std::uint8_t> payload);
    // The response message at the start of `message` (header and payload), or
    // none when the bytes are too short for the length its header declares.
    static std::optional<CommandResponse> fromMessage(std::span<const std::uint8_t> message);

    std::uint16_t getCommandId() const { return commandId_; }
    std::uint16_t getSubCommandId() const { return subCommandId_; }
    std::uint16_t getSequenceNum() const { return sequenceNum_; }
    std::uint16_t getPayloadLength() const { return static_cast<std::uint16_t>(payload_.size()); }
    bool isErrorResponse() const { return (commandId_ & 0x8000) != 0; }
    // Empty when the length is 0.
    std::span<const std::uint8_t> payload() const { return payload_; }

    std::vector<std::uint8_t> getByteBuffer() override { return payload_; }
    void encodeInto(std::vector<std::uint8_t>& out) override {
        out.assign(payload_.begin(), payload_.end());
    }

  private:
    std::uint16_t commandId_ = 0;
    std::uint16_t subCommandId_ = 0;
    std::uint16_t sequenceNum_ = 0;
    std::vector<std::uint8_t> payload_;
};

}  // namespace KestLib
