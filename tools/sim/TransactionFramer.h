#pragma once
// Cuts the bytes the host sends into transactions and checks each one the way
// the device does, before any of its commands runs:
//  - the first header field must be exactly 0x3AFF, else the device answers a
//    transaction error COM_ERR_BAD_TRANSACTION_CODE once and skips bytes up to
//    the next FF 3A (the rest of that run of garbage is dropped silently);
//  - numberOfMessages and transactionLen must be above 0, the transaction at
//    most maxTransaction bytes, and the messages must fill transactionLen
//    exactly; otherwise COM_ERR_INVALID_TRANSACTION_LEN and the whole
//    transaction is dropped;
//  - a transaction that stays incomplete for longer than the partial time-out
//    is dropped with COM_ERR_INVALID_TRANSACTION_LEN.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "SimTypes.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

struct FramedMessage {
    KestLib::Wire::MessageHeader header;
    Bytes payload;
};

struct FramedTransaction {
    KestLib::Wire::TransactionHeader header;
    std::vector<FramedMessage> messages;
    Bytes raw;
};

struct FrameError {
    std::uint32_t code = 0;
    std::uint16_t seq = 0;  // the header's sequence number when it could be read
};

using FrameEvent = std::variant<FramedTransaction, FrameError>;

class TransactionFramer {
  public:
    using Millis = std::chrono::milliseconds;

    explicit TransactionFramer(std::size_t maxTransaction = 1024,
                               Millis partialTimeout = Millis(1000))
        : maxTransaction_(maxTransaction), partialTimeout_(partialTimeout) {}

    // Adds received bytes; returns the transactions and errors they complete.
    std::vector<FrameEvent> feed(std::span<const std::uint8_t> bytes, Millis now);
    // Drops an incomplete transaction that waited past the time-out.
    std::optional<FrameError> expire(Millis now);
    // When expire() should next be called; none while nothing is pending.
    std::optional<Millis> deadline() const;
    // Forgets everything (new connection).
    void reset();

    std::size_t buffered() const { return buffer_.size() - start_; }
    std::uint64_t skippedBytes() const { return skipped_; }

  private:
    void compact();
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    bool inGarbage_ = false;
    std::optional<Millis> pendingSince_;
    std::size_t maxTransaction_;
    Millis partialTimeout_;
    std::uint64_t skipped_ = 0;
};

}  // namespace kestsim
