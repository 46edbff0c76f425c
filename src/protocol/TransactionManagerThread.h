#pragma once
// TransactionManagerThread: serialises queued transactions to the ENS. It
// writes the head of the queue, waits for the answer, writes it again after
// each time-out up to the transaction's RetryCount, then drops it and writes
// the next one at once. While stimulation runs and the queue is empty it sends
// a keep-alive ping every keepAliveProcessingIncrement ms; after
// apiInactivityTimeout ms without a queued send it resets the ENS (POR) and
// ends its loop, until start() runs it again for a new session.
//
// Threads: caller threads enqueue (sendRequest, sendRequestAndWait); the
// receive thread reports each received transaction (responseCompleted) and
// takes an answered head off the queue before its caller is released; timer
// callbacks only signal events and re-arm timers. This thread writes queued
// transactions and their retries, except that an awaited send finding the
// queue idle (nothing queued or in flight, no emergency stop waiting) is
// written by its caller: decided and marked in flight under headMutex_, so a
// transaction queued meanwhile waits behind it. No thread spins: this loop
// sleeps until an event, and is woken by an answer only when more is queued.
// The send timer expires once, just after the head's time-out. Every time-out
// is measured on the monotonic clock of the injected TimerService.
//
// Which received transaction answers the head: only one that carries the
// answer to one of the head's commands (its message sequence number, main id and
// sub id), or a transaction error or reject while the head is the oldest request
// waiting (AnswerRouter.h). The head's waiter is registered each time it is
// written; a head that was not written yet is never answered. Anything else the
// link delivers (stream data, the keep-alive ping's answer, a late answer to a
// transaction dropped before) leaves the head waiting.
//
// A head that cannot be written because there is no link is dropped at once
// (its awaited send fails as not sent): it could only reach a later link.
//
// Emergency stops (beginEmergencyHold / endEmergencyHold): while one waits for
// its answer nothing queued is written; every queued transaction that starts
// stimulation or changes a running waveform (StimulationRole::StartsOrChanges)
// is withdrawn at its beginning, the one in flight included (it is not written
// again), and one built in an earlier emergency-stop generation that reaches
// the head later is dropped unsent. So nothing asked for before an emergency
// stop's answer starts stimulation after it. Each transaction's finished
// handler (Transaction::setFinishedHandler) runs once when it leaves the queue.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/AutoResetEvent.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "protocol/AnswerRouter.h"
#include "protocol/wire/Transaction.h"

namespace ServerModel {

class CommandManager;

class TransactionManagerThread {
  public:
    static constexpr int TRANSACTION_PROCESSING_INCREMENT_USB = 5;
    static constexpr int TRANSACTION_PROCESSING_INCREMENT_WIFI = 25;
    static constexpr int TRANSACTION_PROCESSING_TIMEOUT_NOMINAL = 7200000;
    static constexpr int API_INACTIVITY_TIMEOUT_NOMINAL = 1800000;
    static constexpr int KEEP_ALIVE_PROCESSING_INCREMENT_NOMINAL = 490;
    static constexpr int POR_WAIT_MS = 5000;

    // The events the loop waits on; when several are signalled the lowest is
    // handled first.
    enum Event : unsigned {
        transactionComplete = 0,
        transactionTimeout = 1,
        tranProcessingIncrement = 2,
        keepAlivePing = 3,
        checkQueueNow = 4,
        apiInactivity = 5,
        stopTransactionProcessing = 6,
    };

    // Creates the events and timers (only the API inactivity timer runs); the
    // thread is not started.
    TransactionManagerThread(CommandManager& commandManager, KestLib::TimerService& timers);
    ~TransactionManagerThread();
    TransactionManagerThread(const TransactionManagerThread&) = delete;
    TransactionManagerThread& operator=(const TransactionManagerThread&) = delete;

    // Starts the loop if it is not running. After an API inactivity stop (or
    // stop()) it starts a new loop with fresh timers and a full inactivity time.
    void start();
    // Drops every queued transaction (the one in flight included) and releases
    // their waiting callers with false (answer outcome NoLink): what was queued
    // for a link that has gone must not reach the next one. Any thread. Returns
    // how many were dropped.
    std::size_t dropQueued(const char* why);
    // Orderly stop: signals stopTransactionProcessing and waits for the loop.
    void stop();
    bool isRunning() const { return transMgrThreadStarted_.load(); }
    // True while the loop is blocked with no event pending (for diagnostics and
    // tests: once true after an event was signalled, the event was handled).
    bool isWaitingForEvents() const;

