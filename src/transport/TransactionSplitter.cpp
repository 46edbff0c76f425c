/*
 * Finds transactions in a received byte buffer by scanning for a valid header, then passes each
 * complete one to the protocol port. split only reads and reports how far it got; splitKeepingRest
 * adds the end-of-read notice and moves the unfinished tail to the front, so that the next read
 * can be appended behind it.
 */
#include "transport/TransactionSplitter.h"

#include <cstring>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "protocol/Link.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {

using namespace KestLib::Wire;

TransactionSplitter::TransactionSplitter(ProtocolPort& port)
    : port_(port), logger_(KestLib::KestLogger::getLogger("ServerModel.SessionManager")) {}

std::size_t TransactionSplitter::split(std::span<const std::uint8_t> received, std::size_t offset) {
    const std::size_t n = received.size();
    std::size_t skipped = 0;
    // Keeps the unsigned n - offset below from wrapping round.
    if (offset > n) offset = n;
    while (n - offset >= TRANSACTION_HEADER_SIZE) {
        const TransactionHeader header = TransactionHeader::read(received.data() + offset);
        if (!header.idMatches()) {
            ++offset;
            ++skipped;
            continue;
        }
        const auto count = static_cast<std::int16_t>(header.numberOfMessages);
        const auto length = static_cast<std::int16_t>(header.transactionLen);
        if (!isValidReceivedHeader(header)) {
            logger_.error(
                "Invalid Transaction Header!! (numberOfMessages = {}, sequenceNumber = {}, len = "
                "{})",
                count, header.sequenceNum, length);
            // Moves on by one byte, not by the declared length, because a rejected header's length
            // cannot be relied on and a real header may start at the very next byte.
            ++offset;
            ++skipped;
            continue;
        }
        const std::size_t expected = TRANSACTION_HEADER_SIZE + static_cast<std::size_t>(length);
        if (n - offset < expected) {
            if (logger_.isEnabled(KestLib::LogLevel::Info)) {
                logger_.info("Last transaction processed/available is [{}]",
                             KestLib::hexDump(received.subspan(offset)));
                logger_.info(
                    "Reached end of connection.buffer, transaction straddles two buffer reads, as "
                    "numBytesRead = {}, currentOffset = {}, expectedBytesForOneTransaction = {}, "
                    "delaying the processing of {} bytes of the {} bytes in the buffer!!",
                    n, offset, expected, n - offset, n);
            }
            break;
        }
        // The span starts at the buffer's beginning, not at the transaction. With offset 10 and a
        // length of 20, expected is 28, the port gets 38 bytes and start 10, and the next header
        // is looked for at 38.
        port_.processTransaction(received.first(offset + expected), offset);
        // The declared length decides where the next transaction starts,
        // whatever its messages consumed.
        offset += expected;
    }
    if (skipped > 0) {
        logger_.error(
            "Reached end of connection.buffer, transaction header realignment needed, skipped "
            "bytes = {}",
            skipped);
    }
    return offset;
}

std::size_t TransactionSplitter::splitKeepingRest(std::span<std::uint8_t> buffer) {
    const std::size_t reached = split(buffer, 0);
    port_.endOfRead();
    const std::size_t leftover = buffer.size() - reached;
    // Source and target can overlap, which memmove allows: with 100 bytes and 30 reached, 70 bytes
    // move down by 30.
    if (leftover > 0) std::memmove(buffer.data(), buffer.data() + reached, leftover);
    return leftover;
}

}  // namespace ServerModel
