#pragma once
// SynchedSender: a synchronised send with the firmware's error code, as the
// session offers it to the other services (SessionService implements it).
//
// Contract: any thread; blocks until the transaction's own answer, its
// time-out or the loss of the link. Returns that answer's device error code
// (0: none), METHOD_PROCESSING_TIMEOUT_EXPIRED when it did not come, or
// SESSION_NOT_STARTED_ERROR when nothing could be sent or the link was lost
// meanwhile. The answer is left in the transaction.

#include <string>

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class SynchedSender {
  public:
    virtual ~SynchedSender() = default;
    virtual int sendSynchedTransaction(KestLib::Transaction& theTrans,
                                       const std::string& theTransMsg, int theTimeOut) = 0;
};

}  // namespace ServerModel
