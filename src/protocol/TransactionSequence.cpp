/*
 * Keeps the transaction list and sends one entry at a time through the command manager, blocking
 * until it is answered or given up. The outcome goes to the subclass hook transactionCompleted,
 * whose return value becomes the result, so the caller learns the next index or the end code.
 */
#include "protocol/TransactionSequence.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/CommandManager.h"

namespace ServerModel {

int TransactionSequence::addTransaction(std::shared_ptr<KestLib::Transaction> t) {
    transactionList_.push_back(std::move(t));
    return static_cast<int>(transactionList_.size());
}

int TransactionSequence::insertTransaction(int index, std::shared_ptr<KestLib::Transaction> t) {
    // Clamping keeps the iterator arithmetic below in range: with 3 entries, index -1 inserts at 0
    // and index 9 inserts at 3, which appends.
    const auto at =
        static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(transactionList_.size())));
    transactionList_.insert(transactionList_.begin() + static_cast<std::ptrdiff_t>(at),
                            std::move(t));
    return static_cast<int>(transactionList_.size());
}

int TransactionSequence::sendTransaction(int transactionIndex, std::stop_token stop) {
    if (transactionIndex < 0 || transactionIndex >= static_cast<int>(transactionList_.size()))
        return TRANSACTION_OUT_OF_SEQUENCE_ERROR;
    // Holds its own shared_ptr, so the transaction outlives the blocking send even if the list
    // changes meanwhile.
    const auto t = transactionList_[static_cast<std::size_t>(transactionIndex)];
    const bool answered =
        cm_.sendTransaction(t, fmt::format("TransactionSequence:  index = {}", transactionIndex),
                            true, t->TransactionTimeout.load(), std::move(stop));
    const std::vector<std::uint8_t> lastResponse = cm_.lastResponse();
    if (!answered)
        return transactionCompleted(transactionIndex, lastResponse, cm_.getLastStatusInfo(),
                                    TRANSACTION_SEQUENCE_TIMEOUT_ERROR);
    return transactionCompleted(transactionIndex, lastResponse, cm_.getLastStatusInfo(),
                                cm_.getAndClearLastErrorCode());
}

}  // namespace ServerModel
