// The receive thread's cost of the sample fan-out: the same stream bytes go
// through three sense paths (splitter, response and stream processing, the
// sample queue and the shared-memory ring, the end of the read), one with no
// consumer registered, one with one and one with four consumers that only
// count. The three are fed in turn within the same loop, read by read, so they
// meet the same machine state; the first of them is the baseline.
//
// The bytes are a 256-channel stream at 1000 Hz packed as kest-ens-sim packs it
// with the library's default sensing (two sets per stream message, as many
// messages per transaction as fit below 4200 bytes, one read every 50 ms; the
// emulator's own stream code builds them).
//  - BM_FanOutReceiveCost/paced:1 hands each path one read every 5 ms (ten
//    times the device's pace, so consumers see batches as at the device's pace:
//    fewer than their wake-up mark between two of their looks);
//  - BM_FanOutReceiveCost/paced:0 hands them over back to back, in bursts of
//    100 reads (5000 sets, half the sample ring's span); between two bursts,
//    untimed, the consumers catch up (they look every millisecond, and a
//    consumer more than the ring's span behind loses sets by design).
// Counters: median and 99th percentile of the receive thread's cost per sample
// set (ns, from the time of each read's processing) for 0, 1 and 4 consumers,
// and the ratios to the baseline (target: 4 consumers / none <= 1.10 at the
// median). The receive thread has the first CPU it was started on to itself;
// the consumers run on the others (receive_cpu and consumer_cpus, a bit mask,
// say where the threads ran). Every consumer must have received every set in
// order, one batch per read, and dropped none (dropped_k, missing_k,
// disordered_k and extra_batches_k must be 0, otherwise the run fails). The
// consumers may have 4096 batches waiting.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/support/QuietHost.h"
#include "StreamReads.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "core/ConfigFileSnapshot.h"
#include "core/SensingService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sim/FaultInjector.h"
#include "sim/Streamer.h"
#include "sim/SyntheticSource.h"
#include "sim/TransactionBuilder.h"
#include "transport/TransactionSplitter.h"

