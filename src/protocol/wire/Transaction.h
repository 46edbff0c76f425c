#pragma once
// Transaction: an ordered list of Commands plus the state the transaction
// manager keeps while it sends it (docs/protocol.md has the byte layout).
//
// Ordinary mode builds the image from the commands: an 8-byte header (0x3AFF,
// command count, sequence number, bytes after the header), then each command.
// Raw mode holds a complete image supplied by the caller; taking its bytes
// writes the command manager's current sequence number into bytes 4 and 5.
//
// Transactions handed to the queue are shared (std::shared_ptr): the caller
// may keep and inspect one while the transaction manager thread sends it.
// The Commands are shared too, so a copy of a transaction sees the responses
// attached to its commands.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire/ByteBuffer.h"
#include "protocol/wire/Command.h"

namespace KestLib {

class Transaction : public ByteBuffer, public std::enable_shared_from_this<Transaction> {
  public:
    // What became of a transaction handed to the transaction queue.
    enum class QueueOutcome : int { NotQueued, Pending, Answered, Dropped };
    // How the last send of this transaction that waited for its own answer
    // (synchronised, or queued and answered) ended.
    enum class AnswerOutcome : int {
        None,        // no such send yet
        Answered,    // its own answer came
        TimedOut,    // no answer in time (or every try used)
        NoLink,      // not written, or its link was lost before the answer
        NotWritten,  // refused (too long, invalid length) or the write failed
        Withdrawn,   // taken out of the queue by an emergency stop
    };
    // What a queued stimulation transaction does, for the transaction manager's
    // emergency-stop rules: one that starts stimulation or changes a running
    // waveform is withdrawn by an emergency stop, and one built before an
    // emergency stop began is never written after it.
    enum class StimulationRole : int { None, StartsOrChanges, Stops };
    static constexpr int DEFAULT_RETRY_COUNT = 3;

    Transaction();
    explicit Transaction(bool rawMode);
    // A copy shares the commands and starts with a fresh queue outcome and answer.
    Transaction(const Transaction& other);
    Transaction& operator=(const Transaction& other);
    ~Transaction() override = default;

    // The default TransactionTimeout of new transactions: the transaction
    // manager's current transaction timeout, which the manager keeps here.
    static int defaultTransactionTimeout();
    static void setDefaultTransactionTimeout(int ms);

    bool isRawMode() const { return useRawMode_; }
    // Raw mode only: the complete image to send.
    void setByteBuffer(std::span<const std::uint8_t> bytes);

    // Appends c; flags the transaction when (c's ids) is a command of interest.
    std::shared_ptr<Command> addCommand(std::shared_ptr<Command> c);
    std::shared_ptr<Command> addCommand(const Command& c);
    bool removeCommand(const std::shared_ptr<Command>& c);
    void clear();
    const std::vector<std::shared_ptr<Command>>& getCommandList() const { return commandList_; }
    std::size_t CommandCount() const { return commandList_.size(); }
    // append true: other's commands after ours; false: in front of ours. Their
    // order is kept either way.
    void addTransactionContents(const Transaction& other, bool append = true);

    std::shared_ptr<Command> getFirstCommand() const;  // none for an empty transaction
    std::uint16_t getFirstCommandId() const;           // 0 for an empty transaction
    std::uint16_t getFirstSubCommandId() const;        // 0 for an empty transaction

    void setSequenceNumber(std::uint16_t n) { transactionSequenceNumber_ = n; }
    std::uint16_t getSequenceNum() const { return transactionSequenceNumber_; }

    // 8 + the sum of (8 + payload length), in unsigned 16-bit arithmetic.
    std::uint16_t computeTransactionLength() const;
    // The exact number of bytes of the image.
    std::size_t encodedSize() const;

    // Builds the image into transactionBuffer (reusing its capacity) and returns
    // it; raw mode: writes the sequence number into the caller's image.
    std::vector<std::uint8_t>& encode();
    std::vector<std::uint8_t> getByteBuffer() override { return encode(); }
    // The image written over `out`; transactionBuffer is left as it is.
    void encodeInto(std::vector<std::uint8_t>& out) override;
    std::span<const std::uint8_t> getTransactionBuffer() const { return transactionBuffer_; }
    std::uint16_t getTransactionBufferLength() const { return transactionBufferLength_; }

