#pragma once
// What the session manager needs from the session (SessionService): the view
// callbacks for progress texts and message boxes, the session-start result and
// event that a waiting startSession reads, and the trust handshake that runs
// whenever a link comes up.
//
// Contract: every operation may be called from the USB receive thread, the
// socket io thread or the API thread, and must return promptly (startHandshake
// starts the handshake's own thread and returns; it must not wait for the
// handshake, whose responses arrive on the very thread that calls it).

namespace ServerModel {

class ViewInterface;

class SessionHost {
  public:
    virtual ~SessionHost() = default;
    virtual ViewInterface& view() = 0;
    // The result a timed-out session start reports (sessionStartedErrorCode).
    virtual void setSessionStartedErrorCode(int code) = 0;
    // Releases a caller waiting for the session start (sessionStartedComplete).
    virtual void signalSessionStarted() = 0;
    // A link came up: construct the trust manager, which starts the handshake.
    virtual void startHandshake() = 0;
};

}  // namespace ServerModel
