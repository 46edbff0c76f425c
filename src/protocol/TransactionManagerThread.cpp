#include "protocol/TransactionManagerThread.h"

#include <algorithm>
#include <exception>

#include "base/Text.h"
#include "base/ThreadName.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
using KestLib::Millis;
using KestLib::Transaction;
using QueueOutcome = KestLib::Transaction::QueueOutcome;
using AnswerOutcome = KestLib::Transaction::AnswerOutcome;

// Must equal the number of Event values, 0 to 6 here: isWaitingForEvents() scans that range, and a
// value left out would go unnoticed.
constexpr unsigned kEventCount = 7;
constexpr const char* kApiTimeoutText =
    "The API timeout has been reached, closing down connection with the device.";
}  // namespace

TransactionManagerThread::TransactionManagerThread(CommandManager& commandManager,
                                                   KestLib::TimerService& timers)
    : cm_(commandManager),
      timers_(timers),
      log_(KestLib::KestLogger::getLogger("ServerModel.TransactionManagerThread")),
      threadName_("transMgrThread" + std::to_string(KestLib::currentThreadId())) {
    // The value is kept as a static default in Transaction, not in this object; sendHead()
    // replaces it with the timeout of each head it writes. The nominal 7200000 ms is two hours.
    setTransProcessingTimeout(TRANSACTION_PROCESSING_TIMEOUT_NOMINAL);
    // createLoopTimers() and armApiInactivityTimer() lock timerMutex_ themselves, and a std::mutex
    // cannot be locked twice by one thread, so both calls stay outside the block between them.
    createLoopTimers();
    {
        std::lock_guard lock(timerMutex_);
        // Created once and kept across loop restarts, unlike the two loop timers. It is armed
        // below, so inactivity counts from construction and not from start().
        apiInactivityTimer_ = timers_.createTimer([this] { onApiInactivityTimer(); });
    }
    armApiInactivityTimer();
}

TransactionManagerThread::~TransactionManagerThread() {
    // The loop is joined first, since it uses the timers that are taken away next.
    stop();
    std::unique_ptr<KestLib::Timer> send, keepAlive, inactivity;
    {
        std::lock_guard lock(timerMutex_);
        // The moves leave null members behind, which is why the code that uses a timer tests its
        // pointer under the lock.
        send = std::move(sendTimer_);
        keepAlive = std::move(keepAliveTimer_);
        inactivity = std::move(apiInactivityTimer_);
    }
    // The timers are destroyed here, outside the lock their callbacks take.
}

// ---- Lifecycle ----

void TransactionManagerThread::start() {
    // Held for the whole call here and in stop(), so a start() made while another thread is
    // stopping the loop waits until that loop is joined.
    std::lock_guard lock(lifecycleMutex_);
    if (transMgrThreadStarted_.load()) return;
    // A cleared flag does not mean the thread has ended: apiInactivityStop() clears it and then
    // still shows the message and drops the queue. Joining waits for that, and keeps the old
    // loop's last store of false from overwriting the true set for the new loop.
    if (thread_.joinable()) {
        // A thread that joins itself gets a std::system_error, so this case is refused.
        if (thread_.get_id() == std::this_thread::get_id()) {
            log_.error("TMT:  start() called by the ending loop itself, not restarted!!");
            return;
        }
        thread_.join();
    }
    // transactionComplete and checkQueueNow are not in the list of events reset here, so the
    // signal for a transaction queued while the loop was down still reaches the new loop.
    if (loopHasRun_) {
        // A new session after a stop: fresh timers, no stale events, and the full
        // inactivity time from now.
        for (unsigned e : {transactionTimeout, tranProcessingIncrement, keepAlivePing,
                           apiInactivity, stopTransactionProcessing})
            events_.reset(e);
        createLoopTimers();
        armApiInactivityTimer();
        log_.info("TMT:  restarting the Transaction Manager Thread");
    }
    loopHasRun_ = true;
    // Set before the thread exists, because run() tests the flag first and would otherwise leave
    // at once.
    transMgrThreadStarted_.store(true);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void TransactionManagerThread::stop() {
    std::lock_guard lock(lifecycleMutex_);
    if (!thread_.joinable()) return;
    // The loop cannot join itself. Clearing the flag ends it after the current event, and the
    // thread stays joinable for a later start() or stop() from another thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
        transMgrThreadStarted_.store(false);
        return;
    }
    // The token ends the loop after whatever event it is handling, even if others are pending
    // ahead of stopTransactionProcessing, which has the lowest priority. The signal is still
    // needed, because the wait for events does not watch the token.
    thread_.request_stop();
    events_.signal(stopTransactionProcessing);
    thread_.join();
}

