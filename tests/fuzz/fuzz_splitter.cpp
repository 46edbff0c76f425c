// Arbitrary byte streams, cut into reads at arbitrary points, through the link
// splitter with carry-over as the links keep it, and on into the command
// manager's response processing. No input may crash, hang or read out of
// bounds, and the cuts must not matter: the transactions handed on are the
// ones a single read of the whole stream gives, in the same order.
//
// Input: byte 0 holds the number of cuts (low 3 bits), then 2 bytes per cut
// (little-endian offset into the stream, taken modulo its length + 1), then
// the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "../support/QuietHost.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Wire.h"
#include "transport/TransactionSplitter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks what the splitter hands on, records it, and passes it to processing.
class CheckingPort final : public ServerModel::ProtocolPort {
  public:
    explicit CheckingPort(ServerModel::CommandManager* next) : next_(next) {}
    std::size_t processTransaction(std::span<const std::uint8_t> received,
                                   std::size_t offset) override {
        if (offset + KestLib::Wire::TRANSACTION_HEADER_SIZE > received.size()) __builtin_trap();
        const auto h = KestLib::Wire::TransactionHeader::read(received.data() + offset);
        if (!KestLib::Wire::isValidReceivedHeader(h)) __builtin_trap();
        if (received.size() != offset + h.totalSize()) __builtin_trap();
        seen.emplace_back(received.begin() + static_cast<std::ptrdiff_t>(offset), received.end());
        if (next_) next_->processTransaction(received, offset);
        return h.totalSize();
    }
    void startTransactionManager() override {}
    void setStimInProgress(bool) override {}
    std::vector<Bytes> seen;

  private:
    ServerModel::CommandManager* next_;
};

struct Rig {
    KestLib::ManualTimerService timers;
    kesttest::QuietProtocolHost host;
    ServerModel::CommandManager cm{host, timers};
};

// Room for the largest transaction plus the next read, kept small so the
// "buffer full of carry-over" path stays reachable.
constexpr std::size_t kBufferSize = 8 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig* rig = new Rig();  // lives for the whole fuzzing run
    if (size == 0) return 0;
    const std::size_t cutCount = data[0] & 7;
    if (size < 1 + 2 * cutCount) return 0;
    const std::span<const std::uint8_t> stream(data + 1 + 2 * cutCount, size - 1 - 2 * cutCount);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
        cuts.push_back(at % (stream.size() + 1));
    }
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());

    // The whole stream in one read.
    CheckingPort reference(nullptr);
    ServerModel::TransactionSplitter(reference).split(stream);

    // The same stream in reads ending at the cuts, each read landing after the
    // carry-over and taking only what fits, as the links do.
    CheckingPort port(&rig->cm);
    ServerModel::TransactionSplitter splitter(port);
    Bytes buffer(kBufferSize);
    std::size_t carry = 0;
    std::size_t pos = 0;
    bool dropped = false;
    for (const std::size_t cut : cuts) {
        while (pos < cut) {
            if (carry == buffer.size()) {  // nothing fits: the carry-over is dropped
                carry = 0;
                dropped = true;
            }
            const std::size_t n = std::min(cut - pos, buffer.size() - carry);
            std::memcpy(buffer.data() + carry, stream.data() + pos, n);
            pos += n;
            const std::size_t valid = carry + n;
            const std::size_t reached = splitter.split(std::span(buffer.data(), valid));
            if (reached > valid) __builtin_trap();
            carry = valid - reached;
            std::memmove(buffer.data(), buffer.data() + reached, carry);
        }
    }
    if (!dropped && port.seen != reference.seen) __builtin_trap();
    rig->cm.transactionQueue().drain();  // keep-alive recovery pings would pile up
    return 0;
}
