#pragma once
// SenseHost: how sense configuration reaches the device (implemented by the
// session, which owns the link and the command manager).
//
// Contract: called on the API thread.
//  - queueTransaction: hands the transaction to the transaction queue without
//    waiting; false when it could not be queued.
//  - sendSynchedTransaction: sends and waits up to timeoutMs (-1: the
//    transaction manager's default); METHOD_PROCESSING_TIMEOUT_EXPIRED,
//    SESSION_NOT_STARTED_ERROR when nothing could be sent (no link, or it was
//    lost), or the device error code of that transaction's own answer (0 when none).
//  - sendDirect: writes a single-command transaction straight to the link,
//    bypassing the queue, without waiting; returns the bytes written (built
//    even when no link is up).
//  - isLinkUp: whether a link to the ENS is open now (nothing can answer
//    without one).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class SenseHost {
  public:
    virtual ~SenseHost() = default;
    virtual bool queueTransaction(KestLib::Transaction& transaction, const std::string& label) = 0;
    virtual int sendSynchedTransaction(KestLib::Transaction& transaction, const std::string& label,
                                       int timeoutMs) = 0;
    virtual std::vector<std::uint8_t> sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                                 std::span<const std::uint8_t> payload) = 0;
    virtual bool isLinkUp() const = 0;
};

}  // namespace ServerModel
