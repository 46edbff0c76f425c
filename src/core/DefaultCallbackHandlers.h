#pragma once
// The library's callbacks for a hosting program (docs/callbacks.md): the
// default handlers, which log each call and forward it to the host's
// implementation when one is registered, and the registration itself.
//
// Threads: the handlers are called from any thread (receive, transaction,
// trust and API threads); registering is a plain atomic store, so a call
// already under way may still reach the previous implementation.

#include <atomic>
#include <memory>

#include "base/ViewInterface.h"

namespace ServerModel {

class HostCallbacks;

// The empty body lets a derived class leave the callback out and still be a concrete type.
class KestCallbackInterfaceAdapter : public KestCallbackInterface {
  public:
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}
};

// Logs each versions report, forwards it to the host and applies the
// firmware acceptance rule (a firmware too old is logged, the session goes on).
class DefaultKestCallbackHandler final : public KestCallbackInterfaceAdapter {
  public:
    explicit DefaultKestCallbackHandler(const HostCallbacks& callbacks) : callbacks_(callbacks) {}
    void getVersionsResponse(std::uint16_t fwMajorVersion, std::uint16_t fwMinorVersion,
                             std::uint16_t statusMajorVersion, std::uint16_t statusMinorVersion,
                             std::uint32_t osVersion) override;

  private:
    const HostCallbacks& callbacks_;
};

class DefaultViewCallbackHandler final : public DefaultViewInterfaceAdapter {
  public:
    explicit DefaultViewCallbackHandler(const HostCallbacks& callbacks) : callbacks_(callbacks) {}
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
    ViewInterface* host() const;
    const HostCallbacks& callbacks_;
};

// The default handlers and the host's registered implementations.
class HostCallbacks {
  public:
    HostCallbacks()
        : kest_(std::make_unique<DefaultKestCallbackHandler>(*this)),
          view_(std::make_unique<DefaultViewCallbackHandler>(*this)) {}
    HostCallbacks(const HostCallbacks&) = delete;
    HostCallbacks& operator=(const HostCallbacks&) = delete;

    // What the library calls: the default handlers.
    ViewInterface& getViewCallbackHandler() { return *view_; }
    KestCallbackInterface& getKestCallbackHandler() { return *kest_; }

    ViewInterface* getViewInterfaceCallbackUser() const { return viewUser_.load(); }
    void setViewInterfaceCallbackUser(ViewInterface* v) { viewUser_.store(v); }
    KestCallbackInterface* getKestInterfaceCallbackUser() const { return kestUser_.load(); }
    void setKestInterfaceCallbackUser(KestCallbackInterface* k) { kestUser_.store(k); }

  private:
    std::atomic<KestCallbackInterface*> kestUser_{nullptr};
    std::atomic<ViewInterface*> viewUser_{nullptr};
    std::unique_ptr<DefaultKestCallbackHandler> kest_;
    std::unique_ptr<DefaultViewCallbackHandler> view_;
};

}  // namespace ServerModel
