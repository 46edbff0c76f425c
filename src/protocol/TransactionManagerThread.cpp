#include "protocol/TransactionManagerThread.h"

#include <algorithm>
#include <exception>

#include "base/Text.h"
#include "base/ThreadName.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"

namespace ServerModel {
namespace {
using KestLib::Millis;
using KestLib::Transaction;
using QueueOutcome = KestLib::Transaction::QueueOutcome;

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
    setTransProcessingTimeout(TRANSACTION_PROCESSING_TIMEOUT_NOMINAL);
    createLoopTimers();
    {
        std::lock_guard lock(timerMutex_);
        apiInactivityTimer_ = timers_.createTimer([this] { onApiInactivityTimer(); });
    }
    armApiInactivityTimer();
}

TransactionManagerThread::~TransactionManagerThread() {
    stop();
    std::unique_ptr<KestLib::Timer> send, keepAlive, inactivity;
    {
        std::lock_guard lock(timerMutex_);
        send = std::move(sendTimer_);
        keepAlive = std::move(keepAliveTimer_);
        inactivity = std::move(apiInactivityTimer_);
    }
    // The timers are destroyed here, outside the lock their callbacks take.
}

// ---- Lifecycle ----

void TransactionManagerThread::start() {
    std::lock_guard lock(lifecycleMutex_);
    if (transMgrThreadStarted_.load()) return;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            log_.error("TMT:  start() called by the ending loop itself, not restarted!!");
            return;
        }
        thread_.join();
    }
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
    transMgrThreadStarted_.store(true);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void TransactionManagerThread::stop() {
    std::lock_guard lock(lifecycleMutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        transMgrThreadStarted_.store(false);
        return;
    }
    thread_.request_stop();
    events_.signal(stopTransactionProcessing);
    thread_.join();
}

bool TransactionManagerThread::isWaitingForEvents() const {
    if (!waiting_.load()) return false;
    for (unsigned e = 0; e < kEventCount; ++e)
        if (events_.isSet(e)) return false;
    return waiting_.load();
}

