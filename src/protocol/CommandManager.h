#pragma once
// CommandManager: the library's single entry point for talking to the ENS.
//
// It holds the transaction queue that the transaction manager thread works on,
// writes transactions to the current link, matches received answers to the
// requests that wait for them (AnswerRouter), keeps the last-result fields (last
// response, last transaction, last device error code, last status block,
// firmware version) and processes every received transaction
// (processTransaction, on the receive thread; the work is done by
// ResponseProcessor).
//
// Three ways of sending:
//  - queued: sendOneTransaction / sendTransaction(t, msg): returns at once;
//  - awaited: sendOneTransactionAndWait, or sendTransaction(t, msg, true) on a
//    transaction with HasQueuedSynchBehavior: waits for its own answer;
//  - direct: sendCommand, sendCommandSynced, sendTransaction(t, msg, true[, ms]):
//    written on the calling thread, bypassing the queue; the synchronised forms
//    wait for their own answer.
// A waiting send is released only by its own answer (matching rule in
// AnswerRouter.h), its time-out, or the loss of its link, and gets that
// answer's device error code; several may wait at once on different threads.
//
// Writes from any thread are serialised: the sequence replacement, the link
// write and the counter advance happen under one lock, so bytes of two
// transactions never interleave. No write waits without bound: a write takes
// at most the caller's time-out (and never more than writeBound()); a write
// that finds another one stuck on the link fails at once with
// SEND_NO_CONNECTION, as does every write while no link is up. A failed or
// refused write is reported as a result code and never throws.
//
// Whoever sends is handed the manager (or its TransactionSender side) when it
// is built; there is no process-wide manager to look up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "kestlib_codes.h"
#include "protocol/AnswerRouter.h"
#include "protocol/CommandsInProgress.h"
#include "protocol/LastResults.h"
#include "protocol/Link.h"
#include "protocol/ListenerList.h"
#include "protocol/ProtocolHost.h"
#include "protocol/StimStatusListener.h"
#include "protocol/StreamMessageCounter.h"
#include "protocol/StreamMessageProcessor.h"
#include "protocol/TransactionManagerThread.h"
#include "protocol/TransactionQueue.h"
#include "protocol/TransactionSender.h"
#include "protocol/wire/EnsStatusInfo.h"
#include "protocol/wire/OneCommandTransaction.h"
#include "protocol/wire/Transaction.h"

namespace ServerModel {

class ResponseProcessor;

struct PendedCmdStatusArgs {
    std::uint16_t SequenceNum = 0;  // message sequence number of the executed pended command
    // 0: it ran; else the device's error code: it was refused when its time came.
    std::uint32_t ErrorCode = 0;
};
struct StatusArgs {
    EnsStatusInfo Status;  // the new status block
};

class CommandManager final : public ProtocolPort, public TransactionSender {
  public:
    static constexpr std::size_t MAX_TRANSACTION_LENGTH = 768;
    // Result codes of sendCommand.
    static constexpr int SEND_OK = METHOD_SUCCESS;
    // Over 768 bytes, or the length field disagrees with the image.
    static constexpr int SEND_REFUSED_LENGTH = RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN;
    // No link, or the link is stuck behind a write that cannot finish: nothing written.
    static constexpr int SEND_NO_CONNECTION = SESSION_NOT_STARTED_ERROR;
    // The link wrote fewer bytes than asked, or failed.
    static constexpr int SEND_WRITE_FAILED = METHOD_EXECUTION_EXCEPTION;
    // WriteOptions::writeOnlyIf said no: nothing written.
    static constexpr int SEND_WITHHELD = 3;
    // A write shorter than this is never refused for its bound.
    static constexpr std::chrono::milliseconds MIN_WRITE_BOUND{50};

    struct WriteOptions {
        // At most this long (clamped to [MIN_WRITE_BOUND, writeBound()]).
        std::chrono::milliseconds bound = Link::DEFAULT_WRITE_BOUND;
        // Register a waiter of this kind for the answer before writing.
        bool expectAnswer = false;
        PendingAnswer::Kind kind = PendingAnswer::Kind::Synchronised;
        // Run on the receive thread when the answer came (AnswerRouter::expect).
        std::function<void(const PendingAnswer&)> onAnswered;
        // The waiter's owner reports the device errors of its answer itself
        // (Command::IsErrorHandlingSpecific).
        bool ownerHandlesErrors = false;
        // The image carries secrets: its log line and updateCommandData show the
        // payloads only as "{n} bytes withheld".
        bool withholdPayloads = false;
        // Asked once this write is the one writer, right before the bytes go
        // out: false withholds them (SEND_WITHHELD). Must not write or wait.
        std::function<bool()> writeOnlyIf;
    };
    struct WriteOutcome {
        int code = SEND_OK;
        // The waiter, when one was asked for and the bytes went out.
        AnswerRouter::Ticket answer;
    };

    using PendedCmdStatusHandler = ListenerList<CommandManager, PendedCmdStatusArgs>::Handler;
    using StatusHandler = ListenerList<CommandManager, StatusArgs>::Handler;