    // Queues t and returns at once.
    void sendRequest(std::shared_ptr<KestLib::Transaction> t);
    // Queues t and waits up to timeoutMs (-1: no limit) until it is answered
    // (true) or dropped or the wait ends (false). A stop requested on `stop`
    // ends the wait at once and withdraws t.
    bool sendRequestAndWait(std::shared_ptr<KestLib::Transaction> t, int timeoutMs,
                            std::stop_token stop = {});
    // Takes t out of the queue (also while it is written and awaiting its
    // answer) and releases its waiter with false; a later answer to it answers
    // nothing. Any thread. False when t was no longer queued.
    // reportNow false: its finished handler is left to the caller
    // (Transaction::reportFinished).
    bool withdraw(
        const std::shared_ptr<KestLib::Transaction>& t, const char* why,
        KestLib::Transaction::AnswerOutcome outcome = KestLib::Transaction::AnswerOutcome::TimedOut,
        bool reportNow = true);

    // The emergency-stop state: generation << 16 | number of emergency stops
    // waiting for their answer. A stimulation transaction records the
    // generation it was built in (Transaction::EmergencyGeneration).
    std::uint64_t emergencyState() const { return emergencyState_.load(); }
    static bool emergencyActive(std::uint64_t state) { return (state & 0xFFFF) != 0; }
    static std::uint64_t emergencyGeneration(std::uint64_t state) { return state >> 16; }
    // An emergency stop begins: a new generation, the queue held, and every
    // queued StartsOrChanges transaction withdrawn (AnswerOutcome::Withdrawn).
    // Returns them; their finished handlers have not run yet (the caller runs
    // them, Transaction::reportFinished, once its stop is out). Any thread.
    std::vector<std::shared_ptr<KestLib::Transaction>> beginEmergencyHold();
    // Its answer came or it gave up: the queue is written again (once no other
    // emergency stop waits).
    void endEmergencyHold();
    // Called by response processing after each received transaction;
    // headAnswered says whether it completed the head's waiter.
    void responseCompleted(std::uint16_t aTranSequenceNumber, bool headAnswered);

    void enableKeepAlive(int aKeepAliveProcessingIncrement, int payloadSize);
    void setStimInProgress(bool inProgress);
    bool isStimInProgress() const { return stimInProgress_.load(); }
    bool isKeepAlivePingEnabled() const { return keepAlivePingEnabled_.load(); }

    int getTransProcessingIncrement() const { return transProcessingIncrement_.load(); }
    void setTransProcessingIncrement(int ms) { transProcessingIncrement_.store(ms); }
    // The current transaction timeout; new Transactions take it as default.
    int getTransProcessingTimeout() const;
    void setTransProcessingTimeout(int ms);
    int getApiInactivityTimeout() const { return apiInactivityTimeout_.load(); }
    int getKeepAliveProcessingIncrement() const { return keepAliveProcessingIncrement_.load(); }
    // Monotonic time (ms) of the last queued send; 0 before the first.
    std::int64_t getLastTransactionSendTime() const { return lastTransactionSendTime_.load(); }
    const std::string& threadName() const { return threadName_; }