bool TransactionManagerThread::isWaitingForEvents() const {
    if (!waiting_.load()) return false;
    for (unsigned e = 0; e < kEventCount; ++e)
        if (events_.isSet(e)) return false;
    // Read a second time for a loop that took an event and left its wait during the scan: that
    // event already looks clear although its handling is still to come.
    return waiting_.load();
}

void TransactionManagerThread::run(std::stop_token stopToken) {
    KestLib::setCurrentThreadName(threadName_);
    KestLib::KestLogger::setThreadWaitsForOutputs(false);  // never waits on the disk
    bool idle = true;
    while (transMgrThreadStarted_.load() && !stopToken.stop_requested()) {
        log_.debug("TMT:  waiting for event");
        waiting_.store(true);
        // Sleeps until an event: an awaited send on an idle queue is written by
        // its caller and taken off the queue by the receive thread, so this
        // thread is woken only when there is work for it.
        const unsigned event = events_.waitAny();
        waiting_.store(false);
        try {
            idle = handle(event, idle);
        } catch (const std::exception& e) {
            // A failure while handling one event must not end the loop.
            log_.error("TMT:  failure while handling event {}: {}", event, e.what());
        } catch (...) {
            log_.error("TMT:  unknown failure while handling event {}", event);
        }
    }
    log_.info("Shutting down here, disposing timers...");
    releaseLoopTimers();
    transMgrThreadStarted_.store(false);
}

// Returns the new idle state. Events that do not look at the queue hand back the value they were
// given.
bool TransactionManagerThread::handle(unsigned event, bool idle) {
    switch (event) {
        case transactionComplete:
            log_.debug("TMT:  transactionComplete here!!");
            return checkQueueAndSend(true, false);
        // The event is only a hint: checkQueueAndSend() measures the elapsed time again before it
        // treats the head as timed out.
        case transactionTimeout:
            log_.debug("TMT:  transactionTimeout here!!");
            return checkQueueAndSend(false, true);
        case tranProcessingIncrement:
            log_.debug("TMT:  tranProcessingIncrement here!!");
            return checkQueueAndSend(false, false);
        case keepAlivePing:
            log_.debug("TMT:  keepAlivePing here!!");
            // A head awaiting its answer stays in the queue, so an empty queue means that no
            // queued transaction is in flight when the ping goes out.
            if (cm_.transactionQueue().empty()) sendKeepAlivePing();
            return idle;
        case checkQueueNow:
            log_.debug("TMT:  checkQueueNow here!!");
            // Also when the transaction in flight left the queue from outside
            // (dropped at a stop or a link loss): the new head is not written yet.
            if (const auto head = cm_.transactionQueue().front();
                head && (idle || !head->CommInProgress.load()))
                return checkQueueAndSend(false, false);
            // A head is in flight; the newly queued transaction is written once that one is
            // answered or dropped.
            return idle;
        case apiInactivity:
            apiInactivityStop();
            return idle;
        case stopTransactionProcessing:
            log_.debug("TMT:  stopTransactionProcessing here!!");
            transMgrThreadStarted_.store(false);
            return idle;
        default:
            return idle;
    }
}

// ---- Queue ----

void TransactionManagerThread::sendRequest(std::shared_ptr<Transaction> t) {
    if (!t) return;
    enqueue(t, false);
}

bool TransactionManagerThread::enqueue(const std::shared_ptr<Transaction>& t, bool mayWriteHere) {
    if (log_.isEnabled(KestLib::LogLevel::Info)) log_.info("Enqueue trans = {}", t->ToString());
    t->SendNum = 0;
    t->CommInProgress = false;
    t->setQueueOutcome(QueueOutcome::Pending);
    t->CallerReleased = false;
    for (const auto& c : t->getCommandList()) cm_.commandsInProgress().add(c);
    bool claimed = false;
    {
        // Decided under the lock that every writer of the head and every pop
        // of an answered head take: a transaction queued by another thread
        // meanwhile is either in the queue already (then this one waits its
        // turn) or comes after this one.
        std::lock_guard lock(headMutex_);
        claimed = mayWriteHere && mayWriteAtOnce(*t);
        if (claimed) {
            // In flight before anyone can see it queued: this thread's loop
            // leaves it alone until its answer or its time-out.
            lastTransactionSendTime_.store(timers_.clock().now().count());
            t->SendNum = 1;
            t->CommInProgress = true;
            cm_.answers().withdraw(headAnswer_);
            headAnswer_.reset();
            headInFlight_ = t;
        }
        cm_.transactionQueue().push(t);
    }
    if (!claimed) events_.signal(checkQueueNow);
    return claimed;
}

