#pragma once
// TrustHost: what the trust handshake needs from the application object.
//
// Contract: called on the trust thread; every operation returns promptly.
//  - view(): the callbacks for message boxes about a failed authentication;
//  - signalSessionStarted(): releases a caller waiting for the session start.

namespace ServerModel {

class ViewInterface;

class TrustHost {
  public:
    virtual ~TrustHost() = default;
    virtual ViewInterface& view() = 0;
    virtual void signalSessionStarted() = 0;
};

}  // namespace ServerModel
