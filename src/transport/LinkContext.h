#pragma once
// The session state that both links work on: the host and protocol seams, the
// sessionStarted flag, the current connection record (kestConnection) and the
// live connection count. Owned by SessionManager, shared with the USB receive
// thread and the socket io thread; every member is safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>

#include "protocol/Link.h"
#include "transport/SessionHost.h"

namespace KestLib {
class Logger;
}

namespace ServerModel {

class LinkContext {
  public:
    LinkContext(SessionHost& host, ProtocolPort& protocol);

    SessionHost& host() { return host_; }
    ProtocolPort& protocol() { return protocol_; }
    ViewInterface& view();
    KestLib::Logger& logger() { return logger_; }

    // True from the moment a device is opened or a connection accepted until stopSession.
    std::atomic<bool> sessionStarted{false};
    // A link lost while the session goes on is taken back: the WiFi server
    // accepts the ENS's next connection, the USB receive thread opens the
    // bridge again when it reappears. Off: a lost link stays lost until the
    // session is stopped and started again.
    std::atomic<bool> takeLinkBack{false};

    std::shared_ptr<Link> kestConnection() const;
    void setKestConnection(std::shared_ptr<Link> connection);
    // Clears the current record; with `only`, only when it is that record.
    void clearKestConnection(const Link* only = nullptr);
    // `link` has gone (not by a stop of the session): once per link, logs one
    // error line with the reason, forgets it as the current record and tells the
    // protocol (ProtocolPort::linkLost). The session stays started.
    void linkLost(const std::shared_ptr<Link>& link, const std::string& reason);

    int connectionCount() const { return connectionCount_.load(); }
    // Atomic increment, then writeOutput "Updating Connection Count" and
    // updateConnectionCount with the new count.
    int addConnection();
    // Atomic decrement, then updateConnectionCount with the new count.
    int removeConnection();
    // Sets the count to 0 and reports it.
    void resetConnectionCount();

  private:
    SessionHost& host_;
    ProtocolPort& protocol_;
    KestLib::Logger& logger_;
    mutable std::mutex mutex_;
    std::shared_ptr<Link> kestConnection_;
    std::atomic<int> connectionCount_{0};
};

}  // namespace ServerModel
