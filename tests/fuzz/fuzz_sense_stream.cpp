// Feeds arbitrary transactions through response processing into sense stream
// processing and the sample queue (ring in process memory, derived power and a
// recording installed): the first byte picks the channel count. Nothing may
// read past the bytes given, divide by zero or store a record with values
// beyond its channels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/SenseStreamProcessor.h"
#include "sense/DerivedPowerChannel.h"
#include "sense/SM_Utility.h"
#include "sense/SenseDataQueue3.h"

namespace {

class FuzzHost final : public ServerModel::ProtocolHost, public ServerModel::KestCallbackInterface {
  public:
    ServerModel::ViewInterface& view() override { return view_; }
    ServerModel::KestCallbackInterface& kestCallback() override { return *this; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return false; }
    bool isKeepAliveDefaultVersion() const override { return false; }
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}

  private:
    ServerModel::DefaultViewInterfaceAdapter view_;
};

class NullSink final : public ServerModel::TextSink {
  public:
    void write(std::string_view text) override { bytes += text.size(); }
    std::size_t bytes = 0;
};

struct Rig {
    KestLib::ManualTimerService timers;
    FuzzHost host;
    ServerModel::CommandManager cm{host, timers};
    ServerModel::SM_Utility ring{"/unused", false};
    ServerModel::SenseDataQueue3 queue{4, ring};
    ServerModel::SenseStreamProcessor stream{host, queue, timers};
    ServerModel::DerivedPowerChannel dpc{"/nonexistent"};
    NullSink sink;
    Rig() {
        ring.setupIpcProducer();
        queue.setUseIPC(true);
        queue.setDpcMaxValue(&dpc, 1e6);
        queue.setDpcProcessChannelIndex(0);
        queue.setDataFileWriter(&sink);
        cm.setStreamMessageProcessor(&stream);
        stream.setStreamingMode(true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig();  // lives for the whole fuzzing run
    if (size == 0) return 0;
    rig->queue.setNumChannels(1 + data[0]);
    rig->queue.setDataRate(data[0] % 3);
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t used = rig->cm.processTransaction(bytes, offset);
        if (used == 0) break;
        offset += used;
    }
    // Drain what was stored; every record's values beyond the channel slots are 0.
    ServerModel::SenseData r;
    const int channels = rig->queue.getNumChannels();
    while (rig->ring.getSample(r))
        for (int i = channels + 1; i < ServerModel::SenseData::NUM_VALUES; ++i)
            if (r.data[i] != 0) __builtin_trap();
    rig->cm.transactionQueue().drain();
    return 0;
}
