/*
 * Matches answers that arrive in a transaction to the tickets waiting for them. expect files a
 * ticket under its message keys; TransactionAnswers then finds the ticket for each message of one
 * received transaction, gathers the results and hands them over in complete. A ticket leaves
 * Waiting once, through finish, so when answer, withdraw and cancelLink compete, the first one
 * decides. The router's mutex is taken before a ticket's, and count_ follows the size of the
 * waiting list.
 */
#include "protocol/AnswerRouter.h"

#include <algorithm>

#include "protocol/wire/MessageView.h"

namespace ServerModel {
namespace Wire = KestLib::Wire;

std::vector<AnswerKey> answerKeysOf(std::span<const std::uint8_t> image) {
    std::vector<AnswerKey> keys;
    if (image.size() < Wire::TRANSACTION_HEADER_SIZE) return keys;
    const auto header = Wire::TransactionHeader::read(image.data());
    std::size_t at = Wire::TRANSACTION_HEADER_SIZE;
    // The header's count is only an upper limit: the walk ends at the first message that cannot be
    // viewed, and the keys found so far are returned.
    for (std::uint16_t i = 0; i < header.numberOfMessages; ++i) {
        const auto m = Wire::MessageView::at(image, at);
        if (!m) break;
        // The error bit is cleared here and in the lookups below, so an error answer has the same
        // key as a good one.
        keys.push_back({m->header.sequenceNum,
                        static_cast<std::uint16_t>(m->header.commandId & ~Wire::ERROR_BIT_MASK),
                        m->header.subCommandId});
        at += m->bytes.size();
    }
    return keys;
}

// ---- PendingAnswer ----

PendingAnswer::PendingAnswer(std::vector<AnswerKey> keys, Kind kind, std::uint64_t linkId,
                             bool ownerHandlesErrors)
    : keys_(std::move(keys)),
      kind_(kind),
      linkId_(linkId),
      ownerHandlesErrors_(ownerHandlesErrors) {}

// A timeout returns Waiting and leaves the ticket registered; a caller that gives up has to
// withdraw it. A negative timeout waits without limit.
PendingAnswer::State PendingAnswer::wait(int timeoutMs) {
    // Sleeps at once: a device answers in tens to hundreds of microseconds, and
    // looking for the answer meanwhile would cost a busy core per round trip.
    std::unique_lock lock(mutex_);
    // Testing the state covers spurious wake-ups and an answer that came before the wait began.
    const auto done = [&] { return state_ != State::Waiting; };
    if (timeoutMs < 0)
        changed_.wait(lock, done);
    else
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    return state_;
}

PendingAnswer::State PendingAnswer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int PendingAnswer::errorCode() const {
    std::lock_guard lock(mutex_);
    return errorCode_;
}

std::vector<std::uint8_t> PendingAnswer::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::vector<std::uint8_t> PendingAnswer::transaction() const {
    std::lock_guard lock(mutex_);
    return transaction_;
}

bool PendingAnswer::holds(const AnswerKey& key) const {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// True goes only to the caller that ended the wait; a later one changes nothing. State and data
// are set under one lock, so a woken waiter sees them together.
bool PendingAnswer::finish(State to, int errorCode, std::vector<std::uint8_t> response,
                           std::vector<std::uint8_t> transaction) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Waiting) return false;
        state_ = to;
        errorCode_ = errorCode;
        response_ = std::move(response);
        transaction_ = std::move(transaction);
    }
    changed_.notify_all();
    return true;
}

// ---- AnswerRouter ----

AnswerRouter::Ticket AnswerRouter::expect(std::vector<AnswerKey> keys, PendingAnswer::Kind kind,
                                          std::uint64_t linkId,
                                          std::function<void(const PendingAnswer&)> onAnswered,
                                          bool ownerHandlesErrors) {
    auto ticket =
        std::make_shared<PendingAnswer>(std::move(keys), kind, linkId, ownerHandlesErrors);
    // Set before the ticket enters the list, because another thread may answer it from then on.
    ticket->onAnswered_ = std::move(onAnswered);
    std::lock_guard lock(mutex_);
    // Appending keeps the list in order of age, which findByKey and oldestWaiting rely on.
    waiting_.push_back(ticket);
    count_.store(waiting_.size(), std::memory_order_release);
    return ticket;
}

