// Latency from TransactionManagerThread::sendRequest to the bytes handed to
// the link (a fake link that stamps steady_clock at write), with the real
// timer service. Counters: median_us and p99_us (target: median under 50 us).
// Each transaction is answered before the next is queued, as the device would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/support/QuietHost.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace {
namespace K = KestLib;
using Clock = std::chrono::steady_clock;

class StampingLink final : public ServerModel::Link {
  public:
    bool isUsb() const override { return true; }
    bool isConnected() const override { return true; }
    ServerModel::LinkWriteResult write(std::span<const std::uint8_t> bytes,
                                       std::chrono::milliseconds) override {
        // Zero means "nothing written yet", and the release store pairs with the acquire load in
        // the benchmark's spin loop.
        writtenAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        // Reports the whole span as written, so the sender sees a complete write and has nothing
        // left over to send.
        return {true, bytes.size(), "FT_OK"};
    }
    std::atomic<Clock::rep> writtenAt{0};
};

class Provider final : public ServerModel::LinkProvider {
  public:
    explicit Provider(std::shared_ptr<ServerModel::Link> l) : link(std::move(l)) {}
    std::shared_ptr<ServerModel::Link> currentLink() override { return link; }
    std::shared_ptr<ServerModel::Link> link;
};

// Builds a 16-byte answer: an 8-byte transaction header announcing one message and a body of 8,
// then a message header with payload length 0. It copies the sequence numbers from the request, so
// call it only after they are set.
std::vector<std::uint8_t> answerTo(const K::Transaction& t) {
    const auto& c = t.getFirstCommand();
    std::vector<std::uint8_t> out(16);
    K::Wire::TransactionHeader{K::Wire::TRANSACTION_ID, 1, t.getSequenceNum(), 8}.write(out.data());
    K::Wire::MessageHeader{c->getCommandId(), c->getSubCommandId(), c->getSequenceNum(), 0}.write(
        out.data() + 8);
    return out;
}

// Yields instead of sleeping, to notice the change quickly. There is no timeout: a predicate that
// never turns true hangs the run.
template <class Pred>
void spinUntil(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

void BM_SendRequestToLink(benchmark::State& state) {
    kesttest::QuietProtocolHost host(kesttest::FirmwareFlags::New);
    auto link = std::make_shared<StampingLink>();
    Provider provider(link);
    ServerModel::CommandManager cm(host, K::ThreadTimerService::shared());
    cm.setLinkProvider(&provider);
    cm.startTransactionManager();
    auto& tmt = cm.getTransactionManagerThread();
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        auto t = std::make_shared<K::Transaction>();
        t->addCommand(std::make_shared<K::Command>(K::STIM, K::STIM_WRITE_MODE, 2));
        // Keeps sequence numbers within 0 to 0xFFEF; iteration 65520 starts again at 0.
        t->setSequenceNumber(static_cast<std::uint16_t>(micros.size() % 0xFFF0));
        const auto answer = answerTo(*t);
        // Must be cleared before the send, or the previous iteration's stamp would end the spin at
        // once.
        link->writtenAt.store(0);
        const auto start = Clock::now();
        tmt.sendRequest(t);
        spinUntil([&] { return link->writtenAt.load(std::memory_order_acquire) != 0; });
        // Both values count from the same clock's epoch. The end is the stamp taken inside write,
        // so the time this thread needs to notice it is not included.
        const auto latency = Clock::duration(link->writtenAt.load()) - start.time_since_epoch();
        const double us = std::chrono::duration<double, std::micro>(latency).count();
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
        cm.processTransaction(answer, 0);
        // Waits until the transaction has left the queue's pending state, so the next send does
        // not queue behind it.
        spinUntil([&] { return t->queueOutcome() != K::Transaction::QueueOutcome::Pending; });
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        // With 1000 samples this picks index 990 of the sorted values.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    // Stopped while the link, provider and host it works with are still alive.
    tmt.stop();
}
BENCHMARK(BM_SendRequestToLink)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
