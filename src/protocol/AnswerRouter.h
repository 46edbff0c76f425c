#pragma once
// Answers matched to the requests that wait for them.
//
// A request that waits for its answer (the queue's head once written, a
// synchronised direct send) registers the keys of its messages before its bytes
// go out: message sequence number, main id and sub id. Each waiting request has
// its own completion slot; nothing else releases it.
//
// Matching, for the response messages of one received transaction:
//  - a message answers the oldest waiting request that holds its key (main id
//    compared without the error bit). Sequence numbers alone are not unique:
//    commands, the command manager's headers and raw images take theirs from
//    different counters;
//  - a transaction error (0xBBEE) or a reject (0x0EEE) carries no number to
//    match: it answers the request another message of the same transaction
//    answers, else the oldest request still waiting on the link: the queue's
//    head first, then the oldest synchronised send. A request whose owner
//    handles its own errors (Command::IsErrorHandlingSpecific) is told so, and
//    response processing then leaves the error to it, as for its own answers;
//  - messages of a pended-command report (0xFFFC) answer nothing;
//  - a message that answers nothing completes nothing.
// A request answered by several messages gets the last of them as its response
// and the last device error code among them; it also keeps the whole received
// transaction that answered it (its first KEPT_TRANSACTION_COPY bytes), so a
// caller that needs every message of its answer (a raw transaction) reads its
// own answer, never what arrived last.
//
// Threads: requests register and withdraw on their own threads. The receive
// thread matches, one TransactionAnswers per received transaction, and
// completes the answered requests at the end of the transaction, once every
// effect of it (last results, error codes, versions, events) is in place. A
// lost link completes its requests as lost, at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "protocol/wire/Wire.h"

namespace ServerModel {

struct AnswerKey {
    std::uint16_t sequenceNum = 0;
    std::uint16_t mainId = 0;  // without the error bit
    std::uint16_t subId = 0;
    bool operator==(const AnswerKey&) const = default;
};

// The keys of the messages of a transaction image, in order; stops at a message
// that does not fit in the image.
std::vector<AnswerKey> answerKeysOf(std::span<const std::uint8_t> transactionImage);

class PendingAnswer {
  public:
    enum class Kind { QueueHead, Synchronised };
    enum class State { Waiting, Answered, LinkLost, Withdrawn };

    PendingAnswer(std::vector<AnswerKey> keys, Kind kind, std::uint64_t linkId,
                  bool ownerHandlesErrors = false);
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    // Waits until the request is answered, its link lost or it is withdrawn, at
    // most timeoutMs (-1: no limit); returns the state then.
    State wait(int timeoutMs);
    State state() const;
    // Of the answer (0 and empty before): the device error code, the last
    // response message (header and payload) and the whole answering transaction.
    int errorCode() const;
    std::vector<std::uint8_t> response() const;
    std::vector<std::uint8_t> transaction() const;

    Kind kind() const { return kind_; }
    std::uint64_t linkId() const { return linkId_; }
    // The request's owner reports the device errors of its answer itself.
    bool ownerHandlesErrors() const { return ownerHandlesErrors_; }
    bool holds(const AnswerKey& key) const;

  private:
    friend class AnswerRouter;
    // Leaves Waiting for `to`; false when it had left it already.
    bool finish(State to, int errorCode, std::vector<std::uint8_t> response,
                std::vector<std::uint8_t> transaction);

    const std::vector<AnswerKey> keys_;
    const Kind kind_;
    const std::uint64_t linkId_;
    const bool ownerHandlesErrors_;
    std::function<void(const PendingAnswer&)> onAnswered_;  // set before it is shared
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Waiting;
    int errorCode_ = 0;
    std::vector<std::uint8_t> response_;
    std::vector<std::uint8_t> transaction_;
};

class AnswerRouter {
  public:
    using Ticket = std::shared_ptr<PendingAnswer>;

    // Registers a waiting request (before its bytes are written). `onAnswered`,
    // when given, runs on the receive thread right after the request is
    // answered (and only then), outside every lock of the router.
    Ticket expect(std::vector<AnswerKey> keys, PendingAnswer::Kind kind, std::uint64_t linkId,
                  std::function<void(const PendingAnswer&)> onAnswered = {},
                  bool ownerHandlesErrors = false);
    // The request no longer waits (its caller gave up, it was dropped). False
    // when it had been completed already.
    bool withdraw(const Ticket& ticket);
    // Completes every request waiting on that link as lost; returns how many.
    std::size_t cancelLink(std::uint64_t linkId);
    std::size_t waitingCount() const { return count_.load(std::memory_order_acquire); }

  private:
    friend class TransactionAnswers;
    Ticket findByKey(const AnswerKey& key) const;
    // For an error without a number: the queue head waiting on the link, else
    // the oldest synchronised send there (linkId 0: any link).
    Ticket oldestWaiting(std::uint64_t linkId) const;
    // Completes `ticket` as answered and forgets it.
    void answer(const Ticket& ticket, int errorCode, std::vector<std::uint8_t> response,
                std::vector<std::uint8_t> transaction);
    void forgetLocked(const PendingAnswer* ticket);

    mutable std::mutex mutex_;
    std::vector<Ticket> waiting_;  // in registration order
    std::atomic<std::size_t> count_{0};
};

// What one received transaction answers; lives on the receive thread for the
// processing of that transaction.
class TransactionAnswers {
  public:
    // `transaction`: the received transaction; `messages`: its bytes from its
    // first message on, `count` messages; `currentLinkId` names the link it came
    // on (asked only when an error without a number must be placed; 0 when
    // unknown). mayAnswer false: a pended-command report, which answers nothing.
    TransactionAnswers(AnswerRouter& router, bool mayAnswer,
                       std::span<const std::uint8_t> transaction,
                       std::span<const std::uint8_t> messages, std::uint16_t count,
                       std::function<std::uint64_t()> currentLinkId);
    TransactionAnswers(const TransactionAnswers&) = delete;
    TransactionAnswers& operator=(const TransactionAnswers&) = delete;

    // True for a transaction error or a reject: a message without a number.
    static bool carriesNoNumber(const KestLib::Wire::MessageHeader& header);
    // The request a message without a number answers (none: nobody waits).
    AnswerRouter::Ticket targetOfNumberless();
    // A response message of the transaction (never a stream message), in order;
    // errorCode: the device error code it left as the last error code, 0 when none.
    void message(const KestLib::Wire::MessageHeader& header, std::span<const std::uint8_t> bytes,
                 int errorCode);
    // Completes what the transaction answered; returns whether the queue's head
    // was among the answered.
    bool complete();

  private:
    struct Hit {
        AnswerRouter::Ticket ticket;
        int errorCode = 0;
        std::vector<std::uint8_t> response;
    };
    Hit& hitFor(const AnswerRouter::Ticket& ticket);

    AnswerRouter& router_;
    const bool mayAnswer_;
    std::span<const std::uint8_t> transaction_;
    std::span<const std::uint8_t> messages_;
    std::uint16_t count_;
    std::function<std::uint64_t()> currentLinkId_;
    bool targetKnown_ = false;
    AnswerRouter::Ticket target_;
    std::vector<Hit> hits_;
};

}  // namespace ServerModel
