/*
 * Hands out sequence numbers from three independent process-wide atomics, so threads share them
 * without a lock. The message counter simply wraps at 16 bits, while the other two work out a
 * successor and retry when another thread changed the value first. Peeking does not consume a
 * number.
 */
#include "protocol/wire/SequenceCounters.h"

#include <atomic>

namespace KestLib {
namespace {
std::atomic<std::uint16_t> gCommandSeq{0};
std::atomic<std::uint16_t> gSessionSeq{SequenceCounters::SESSION_TRANSACTION_START};
std::atomic<std::uint16_t> gManagerSeq{SequenceCounters::COMMAND_MANAGER_START};

// 0xFFF9 to 0xFFFC become 0xFFFD; other values pass unchanged.
std::uint16_t skipReserved(std::uint16_t v) {
    return SequenceCounters::isReservedTransactionSequence(v)
               ? static_cast<std::uint16_t>(SequenceCounters::RESERVED_LAST + 1)
               : v;
}
}  // namespace

std::uint16_t SequenceCounters::takeCommandSequenceNum() {
    return gCommandSeq.fetch_add(1);
}
std::uint16_t SequenceCounters::peekCommandSequenceNum() {
    return gCommandSeq.load();
}
void SequenceCounters::setCommandSequenceNum(std::uint16_t next) {
    gCommandSeq.store(next);
}

std::uint16_t SequenceCounters::takeSessionTransactionSequenceNumber() {
    std::uint16_t current = gSessionSeq.load();
    for (;;) {
        // The setter stores its value unfiltered, so it is filtered here too: a stored 0xFFFA is
        // taken as 0xFFFD and leaves 0xFFFE.
        const std::uint16_t taken = skipReserved(current);
        const std::uint16_t next = skipReserved(static_cast<std::uint16_t>(taken + 1));
        // A failed exchange reloads current, so both values are recomputed.
        if (gSessionSeq.compare_exchange_weak(current, next)) return taken;
    }
}
std::uint16_t SequenceCounters::peekSessionTransactionSequenceNumber() {
    return skipReserved(gSessionSeq.load());
}
void SequenceCounters::setSessionTransactionSequenceNumber(std::uint16_t next) {
    gSessionSeq.store(next);
}

std::uint16_t SequenceCounters::transactionSeqNumber() {
    return gManagerSeq.load();
}

std::uint16_t SequenceCounters::advanceTransactionSeqNumber() {
    std::uint16_t current = gManagerSeq.load();
    for (;;) {
        // 0xFFF8 is followed by 1, and so is 0.
        const std::uint16_t next = current >= COMMAND_MANAGER_LAST
                                       ? COMMAND_MANAGER_START
                                       : static_cast<std::uint16_t>(current + 1);
        if (gManagerSeq.compare_exchange_weak(current, next)) return next;
    }
}
void SequenceCounters::setTransactionSeqNumber(std::uint16_t value) {
    gManagerSeq.store(value);
}

}  // namespace KestLib
