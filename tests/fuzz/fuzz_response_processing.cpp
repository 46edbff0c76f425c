// Feeds arbitrary bytes through response processing, transaction after
// transaction from the start, as the link's splitter would (but without its
// header checks): processing must never read past the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <span>

#include "../support/QuietHost.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"

namespace {

struct Rig {
    KestLib::ManualTimerService timers;
    kesttest::QuietProtocolHost host{kesttest::FirmwareFlags::FromVersions};
    ServerModel::CommandManager cm{host, timers};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig();  // lives for the whole fuzzing run
    kesttest::processTransactions(rig->cm, std::span<const std::uint8_t>(data, size));
    rig->cm.transactionQueue().drain();  // keep-alive recovery pings would pile up
    return 0;
}
