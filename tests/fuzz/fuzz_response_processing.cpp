// Feeds arbitrary bytes through response processing, transaction after
// transaction from the start, as the link's splitter would (but without its
// header checks): processing must never read past the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/TimerService.h"
#include "protocol/CommandManager.h"

namespace {

class FuzzHost final : public ServerModel::ProtocolHost, public ServerModel::KestCallbackInterface {
  public:
    ServerModel::ViewInterface& view() override { return view_; }
    ServerModel::KestCallbackInterface& kestCallback() override { return *this; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return newFirmware_; }
    bool isKeepAliveDefaultVersion() const override { return keepAliveDefault_; }
    void getVersionsResponse(std::uint16_t major, std::uint16_t minor, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {
        newFirmware_ = major > 2 || (major == 2 && minor >= 90);
        keepAliveDefault_ = major > 2 || (major == 2 && minor >= 158);
    }

  private:
    ServerModel::DefaultViewInterfaceAdapter view_;
    bool newFirmware_ = false;
    bool keepAliveDefault_ = false;
};

struct Rig {
    KestLib::ManualTimerService timers;
    FuzzHost host;
    ServerModel::CommandManager cm{host, timers};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig();  // lives for the whole fuzzing run
    const std::span<const std::uint8_t> bytes(data, size);
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t used = rig->cm.processTransaction(bytes, offset);
        if (used == 0) break;
        offset += used;
    }
    rig->cm.transactionQueue().drain();  // keep-alive recovery pings would pile up
    return 0;
}