bool TransactionManagerThread::mayWriteAtOnce(const Transaction& t) const {
    if (!transMgrThreadStarted_.load() || !cm_.transactionQueue().empty()) return false;
    if (t.RetryCount.load() < 1) return false;
    const std::uint64_t emergency = emergencyState_.load();
    if (emergencyActive(emergency)) return false;
    // A start asked for before an emergency stop is dropped by the loop, unsent.
    return t.StimRole.load() != Transaction::StimulationRole::StartsOrChanges ||
           t.EmergencyGeneration.load() == emergencyGeneration(emergency);
}

void TransactionManagerThread::writeClaimedHead(const std::shared_ptr<Transaction>& t) {
    std::vector<std::uint8_t> buffer;
    if (sendHead(*t, buffer, true) == HeadWrite::Sent) return;
    // Not written (no link, an emergency stop began, dropped meanwhile): the
    // loop decides as for any head it finds unwritten.
    --t->SendNum;
    t->CommInProgress = false;
    {
        std::lock_guard lock(headMutex_);
        if (headInFlight_ == t) {
            cm_.answers().withdraw(headAnswer_);
            headAnswer_.reset();
            headInFlight_.reset();
        }
    }
    events_.signal(checkQueueNow);
}

bool TransactionManagerThread::sendRequestAndWait(std::shared_ptr<Transaction> t, int timeoutMs,
                                                  std::stop_token stop) {
    if (!t) return false;
    const auto giveUpAt = std::chrono::steady_clock::now() + Millis(std::max(0, timeoutMs));
    // On an idle queue the caller writes its transaction itself, as a direct
    // send does: no hop through this thread.
    if (enqueue(t, true)) writeClaimedHead(t);
    const auto done = [&] { return t->CallerReleased.load(); };
    bool stopped = false;
    {
        std::unique_lock lock(outcomeMutex_);
        if (timeoutMs < 0)
            outcomeCv_.wait(lock, stop, done);
        else
            outcomeCv_.wait_until(lock, stop, giveUpAt, done);
        stopped = stop.stop_requested() && !done();
    }
    if (stopped) withdraw(t, "at the waiter's stop");
    return t->queueOutcome() == QueueOutcome::Answered;
}

bool TransactionManagerThread::withdraw(const std::shared_ptr<Transaction>& t, const char* why,
                                        AnswerOutcome outcome, bool reportNow) {
    if (!t || !cm_.transactionQueue().remove(t)) return false;
    {
        // Written and awaiting its answer: that answer now answers nothing.
        std::lock_guard lock(headMutex_);
        if (headInFlight_ == t) {
            cm_.answers().withdraw(headAnswer_);
            headAnswer_.reset();
            headInFlight_.reset();
        }
    }
    t->CommInProgress = false;
    log_.info("TMT:  transaction {} withdrawn {}", t->getSequenceNum(), why);
    finish(t, QueueOutcome::Dropped, outcome, reportNow);
    return true;
}

std::vector<std::shared_ptr<Transaction>> TransactionManagerThread::beginEmergencyHold() {
    {
        std::lock_guard lock(emergencyMutex_);
        emergencyState_.fetch_add((std::uint64_t{1} << 16) + 1);
    }
    std::vector<std::shared_ptr<Transaction>> withdrawn;
    for (const auto& t : cm_.transactionQueue().snapshot()) {
        if (t->StimRole.load() != Transaction::StimulationRole::StartsOrChanges) continue;
        if (withdraw(t, "by the emergency stop", AnswerOutcome::Withdrawn, false))
            withdrawn.push_back(t);
    }
    return withdrawn;
}

void TransactionManagerThread::endEmergencyHold() {
    emergencyState_.fetch_sub(1);
    events_.signal(checkQueueNow);
}

