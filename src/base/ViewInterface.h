#pragma once
// The callback interfaces a hosting program can implement (docs/callbacks.md).
// A caller of the C functions registers none; the library then calls the default
// handlers, which log and forward to a registered host implementation.
//
// Contract: callbacks run on the thread that raises them (receive threads, the
// transaction thread, the API thread); an implementation must accept calls from
// several threads at once and must not block for long.

#include <cstdint>
#include <span>
#include <string>

namespace ServerModel {

class ViewInterface {
  public:
    virtual ~ViewInterface() = default;
    virtual void statusOutput(const std::string& output) = 0;
    virtual void updateAverageMessageSize(int msgSize) = 0;
    virtual void updateBytesReceived(std::int64_t bytesreceived) = 0;
    virtual void updateBytesReceivedRate(int byteReceivedRate) = 0;
    virtual void updateCommandResponse(const std::string& commandResponse) = 0;
    virtual void updateConnectionCount(std::int64_t count) = 0;
    virtual void updateElapsedTime(std::int64_t elapsedtime) = 0;
    virtual void updateLocalAddress(const std::string& address) = 0;
    virtual void updateDisplayValue(
        int value) = 0;  // a further display; the library never raises it
    virtual void updateMode(const std::string& mode, bool blink) = 0;
    virtual void updateSenseData(int senseData) = 0;
    virtual void updateStimData(int stimData) = 0;
    virtual void writeOutput(const std::string& output) = 0;
    virtual void continueAutoStart() = 0;
    virtual void displayMessageBox(const std::string& aCaption, const std::string& aMessage,
                                   bool useErrorIcon) = 0;
    virtual void updateCommandData(const std::string& commandData) = 0;
    virtual void senseConfigMuxResponseComplete() = 0;

    // The command traffic as bytes: the library reports it through these, so the
    // text (upper-case hex pairs joined by "-") is built only where it is taken.
    // By default they build it and call updateCommandResponse / updateCommandData.
    virtual void updateCommandResponseBytes(std::span<const std::uint8_t> bytes);
    virtual void updateCommandDataBytes(std::span<const std::uint8_t> bytes);
};

// Every operation does nothing.
class DefaultViewInterfaceAdapter : public ViewInterface {
  public:
    void statusOutput(const std::string&) override {}
    void updateAverageMessageSize(int) override {}
    void updateBytesReceived(std::int64_t) override {}
    void updateBytesReceivedRate(int) override {}
    void updateCommandResponse(const std::string&) override {}
    void updateConnectionCount(std::int64_t) override {}
    void updateElapsedTime(std::int64_t) override {}
    void updateLocalAddress(const std::string&) override {}
    void updateDisplayValue(int) override {}
    void updateMode(const std::string&, bool) override {}
    void updateSenseData(int) override {}
    void updateStimData(int) override {}
    void writeOutput(const std::string&) override {}
    void continueAutoStart() override {}
    void displayMessageBox(const std::string&, const std::string&, bool) override {}
    void updateCommandData(const std::string&) override {}
    void senseConfigMuxResponseComplete() override {}
};

// Version reports of the ENS.
class KestCallbackInterface {
  public:
    virtual ~KestCallbackInterface() = default;
    virtual void getVersionsResponse(std::uint16_t fwMajorVersion, std::uint16_t fwMinorVersion,
                                     std::uint16_t statusMajorVersion,
                                     std::uint16_t statusMinorVersion, std::uint32_t osVersion) = 0;
};

}  // namespace ServerModel
