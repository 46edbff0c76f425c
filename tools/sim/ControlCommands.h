#pragma once
// The control interface's language: one request line in, one JSON line out
// (docs/emulator.md, "Control interface"). Kept apart from the socket so that
// tests can run it directly.
//
//   ping | status | state | commands [FROM] | clear-commands
//   fault KIND ARG | fault clear | faults
//   close | reset | reconnect | reading on|off | lockout on|off
//   repeated-seq ignore|execute | stop

#include <string>
#include <string_view>

#include "DeviceModel.h"
#include "FaultInjector.h"

namespace kestsim {

class ControlTarget {
  public:
    virtual ~ControlTarget() = default;
    virtual DeviceModel& model() = 0;
    virtual FaultInjector& faults() = 0;
    virtual bool linkUp() const = 0;
    virtual std::string linkName() const = 0;
    virtual std::size_t connectAttempts() const = 0;
    // The positional arguments the emulator was started with.
    virtual std::string arguments() const = 0;
    virtual void closeLink(bool reset) = 0;
    virtual void reconnectLink() = 0;
    // Stops or resumes reading what the host sends (SimLink::setReading).
    virtual void setLinkReading(bool reading) = 0;
    virtual void requestStop() = 0;
    // After a command that changed the device (the scheduler re-arms).
    virtual void changed() = 0;
};

class ControlCommands {
  public:
    explicit ControlCommands(ControlTarget& target) : target_(target) {}
    std::string execute(std::string_view line);

  private:
    std::string state() const;
    std::string status() const;
    std::string commands(std::uint64_t from) const;
    ControlTarget& target_;
};

}  // namespace kestsim