void TransactionManagerThread::responseCompleted(std::uint16_t aTranSequenceNumber,
                                                 bool headAnswered) {
    if (log_.isEnabled(KestLib::LogLevel::Info)) {  // the names are built only for the line
        std::lock_guard lock(lastSentMutex_);
        if (lastTransactionSent_) {
            log_.info(
                "responseCompleted():  aTranSequenceNumber = {}, "
                "lastTransactionSent.getSequenceNum() = {}, 1st cmd/sub = {}:{}",
                aTranSequenceNumber, lastTransactionSent_->getSequenceNum(),
                KestLib::mainIdName(lastTransactionSent_->getFirstCommandId()),
                lastTransactionSent_->getFirstSubCommandId());
        }
    }
    // Only the head's own answer wakes the loop, and only when more waits
    // behind it (the receive thread took the answered head off the queue):
    // stream data and unrelated answers cost the receive thread nothing here.
    if (headAnswered && !cm_.transactionQueue().empty()) events_.signal(transactionComplete);
}

void TransactionManagerThread::finish(const std::shared_ptr<Transaction>& t, QueueOutcome outcome,
                                      AnswerOutcome answer, bool reportNow) {
    cm_.commandsInProgress().prune(*t);
    if (answer != AnswerOutcome::Answered) t->setAnswer(answer);
    {
        std::lock_guard lock(outcomeMutex_);
        t->setQueueOutcome(outcome);
    }
    if (reportNow) t->reportFinished();
    releaseCaller(*t);
}

void TransactionManagerThread::releaseCaller(Transaction& t) {
    {
        std::lock_guard lock(outcomeMutex_);
        t.CallerReleased = true;
    }
    outcomeCv_.notify_all();
}

bool TransactionManagerThread::headHasTimedOut() const {
    const std::int64_t elapsed = timers_.clock().now().count() - lastTransactionSendTime_.load();
    // Strictly greater: with a timeout of 5000 ms, 5000 elapsed is still in time and 5001 is not.
    return elapsed > getTransProcessingTimeout();
}

void TransactionManagerThread::forgetHeadWaiter(const Transaction* only) {
    std::lock_guard lock(headMutex_);
    // Another head may be in flight by now (claimed by an awaited caller).
    if (only != nullptr && headInFlight_.get() != only) return;
    cm_.answers().withdraw(headAnswer_);
    headAnswer_.reset();
    headInFlight_.reset();
}

void TransactionManagerThread::popAnsweredHead() {
    TransactionQueue& queue = cm_.transactionQueue();
    std::shared_ptr<Transaction> head;
    AnswerRouter::Ticket answer;
    {
        std::lock_guard lock(headMutex_);
        // Covers a transactionComplete event that outlived its head, for instance after a
        // withdrawal: without an answered ticket nothing is popped.
        if (!headAnswer_ || headAnswer_->state() != PendingAnswer::State::Answered) return;
        head = headInFlight_;
        answer = std::move(headAnswer_);
        headAnswer_.reset();
        headInFlight_.reset();
    }
    // Only the transaction in flight can be answered; a head not yet written
    // stays queued.
    if (!head || !queue.popFrontIf(head)) return;
    // Its waiting caller was released on the receive thread already and may
    // have queued the same transaction again meanwhile: that new round is not
    // this one's to finish.
    if (!head->CommInProgress.exchange(false)) return;
    // The outcome and the pruning repeat what the receive thread did; the stored answer stays as
    // it is.
    finish(head, QueueOutcome::Answered, AnswerOutcome::Answered);
}

void TransactionManagerThread::releaseAnsweredCaller(const std::shared_ptr<Transaction>& t,
                                                     const PendingAnswer& answer) {
    // On the receive thread, as soon as the answer came: the awaited caller
    // need not wait for this thread to take the head off the queue.
    std::vector<std::uint8_t> response = answer.response();
    // A transaction error or reject carries none of the commands' numbers: it is
    // the answer of every command of the transaction that got none of its own.
    if (const auto r = KestLib::CommandResponse::fromMessage(response);
        r && ((r->getCommandId() & 0x7FFF) == KestLib::Wire::TRANSACTION_RESP_ERR_ID ||
              r->getCommandId() == KestLib::Wire::UNKNOWN_COMMAND_ID)) {
        for (const auto& c : t->getCommandList())
            if (!c->getResponse()) c->setResponse(*r);
    }
    t->setAnswer(AnswerOutcome::Answered, answer.errorCode(), std::move(response),
                 answer.transaction());
    cm_.commandsInProgress().prune(*t);
    {
        std::lock_guard lock(outcomeMutex_);
        t->setQueueOutcome(QueueOutcome::Answered);
    }
    {
        // Off the queue before its caller is released, so that caller's next
        // awaited send finds the queue idle; the loop is woken only when more
        // is queued (responseCompleted).
        std::lock_guard lock(headMutex_);
        TransactionQueue& queue = cm_.transactionQueue();
        if (headInFlight_ == t && queue.popFrontIf(t)) {
            headInFlight_.reset();
            headAnswer_.reset();
            t->CommInProgress = false;
            if (queue.empty()) stopSendTimer();
        }
    }
    // The model hears of the answer before the waiting caller returns: a stop
    // that returned 0 has already freed its slot.
    t->reportFinished();
    releaseCaller(*t);
}

