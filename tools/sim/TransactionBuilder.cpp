/*
 * Lays out the byte images of outgoing transactions. responseFor() turns a reply into a message,
 * and buildTransaction() packs such messages behind a header and optional status block. For
 * streaming, buildStreamMessage() makes complete messages, streamMessagesPerTransaction() says how
 * many of them fit, and buildStreamTransaction() joins that many. Both transaction builders add up
 * the body size first, so that startTransaction() can allocate the image once and they fill it
 * from the offset it returns.
 */
#include "TransactionBuilder.h"

#include <algorithm>
#include <cstring>

#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;

ResponseMessage responseFor(const Request& request, const Reply& reply) {
    ResponseMessage m{request.mainId, request.subId, request.seq, reply.payload};
    // A reject wins over an error code. Either one replaces the reply's payload with a single
    // 32-bit value, while subId and seq still echo the request.
    if (reply.reject) {
        // The reject message carries the id the device did not recognise.
        m.commandId = Wire::UNKNOWN_COMMAND_ID;
        m.payload.assign(4, 0);
        Wire::writeU32(m.payload.data(), request.mainId);
    } else if (reply.error != 0) {
        m.commandId = static_cast<std::uint16_t>(request.mainId | Wire::ERROR_BIT_MASK);
        m.payload.assign(4, 0);
        Wire::writeU32(m.payload.data(), reply.error);
    }
    return m;
}

namespace {
// A transaction image of the given body length, its header and status block
// written; the caller fills the body from the returned offset.
Bytes startTransaction(std::uint16_t seq, const std::optional<StatusBytes>& status,
                       std::size_t count, std::size_t bodyLen, std::size_t& offset) {
    const std::size_t statusLen = status ? Wire::STATUS_STRUCTURE_SIZE : 0;
    Bytes out(Wire::TRANSACTION_HEADER_SIZE + statusLen + bodyLen);
    // The length field counts status block and body but not the header: a 100-byte body with a
    // 16-byte status gives 116. Count and length are 16-bit fields, so the caller must keep both
    // within 65535.
    Wire::TransactionHeader h{
        static_cast<std::uint16_t>(Wire::TRANSACTION_ID | (status ? Wire::STATUS_BIT_MASK : 0)),
        static_cast<std::uint16_t>(count), seq, static_cast<std::uint16_t>(statusLen + bodyLen)};
    h.write(out.data());
    offset = Wire::TRANSACTION_HEADER_SIZE;
    if (status) std::memcpy(out.data() + offset, status->data(), statusLen);
    offset += statusLen;
    return out;
}
}  // namespace

Bytes buildTransaction(std::uint16_t seq, const std::optional<StatusBytes>& status,
                       std::span<const ResponseMessage> messages) {
    std::size_t body = 0;
    for (const auto& m : messages) body += Wire::COMMON_MESSAGE_HEADER_SIZE + m.payload.size();
    std::size_t off = 0;
    Bytes out = startTransaction(seq, status, messages.size(), body, off);
    for (const auto& m : messages) {
        Wire::MessageHeader{m.commandId, m.subId, m.seq,
                            static_cast<std::uint16_t>(m.payload.size())}
            .write(out.data() + off);
        off += Wire::COMMON_MESSAGE_HEADER_SIZE;
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!m.payload.empty()) std::memcpy(out.data() + off, m.payload.data(), m.payload.size());
        off += m.payload.size();
    }
    return out;
}

Bytes buildStreamTransaction(std::uint16_t seq, const std::optional<StatusBytes>& status,
                             std::span<const Bytes> streamMessages) {
    std::size_t body = 0;
    for (const auto& m : streamMessages) body += m.size();
    std::size_t off = 0;
    Bytes out = startTransaction(seq, status, streamMessages.size(), body, off);
    for (const auto& m : streamMessages) {
        std::memcpy(out.data() + off, m.data(), m.size());
        off += m.size();
    }
    return out;
}

std::size_t streamMessagesPerTransaction(std::span<const Bytes> messages) {
    // The status block's 16 bytes are always set aside, leaving 4183 for messages. With 16
    // channels and one set per message, a message is 40 bytes and 104 of them fit (4160).
    constexpr std::size_t kLargestStreamBody = 4199 - Wire::STATUS_STRUCTURE_SIZE;
    std::size_t n = 0, body = 0;
    while (n < messages.size() && body + messages[n].size() <= kLargestStreamBody)
        body += messages[n++].size();
    // A first message that is too large by itself still counts as one, so a caller sending in a
    // loop makes progress; an empty list gives 0.
    return std::max<std::size_t>(n, std::min<std::size_t>(1, messages.size()));
}

Bytes buildStreamMessage(std::uint32_t tic, std::span<const std::int16_t> samples) {
    Bytes out(Wire::STREAM_HEADER_SIZE + 2 * samples.size());
    Wire::writeU16(out.data(), Wire::STREAM_RESPONSE);
    // The length covers the tic and the samples, not the id and the length field: 16 samples give
    // 4 + 32 = 36.
    Wire::writeU16(out.data() + Wire::STREAM_LENGTH_OFFSET,
                   static_cast<std::uint16_t>(4 + 2 * samples.size()));
    Wire::writeU32(out.data() + Wire::SAMPLE_COUNT_OFFSET, tic);
    std::uint8_t* p = out.data() + Wire::STREAM_HEADER_SIZE;
    for (const std::int16_t v : samples) {
        // The cast keeps the two's complement bits, so -1 goes out as 0xFFFF.
        Wire::writeU16(p, static_cast<std::uint16_t>(v));
        p += 2;
    }
    return out;
}

}  // namespace kestsim
