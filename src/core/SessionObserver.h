#pragma once
// SessionObserver: what a service does when a session starts or stops; the
// composition root registers the observers with SessionService.

namespace ServerModel {

// What another service does when a session starts or stops. Called on the
// thread of the session operation (the API thread), in registration order;
// linkReady on the trust thread.
class SessionObserver {
  public:
    virtual ~SessionObserver() = default;
    // startEnsCommunicationSession, before the transport opens.
    virtual void communicationSessionStarting() {}
    // Any session start, as its transport opens: the settings it runs with
    // ([KestLibSettings] ResumeSensingAfterLinkLoss).
    virtual void sessionSettings(bool /*resumeSensingAfterLinkLoss*/) {}
    // The session-start exchange of a link ended (of the first link of a start
    // and of each new link within the session). Must return at once.
    virtual void linkReady() {}
    // Any session stop, after the link closed and what was queued was dropped.
    virtual void sessionStopped() {}
    // stopEnsCommunicationSession, after the stop.
    virtual void communicationSessionStopped() {}
    // The device answered its power-on reset: it stimulates no more.
    virtual void deviceWasReset() {}
};

}  // namespace ServerModel