bool TransactionManagerThread::checkQueueAndSend(bool completed, bool /*timedOut*/) {
    TransactionQueue& queue = cm_.transactionQueue();
    if (completed) popAnsweredHead();
    for (;;) {
        const std::size_t count = queue.size();
        log_.debug("CmdQ:  Checking the Queue, count = {}", count);
        if (count != lastQueueCount_) {
            log_.info("CmdQ:  Checking the Queue, count changed, now = {}", count);
            lastQueueCount_ = count;
        }
        if (count == 0) {
            // Under the lock of the writers: a caller that claims the idle
            // queue meanwhile keeps the timer its transaction started.
            std::lock_guard lock(headMutex_);
            if (queue.empty()) stopSendTimer();
            return true;
        }
        auto head = queue.front();
        if (!head) {
            log_.error("Cannot get a transaction from a non empty queue!!");
            return true;
        }
        if (head->CommInProgress.load()) {
            // Still waiting for its answer (a time-out signalled before the head
            // was rewritten is stale).
            if (!headHasTimedOut()) return false;
        }
        const std::uint64_t emergency = emergencyState_.load();
        if (head->StimRole.load() == Transaction::StimulationRole::StartsOrChanges &&
            head->EmergencyGeneration.load() != emergencyGeneration(emergency)) {
            // Asked for before an emergency stop began: never written after it.
            log_.warn("CmdQ:  transaction {} was built before an emergency stop, dropped unsent",
                      head->getSequenceNum());
            forgetHeadWaiter(head.get());
            queue.popFrontIf(head);
            head->CommInProgress = false;
            finish(head, QueueOutcome::Dropped, AnswerOutcome::Withdrawn);
            continue;
        }
        // An emergency stop waits for its answer: nothing is written meanwhile
        // (endEmergencyHold wakes the loop).
        if (emergencyActive(emergency)) return true;
        const int sendNum = ++head->SendNum;
        if (sendNum > 1) {
            log_.info(
                "CmdQ:  Command response timed out, retry count = {} of total retries = {}, 1st "
                "cmd/sub = {}:{}",
                sendNum, head->RetryCount.load(), KestLib::mainIdName(head->getFirstCommandId()),
                head->getFirstSubCommandId());
        }
        if (sendNum <= head->RetryCount.load()) {
            const HeadWrite w = sendHead(*head, sendBuffer_, false);
            if (w == HeadWrite::Sent) return false;
            if (w == HeadWrite::NotHead) {
                --head->SendNum;
                continue;
            }
            if (w == HeadWrite::Withheld) {
                // Looked at again: dropped or held by the emergency-stop rules.
                --head->SendNum;
                head->CommInProgress = false;
                forgetHeadWaiter(head.get());
                continue;
            }
            // No link: it could only reach a later one. Its caller learns now.
            log_.warn("CmdQ:  no link to the ENS, transaction {} removed from the queue unsent",
                      head->getSequenceNum());
            forgetHeadWaiter(head.get());
            queue.popFrontIf(head);
            head->CommInProgress = false;
            finish(head, QueueOutcome::Dropped, AnswerOutcome::NoLink);
            continue;
        }
        log_.info("CmdQ:  Command response not retrieved, removing from queue");
        forgetHeadWaiter(head.get());
        queue.popFrontIf(head);
        head->CommInProgress = false;
        finish(head, QueueOutcome::Dropped, AnswerOutcome::TimedOut);
        log_.info("CmdQ:  Queue size is now {}", queue.size());
        // The next transaction is fresh: write it now rather than at some later event.
    }
}

