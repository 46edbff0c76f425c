#pragma once
// Byte images of what the device sends: response transactions (header, optional
// 16-byte status block, response messages) and stream transactions (stream
// messages, which have a head of their own: id 0x2AFF, length, u32 tic).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "SimTypes.h"

namespace kestsim {

using StatusBytes = std::array<std::uint8_t, 16>;

struct ResponseMessage {
    std::uint16_t commandId = 0;  // bit 15 set for an error response
    std::uint16_t subId = 0;
    std::uint16_t seq = 0;
    Bytes payload;
};

// The response message of a reply to `request`.
ResponseMessage responseFor(const Request& request, const Reply& reply);

// A transaction of response messages; bit 15 of the first field is set when a
// status block is given.
Bytes buildTransaction(std::uint16_t seq, const std::optional<StatusBytes>& status,
                       std::span<const ResponseMessage> messages);

// A transaction of complete stream messages (each already carrying its head).
Bytes buildStreamTransaction(std::uint16_t seq, const std::optional<StatusBytes>& status,
                             std::span<const Bytes> streamMessages);

// How many of `messages`, from the first, go into one stream transaction: as
// many as fit below the receiver's 4200-byte length limit with a status block
// in it, and at least one.
std::size_t streamMessagesPerTransaction(std::span<const Bytes> messages);

// One stream message: id, length (4 + sample bytes), tic of the first sample
// set, then the sample sets.
Bytes buildStreamMessage(std::uint32_t tic, std::span<const std::int16_t> samples);

}  // namespace kestsim
