/*
 * Declares two final handlers, one for Kest callbacks and one for view callbacks, that share a
 * pattern: each is built with a reference to the application and reaches the host through it at
 * call time. Both derive from adapters, so they override only the callbacks they handle.
 */
#pragma once
// The default callback handlers the application object installs: they log each
// call and forward it to the host's implementation when one is registered.

#include "base/ViewInterface.h"

namespace ServerModel {

class ServerApplication;

// The empty body lets a derived class leave the callback out and still be a concrete type.
class KestCallbackInterfaceAdapter : public KestCallbackInterface {
  public:
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}
};

class DefaultKestCallbackHandler final : public KestCallbackInterfaceAdapter {
  public:
    explicit DefaultKestCallbackHandler(ServerApplication& app) : app_(app) {}
    void getVersionsResponse(std::uint16_t fwMajorVersion, std::uint16_t fwMinorVersion,
                             std::uint16_t statusMajorVersion, std::uint16_t statusMinorVersion,
                             std::uint32_t osVersion) override;

  private:
    // A reference, not an owner: the application must outlive this handler, and the handler can't
    // be pointed at another one.
    ServerApplication& app_;
};

class DefaultViewCallbackHandler final : public DefaultViewInterfaceAdapter {
  public:
    explicit DefaultViewCallbackHandler(ServerApplication& app) : app_(app) {}
    void statusOutput(const std::string& output) override;
    void updateAverageMessageSize(int msgSize) override;
    void updateBytesReceived(std::int64_t bytesreceived) override;
    void updateBytesReceivedRate(int byteReceivedRate) override;
    void updateCommandResponse(const std::string& commandResponse) override;
    void updateConnectionCount(std::int64_t count) override;
    void updateElapsedTime(std::int64_t elapsedtime) override;
    void updateLocalAddress(const std::string& address) override;
    void updateDisplayValue(int value) override;
    void updateMode(const std::string& mode, bool blink) override;
    void updateSenseData(int senseData) override;
    void updateStimData(int stimData) override;
    void writeOutput(const std::string& output) override;
    void continueAutoStart() override;
    void displayMessageBox(const std::string& aCaption, const std::string& aMessage,
                           bool useErrorIcon) override;
    void updateCommandData(const std::string& commandData) override;
    void senseConfigMuxResponseComplete() override;
    // Forward the bytes (the host's view builds the text, if it wants it).
    void updateCommandResponseBytes(std::span<const std::uint8_t> bytes) override;
    void updateCommandDataBytes(std::span<const std::uint8_t> bytes) override;

  private:
    // Null when no host is registered; every override must test the result before calling through
    // it. It is const because it only reads from the application.
    ViewInterface* host() const;
    ServerApplication& app_;
};

}  // namespace ServerModel