TransactionManagerThread::HeadWrite TransactionManagerThread::sendHead(
    Transaction& head, std::vector<std::uint8_t>& buffer, bool claimed) {
    log_.info(
        "CmdQ:  Calling oneTransaction.send(), oneTransaction.getSequenceNum() = {}, 1st cmd/sub = "
        "{}:{}, try = {}",
        head.getSequenceNum(), KestLib::mainIdName(head.getFirstCommandId()),
        head.getFirstSubCommandId(), head.SendNum.load());
    head.encodeInto(buffer);
    {
        std::lock_guard lock(headMutex_);
        if (claimed) {
            // Withdrawn or dropped since its caller claimed it: not written.
            if (headInFlight_.get() != &head) return HeadWrite::Withheld;
        } else {
            // Withdrawn since this thread looked at it: the new head (perhaps
            // claimed by an awaited caller) is looked at again.
            if (cm_.transactionQueue().front().get() != &head) return HeadWrite::NotHead;
            // A new waiter for each write: an answer to any try of these same
            // bytes completes it.
            cm_.answers().withdraw(headAnswer_);
            headAnswer_.reset();
            headInFlight_ = head.shared_from_this();
        }
        head.CommInProgress = true;
        const std::int64_t now = timers_.clock().now().count();
        lastTransactionSendTime_.store(now);
        activityAt_.store(now);  // the API inactivity time runs from here
        setTransProcessingTimeout(head.TransactionTimeout.load());
        // Started before the bytes leave, so an answer that comes at once
        // stops it (the receive thread takes the head off the queue). One
        // expiry, just after the time-out: a timer that ticked meanwhile would
        // wake this thread (and the timer thread) for nothing; and an expiry
        // later than the timer thread's next one needs no wake-up of it.
        std::lock_guard timerLock(timerMutex_);
        if (sendTimer_) sendTimer_->startOneShot(sendTimerDelay(head.TransactionTimeout.load()));
    }
    {
        std::lock_guard lock(lastSentMutex_);
        lastTransactionSent_ = head.shared_from_this();
    }
    if (head.HasCommandOfInterest)
        log_.error("Command Of Interest:  Transaction Sent, Sequence Number = {}",
                   head.getSequenceNum());
    CommandManager::WriteOptions options;
    options.expectAnswer = true;
    options.kind = PendingAnswer::Kind::QueueHead;
    options.bound = Millis(std::max(0, head.TransactionTimeout.load()));
    options.withholdPayloads = head.HasSecretPayload.load();
    for (const auto& c : head.getCommandList())
        if (c->IsErrorHandlingSpecific) options.ownerHandlesErrors = true;
    options.onAnswered = [this, weak = std::weak_ptr<Transaction>(head.shared_from_this())](
                             const PendingAnswer& answer) {
        if (const auto t = weak.lock()) releaseAnsweredCaller(t, answer);
    };
    if (head.StimRole.load() == Transaction::StimulationRole::StartsOrChanges) {
        // Decided as the one writer: an emergency stop that began before this
        // point withholds the bytes; one that begins after it is written after
        // them and finds the transaction marked as written.
        const std::uint64_t generation = head.EmergencyGeneration.load();
        options.writeOnlyIf = [this, &head, generation] {
            std::lock_guard lock(emergencyMutex_);
            const std::uint64_t state = emergencyState_.load();
            if (emergencyActive(state) || emergencyGeneration(state) != generation) return false;
            head.Written = true;
            return true;
        };
    }
    const CommandManager::WriteOutcome written =
        cm_.writeTransaction(buffer, false, false, options);
    if (written.code == CommandManager::SEND_NO_CONNECTION) return HeadWrite::NoLink;
    if (written.code == CommandManager::SEND_WITHHELD) return HeadWrite::Withheld;
    if (written.code != CommandManager::SEND_REFUSED_LENGTH) head.Written = true;
    {
        std::lock_guard lock(headMutex_);
        if (headInFlight_.get() == &head)
            headAnswer_ = written.answer;
        else
            cm_.answers().withdraw(written.answer);  // dropped while it was written
    }
    if (written.code != CommandManager::SEND_OK)
        log_.warn(
            "CmdQ:  transaction {} not written, code = 0x{}; it is retried after its time-out",
            head.getSequenceNum(), KestLib::hexX(static_cast<std::uint32_t>(written.code)));
    return HeadWrite::Sent;
}

// ---- Timers ----