    explicit CommandManager(ProtocolHost& host,
                            KestLib::TimerService& timers = KestLib::ThreadTimerService::shared());
    ~CommandManager() override;
    CommandManager(const CommandManager&) = delete;
    CommandManager& operator=(const CommandManager&) = delete;

    // Seams. The objects must outlive their use; nullptr removes one.
    void setLinkProvider(LinkProvider* provider);
    void setSessionManager(LinkProvider* sessionManager) { setLinkProvider(sessionManager); }
    void setStimStatusListener(StimStatusListener* listener);
    void setStreamMessageProcessor(StreamMessageProcessor* processor);
    std::shared_ptr<Link> currentLink() const;
    ProtocolHost& host() { return host_; }
    StimStatusListener* stimStatusListener() const { return stimListener_.load(); }
    StreamMessageProcessor& streamMessageProcessor() const;
    const StreamMessageCounter& defaultStreamMessageCounter() const { return streamCounter_; }

    TransactionManagerThread& getTransactionManagerThread() { return *transactionManagerThread_; }
    TransactionQueue& transactionQueue() { return transactionQueue_; }
    CommandsInProgress& commandsInProgress() { return commandsInProgress_; }
    AnswerRouter& answers() { return answers_; }

    // ---- Writing ----
    // Writes one transaction image to the current link. replaceSequenceNumber:
    // the counter's value goes into bytes 4-5 and 12-13 first. Refuses images
    // over 768 bytes and (unless noCommandValidation) images whose length field
    // disagrees with their size. withholdPayloads: the image carries secrets,
    // its log line and updateCommandData show the payloads only as "{n} bytes
    // withheld". Returns SEND_OK or one of the SEND_ codes.
    int sendCommand(std::span<std::uint8_t> bytes, bool replaceSequenceNumber = false,
                    bool noCommandValidation = false, bool withholdPayloads = false);
    // The same with a bound and, on request, a waiter for the answer.
    WriteOutcome writeTransaction(std::span<std::uint8_t> bytes, bool replaceSequenceNumber,
                                  bool noCommandValidation, const WriteOptions& options);
    // The longest any write may take (default Link::DEFAULT_WRITE_BOUND).
    std::chrono::milliseconds writeBound() const;
    void setWriteBound(std::chrono::milliseconds bound);
    // 0x3AFF, numMessages, sequenceNumber's low 16 bits, payloadLength + 8.
    std::vector<std::uint8_t> encodeTransactionHeader(int numMessages, int sequenceNumber,
                                                      int payloadLength) const;
    // A single-message transaction of 16 + payloadLength bytes numbered with
    // the current counter (read, not advanced); the payload is zeros.
    std::vector<std::uint8_t> encodeCommandHeader(std::uint16_t messageId,
                                                  std::uint16_t subMessageId,
                                                  std::uint16_t payloadLength) const;
    std::uint16_t getMsgSequenceNum() const;

    // Field readers; bytes that are not there read as 0.
    static int getId(std::span<const std::uint8_t> bytes, std::size_t offset,
                     bool applyMask = true);
    static int getSubId(std::span<const std::uint8_t> bytes, std::size_t offset);
    static int getSequenceNum(std::span<const std::uint8_t> bytes, std::size_t offset);
    static int getLength(std::span<const std::uint8_t> bytes, std::size_t offset);

    // ---- Queued and synchronous sending ----
    void sendOneTransaction(std::shared_ptr<KestLib::Transaction> t);
    void sendOneCommandTransaction(std::shared_ptr<KestLib::OneCommandTransaction> t);
    // A stop requested on `stop` ends the wait at once and withdraws the
    // transaction from the queue (false).
    bool sendOneTransactionAndWait(std::shared_ptr<KestLib::Transaction> theTransaction,
                                   int theTimeOutinMs, std::stop_token stop = {});
    // Direct write, then a wait for its own answer: true with that answer's
    // last message (header and payload) in `response`. Returns false at once
    // when nothing could be written, and as soon as the link is lost.
    bool sendCommandSynced(std::span<std::uint8_t> commandData,
                           std::vector<std::uint8_t>& response);
    bool sendCommandSynced(std::span<std::uint8_t> commandData, std::vector<std::uint8_t>& response,
                           int theTimeOut, bool replaceSeqNum = false);
    // The same, leaving the whole outcome in `record` (answerOutcome,
    // answerErrorCode, answerResponse, answerTransaction).
    bool sendCommandSynced(std::span<std::uint8_t> commandData, int theTimeOut, bool replaceSeqNum,
                           KestLib::Transaction& record);
    // TransactionSender: numbers t from the session counter, then sends it
    // queued, awaited (HasQueuedSynchBehavior; `stop` ends that wait) or direct;
    // a synchronised send leaves its own answer in t (answerOutcome,
    // answerErrorCode, answerResponse and the whole answering transaction,
    // answerTransaction).
    bool sendTransaction(const std::shared_ptr<KestLib::Transaction>& t,
                         std::string_view theCommMessage, bool isSynchronized = false,
                         int theTimeOut = -1, std::stop_token stop = {}) override;
    using TransactionSender::send;