// The caller holds mutex_.
void AnswerRouter::forgetLocked(const PendingAnswer* ticket) {
    std::erase_if(waiting_, [&](const Ticket& t) { return t.get() == ticket; });
    count_.store(waiting_.size(), std::memory_order_release);
}

// False means the ticket is null or was already finished. In the second case onAnswered_ may still
// be running, since answer calls it outside the lock.
bool AnswerRouter::withdraw(const Ticket& ticket) {
    if (!ticket) return false;
    std::lock_guard lock(mutex_);
    const bool wasWaiting = ticket->finish(PendingAnswer::State::Withdrawn, 0, {}, {});
    forgetLocked(ticket.get());
    return wasWaiting;
}

// Ends the tickets of one link and returns how many were still waiting. Their onAnswered_ is not
// called; waiters learn of it from the LinkLost state.
std::size_t AnswerRouter::cancelLink(std::uint64_t linkId) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Ticket& t : waiting_) {
        if (t->linkId() == linkId && t->finish(PendingAnswer::State::LinkLost, 0, {}, {})) ++n;
    }
    std::erase_if(waiting_, [&](const Ticket& t) { return t->linkId() == linkId; });
    count_.store(waiting_.size(), std::memory_order_release);
    return n;
}

// When several tickets hold the same key, the oldest gets the answer.
AnswerRouter::Ticket AnswerRouter::findByKey(const AnswerKey& key) const {
    std::lock_guard lock(mutex_);
    for (const Ticket& t : waiting_)
        if (t->holds(key)) return t;
    return nullptr;
}

// Any QueueHead ticket comes before a Synchronised one, even an older one: with Synchronised A
// filed before QueueHead B, B is returned. A linkId of 0 matches every link.
AnswerRouter::Ticket AnswerRouter::oldestWaiting(std::uint64_t linkId) const {
    std::lock_guard lock(mutex_);
    const auto onLink = [&](const Ticket& t) { return linkId == 0 || t->linkId() == linkId; };
    for (const Ticket& t : waiting_)
        if (t->kind() == PendingAnswer::Kind::QueueHead && onLink(t)) return t;
    for (const Ticket& t : waiting_)
        if (t->kind() == PendingAnswer::Kind::Synchronised && onLink(t)) return t;
    return nullptr;
}

void AnswerRouter::answer(const Ticket& ticket, int errorCode, std::vector<std::uint8_t> response,
                          std::vector<std::uint8_t> transaction) {
    bool answered;
    {
        std::lock_guard lock(mutex_);
        answered = ticket->finish(PendingAnswer::State::Answered, errorCode, std::move(response),
                                  std::move(transaction));
        forgetLocked(ticket.get());
    }
    // Called after the lock is released, so the callback may use the router again, for instance to
    // expect the next answer. A ticket withdrawn since its lookup gets no call.
    if (answered && ticket->onAnswered_) ticket->onAnswered_(*ticket);
}

// ---- TransactionAnswers ----

TransactionAnswers::TransactionAnswers(AnswerRouter& router, bool mayAnswer,
                                       std::span<const std::uint8_t> transaction,
                                       std::span<const std::uint8_t> messages, std::uint16_t count,
                                       std::function<std::uint64_t()> currentLinkId)
    : router_(router),
      mayAnswer_(mayAnswer),
      transaction_(transaction),
      messages_(messages),
      count_(count),
      currentLinkId_(std::move(currentLinkId)) {}

