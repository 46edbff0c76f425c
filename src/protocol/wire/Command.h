#pragma once
// Command: one outgoing message (8-byte header, then the payload). Its message
// sequence number is taken from the process-wide message counter when it is
// built and never changes. Response processing attaches the answer when it
// arrives, possibly on another thread; the answer is guarded.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire/ByteBuffer.h"
#include "protocol/wire/CommandResponse.h"

namespace KestLib {

class Command : public ByteBuffer {
  public:
    Command(std::uint16_t commandId, std::uint16_t subCommandId);
    // With a positive length and no payload, a zero-filled payload of that length;
    // a shorter payload is padded with zeros, a longer one cut to the length.
    Command(std::uint16_t commandId, std::uint16_t subCommandId, std::uint16_t payloadLength,
            std::span<const std::uint8_t> payload = {});
    // A copy keeps the sequence number: it is the same message.
    Command(const Command& other);
    Command& operator=(const Command& other);

    void setPayloadByte(std::uint8_t b);
    void setPayloadUshort(std::uint16_t v);
    void setPayloadInt(std::int32_t v);
    // Throws KestError for more than 65535 bytes.
    void setPayloadBytes(std::span<const std::uint8_t> bytes);

    // None when the length is 0.
    std::optional<std::vector<std::uint8_t>> getPayloadBytes() const;
    std::span<const std::uint8_t> payload() const { return payload_; }
    std::uint16_t getPayloadLength() const { return static_cast<std::uint16_t>(payload_.size()); }
    std::uint16_t getCommandId() const { return commandId_; }
    std::uint16_t getSubCommandId() const { return subCommandId_; }
    std::uint16_t getSequenceNum() const { return sequenceNum_; }

    // 8 + payload length bytes: commandId, subCommandId, sequenceNum,
    // payloadLength, payload.
    std::size_t encodedSize() const { return 8 + payload_.size(); }
    std::vector<std::uint8_t> getByteBuffer() override;
    void encodeInto(std::vector<std::uint8_t>& out) override;
    // Writes the encodedSize() bytes at `out` (which must have room for them).
    void writeTo(std::uint8_t* out) const;

    void setResponse(CommandResponse r);
    std::optional<CommandResponse> getResponse() const;
    // The response's payload, or none when no response arrived.
    std::optional<std::vector<std::uint8_t>> getResponseBytes() const;

    // When true, response processing leaves the error bit of this command's
    // response to its owner instead of reporting it. Set before sending.
    bool IsErrorHandlingSpecific = false;
    // When true, the payload of this command's response is secret (a subject's
    // identity): log lines show it only as "{n} bytes withheld". Set before sending.
    bool HasSecretAnswer = false;

  private:
    std::uint16_t commandId_;
    std::uint16_t subCommandId_;
    std::uint16_t sequenceNum_;
    std::vector<std::uint8_t> payload_;
    mutable std::mutex responseMutex_;
    std::optional<CommandResponse> response_;
};

}  // namespace KestLib
