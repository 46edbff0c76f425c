/*
 * Splits a received byte stream into checked transactions, however the bytes were divided on
 * arrival. feed() appends to buffer_, consumes from start_ onwards and returns transactions and
 * errors in stream order; an incomplete rest waits for the next call. pendingSince_ records when
 * that rest began to wait, and the owner is expected to call expire() once deadline() has passed.
 * inGarbage_ carries over between calls, so that one run of garbage yields one error.
 */
#include "TransactionFramer.h"

#include "protocol/wire/MessageIds.h"

namespace kestsim {

using namespace KestLib;

namespace {
// The id goes over the wire low byte first, so a header starts with FF and then 3A.
constexpr std::uint8_t kIdLow = Wire::TRANSACTION_ID & 0xFF;
constexpr std::uint8_t kIdHigh = Wire::TRANSACTION_ID >> 8;
// Longest transaction whose declared length is believed, so that it can be
// skipped whole; above this the header itself is taken as garbage.
constexpr std::size_t kPlausibleLen = Wire::MAX_RECEIVED_TRANSACTION_LEN - 1;
}  // namespace

void TransactionFramer::reset() {
    buffer_.clear();
    start_ = 0;
    inGarbage_ = false;
    pendingSince_.reset();
}

void TransactionFramer::compact() {
    if (start_ == 0) return;
    // Consumed bytes are erased once per feed() rather than per transaction, which also keeps
    // pointers into the buffer valid during the loop.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

std::vector<FrameEvent> TransactionFramer::feed(std::span<const std::uint8_t> bytes, Millis now) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<FrameEvent> events;
    // In garbage even fewer bytes than a header are worked through, since they can be skipped one
    // at a time.
    while (buffered() >= Wire::TRANSACTION_HEADER_SIZE || (inGarbage_ && buffered() > 0)) {
        const std::uint8_t* p = buffer_.data() + start_;
        const std::size_t avail = buffered();
        if (avail < 2 || !(p[0] == kIdLow && p[1] == kIdHigh)) {
            if (avail < 2 && p[0] == kIdLow) break;  // may be the start of a header
            if (!inGarbage_) {
                // Without a transaction code nothing else of the header means anything.
                events.emplace_back(FrameError{COM_PROC::COM_ERR_BAD_TRANSACTION_CODE, 0});
                inGarbage_ = true;
            }
            ++start_;
            ++skipped_;
            continue;
        }
        // An id ends the garbage even if the rest of its header has yet to arrive, so that a fault
        // in it is reported anew.
        inGarbage_ = false;
        if (avail < Wire::TRANSACTION_HEADER_SIZE) break;
        const auto h = Wire::TransactionHeader::read(p);
        const std::size_t total = h.totalSize();
        if (h.numberOfMessages == 0 || h.transactionLen == 0 || h.transactionLen > kPlausibleLen) {
            events.emplace_back(
                FrameError{COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN, h.sequenceNum});
            // The declared length is not believed, so only the id is skipped and the search goes
            // on inside the supposed body. Marking garbage keeps that search from adding a
            // bad-code error.
            start_ += 2;  // the id bytes; then look for the next header
            skipped_ += 2;
            inGarbage_ = true;
            continue;
        }
        if (avail < total) {
            // The first time is kept, so bytes trickling in do not extend the time-out.
            if (!pendingSince_) pendingSince_ = now;
            break;
        }
        pendingSince_.reset();
        Bytes raw(p, p + total);
        start_ += total;
        // Too long for the device but plausible: start_ is already past it, so the next
        // transaction is read from its proper place.
        if (total > maxTransaction_) {
            events.emplace_back(
                FrameError{COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN, h.sequenceNum});
            continue;
        }
        FramedTransaction tx{h, {}, {}};
        std::size_t off = Wire::TRANSACTION_HEADER_SIZE;
        bool good = true;
        for (unsigned i = 0; i < h.numberOfMessages; ++i) {
            if (off + Wire::COMMON_MESSAGE_HEADER_SIZE > total) {
                good = false;
                break;
            }
            const auto mh = Wire::MessageHeader::read(raw.data() + off);
            // Checked before the payload is copied, so a message cannot reach into the following
            // transaction.
            if (off + mh.totalSize() > total) {
                good = false;
                break;
            }
            const auto* body = raw.data() + off + Wire::COMMON_MESSAGE_HEADER_SIZE;
            tx.messages.push_back({mh, Bytes(body, body + mh.payloadLength)});
            off += mh.totalSize();
        }
        // Bytes left over after the last message are an error too. The whole transaction is
        // dropped, including messages that parsed well.
        if (!good || off != total) {
            events.emplace_back(
                FrameError{COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN, h.sequenceNum});
            continue;
        }
        tx.raw = std::move(raw);
        events.emplace_back(std::move(tx));
    }
    // A partial header is timed like a partial body. A lone FF at the end of garbage is not, as
    // its run has already been reported.
    if (buffered() < Wire::TRANSACTION_HEADER_SIZE && !inGarbage_ && buffered() > 0) {
        if (!pendingSince_) pendingSince_ = now;
    } else if (buffered() == 0) {
        pendingSince_.reset();
    }
    compact();
    return events;
}

std::optional<TransactionFramer::Millis> TransactionFramer::deadline() const {
    if (!pendingSince_) return std::nullopt;
    return *pendingSince_ + partialTimeout_;
}

std::optional<FrameError> TransactionFramer::expire(Millis now) {
    if (!pendingSince_ || now < *pendingSince_ + partialTimeout_) return std::nullopt;
    std::uint16_t seq = 0;
    // The sequence number can be read only once the first six header bytes are there; otherwise
    // the error carries 0.
    if (buffered() >= 6)
        seq = Wire::readU16(buffer_.data() + start_ + Wire::TRANSACTION_SEQ_OFFSET);
    skipped_ += buffered();
    buffer_.clear();
    start_ = 0;
    pendingSince_.reset();
    return FrameError{COM_PROC::COM_ERR_INVALID_TRANSACTION_LEN, seq};
}

}  // namespace kestsim