    // ---- Results of responses ----
    int getAndClearLastErrorCode() { return lastResults_.getAndClearLastErrorCode(); }
    // The device error code of t's own answer (0 when none); also clears the
    // last error code when that is still this code, so a later reader of the
    // last error code does not meet it again.
    int takeAnswerErrorCode(const KestLib::Transaction& t) {
        const int code = t.answerErrorCode();
        if (code != 0) lastResults_.clearLastErrorCodeIf(code);
        return code;
    }
    std::vector<std::uint8_t> lastResponse() const { return lastResults_.lastResponse(); }
    std::vector<std::uint8_t> lastTransaction() const { return lastResults_.lastTransaction(); }
    EnsStatusInfo getLastStatusInfo() const { return lastResults_.lastStatusInfo(); }
    int FirmwareMajorVersion() const { return firmwareMajorVersion_.load(); }
    void setFirmwareMajorVersion(int v) { firmwareMajorVersion_.store(v); }
    int FirmwareMinorVersion() const { return firmwareMinorVersion_.load(); }
    void setFirmwareMinorVersion(int v) { firmwareMinorVersion_.store(v); }
    int FirmwareBuildVersion() const { return 0; }
    bool ForceOneUpdate() const { return forceOneUpdate_.load(); }
    void setForceOneUpdate(bool v) { forceOneUpdate_.store(v); }
    void setGetCmdResp(bool value);

    // Why nothing can be sent: "" while a link is up, else a sentence for the
    // caller's debug text ("The link to the ENS was lost: ...", "No link to the
    // ENS").
    std::string noLinkText() const;
    // Why the last link was lost ("" when none was lost since the last link-up).
    std::string linkLossReason() const;

    // ---- Commands of interest ----
    int addCommandOfInterest(int commandId, int subCommandId);
    bool isCommandPairOfInterest(int commandId, int subCommandId) const;

    // ---- Events (listeners run on the receive thread) ----
    ListenerId add_PendedCmdStatusEvent(PendedCmdStatusHandler handler);
    void remove_PendedCmdStatusEvent(ListenerId id);
    ListenerId add_StatusEvent(StatusHandler handler);
    void remove_StatusEvent(ListenerId id);

    // ---- ProtocolPort ----
    std::size_t processTransaction(std::span<const std::uint8_t> received,
                                   std::size_t offset) override;
    // The same with the count of valid bytes given separately.
    std::size_t processTransaction(std::span<const std::uint8_t> buffer, std::size_t currentOffset,
                                   std::size_t num_read);
    // Passed on to stream processing.
    void endOfRead() override;
    // A link came up: the loss of an earlier one is history.
    void startTransactionManager() override;
    void setStimInProgress(bool inProgress) override {
        transactionManagerThread_->setStimInProgress(inProgress);
    }
    // Releases every request waiting on the link, drops what is queued, forgets
    // the firmware version (getFirmwareVersion gives -1, -1, 0 again) and keeps
    // the reason for noLinkText().
    void linkLost(const Link& link, const std::string& reason) override;

  private:
    friend class ResponseProcessor;
    friend class StatusBlockHandler;
    friend class ErrorResponseReporter;
    friend class ResponseDispatcher;

    // Becomes the one writer within `bound`; false when the write in progress is
    // stuck or the bound passes. leaveWrite() lets the next one in.
    bool enterWrite(std::chrono::milliseconds bound);
    void leaveWrite();
    std::chrono::milliseconds boundFor(std::chrono::milliseconds asked) const;
    bool awaitDirect(std::span<std::uint8_t> commandData, int theTimeOut, bool replaceSeqNum,
                     bool withholdPayloads, KestLib::Transaction* record,
                     std::vector<std::uint8_t>* response);

    ProtocolHost& host_;
    KestLib::Logger& log_;
    std::atomic<LinkProvider*> linkProvider_{nullptr};
    std::atomic<StimStatusListener*> stimListener_{nullptr};
    std::atomic<StreamMessageProcessor*> streamProcessor_{nullptr};
    StreamMessageCounter streamCounter_;

    std::mutex writeGateMutex_;  // with writeGateFree_: the one writer at a time
    std::condition_variable writeGateFree_;
    bool writing_ = false;
    std::int64_t writeStartedMs_ = 0;  // steady clock, when the writer in progress entered
    std::atomic<std::int64_t> writeBoundMs_{Link::DEFAULT_WRITE_BOUND.count()};
    LastResults lastResults_;
    AnswerRouter answers_;
    mutable std::mutex linkTextMutex_;
    std::string linkLossReason_;  // empty while no link was lost since the last link-up
    std::atomic<int> firmwareMajorVersion_{-1};
    std::atomic<int> firmwareMinorVersion_{-1};
    std::atomic<bool> forceOneUpdate_{false};
    ListenerList<CommandManager, PendedCmdStatusArgs> pendedCmdStatusEvent_;
    ListenerList<CommandManager, StatusArgs> statusEvent_;

    TransactionQueue transactionQueue_;
    CommandsInProgress commandsInProgress_;
    std::unique_ptr<ResponseProcessor> responseProcessor_;
    std::unique_ptr<TransactionManagerThread> transactionManagerThread_;
};

}  // namespace ServerModel