namespace {
using benchstream::advanceTics;
using benchstream::keepFirstCpu;
using benchstream::NoSendHost;
using benchstream::NoTrafficTextView;
using benchstream::setsIn;
using benchstream::startingCpus;
using benchstream::streamReads;
namespace K = KestLib;
namespace Wire = KestLib::Wire;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr unsigned kChannels = 256;
constexpr std::uint64_t kStreamMs = 10000;
constexpr std::uint64_t kReadIntervalMs = 50;
// Back to back: reads handed over without a pause, in bursts of half the
// sample ring's span (50 sets a read).
constexpr std::size_t kBurstReads = 100;

// Counts sets and checks that their sequence numbers follow each other; notes
// the CPUs it ran on.
class CountingConsumer final : public ServerModel::SampleConsumer {
  public:
    void onBatch(const ServerModel::SampleBatch& b) override {
        for (const std::uint64_t s : b.sequence())
            if (s != next_++) outOfOrder.store(true, std::memory_order_relaxed);
        sets.fetch_add(b.size(), std::memory_order_relaxed);
        const int cpu = ::sched_getcpu();
        if (cpu >= 0 && cpu < 64) cpus.fetch_or(std::uint64_t{1} << cpu, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> sets{0};
    std::atomic<bool> outOfOrder{false};
    std::atomic<std::uint64_t> cpus{0};

  private:
    std::uint64_t next_ = 0;
};

// One sense path as the application object builds it, with `consumers`
// counting consumers registered.
struct Path {
    NoTrafficTextView view;
    kesttest::QuietSessionHost host{kesttest::FirmwareFlags::Old, &view};
    NoSendHost senseHost;
    K::ManualTimerService timers;
    ServerModel::SM_Utility ring;
    ServerModel::CommandManager cm{host, timers};
    ServerModel::ConfigFileSnapshot config;
    ServerModel::SensingService sensing{senseHost, host, config, "", ring, timers};
    ServerModel::TransactionSplitter splitter{cm};
    std::vector<std::shared_ptr<CountingConsumer>> consumers;
    std::vector<ServerModel::ConsumerId> ids;
    std::vector<double> nsPerSet;
    std::uint64_t cpus = 0;  // where feed ran
    Bytes buffer = Bytes(256 * 1024);

    explicit Path(int count)
        : ring("/kest-bench-fanout-" + std::to_string(count) + "-" + std::to_string(::getpid())) {
        benchstream::streamIntoRing(sensing, cm, ring, kChannels);
        for (int i = 0; i < count; ++i) {
            consumers.push_back(std::make_shared<CountingConsumer>());
            ids.push_back(sensing.registerSampleConsumer(consumers.back(),
                                                         {"count" + std::to_string(i), 4096}));
        }
    }
    ~Path() {
        for (const auto id : ids) sensing.unregisterSampleConsumer(id);
        sensing.detach(cm);
        cm.transactionQueue().drain();
        ring.closeIpcProducer();
        ring.unlinkName();
    }
    void feed(const Bytes& read, std::size_t sets) {
        const auto t0 = Clock::now();
        std::memcpy(buffer.data(), read.data(), read.size());  // the receive
        // As the links hand over each read: its transactions, then its end.
        splitter.splitKeepingRest(std::span(buffer.data(), read.size()));
        const auto t1 = Clock::now();
        const int cpu = ::sched_getcpu();
        if (cpu >= 0 && cpu < 64) cpus |= std::uint64_t{1} << cpu;
        nsPerSet.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                           static_cast<double>(sets));
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_FanOutReceiveCost(benchmark::State& state) {
    const bool paced = state.range(0) == 1;
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    std::vector<Bytes> reads = streamReads(kChannels, kStreamMs, kReadIntervalMs);
    std::vector<std::size_t> sets;
    std::size_t setsPerPass = 0;
    for (const auto& r : reads) setsPerPass += sets.emplace_back(setsIn(r, kChannels));
    constexpr int kCounts[] = {0, 1, 4};
    std::vector<std::unique_ptr<Path>> paths;
    keepFirstCpu(false);
    for (const int c : kCounts) paths.push_back(std::make_unique<Path>(c));
    keepFirstCpu(true);

    std::uint64_t sent = 0;
    std::uint64_t readsFed = 0;
    std::size_t turn = 0;
    auto next = Clock::now();
    // Until every consumer has the sets fed so far (bounded).
    std::uint64_t fed = 0;
    auto catchUp = [&] {
        for (const auto& p : paths)
            for (const auto& c : p->consumers)
                for (int i = 0; c->sets.load() < fed && i < 5000; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (auto _ : state) {
        double seconds = 0;
        auto t0 = Clock::now();
        for (std::size_t r = 0; r < reads.size(); ++r) {
            if (paced) {
                next += std::chrono::milliseconds(kReadIntervalMs / 10);
                std::this_thread::sleep_until(next);
            } else if (r > 0 && r % kBurstReads == 0) {
                // Back to back, the consumers look only every millisecond: a
                // burst stays within the sample ring's span, then they catch up.
                seconds += std::chrono::duration<double>(Clock::now() - t0).count();
                catchUp();
                t0 = Clock::now();
            }
            // Each path in turn goes first, so none is always fed warm or cold.
            for (std::size_t i = 0; i < paths.size(); ++i)
                paths[(turn + i) % paths.size()]->feed(reads[r], sets[r]);
            fed += sets[r];
            ++turn;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        sent += setsPerPass;
        readsFed += reads.size();
        advanceTics(reads, static_cast<std::uint32_t>(setsPerPass));
        if (!paced) catchUp();
    }

    // Every consumer has every set (bounded wait: they are behind by at most a poll).
    bool complete = true;
    for (const auto& p : paths)
        for (std::size_t c = 0; c < p->consumers.size(); ++c) {
            const auto& consumer = *p->consumers[c];
            // Its stats count a batch once onBatch has returned.
            auto behind = [&] {
                return consumer.sets.load() < sent ||
                       p->sensing.fanOut().stats(p->ids[c])->batches < readsFed;
            };
            for (int i = 0; behind() && i < 5000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            complete = complete && consumer.sets.load() == sent && !consumer.outOfOrder.load();
        }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string k = std::to_string(kCounts[i]);
        const Path& p = *paths[i];
        state.counters["median_ns_" + k] = percentile(p.nsPerSet, 0.5);
        state.counters["p99_ns_" + k] = percentile(p.nsPerSet, 0.99);
        double dropped = 0, missing = 0, extraBatches = 0;
        for (std::size_t c = 0; c < p.consumers.size(); ++c) {
            const auto s = *paths[i]->sensing.fanOut().stats(p.ids[c]);
            dropped += static_cast<double>(s.droppedBatches + s.droppedSets);
            missing += static_cast<double>(sent - p.consumers[c]->sets.load());
            // One batch per read: a batch is one received chunk.
            extraBatches +=
                std::abs(static_cast<double>(s.batches) - static_cast<double>(readsFed));
        }
        complete = complete && dropped == 0 && extraBatches == 0;
        state.counters["dropped_" + k] = dropped;
        state.counters["missing_" + k] = missing;
        state.counters["extra_batches_" + k] = extraBatches;
        double disorder = 0;
        std::uint64_t consumerCpus = 0;
        for (const auto& c : p.consumers) {
            disorder += c->outOfOrder.load() ? 1 : 0;
            consumerCpus |= c->cpus.load();
        }
        state.counters["disordered_" + k] = disorder;
        if (!p.consumers.empty())
            state.counters["consumer_cpus_" + k] = static_cast<double>(consumerCpus);
    }
    std::uint64_t receiveCpus = 0;
    for (const auto& p : paths) receiveCpus |= p->cpus;
    state.counters["receive_cpu"] =
        std::has_single_bit(receiveCpus) ? std::countr_zero(receiveCpus) : -1.0;
    const double base = percentile(paths[0]->nsPerSet, 0.5);
    const double baseP99 = percentile(paths[0]->nsPerSet, 0.99);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        const std::string k = std::to_string(kCounts[i]);
        state.counters["ratio_median_" + k] =
            base > 0 ? percentile(paths[i]->nsPerSet, 0.5) / base : 0;
        state.counters["ratio_p99_" + k] =
            baseP99 > 0 ? percentile(paths[i]->nsPerSet, 0.99) / baseP99 : 0;
    }
    state.counters["sets_per_path"] = static_cast<double>(sent);

    if (!complete) state.SkipWithError("a consumer lost or reordered sets, or a read was split");
    paths.clear();
    const cpu_set_t& cpus = startingCpus();
    ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_FanOutReceiveCost)
    ->ArgName("paced")
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutReceiveCost)
    ->ArgName("paced")
    ->Arg(0)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
