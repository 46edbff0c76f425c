#pragma once
// Hosts for the fuzz targets and benchmarks that drive the protocol (and the
// session manager) without an application object: every callback goes
// nowhere, so only the library's own work is exercised or measured.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/AutoResetEvent.h"
#include "base/ViewInterface.h"
#include "protocol/CommandManager.h"
#include "protocol/ProtocolHost.h"
#include "transport/SessionHost.h"

namespace kesttest {

// Where the two firmware flags come from: fixed, or decided by the versions
// callback the way the application decides them (2.90 and 2.158 or newer).
enum class FirmwareFlags { Old, New, FromVersions };

class QuietProtocolHost : public ServerModel::ProtocolHost,
                          public ServerModel::KestCallbackInterface {
  public:
    // `view` replaces the default view handler (which builds the traffic texts
    // a hosting program would be shown); it must outlive the host.
    explicit QuietProtocolHost(FirmwareFlags flags = FirmwareFlags::Old,
                               ServerModel::ViewInterface* view = nullptr)
        : flags_(flags),
          view_(view ? view : &defaultView_),
          newFirmware_(flags == FirmwareFlags::New),
          keepAliveDefault_(flags == FirmwareFlags::New) {}

    ServerModel::ViewInterface& view() override { return *view_; }
    ServerModel::KestCallbackInterface& kestCallback() override { return *this; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return newFirmware_.load(); }
    bool isKeepAliveDefaultVersion() const override { return keepAliveDefault_.load(); }
    void getVersionsResponse(std::uint16_t major, std::uint16_t minor, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {
        if (flags_ != FirmwareFlags::FromVersions) return;
        newFirmware_ = major > 2 || (major == 2 && minor >= 90);
        keepAliveDefault_ = major > 2 || (major == 2 && minor >= 158);
    }

  private:
    const FirmwareFlags flags_;
    ServerModel::DefaultViewInterfaceAdapter defaultView_;
    ServerModel::ViewInterface* view_;
    std::atomic<bool> newFirmware_;
    std::atomic<bool> keepAliveDefault_;
};

// Also the session manager's host: a link coming up sets linkUp (no trust
// handshake is run).
class QuietSessionHost final : public QuietProtocolHost, public ServerModel::SessionHost {
  public:
    using QuietProtocolHost::QuietProtocolHost;
    ServerModel::ViewInterface& view() override { return QuietProtocolHost::view(); }
    void setSessionStartedErrorCode(int) override {}
    void signalSessionStarted() override {}
    void startHandshake() override { linkUp.set(); }
    KestLib::AutoResetEvent linkUp;
};

// Response processing of `bytes`, transaction after transaction from the
// start, until the bytes end or processing takes no more.
inline void processTransactions(ServerModel::CommandManager& cm,
                                std::span<const std::uint8_t> bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t used = cm.processTransaction(bytes, offset);
        if (used == 0) break;
        offset += used;
    }
}

}  // namespace kesttest
