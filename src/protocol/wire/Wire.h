#pragma once
// Byte layout of transactions and messages (docs/protocol.md): little-endian
// 16-bit header fields, an 8-byte transaction header, an optional 16-byte status
// block, then messages of an 8-byte header and a payload. Readers here never
// allocate; they work on spans of received bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace KestLib::Wire {

inline constexpr std::uint16_t TRANSACTION_ID = 0x3AFF;  // also COM_TR_ID
inline constexpr std::uint16_t STATUS_BIT_MASK =
    0x8000;  // first header field: status block follows
inline constexpr std::uint16_t MESSAGE_ID_MASK = 0x3FFF;          // compared with TRANSACTION_ID
inline constexpr std::uint16_t ERROR_BIT_MASK = 0x8000;           // commandId of an error response
inline constexpr std::uint16_t TRANSACTION_RESP_ERR_ID = 0x3BEE;  // whole transaction rejected
inline constexpr std::uint16_t UNKNOWN_COMMAND_ID = 0x0EEE;       // reject message
inline constexpr std::uint16_t STREAM_RESPONSE = 0x2AFF;          // stream message id
inline constexpr std::size_t TRANSACTION_HEADER_SIZE = 8;
inline constexpr std::size_t COMMON_MESSAGE_HEADER_SIZE = 8;
inline constexpr std::size_t STATUS_STRUCTURE_SIZE = 16;
inline constexpr std::size_t STREAM_HEADER_SIZE = 8;       // id, length, sample count
inline constexpr std::size_t MAX_SENT_TRANSACTION = 768;   // largest transaction the library sends
inline constexpr int MAX_RECEIVED_TRANSACTION_LEN = 4200;  // transactionLen must be below it
inline constexpr std::size_t KEPT_TRANSACTION_COPY =
    2048;  // copy kept for display and raw exchanges

// Transaction header offsets.
inline constexpr std::size_t NUM_MESSAGES_OFFSET = 2;
inline constexpr std::size_t TRANSACTION_SEQ_OFFSET = 4;
inline constexpr std::size_t TRANSACTION_LEN_OFFSET = 6;
// Message header offsets (from the message's first byte).
inline constexpr std::size_t ID_OFFSET = 0;
inline constexpr std::size_t SUB_ID_OFFSET = 2;
inline constexpr std::size_t SEQ_OFFSET = 4;
inline constexpr std::size_t LENGTH_OFFSET = 6;
// Stream message offsets (TDMsgOffsets).
inline constexpr std::size_t STREAM_LENGTH_OFFSET = 2;
inline constexpr std::size_t SAMPLE_COUNT_OFFSET = 4;

inline std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::int16_t readI16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(readU16(p));
}
inline std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void writeU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void writeU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

struct TransactionHeader {
    std::uint16_t firstField = TRANSACTION_ID;  // as received: bit 15 may be set
    std::uint16_t numberOfMessages = 0;
    std::uint16_t sequenceNum = 0;
    std::uint16_t transactionLen = 0;  // bytes after the header

    bool hasStatusBlock() const { return (firstField & STATUS_BIT_MASK) != 0; }
    bool idMatches() const { return (firstField & MESSAGE_ID_MASK) == TRANSACTION_ID; }
    std::size_t totalSize() const { return TRANSACTION_HEADER_SIZE + transactionLen; }

    static TransactionHeader read(const std::uint8_t* p) {
        return {readU16(p), readU16(p + 2), readU16(p + 4), readU16(p + 6)};
    }
    void write(std::uint8_t* p) const {
        writeU16(p, firstField);
        writeU16(p + 2, numberOfMessages);
        writeU16(p + 4, sequenceNum);
        writeU16(p + 6, transactionLen);
    }
};

struct MessageHeader {
    std::uint16_t commandId = 0;  // as received: bit 15 marks an error response
    std::uint16_t subCommandId = 0;
    std::uint16_t sequenceNum = 0;
    std::uint16_t payloadLength = 0;

    bool isError() const { return (commandId & ERROR_BIT_MASK) != 0; }
    std::size_t totalSize() const { return COMMON_MESSAGE_HEADER_SIZE + payloadLength; }

    static MessageHeader read(const std::uint8_t* p) {
        return {readU16(p), readU16(p + 2), readU16(p + 4), readU16(p + 6)};
    }
    void write(std::uint8_t* p) const {
        writeU16(p, commandId);
        writeU16(p + 2, subCommandId);
        writeU16(p + 4, sequenceNum);
        writeU16(p + 6, payloadLength);
    }
};

// The checks a receiver applies to a transaction header (splitter): the id in the
// low 14 bits, a message count above 0 and a length above 0 and below 4200, both
// read as signed 16-bit.
inline bool isValidReceivedHeader(const TransactionHeader& h) {
    return h.idMatches() && static_cast<std::int16_t>(h.numberOfMessages) > 0 &&
           static_cast<std::int16_t>(h.transactionLen) > 0 &&
           static_cast<std::int16_t>(h.transactionLen) < MAX_RECEIVED_TRANSACTION_LEN;
}

}  // namespace KestLib::Wire
