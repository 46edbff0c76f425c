#pragma once
// What the trust handshake needs from the session (SessionService): the view
// callbacks for its message boxes, the subject ID of the experiment
// configuration in use, and the session-start signal that releases a caller
// waiting for the start.
//
// Contract: called on the link's set-up thread (configFileSubjectId, while the
// TrustManager is built) and on the trust thread (view, signalSessionStarted);
// every operation returns promptly and never waits for the handshake.

#include <optional>
#include <string>

namespace ServerModel {

class ViewInterface;

class TrustHost {
  public:
    virtual ~TrustHost() = default;
    virtual ViewInterface& view() = 0;
    // A copy of the subject ID of the configuration file last read
    // successfully; none without one. The configuration may be replaced on
    // another thread at any moment: the copy is taken under its lock.
    virtual std::optional<std::string> configFileSubjectId() = 0;
    // Releases a caller waiting for the session start (sessionStartedComplete).
    virtual void signalSessionStarted() = 0;
};

}  // namespace ServerModel
