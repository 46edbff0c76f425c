#pragma once
// The emulator's side of the link to the host: the TCP client of the WiFi path
// or the virtual USB bridge's socket server. Everything runs on the emulator's
// one io_context thread: calls, listener callbacks and writes.

#include <cstddef>
#include <span>
#include <string>

#include "SimTypes.h"

namespace kestsim {

class LinkListener {
  public:
    virtual ~LinkListener() = default;
    virtual void linkUp(bool usb) = 0;
    virtual void linkBytes(std::span<const std::uint8_t> bytes) = 0;
    virtual void linkDown(const std::string& why) = 0;
    // The link gave up for good (the first connect timed out, the socket
    // folder is unusable); the emulator ends with `exitCode`.
    virtual void linkFailed(const std::string& why, int exitCode) = 0;
};

class SimLink {
  public:
    virtual ~SimLink() = default;
    // Begins connecting (TCP) or serving (USB). Throws when set-up fails.
    virtual void start() = 0;
    // Queues bytes; writes go out in order. Dropped while the link is down.
    virtual void write(Bytes bytes) = 0;
    // Ends the present connection once the queued bytes are written; with
    // reset, by SO_LINGER 0 (the peer sees a reset).
    virtual void close(bool reset) = 0;
    // Ends the present connection and connects again at once (TCP); over USB
    // the host has to open the bridge again.
    virtual void reconnect() = 0;
    // Stops for good: no reconnects, sockets closed, files removed.
    virtual void shutdown() = 0;
    virtual bool isUp() const = 0;
    virtual std::size_t queuedBytes() const = 0;
    virtual std::string describe() const = 0;
    // Connection attempts made so far (TCP; 0 for links that do not connect).
    virtual std::size_t connectAttempts() const { return 0; }
};

}  // namespace kestsim