void TransactionManagerThread::createLoopTimers() {
    auto send = timers_.createTimer([this] { onSendTimerTick(); });
    auto keepAlive = timers_.createTimer([this] { onKeepAliveTimer(); });
    // The old timers are swapped into these locals and destroyed when the function returns, after
    // timerMutex_ is released, because their callbacks take that mutex.
    std::unique_ptr<KestLib::Timer> oldSend, oldKeepAlive;
    {
        std::lock_guard lock(timerMutex_);
        oldSend = std::exchange(sendTimer_, std::move(send));
        oldKeepAlive = std::exchange(keepAliveTimer_, std::move(keepAlive));
        // Keep-alive pings resume if stimulation is still flagged.
        if (keepAlivePingEnabled_.load() && stimInProgress_.load())
            keepAliveTimer_->startOneShot(Millis(keepAliveProcessingIncrement_.load()));
    }
}

void TransactionManagerThread::releaseLoopTimers() {
    // Declared outside the block for the same reason: the timers must outlive the lock.
    std::unique_ptr<KestLib::Timer> send, keepAlive;
    {
        std::lock_guard lock(timerMutex_);
        send = std::move(sendTimer_);
        keepAlive = std::move(keepAliveTimer_);
    }
}

void TransactionManagerThread::armApiInactivityTimer() {
    activityAt_.store(timers_.clock().now().count());
    std::lock_guard lock(timerMutex_);
    if (apiInactivityTimer_)
        apiInactivityTimer_->startOneShot(Millis(apiInactivityTimeout_.load()));
}

void TransactionManagerThread::stopSendTimer() {
    std::lock_guard lock(timerMutex_);
    if (sendTimer_) sendTimer_->stop();
}

Millis TransactionManagerThread::sendTimerDelay(std::int64_t timeoutMs) {
    return Millis(std::max<std::int64_t>(timeoutMs, 0) + 1);
}

void TransactionManagerThread::onSendTimerTick() {
    events_.signal(tranProcessingIncrement);
    const std::int64_t elapsed = timers_.clock().now().count() - lastTransactionSendTime_.load();
    const std::int64_t timeout = getTransProcessingTimeout();
    if (elapsed > timeout) {
        events_.signal(transactionTimeout);
        return;
    }
    // Answered meanwhile (nothing to watch), or written again: its own
    // time-out is later.
    if (cm_.transactionQueue().empty()) return;
    std::lock_guard lock(timerMutex_);
    if (sendTimer_) sendTimer_->startOneShot(sendTimerDelay(timeout - elapsed));
}

void TransactionManagerThread::onKeepAliveTimer() {
    events_.signal(keepAlivePing);
    // The timer is a one-shot that arms itself again, so a changed increment takes effect from the
    // next round and the pings end with stimulation.
    if (stimInProgress_.load()) {
        std::lock_guard lock(timerMutex_);
        if (keepAliveTimer_)
            keepAliveTimer_->startOneShot(Millis(keepAliveProcessingIncrement_.load()));
    }
}

void TransactionManagerThread::onApiInactivityTimer() {
    // Queued sends move the start of the inactivity time (activityAt_) rather
    // than re-arming the timer each time: the timer thread is not woken per send.
    const std::int64_t since = timers_.clock().now().count() - activityAt_.load();
    const std::int64_t timeout = apiInactivityTimeout_.load();
    if (since < timeout) {
        std::lock_guard lock(timerMutex_);
        if (apiInactivityTimer_) apiInactivityTimer_->startOneShot(Millis(timeout - since));
        return;
    }
    log_.info("apiInactivityCallback() called!!");
    events_.signal(apiInactivity);
}

int TransactionManagerThread::getTransProcessingTimeout() const {
    return Transaction::defaultTransactionTimeout();
}

void TransactionManagerThread::setTransProcessingTimeout(int ms) {
    Transaction::setDefaultTransactionTimeout(ms);
}

// ---- API inactivity ----

void TransactionManagerThread::apiInactivityStop() {
    log_.error("TMT:  {}", kApiTimeoutText);
    cm_.host().sendPorAndWait(POR_WAIT_MS);
    // Cleared before the message is shown, so isRunning() is already false by then; the loop ends
    // once this method returns.
    transMgrThreadStarted_.store(false);
    cm_.host().view().displayMessageBox("API Timeout Error", kApiTimeoutText, true);
    log_.error("TMT:  stopping the Transaction Manager Thread!!");
    // The device has been reset: what was queued for it is void. Waiting
    // callers learn it at once.
    dropQueued("by the API timeout");
    std::lock_guard lock(timerMutex_);
    if (keepAliveTimer_) keepAliveTimer_->stop();
}

