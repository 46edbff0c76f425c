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
// receive thread reports each received transaction (responseCompleted); timer
// callbacks only signal events and re-arm timers; this thread alone dequeues
// and writes queued transactions. Every time-out is measured on the monotonic
// clock of the injected TimerService.
//
// Which received transaction answers the head: only one that arrives while the
// head is written and awaiting its answer (CommInProgress), and only a
// transaction that carries a response message and is not a pended-command
// report (the command manager decides; see CommandManager::processTransaction).
// Sequence numbers are not compared.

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
    // their waiting callers with false: what was queued for a link that has gone
    // must not reach the next one. Any thread. Returns how many were dropped.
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
    bool withdraw(const std::shared_ptr<KestLib::Transaction>& t, const char* why);
    // Called by response processing after each received transaction;
    // answersTransactionInFlight says whether it may answer the head.
    void responseCompleted(std::uint16_t aTranSequenceNumber,
                           bool answersTransactionInFlight = true);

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
    void sendHead(KestLib::Transaction& head);
    void sendKeepAlivePing();
    void apiInactivityStop();
    void finish(const std::shared_ptr<KestLib::Transaction>& t,
                KestLib::Transaction::QueueOutcome outcome);
    bool headHasTimedOut() const;
    void onSendTimerTick();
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
    std::atomic<bool> answerArrived_{false};
    std::atomic<bool> waiting_{false};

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
