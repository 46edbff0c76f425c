#pragma once
// The running emulator: one io_context thread drives the link, the framer, the
// device model, its scheduler timer, the fault rules and the control socket.

#include <asio.hpp>

#include <list>
#include <memory>

#include "ControlCommands.h"
#include "ControlServer.h"
#include "DeviceModel.h"
#include "FaultInjector.h"
#include "SimLink.h"
#include "SimOptions.h"
#include "TransactionFramer.h"

namespace kestsim {

class Emulator final : public DeviceSink, public LinkListener, public ControlTarget {
  public:
    // Stream data waiting to be written beyond this is thrown away (and counted)
    // rather than queued without limit when the host reads too slowly.
    static constexpr std::size_t kMaxQueuedBytes = 32u << 20;

    Emulator(const SimOptions& options, asio::io_context& io);
    ~Emulator() override;

    // Sets up the control socket and the link; throws on failure. Announces
    // readiness when done.
    void start();
    void stop(int exitCode = 0);
    int exitCode() const { return exitCode_; }

    // DeviceSink
    void send(Outgoing transaction) override;
    void disconnect() override;
    void reconnect() override;
    // LinkListener
    void linkUp(bool usb) override;
    void linkBytes(std::span<const std::uint8_t> bytes) override;
    void linkDown(const std::string& why) override;
    void linkFailed(const std::string& why, int exitCode) override;
    // ControlTarget
    DeviceModel& model() override { return model_; }
    FaultInjector& faults() override { return faults_; }
    bool linkUp() const override { return link_ && link_->isUp(); }
    std::string linkName() const override { return link_ ? link_->describe() : ""; }
    std::size_t connectAttempts() const override { return link_ ? link_->connectAttempts() : 0; }
    std::string arguments() const override { return options_.arguments; }
    void closeLink(bool reset) override;
    void reconnectLink() override;
    void requestStop() override;
    void changed() override { schedule(); }

  private:
    void write(Bytes bytes);
    void schedule();
    void onTimer();

    SimOptions options_;
    asio::io_context& io_;
    FaultInjector faults_;
    DeviceModel model_;
    TransactionFramer framer_;
    std::unique_ptr<SimLink> link_;
    std::unique_ptr<ControlServer> control_;
    asio::steady_timer timer_;
    std::list<asio::steady_timer> delayed_;
    // After SIMULATE_DISCONNECT the host still sends its power-on reset before it
    // closes; the emulator closes only if the host has not done so in this time.
    asio::steady_timer disconnectTimer_;
    bool stopped_ = false;
    int exitCode_ = 0;
};

}  // namespace kestsim