    // Raw mode: the image length against 8 + the signed length field at offset
    // 6; ordinary mode: the image length against computeTransactionLength().
    bool isValidTransactionLength();
    // Raw mode: walks the message headers the image names, stopping (false) as
    // soon as one would lie past the image's end; true when 8 + the sum of
    // (8 + payload length) equals the image length.
    bool isValidCommandPayloadLengths();
    // The image as "FF-3A-..." (builds it). With HasSecretPayload every payload
    // shows as "{n} bytes withheld" (see withheldHexDump).
    std::string ToString();
    // An image as logs and callbacks may show it when it carries secrets: the
    // transaction header and each message header in hex, each non-empty payload
    // as "{n} bytes withheld". Bytes past the last whole message are withheld too.
    static std::string withheldHexDump(std::span<const std::uint8_t> image);

    QueueOutcome queueOutcome() const { return queueOutcome_.load(); }
    void setQueueOutcome(QueueOutcome outcome) { queueOutcome_.store(outcome); }

    // The answer of the last send that waited for it: the device error code it
    // carried (0 when none), its last response message (header and payload) and
    // the whole received transaction that answered it (its first 2048 bytes),
    // taken when it arrived; both empty without an answer. Safe from any thread.
    AnswerOutcome answerOutcome() const { return answerOutcome_.load(); }
    int answerErrorCode() const { return answerErrorCode_.load(); }
    std::vector<std::uint8_t> answerResponse() const;
    std::vector<std::uint8_t> answerTransaction() const;
    void setAnswer(AnswerOutcome outcome, int errorCode = 0,
                   std::vector<std::uint8_t> response = {},
                   std::vector<std::uint8_t> transaction = {});
    // Sets the outcome only while it is None (a waiter that gave up must not
    // overwrite an answer that came meanwhile).
    void setAnswerOutcomeIfNone(AnswerOutcome outcome);

    // Called once, when the transaction manager is done with it: answered (the
    // commands hold their responses), or dropped (answerOutcome says why). It
    // runs on the thread that finished it (the receive thread for an answer, the
    // transaction thread for a time-out, the dropping thread otherwise) and must
    // return quickly. Set before the transaction is queued.
    void setFinishedHandler(std::function<void(Transaction&)> handler);
    // Runs the handler the first time only.
    void reportFinished();

    std::atomic<int> SendNum{0};                       // sends by the transaction manager so far
    std::atomic<int> RetryCount{DEFAULT_RETRY_COUNT};  // sends allowed in total
    std::atomic<bool> CommInProgress{false};           // written, answer awaited
    std::atomic<int> TransactionTimeout{defaultTransactionTimeout()};  // ms
    std::atomic<bool> HasCommandOfInterest{false};
    std::atomic<bool> HasQueuedSynchBehavior{false};  // a synchronous send goes through the queue
    // The payloads are secrets (a decrypted challenge): no log, dump or callback
    // shows them. Set before sending.
    std::atomic<bool> HasSecretPayload{false};
    std::atomic<StimulationRole> StimRole{StimulationRole::None};
    // For StartsOrChanges: the emergency-stop generation it was built in
    // (TransactionManagerThread::emergencyState).
    std::atomic<std::uint64_t> EmergencyGeneration{0};
    // Its bytes went (at least in part) to a link: the device may have run it.
    std::atomic<bool> Written{false};
    // An awaited queued send may return: the outcome is set and the finished
    // handler has run, so what the caller reads next already reflects the answer.
    std::atomic<bool> CallerReleased{false};

  private:
    void copyStateFrom(const Transaction& other);
    void writeImage(std::uint8_t* out, std::size_t size) const;

    std::vector<std::shared_ptr<Command>> commandList_;
    std::uint16_t transactionSequenceNumber_;
    bool useRawMode_ = false;
    std::vector<std::uint8_t> transactionBuffer_;
    std::uint16_t transactionBufferLength_ = 0;
    std::atomic<QueueOutcome> queueOutcome_{QueueOutcome::NotQueued};
    std::atomic<AnswerOutcome> answerOutcome_{AnswerOutcome::None};
    std::atomic<int> answerErrorCode_{0};
    mutable std::mutex answerMutex_;
    std::vector<std::uint8_t> answerResponse_;
    std::vector<std::uint8_t> answerTransaction_;
    std::mutex finishedMutex_;
    std::function<void(Transaction&)> finished_;
};

}  // namespace KestLib
