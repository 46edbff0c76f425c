#pragma once
// StimHost: what the stimulation model needs from its service (StimulationService).
//
// Contract: the configuration manager calls these only after it has released
// its own lock, on the thread of the operation that needs them (an exported
// stimulation call, or the receive thread for status notifications and
// answers), except the three queries marked "under the lock", which must not
// call back into the model, wait or take a lock a caller may hold.
//  - queueTransaction: numbers t and hands it to the transaction queue; returns
//    at once. t's finished handler runs later (Transaction::setFinishedHandler).
//  - queueAndWait: the same, then waits up to timeoutMs for t's own answer: 0,
//    the device's error code, METHOD_PROCESSING_TIMEOUT_EXPIRED (no answer in
//    time; t stays queued and keeps its retries), or SESSION_NOT_STARTED_ERROR
//    (not written for want of a link).
//  - emergencyState (under the lock): the transaction manager's emergency-stop
//    state (TransactionManagerThread::emergencyState).
//  - linkUp, noLinkText (under the lock): whether a link to the device is up,
//    and why not in words (CommandManager::noLinkText).
//  - nowMs (under the lock): a monotonic clock in ms.
//  - isStreamingMode: whether sense data streams (pulse-width rules).
//  - setStimInProgress(true): stimulation runs; the link is kept alive.
//  - setForceOneUpdate: the next device status is applied even if unchanged.
//  - displayMessageBox: shows a text to the user (amplitude warnings, refusals);
//    must not call back into the stimulation model.
//  - journal: one line for the stimulation journal (without the time stamps,
//    which the host puts in front); never waits on the disk on a receive thread.

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/wire/Transaction.h"

namespace KestLib::Types {

class StimHost {
  public:
    virtual ~StimHost() = default;
    virtual void queueTransaction(std::shared_ptr<Transaction> t, const std::string& label) = 0;
    virtual int queueAndWait(std::shared_ptr<Transaction> t, const std::string& label,
                             int timeoutMs) = 0;
    virtual std::uint64_t emergencyState() const = 0;
    virtual bool linkUp() const = 0;
    virtual std::string noLinkText() const = 0;
    virtual std::int64_t nowMs() const = 0;
    virtual bool isStreamingMode() const = 0;
    virtual void setStimInProgress(bool inProgress) = 0;
    virtual void setForceOneUpdate(bool force) = 0;
    virtual void displayMessageBox(const std::string& caption, const std::string& text,
                                   bool useErrorIcon) = 0;
    virtual void journal(const std::string& line) = 0;
};

}  // namespace KestLib::Types
