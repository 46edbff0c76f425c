#pragma once
// TransactionSender: the one way a transaction goes to the device. Whoever
// sends is handed a sender (the CommandManager) when it is built; nothing
// looks a sender up.
//
// Contract: may be called from any thread.
//  - sendTransaction numbers t from the session counter and sends it queued
//    (isSynchronized false: returns at once), awaited (isSynchronized with
//    t->HasQueuedSynchBehavior: through the queue, waiting for t's own answer
//    with t->TransactionTimeout per attempt; `stop` ends that wait) or direct
//    (isSynchronized: written on the calling thread past the queue, waiting up
//    to theTimeOut ms, -1 the transaction manager's time-out). A waiting send
//    returns whether t's own answer came, which it leaves in t
//    (answerOutcome, answerErrorCode, answerResponse, answerTransaction).
//  - send does the same for a transaction that is not owned by a shared_ptr
//    (one on the stack): a copy is sent and its sequence number and answer are
//    copied back.

#include <memory>
#include <stop_token>
#include <string_view>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class TransactionSender {
  public:
    virtual ~TransactionSender() = default;
    virtual bool sendTransaction(const std::shared_ptr<KestLib::Transaction>& t,
                                 std::string_view label, bool isSynchronized = false,
                                 int theTimeOut = -1, std::stop_token stop = {}) = 0;

    bool send(KestLib::Transaction& t, std::string_view label, bool isSynchronized = false,
              int theTimeOut = -1);
};

}  // namespace ServerModel
