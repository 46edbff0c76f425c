#pragma once
// Allocation-free views of received bytes: a transaction header with its
// optional status block and body, and one message with its payload. Each view
// is only made when every byte it covers lies within the given span.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/wire/Wire.h"

namespace KestLib::Wire {

struct MessageView {
    MessageHeader header;
    std::span<const std::uint8_t> bytes;    // header and payload
    std::span<const std::uint8_t> payload;  // empty when the length is 0

    // The message whose header starts at `offset`, when it lies within `within`.
    static std::optional<MessageView> at(std::span<const std::uint8_t> within, std::size_t offset) {
        if (offset > within.size() || within.size() - offset < COMMON_MESSAGE_HEADER_SIZE)
            return std::nullopt;
        const auto h = MessageHeader::read(within.data() + offset);
        if (within.size() - offset < h.totalSize()) return std::nullopt;
        return MessageView{h, within.subspan(offset, h.totalSize()),
                           within.subspan(offset + COMMON_MESSAGE_HEADER_SIZE, h.payloadLength)};
    }
};

// A stream message: id 0x2AFF, length L (bytes from offset 4 to its end), a u32
// sample count, then the samples; it occupies L + 4 bytes.
struct StreamMessageView {
    std::uint16_t length = 0;
    std::span<const std::uint8_t> bytes;

    static bool isStreamMessage(std::span<const std::uint8_t> within, std::size_t offset) {
        return offset <= within.size() && within.size() - offset >= 2 &&
               readU16(within.data() + offset) == STREAM_RESPONSE;
    }
    static std::optional<StreamMessageView> at(std::span<const std::uint8_t> within,
                                               std::size_t offset) {
        if (offset > within.size() || within.size() - offset < 4) return std::nullopt;
        const std::uint16_t length = readU16(within.data() + offset + STREAM_LENGTH_OFFSET);
        if (within.size() - offset < std::size_t{length} + 4) return std::nullopt;
        return StreamMessageView{length, within.subspan(offset, std::size_t{length} + 4)};
    }
};

struct TransactionView {
    TransactionHeader header;
    std::span<const std::uint8_t> bytes;   // the whole transaction
    std::span<const std::uint8_t> status;  // the 16-byte status block, or empty
    std::span<const std::uint8_t> body;    // the messages

    // The transaction whose header starts at `offset`, when all of its declared
    // bytes lie within `within`.
    static std::optional<TransactionView> at(std::span<const std::uint8_t> within,
                                             std::size_t offset) {
        if (offset > within.size() || within.size() - offset < TRANSACTION_HEADER_SIZE)
            return std::nullopt;
        const auto h = TransactionHeader::read(within.data() + offset);
        if (within.size() - offset < h.totalSize()) return std::nullopt;
        const auto all = within.subspan(offset, h.totalSize());
        std::size_t bodyStart = TRANSACTION_HEADER_SIZE;
        std::span<const std::uint8_t> status;
        if (h.hasStatusBlock()) {
            if (all.size() < TRANSACTION_HEADER_SIZE + STATUS_STRUCTURE_SIZE) return std::nullopt;
            status = all.subspan(TRANSACTION_HEADER_SIZE, STATUS_STRUCTURE_SIZE);
            bodyStart += STATUS_STRUCTURE_SIZE;
        }
        return TransactionView{h, all, status, all.subspan(bodyStart)};
    }
};

}  // namespace KestLib::Wire
