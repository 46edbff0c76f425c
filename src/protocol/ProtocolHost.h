#pragma once
// ProtocolHost: what the protocol needs from the session (core's SessionService).
//
// Contract: every operation may be called from the receive thread (response
// processing) or the transaction manager thread; implementations must accept
// calls from several threads. The host outlives the command manager.
//  - view(), kestCallback(): the callback handlers the library calls (the
//    application's default handlers, which forward to a hosting program).
//  - sendPorAndWait(ms): sends the POR command and waits up to ms for its
//    response (called by the API inactivity stop on the transaction manager
//    thread; it must not wait for that thread).
//  - the two process-wide firmware flags, decided by the application in its
//    versions callback and never cleared: firmware 2.90 or newer, and 2.158 or
//    newer (keep-alive default). Response processing reads them right after it
//    has called kestCallback().getVersionsResponse().

#include "base/ViewInterface.h"

namespace ServerModel {

class ProtocolHost {
  public:
    virtual ~ProtocolHost() = default;
    virtual ViewInterface& view() = 0;
    virtual KestCallbackInterface& kestCallback() = 0;
    virtual void sendPorAndWait(int timeoutMs) = 0;
    virtual bool isNewFirmwareVersion() const = 0;
    virtual bool isKeepAliveDefaultVersion() const = 0;
};

}  // namespace ServerModel