void TransactionManagerThread::run(std::stop_token stopToken) {
    KestLib::setCurrentThreadName(threadName_);
    bool idle = true;
    while (transMgrThreadStarted_.load() && !stopToken.stop_requested()) {
        log_.debug("TMT:  waiting for event");
        waiting_.store(true);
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

bool TransactionManagerThread::handle(unsigned event, bool idle) {
    switch (event) {
        case transactionComplete:
            log_.debug("TMT:  transactionComplete here!!");
            return checkQueueAndSend(answerArrived_.exchange(false), false);
        case transactionTimeout:
            log_.debug("TMT:  transactionTimeout here!!");
            return checkQueueAndSend(false, true);
        case tranProcessingIncrement:
            log_.debug("TMT:  tranProcessingIncrement here!!");
            return checkQueueAndSend(false, false);
        case keepAlivePing:
            log_.debug("TMT:  keepAlivePing here!!");
            if (cm_.transactionQueue().empty()) sendKeepAlivePing();
            return idle;
        case checkQueueNow:
            log_.debug("TMT:  checkQueueNow here!!");
            if (idle && !cm_.transactionQueue().empty()) return checkQueueAndSend(false, false);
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
    if (log_.isEnabled(KestLib::LogLevel::Info)) log_.info("Enqueue trans = {}", t->ToString());
    t->SendNum = 0;
    t->CommInProgress = false;
    t->setQueueOutcome(QueueOutcome::Pending);
    for (const auto& c : t->getCommandList()) cm_.commandsInProgress().add(c);
    cm_.transactionQueue().push(std::move(t));
    events_.signal(checkQueueNow);
}

bool TransactionManagerThread::sendRequestAndWait(std::shared_ptr<Transaction> t, int timeoutMs,
                                                  std::stop_token stop) {
    if (!t) return false;
    sendRequest(t);
    bool stopped = false;
    {
        std::unique_lock lock(outcomeMutex_);
        const auto done = [&] { return t->queueOutcome() != QueueOutcome::Pending; };
        if (timeoutMs < 0)
            outcomeCv_.wait(lock, stop, done);
        else
            outcomeCv_.wait_for(lock, stop, Millis(timeoutMs), done);
        stopped = stop.stop_requested() && !done();
    }
    if (stopped) withdraw(t, "at the waiter's stop");
    return t->queueOutcome() == QueueOutcome::Answered;
}

bool TransactionManagerThread::withdraw(const std::shared_ptr<Transaction>& t, const char* why) {
    if (!t || !cm_.transactionQueue().remove(t)) return false;
    t->CommInProgress = false;
    finish(t, QueueOutcome::Dropped);
    log_.info("TMT:  transaction {} withdrawn {}", t->getSequenceNum(), why);
    return true;
}

void TransactionManagerThread::responseCompleted(std::uint16_t aTranSequenceNumber,
                                                 bool answersTransactionInFlight) {
    {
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
    if (answersTransactionInFlight) {
        answerArrived_.store(true);
        events_.signal(transactionComplete);
    }
}

void TransactionManagerThread::finish(const std::shared_ptr<Transaction>& t, QueueOutcome outcome) {
    cm_.commandsInProgress().prune(*t);
    {
        std::lock_guard lock(outcomeMutex_);
        t->setQueueOutcome(outcome);
    }
    outcomeCv_.notify_all();
}

bool TransactionManagerThread::headHasTimedOut() const {
    const std::int64_t elapsed = timers_.clock().now().count() - lastTransactionSendTime_.load();
    return elapsed > getTransProcessingTimeout();
}

bool TransactionManagerThread::checkQueueAndSend(bool completed, bool timedOut) {
    TransactionQueue& queue = cm_.transactionQueue();
    if (completed) {
        // Only the transaction in flight can be answered; a head not yet written
        // stays queued.
        auto head = queue.front();
        if (head && head->CommInProgress.load() && queue.popFrontIf(head)) {
            head->CommInProgress = false;
            finish(head, QueueOutcome::Answered);
        }
    }
    for (;;) {
        const std::size_t count = queue.size();
        log_.debug("CmdQ:  Checking the Queue, count = {}", count);
        if (count != lastQueueCount_) {
            log_.info("CmdQ:  Checking the Queue, count changed, now = {}", count);
            lastQueueCount_ = count;
        }
        if (count == 0) {
            std::lock_guard lock(timerMutex_);
            if (sendTimer_) sendTimer_->stop();
            return true;
        }
        auto head = queue.front();
        if (!head) {
            log_.error("Cannot get a transaction from a non empty queue!!");
            return true;
        }
        if (head->CommInProgress.load()) {
            // A time-out signalled before the head was (re)written is stale.
            if (!timedOut || !headHasTimedOut()) return false;
        }
        const int sendNum = ++head->SendNum;
        if (sendNum > 1) {
            log_.info(
                "CmdQ:  Command response timed out, retry count = {} of total retries = {}, 1st "
                "cmd/sub = {}:{}",
                sendNum, head->RetryCount.load(), KestLib::mainIdName(head->getFirstCommandId()),
                head->getFirstSubCommandId());
        }
        if (sendNum <= head->RetryCount.load()) {
            sendHead(*head);
            return false;
        }
        log_.info("CmdQ:  Command response not retrieved, removing from queue");
        queue.popFrontIf(head);
        head->CommInProgress = false;
        finish(head, QueueOutcome::Dropped);
        log_.info("CmdQ:  Queue size is now {}", queue.size());
        // The next transaction is fresh: write it now rather than at some later event.
        timedOut = false;
    }
}

void TransactionManagerThread::sendHead(Transaction& head) {
    log_.info(
        "CmdQ:  Calling oneTransaction.send(), oneTransaction.getSequenceNum() = {}, 1st cmd/sub = "
        "{}:{}, try = {}",
        head.getSequenceNum(), KestLib::mainIdName(head.getFirstCommandId()),
        head.getFirstSubCommandId(), head.SendNum.load());
    head.CommInProgress = true;
    lastTransactionSendTime_.store(timers_.clock().now().count());
    {
        std::lock_guard lock(lastSentMutex_);
        lastTransactionSent_ = head.shared_from_this();
    }
    if (head.HasCommandOfInterest)
        log_.error("Command Of Interest:  Transaction Sent, Sequence Number = {}",
                   head.getSequenceNum());
    head.encodeInto(sendBuffer_);
    const int rc = cm_.sendCommand(sendBuffer_, false, false, head.HasSecretPayload.load());
    if (rc != CommandManager::SEND_OK)
        log_.warn(
            "CmdQ:  transaction {} not written, code = 0x{}; it is retried after its time-out",
            head.getSequenceNum(), KestLib::hexX(static_cast<std::uint32_t>(rc)));
    setTransProcessingTimeout(head.TransactionTimeout.load());
    armApiInactivityTimer();
    std::lock_guard lock(timerMutex_);
    if (sendTimer_)
        sendTimer_->startPeriodic(Millis(std::max(1, transProcessingIncrement_.load())));
}

// ---- Timers ----

void TransactionManagerThread::createLoopTimers() {
    auto send = timers_.createTimer([this] { onSendTimerTick(); });
    auto keepAlive = timers_.createTimer([this] { onKeepAliveTimer(); });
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
    std::unique_ptr<KestLib::Timer> send, keepAlive;
    {
        std::lock_guard lock(timerMutex_);
        send = std::move(sendTimer_);
        keepAlive = std::move(keepAliveTimer_);
    }
}

void TransactionManagerThread::armApiInactivityTimer() {
    std::lock_guard lock(timerMutex_);
    if (apiInactivityTimer_)
        apiInactivityTimer_->startOneShot(Millis(apiInactivityTimeout_.load()));
}

void TransactionManagerThread::onSendTimerTick() {
    events_.signal(tranProcessingIncrement);
    const std::int64_t elapsed = timers_.clock().now().count() - lastTransactionSendTime_.load();
    const std::int64_t timeout = getTransProcessingTimeout();
    if (elapsed > timeout) {
        events_.signal(transactionTimeout);
        return;
    }
    const std::int64_t left = timeout - elapsed;
    if (left < transProcessingIncrement_.load()) {
        std::lock_guard lock(timerMutex_);
        if (sendTimer_) sendTimer_->startOneShot(Millis(std::max<std::int64_t>(left, 1)));
    }
}

void TransactionManagerThread::onKeepAliveTimer() {
    events_.signal(keepAlivePing);
    if (stimInProgress_.load()) {
        std::lock_guard lock(timerMutex_);
        if (keepAliveTimer_)
            keepAliveTimer_->startOneShot(Millis(keepAliveProcessingIncrement_.load()));
    }
}

void TransactionManagerThread::onApiInactivityTimer() {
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
    const auto dropped = cm_.transactionQueue().drain();
    for (const auto& t : dropped) {
        t->CommInProgress = false;
        finish(t, QueueOutcome::Dropped);
    }
    if (!dropped.empty())
        log_.info("TMT:  {} queued transaction(s) dropped {}", dropped.size(), why);
    return dropped.size();
}

// ---- Keep-alive ----

std::shared_ptr<Transaction> TransactionManagerThread::makeKeepAliveTransaction(
    int payloadSize) const {
    auto t = std::make_shared<Transaction>();
    t->addCommand(std::make_shared<KestLib::Command>(
        KestLib::PING, KestLib::PING_STIM_KEEP_ALIVE,
        static_cast<std::uint16_t>(std::clamp(payloadSize, 0, 0xFFFF))));
    return t;
}

void TransactionManagerThread::enableKeepAlive(int aKeepAliveProcessingIncrement, int payloadSize) {
    log_.debug("enableKeepAlive called, aKeepAliveProcessingIncrement (ms) = {}",
               aKeepAliveProcessingIncrement);
    std::lock_guard lock(keepAliveMutex_);
    if (!keepAliveTrans_ || keepAliveTrans_->getFirstCommand()->getPayloadLength() != payloadSize) {
        keepAliveTrans_ = makeKeepAliveTransaction(payloadSize);
        log_.debug("Setting Keep Alive payload size to {}, transaction size now = {}", payloadSize,
                   keepAliveTrans_->computeTransactionLength());
    }
    keepAliveProcessingIncrement_.store(aKeepAliveProcessingIncrement);
    const bool wasEnabled = keepAlivePingEnabled_.exchange(true);
    if (!wasEnabled && stimInProgress_.load()) {
        std::lock_guard timerLock(timerMutex_);
        if (keepAliveTimer_) keepAliveTimer_->startOneShot(Millis(aKeepAliveProcessingIncrement));
    }
}

void TransactionManagerThread::setStimInProgress(bool inProgress) {
    log_.info("setStimInProgress called, isStimInProgress = {}", KestLib::boolText(inProgress));
    std::lock_guard lock(keepAliveMutex_);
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
        keepAliveTrans_->encodeInto(pingBuffer_);
    }
    cm_.sendCommand(pingBuffer_, true, true);
}

}  // namespace ServerModel