// Messages of these two kinds cannot be looked up by key; targetOfNumberless places them.
bool TransactionAnswers::carriesNoNumber(const Wire::MessageHeader& header) {
    const auto mainId = static_cast<std::uint16_t>(header.commandId & ~Wire::ERROR_BIT_MASK);
    return mainId == Wire::TRANSACTION_RESP_ERR_ID || header.commandId == Wire::UNKNOWN_COMMAND_ID;
}

AnswerRouter::Ticket TransactionAnswers::targetOfNumberless() {
    // The result is kept for the whole transaction, even when it is null. Leaving early here does
    // not set targetKnown_, so a later message tries again.
    if (targetKnown_ || !mayAnswer_ || router_.waitingCount() == 0) return target_;
    targetKnown_ = true;
    // The device answers one request transaction with one response transaction:
    // an error in a transaction that answers a request belongs to that request.
    std::size_t at = 0;
    // Scans from the start of the transaction, not from the current message, so an error is placed
    // correctly even when the numbered answer comes after it.
    for (std::uint16_t i = 0; i < count_ && !target_; ++i) {
        // Stream messages have their own layout, so they are stepped over by their own size;
        // reading them as ordinary ones would lose the position.
        if (Wire::StreamMessageView::isStreamMessage(messages_, at)) {
            const auto stream = Wire::StreamMessageView::at(messages_, at);
            if (!stream) break;
            at += stream->bytes.size();
            continue;
        }
        const auto m = Wire::MessageView::at(messages_, at);
        if (!m) break;
        if (!carriesNoNumber(m->header))
            target_ = router_.findByKey(
                {m->header.sequenceNum,
                 static_cast<std::uint16_t>(m->header.commandId & ~Wire::ERROR_BIT_MASK),
                 m->header.subCommandId});
        at += m->bytes.size();
    }
    // No message named a request, so the best guess is the oldest ticket on the current link, or
    // on any link when no id is known.
    if (!target_) target_ = router_.oldestWaiting(currentLinkId_ ? currentLinkId_() : 0);
    return target_;
}

// One ticket may have several messages in a transaction; they share one hit, so it is answered
// once.
TransactionAnswers::Hit& TransactionAnswers::hitFor(const AnswerRouter::Ticket& ticket) {
    for (Hit& h : hits_)
        if (h.ticket == ticket) return h;
    hits_.push_back({ticket, 0, {}});
    return hits_.back();
}

void TransactionAnswers::message(const Wire::MessageHeader& header,
                                 std::span<const std::uint8_t> bytes, int errorCode) {
    if (!mayAnswer_ || router_.waitingCount() == 0) return;
    AnswerRouter::Ticket ticket;
    if (carriesNoNumber(header)) {
        ticket = targetOfNumberless();
    } else {
        ticket =
            router_.findByKey({header.sequenceNum,
                               static_cast<std::uint16_t>(header.commandId & ~Wire::ERROR_BIT_MASK),
                               header.subCommandId});
    }
    if (!ticket) return;
    Hit& hit = hitFor(ticket);
    // A later success does not clear an error, while the response is always the latest message:
    // codes 0, 5, 0 leave errorCode 5 with the third message's bytes.
    if (errorCode != 0) hit.errorCode = errorCode;
    hit.response.assign(bytes.begin(), bytes.end());
}

// Answers wait until here so that each ticket gets its final error code. The return value tells
// whether a QueueHead ticket was among them.
bool TransactionAnswers::complete() {
    bool head = false;
    // The min is needed because first() must not be asked for more bytes than the span holds.
    const auto kept =
        transaction_.first(std::min(transaction_.size(), Wire::KEPT_TRANSACTION_COPY));
    for (Hit& h : hits_) {
        if (h.ticket->kind() == PendingAnswer::Kind::QueueHead) head = true;
        router_.answer(h.ticket, h.errorCode, std::move(h.response),
                       std::vector<std::uint8_t>(kept.begin(), kept.end()));
    }
    hits_.clear();
    return head;
}

}  // namespace ServerModel
