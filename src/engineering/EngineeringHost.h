#pragma once
// EngineeringHost: what the engineering operations need from the application
// object (implemented by core's EngineeringService).
//
// Contract: called on the thread of the engineering function (any thread);
// sendSynchedTransaction blocks until the answer or the time-out.

#include <string>

#include "base/ViewInterface.h"

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class EngineeringHost {
  public:
    virtual ~EngineeringHost() = default;
    // Writes `t` (owned by a std::shared_ptr) straight to the link and waits up
    // to timeoutMs (-1: the transaction thread's time-out) for its answer: 0,
    // METHOD_PROCESSING_TIMEOUT_EXPIRED, SESSION_NOT_STARTED_ERROR when nothing
    // could be sent (no link, or it was lost), or the device's error code. An
    // answered send leaves its own answer in t (answerOutcome Answered,
    // answerTransaction).
    virtual int sendSynchedTransaction(KestLib::Transaction& t, const std::string& label,
                                       int timeoutMs) = 0;
    // The period of the transaction thread's send timer in ms: the pause before
    // a clean-up transaction.
    virtual int transactionProcessingIncrementMs() const = 0;
    // Where progress texts are written (writeOutput).
    virtual ViewInterface& view() = 0;
    // Creates the shared-memory sample producer (the sample ring others read).
    virtual void setupIpcProducer() = 0;
    // Starts a session and waits up to theTimeOut ms (-1: without limit) for it:
    // SESSION_STARTED_OK, SESSION_ALREADY_STARTED_OK or the start's failure
    // code; throws KestError for any other negative time-out.
    virtual int startSessionAndWait(bool useUsb, int theTimeOut) = 0;
};

}  // namespace ServerModel
