// Feeds arbitrary transactions through response processing into sense stream
// processing, the sample queue (ring in process memory, derived power and a
// recording installed) and the sample fan-out (one consumer that checks every
// batch it reads back from the ring): the first byte picks the channel count. Nothing may read past
// the bytes given, divide by zero, store a record with values beyond its channels or hand a
// consumer a batch whose parts disagree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../support/QuietHost.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "sense/DerivedPowerChannel.h"
#include "sense/SM_Utility.h"
#include "sense/SampleFanOut.h"
#include "sense/SenseDataQueue3.h"
#include "sense/SenseStreamProcessor.h"

namespace {

class NullSink final : public ServerModel::TextSink {
  public:
    void write(std::string_view text) override { bytes += text.size(); }
    std::size_t bytes = 0;
};

// A batch's sets, tics, 64-bit tics, sequence numbers and values agree.
class CheckingConsumer final : public ServerModel::SampleConsumer {
  public:
    void onBatch(const ServerModel::SampleBatch& b) override {
        const auto& stream = b.stream();
        if (b.tics().size() != b.size() || b.tics64().size() != b.size() ||
            b.sequence().size() != b.size() ||
            b.values().size() != b.size() * static_cast<std::size_t>(b.channels()) ||
            b.channels() < 1 || stream.ticIncrementMs == 0)
            __builtin_trap();
        for (std::size_t i = 0; i < b.size(); ++i)
            if (b.tics64()[i] >= stream.firstTic &&
                b.sequence()[i] != (b.tics64()[i] - stream.firstTic) / stream.ticIncrementMs)
                __builtin_trap();
    }
};

struct Rig {
    KestLib::ManualTimerService timers;
    kesttest::QuietProtocolHost host;
    ServerModel::CommandManager cm{host, timers};
    ServerModel::SM_Utility ring{"/unused", false};
    ServerModel::SenseDataQueue3 queue{4, ring};
    ServerModel::SampleFanOut fanOut;
    ServerModel::SenseStreamProcessor stream{host, queue, timers, nullptr, &fanOut};
    ServerModel::DerivedPowerChannel dpc{"/nonexistent"};
    NullSink sink;
    Rig() {
        ring.setupIpcProducer();
        queue.setUseIPC(true);
        queue.setDpcMaxValue(&dpc, 1e6);
        queue.setDpcProcessChannelIndex(0);
        queue.setDataFileWriter(&sink);
        cm.setStreamMessageProcessor(&stream);
        fanOut.registerConsumer(std::make_shared<CheckingConsumer>(), {"check", 8});
        stream.setStreamingMode(true);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig();  // lives for the whole fuzzing run
    if (size == 0) return 0;
    rig->queue.setNumChannels(1 + data[0]);
    rig->queue.setDataRate(data[0] % 3);
    kesttest::processTransactions(rig->cm, std::span<const std::uint8_t>(data + 1, size - 1));
    rig->cm.endOfRead();
    // Drain what was stored; every record's values beyond the channel slots are 0.
    ServerModel::SenseData r;
    const int channels = rig->queue.getNumChannels();
    while (rig->ring.getSample(r))
        for (int i = channels + 1; i < ServerModel::SenseData::NUM_VALUES; ++i)
            if (r.data[i] != 0) __builtin_trap();
    rig->cm.transactionQueue().drain();
    return 0;
}