std::size_t TransactionManagerThread::dropQueued(const char* why) {
    // Done before the queue is drained, so that a write still under way finds its head gone and
    // withdraws its own ticket.
    forgetHeadWaiter();
    const auto dropped = cm_.transactionQueue().drain();
    for (const auto& t : dropped) {
        t->CommInProgress = false;
        finish(t, QueueOutcome::Dropped, AnswerOutcome::NoLink);
    }
    if (!dropped.empty())
        log_.info("TMT:  {} queued transaction(s) dropped {}", dropped.size(), why);
    return dropped.size();
}

// ---- Keep-alive ----

std::shared_ptr<Transaction> TransactionManagerThread::makeKeepAliveTransaction(
    int payloadSize) const {
    auto t = std::make_shared<Transaction>();
    // The size is clamped to 16 bits: 70000 becomes 65535 and a negative size becomes 0.
    t->addCommand(std::make_shared<KestLib::Command>(
        KestLib::PING, KestLib::PING_STIM_KEEP_ALIVE,
        static_cast<std::uint16_t>(std::clamp(payloadSize, 0, 0xFFFF))));
    return t;
}

void TransactionManagerThread::enableKeepAlive(int aKeepAliveProcessingIncrement, int payloadSize) {
    log_.debug("enableKeepAlive called, aKeepAliveProcessingIncrement (ms) = {}",
               aKeepAliveProcessingIncrement);
    // keepAliveMutex_ is taken before timerMutex_ here and in setStimInProgress(); the reverse
    // order could deadlock the two.
    std::lock_guard lock(keepAliveMutex_);
    if (!keepAliveTrans_ || keepAliveTrans_->getFirstCommand()->getPayloadLength() != payloadSize) {
        keepAliveTrans_ = makeKeepAliveTransaction(payloadSize);
        log_.debug("Setting Keep Alive payload size to {}, transaction size now = {}", payloadSize,
                   keepAliveTrans_->computeTransactionLength());
    }
    keepAliveProcessingIncrement_.store(aKeepAliveProcessingIncrement);
    // Only the change from disabled to enabled starts the timer; a later call just stores the
    // increment for the next round.
    const bool wasEnabled = keepAlivePingEnabled_.exchange(true);
    if (!wasEnabled && stimInProgress_.load()) {
        std::lock_guard timerLock(timerMutex_);
        if (keepAliveTimer_) keepAliveTimer_->startOneShot(Millis(aKeepAliveProcessingIncrement));
    }
}

void TransactionManagerThread::setStimInProgress(bool inProgress) {
    log_.info("setStimInProgress called, isStimInProgress = {}", KestLib::boolText(inProgress));
    std::lock_guard lock(keepAliveMutex_);
    // The old value shows whether the state really changed, so repeating true does not push the
    // next ping back. The flag is stored even while pings are disabled, which lets
    // enableKeepAlive() start the timer later.
    const bool was = stimInProgress_.exchange(inProgress);
    if (!keepAlivePingEnabled_.load()) return;
    if (!was && inProgress) {
        const int period = keepAliveProcessingIncrement_.load();
        log_.info("setStimInProgress called, keepAliveTimer inc = {}", period);
        std::lock_guard timerLock(timerMutex_);
        if (keepAliveTimer_) keepAliveTimer_->startOneShot(Millis(period));
    } else if (was && !inProgress) {
        std::lock_guard timerLock(timerMutex_);
        if (keepAliveTimer_) keepAliveTimer_->stop();
    }
}

void TransactionManagerThread::sendKeepAlivePing() {
    // Stimulation may have ended between the timer's signal and the handling of the event.
    if (!stimInProgress_.load()) return;
    {
        std::lock_guard lock(keepAliveMutex_);
        if (!keepAliveTrans_) {
            keepAliveTrans_ = makeKeepAliveTransaction(0);
            log_.debug(
                "doKeepAlivePing():  the keepAliveTrans has been created for the first time here.");
        } else {
            keepAliveTrans_->SendNum = 0;
        }
        // Encoded under the lock because enableKeepAlive() may replace the transaction from
        // another thread.
        keepAliveTrans_->encodeInto(pingBuffer_);
    }
    // The write happens after the lock is released, from a buffer that only this thread uses, so
    // callers changing the keep-alive state do not wait for it. It bypasses the queue, so the ping
    // has no retry here.
    cm_.sendCommand(pingBuffer_, true, true);
}

}  // namespace ServerModel
