#pragma once
// The three process-wide sequence counters of the protocol, all unsigned 16-bit
// and safe to use from any thread:
//  - the message counter: every new Command takes the next value (0, 1, ...,
//    65535, 0, ...);
//  - the session transaction counter: every TransactionSender send takes the next
//    value, starting at 2; the reserved values 0xFFF9 to 0xFFFC (an unnumbered
//    transaction, the stream uplink and the pended-command reports) are skipped,
//    so no request ever carries them;
//  - the command manager's counter (transactionSeqNumber): 1 to 0xFFF8 in a
//    cycle, advanced after every write to the link; raw transactions and
//    sequence replacement read it.

#include <cstdint>

namespace KestLib {

class SequenceCounters {
  public:
    static constexpr std::uint16_t SESSION_TRANSACTION_START = 2;
    static constexpr std::uint16_t COMMAND_MANAGER_START = 1;
    static constexpr std::uint16_t COMMAND_MANAGER_LAST = 0xFFF8;
    static constexpr std::uint16_t RESERVED_FIRST = 0xFFF9;  // COM_MAX_TR_SEQUENCE
    static constexpr std::uint16_t RESERVED_LAST = 0xFFFC;   // COM_PCER_TR_SEQ

    // Message counter (lastCommandSequenceNum).
    static std::uint16_t takeCommandSequenceNum();
    static std::uint16_t peekCommandSequenceNum();
    static void setCommandSequenceNum(std::uint16_t next);

    // Session transaction counter (sessionTransactionSequenceNumber).
    static std::uint16_t takeSessionTransactionSequenceNumber();
    static std::uint16_t peekSessionTransactionSequenceNumber();
    static void setSessionTransactionSequenceNumber(std::uint16_t next);

    // Command manager counter (transactionSeqNumber).
    static std::uint16_t transactionSeqNumber();
    // Moves to the next value (after 0xFFF8, or anything above it, comes 1) and
    // returns it.
    static std::uint16_t advanceTransactionSeqNumber();
    static void setTransactionSeqNumber(std::uint16_t value);

    static constexpr bool isReservedTransactionSequence(std::uint16_t v) {
        return v >= RESERVED_FIRST && v <= RESERVED_LAST;
    }
};

}  // namespace KestLib
