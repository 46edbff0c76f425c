#pragma once
// The application object's part of a session, for end-to-end tests of the
// protocol and the links: the command manager, the session manager and the
// trust manager created at each link-up; and a session with the device
// emulator (kest-ens-sim, $KEST_SIM_PATH) over TCP or its virtual USB bridge,
// with the emulator's control socket.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TransportTestSupport.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/ProtocolHost.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"
#include "transport/usb/VirtualD2xxDriver.h"
#include "trust/TrustHost.h"
#include "trust/TrustManager.h"

namespace kesttest {

using namespace ServerModel;

class NullKestCallback final : public KestCallbackInterface {
  public:
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}
};

// The application object's part: both hosts, the command manager, the session
// manager and the trust manager created at each link-up.
class TestApplication final : public SessionHost, public ProtocolHost, public TrustHost {
  public:
    explicit TestApplication(std::shared_ptr<D2xxDriver> driver)
        : commandManager(*this, timers), sessionManager(*this, commandManager, std::move(driver)) {
        commandManager.setLinkProvider(&sessionManager);
        sessionManager.setListenAddress("127.0.0.1");
        sessionManager.ServerSocketPortNumber(0);
    }
    ~TestApplication() override {
        sessionManager.stopSession();
        std::lock_guard lock(trustMutex);
        trust.reset();
    }

    ViewInterface& view() override { return recorder; }
    KestCallbackInterface& kestCallback() override { return kest; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return false; }
    bool isKeepAliveDefaultVersion() const override { return false; }
    void setSessionStartedErrorCode(int code) override { errorCode = code; }
    void signalSessionStarted() override { sessionStarted.set(); }
    std::optional<std::string> configFileSubjectId() override { return std::nullopt; }
    void startHandshake() override {
        std::lock_guard lock(trustMutex);
        if (trust) trust->supersede();
        trust.reset();
        trust =
            std::make_unique<TrustManager>(commandManager, *this, sessionManager.isUsbConnection());
    }
    TrustManager& trustManager() {
        std::lock_guard lock(trustMutex);
        return *trust;
    }

    RecordingView recorder;
    NullKestCallback kest;
    std::atomic<int> errorCode{0};
    KestLib::AutoResetEvent sessionStarted;
    KestLib::ThreadTimerService timers;
    CommandManager commandManager;
    SessionManager sessionManager;
    std::mutex trustMutex;
    std::unique_ptr<TrustManager> trust;
};

// A session with the emulator over TCP (usb false) or its virtual bridge. The
// emulator answers as the device; ctl() reaches its control socket.
class EmulatorSession {
  public:
    explicit EmulatorSession(bool usb, std::vector<std::string> options = {})
        : dir_(false), usb_(usb) {
        ::setenv("KEST_VIRTUAL_USB_DIR", dir_.path().c_str(), 1);
        app = std::make_unique<TestApplication>(std::make_shared<VirtualD2xxDriver>());
        options.insert(options.end(), {"--control", dir_.file("control.sock"), "--quiet"});
        if (usb) {
            options.insert(options.end(), {"--usb", "KESTE2E"});
            sim = std::make_unique<SimProcess>(
                SimLaunch{options, {{"KEST_VIRTUAL_USB_DIR", dir_.path()}}});
            started_ = sim->ready() && app->sessionManager.startSession(true) == 0;
        } else {
            started_ = app->sessionManager.startSession(false) == 0;
            options.insert(options.end(),
                           {"--port", std::to_string(app->sessionManager.ServerSocketPortNumber()),
                            "--no-reconnect"});
            sim = std::make_unique<SimProcess>(SimLaunch{options, {}});
            started_ = started_ && sim->ready();
        }
        started_ = started_ && app->sessionStarted.waitFor(kSafetyNet);
        if (started_) app->trustManager().waitForCompletion();
    }
    ~EmulatorSession() {
        app.reset();
        sim.reset();
        ::unsetenv("KEST_VIRTUAL_USB_DIR");
    }
    // The link is up and the handshake has ended.
    bool started() const { return started_; }
    SimControl& ctl() {
        if (!control_) control_ = std::make_unique<SimControl>(dir_.file("control.sock"));
        return *control_;
    }
    CommandManager& cm() { return app->commandManager; }
    // Commands the emulator has received so far.
    std::int64_t commandsReceived() { return ctl().call("status")["commands"].asInt(); }

  private:
    TempDir dir_;
    bool usb_;
    bool started_ = false;
    std::unique_ptr<SimControl> control_;

  public:
    std::unique_ptr<TestApplication> app;
    std::unique_ptr<SimProcess> sim;
};

}  // namespace kesttest
