#pragma once
// StimHost: what the stimulation model needs from the application object.
//
// Contract: the configuration manager calls these only after it has released
// its own lock, on the thread of the operation that needs them (an exported
// stimulation call, or the receive thread for status notifications).
//  - queueTransaction: hands t to the transaction queue and returns at once.
//  - sendSynchronized: writes t directly and waits up to timeoutMs (-1: the
//    protocol's default) for its answer; 0, METHOD_PROCESSING_TIMEOUT_EXPIRED
//    (no answer, or nothing could be written), or the error code of the device.
//  - isStreamingMode: whether sense data streams (pulse-width rules).
//  - setStimInProgress(true): stimulation runs; the link is kept alive.
//  - setForceOneUpdate: the next device status is applied even if unchanged.
//  - displayMessageBox: shows a text to the user (amplitude warnings); must not
//    call back into the stimulation model.

#include <memory>
#include <string>

#include "protocol/wire/Transaction.h"

namespace KestLib::Types {

class StimHost {
  public:
    virtual ~StimHost() = default;
    virtual void queueTransaction(std::shared_ptr<Transaction> t, const std::string& label) = 0;
    virtual int sendSynchronized(const std::shared_ptr<Transaction>& t, const std::string& label,
                                 int timeoutMs) = 0;
    virtual bool isStreamingMode() const = 0;
    virtual void setStimInProgress(bool inProgress) = 0;
    virtual void setForceOneUpdate(bool force) = 0;
    virtual void displayMessageBox(const std::string& caption, const std::string& text,
                                   bool useErrorIcon) = 0;
};

}  // namespace KestLib::Types
