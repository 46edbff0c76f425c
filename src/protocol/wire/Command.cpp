/*
 * Builds an outgoing message, encodes it and holds the response that is attached to it later. The
 * constructor takes the sequence number, the setters replace the whole payload, and encodeInto
 * sizes the buffer before writeTo fills in header and payload. Only the response is guarded by the
 * mutex; ids and payload are not.
 */
#include "protocol/wire/Command.h"

#include <algorithm>

#include "base/Failure.h"
#include "protocol/wire/SequenceCounters.h"
#include "protocol/wire/Wire.h"

namespace KestLib {

Command::Command(std::uint16_t commandId, std::uint16_t subCommandId)
    : commandId_(commandId),
      subCommandId_(subCommandId),
      sequenceNum_(SequenceCounters::takeCommandSequenceNum()) {}

Command::Command(std::uint16_t commandId, std::uint16_t subCommandId, std::uint16_t payloadLength,
                 std::span<const std::uint8_t> payload)
    : Command(commandId, subCommandId) {
    // Zero-filling first gives the padding: length 4 with bytes 1, 2 yields 1, 2, 0, 0, while six
    // bytes are cut to the first four.
    payload_.assign(payloadLength, 0);
    std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), payloadLength),
                payload_.begin());
}

Command::Command(const Command& other)
    : ByteBuffer(other),
      IsErrorHandlingSpecific(other.IsErrorHandlingSpecific),
      HasSecretAnswer(other.HasSecretAnswer),
      commandId_(other.commandId_),
      subCommandId_(other.subCommandId_),
      sequenceNum_(other.sequenceNum_),
      payload_(other.payload_),
      response_(other.getResponse()) {}

Command& Command::operator=(const Command& other) {
    if (this == &other) return *this;
    // Fetched before this object's mutex is taken, so two response locks are never held together
    // and crossed assignments cannot deadlock on them.
    auto response = other.getResponse();
    commandId_ = other.commandId_;
    subCommandId_ = other.subCommandId_;
    sequenceNum_ = other.sequenceNum_;
    payload_ = other.payload_;
    IsErrorHandlingSpecific = other.IsErrorHandlingSpecific;
    HasSecretAnswer = other.HasSecretAnswer;
    std::lock_guard lock(responseMutex_);
    response_ = std::move(response);
    return *this;
}

void Command::setPayloadByte(std::uint8_t b) {
    payload_.assign(1, b);
}

void Command::setPayloadUshort(std::uint16_t v) {
    payload_.resize(2);
    Wire::writeU16(payload_.data(), v);
}

void Command::setPayloadInt(std::int32_t v) {
    payload_.resize(4);
    Wire::writeU32(payload_.data(), static_cast<std::uint32_t>(v));
}

void Command::setPayloadBytes(std::span<const std::uint8_t> bytes) {
    // The header's length field has 16 bits: 65536 bytes would be declared as 0.
    if (bytes.size() > 0xFFFF)
        throw KestError("a message payload holds at most 65535 bytes, not " +
                        std::to_string(bytes.size()));
    payload_.assign(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> Command::getPayloadBytes() const {
    if (payload_.empty()) return std::nullopt;
    return payload_;
}

void Command::writeTo(std::uint8_t* out) const {
    Wire::MessageHeader{commandId_, subCommandId_, sequenceNum_, getPayloadLength()}.write(out);
    std::copy(payload_.begin(), payload_.end(), out + Wire::COMMON_MESSAGE_HEADER_SIZE);
}

std::vector<std::uint8_t> Command::getByteBuffer() {
    std::vector<std::uint8_t> out;
    encodeInto(out);
    return out;
}

void Command::encodeInto(std::vector<std::uint8_t>& out) {
    // Must come before data(), since growing can move the storage.
    out.resize(encodedSize());
    writeTo(out.data());
}

void Command::setResponse(CommandResponse r) {
    std::lock_guard lock(responseMutex_);
    response_ = std::move(r);
}

std::optional<CommandResponse> Command::getResponse() const {
    std::lock_guard lock(responseMutex_);
    return response_;
}

std::optional<std::vector<std::uint8_t>> Command::getResponseBytes() const {
    std::lock_guard lock(responseMutex_);
    if (!response_) return std::nullopt;
    // Copied while locked, because setResponse may replace the response from another thread.
    return std::vector<std::uint8_t>(response_->payload().begin(), response_->payload().end());
}

}  // namespace KestLib
