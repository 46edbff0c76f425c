#pragma once
// TransactionSequence: an ordered list of transactions sent one at a time,
// synchronously; after each answer the subclass decides (transactionCompleted)
// which index comes next, or ends the sequence with a negative code. The owner
// drives it: index 0 first, then whatever sendTransaction returns while it is
// 0 or more. Used from one thread (the owner's).

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "protocol/wire/EnsStatusInfo.h"
#include "protocol/wire/Transaction.h"

namespace ServerModel {

class CommandManager;

class TransactionSequence {
  public:
    static constexpr int TRANSACTION_SEQUENCE_OK = -1;
    static constexpr int TRANSACTION_SEQUENCE_TIMEOUT_ERROR = -2;
    static constexpr int TRANSACTION_OUT_OF_SEQUENCE_ERROR = -3;
    static constexpr int TRANSACTION_ERROR = -4;

    explicit TransactionSequence(CommandManager& commandManager) : cm_(commandManager) {}
    virtual ~TransactionSequence() = default;

    // Append; return the new count.
    int addTransaction(std::shared_ptr<KestLib::Transaction> t);
    // Insert before `index` (clamped to the list); return the new count.
    int insertTransaction(int index, std::shared_ptr<KestLib::Transaction> t);
    const std::vector<std::shared_ptr<KestLib::Transaction>>& TransactionList() const {
        return transactionList_;
    }

    // Sends the transaction at `transactionIndex` with its own TransactionTimeout
    // and returns what transactionCompleted returns (TRANSACTION_OUT_OF_SEQUENCE_ERROR
    // for an index outside the list). A stop requested on `stop` ends the wait
    // at once (the transaction is withdrawn and counts as unanswered).
    int sendTransaction(int transactionIndex, std::stop_token stop = {});

  protected:
    // responsePayloadBytes: the last response message received (header at 0,
    // payload from 8); lastErrorCode: the device's last error code (then
    // cleared), or TRANSACTION_SEQUENCE_TIMEOUT_ERROR when no answer came.
    virtual int transactionCompleted(int transactionIndex,
                                     std::span<const std::uint8_t> responsePayloadBytes,
                                     const EnsStatusInfo& lastReportedStatus,
                                     int lastErrorCode) = 0;
    CommandManager& commandManager() { return cm_; }

  private:
    CommandManager& cm_;
    std::vector<std::shared_ptr<KestLib::Transaction>> transactionList_;
};

}  // namespace ServerModel