  private:
    void run(std::stop_token stopToken);
    bool handle(unsigned event, bool idle);
    bool checkQueueAndSend(bool completed, bool timedOut);
    enum class HeadWrite { Sent, NoLink, Withheld, NotHead };
    // Writes the head: Sent (also when the write failed: it is retried after its
    // time-out), NoLink, Withheld (an emergency stop began meanwhile, or a
    // claimed head was dropped), or NotHead (no longer the queue's head).
    // claimed: an awaited caller claimed it on an idle queue (enqueue).
    HeadWrite sendHead(KestLib::Transaction& head, std::vector<std::uint8_t>& buffer, bool claimed);
    // Prepares and queues t. mayWriteHere: t may be written by the calling
    // thread when nothing is queued or in flight and no emergency stop waits;
    // true when it was so claimed (in flight, SendNum 1): the caller then writes
    // it (writeClaimedHead).
    bool enqueue(const std::shared_ptr<KestLib::Transaction>& t, bool mayWriteHere);
    bool mayWriteAtOnce(const KestLib::Transaction& t) const;  // under headMutex_
    void writeClaimedHead(const std::shared_ptr<KestLib::Transaction>& t);
    void stopSendTimer();
    // Removes the answered head, if the head's waiter was answered.
    void popAnsweredHead();
    void releaseAnsweredCaller(const std::shared_ptr<KestLib::Transaction>& t,
                               const PendingAnswer& answer);
    // Forgets the head in flight and its waiter; `only`: only if that one is.
    void forgetHeadWaiter(const KestLib::Transaction* only = nullptr);
    // Lets an awaited send of t return (sendRequestAndWait).
    void releaseCaller(KestLib::Transaction& t);
    void sendKeepAlivePing();
    void apiInactivityStop();
    void finish(const std::shared_ptr<KestLib::Transaction>& t,
                KestLib::Transaction::QueueOutcome outcome,
                KestLib::Transaction::AnswerOutcome answer, bool reportNow = true);
    bool headHasTimedOut() const;
    void onSendTimerTick();
    // The send timer's delay for a time-out of timeoutMs: just past it.
    static KestLib::Millis sendTimerDelay(std::int64_t timeoutMs);
    void onKeepAliveTimer();
    void onApiInactivityTimer();
    void createLoopTimers();
    void releaseLoopTimers();
    void armApiInactivityTimer();
    std::shared_ptr<KestLib::Transaction> makeKeepAliveTransaction(int payloadSize) const;

    CommandManager& cm_;
    KestLib::TimerService& timers_;
    KestLib::Logger& log_;
    const std::string threadName_;
    KestLib::EventSet events_;

    mutable std::mutex timerMutex_;  // guards the three timer pointers
    std::unique_ptr<KestLib::Timer> sendTimer_;
    std::unique_ptr<KestLib::Timer> keepAliveTimer_;
    std::unique_ptr<KestLib::Timer> apiInactivityTimer_;

    std::atomic<int> transProcessingIncrement_{TRANSACTION_PROCESSING_INCREMENT_USB};
    std::atomic<int> apiInactivityTimeout_{API_INACTIVITY_TIMEOUT_NOMINAL};
    std::atomic<int> keepAliveProcessingIncrement_{KEEP_ALIVE_PROCESSING_INCREMENT_NOMINAL};
    std::atomic<bool> keepAlivePingEnabled_{false};
    std::atomic<bool> stimInProgress_{false};
    std::atomic<std::int64_t> lastTransactionSendTime_{0};
    // Monotonic ms of the last queued send or of the inactivity timer's arming.
    std::atomic<std::int64_t> activityAt_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint64_t> emergencyState_{0};
    // With emergencyState_: an emergency stop's beginning and the decision to
    // write a StartsOrChanges head (Transaction::Written) exclude each other.
    std::mutex emergencyMutex_;

    // The head in flight and its waiter; also taken to decide who writes the
    // head (this thread or an awaited caller on an idle queue) and to take an
    // answered head off the queue.
    std::mutex headMutex_;
    std::shared_ptr<KestLib::Transaction> headInFlight_;
    AnswerRouter::Ticket headAnswer_;

    std::mutex keepAliveMutex_;  // keepAliveTrans_ and the keep-alive state changes
    std::shared_ptr<KestLib::Transaction> keepAliveTrans_;

    mutable std::mutex lastSentMutex_;
    std::shared_ptr<KestLib::Transaction> lastTransactionSent_;

    // This thread only.
    std::vector<std::uint8_t> sendBuffer_;
    std::vector<std::uint8_t> pingBuffer_;
    std::size_t lastQueueCount_ = static_cast<std::size_t>(-1);

    std::mutex outcomeMutex_;  // with outcomeCv_: the waits of sendRequestAndWait
    std::condition_variable_any outcomeCv_;

    std::mutex lifecycleMutex_;
    std::atomic<bool> transMgrThreadStarted_{false};
    bool loopHasRun_ = false;
    std::jthread thread_;
};

}  // namespace ServerModel
