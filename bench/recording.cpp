// The receive thread's cost of an EDF+ recording, and the recorder's write
// rate. The same stream bytes (256 channels at 1000 Hz, packed as kest-ens-sim
// packs them with the library's default sensing: two sets per stream message,
// one read every 50 ms; the emulator's own stream code builds them) go through
// three sense paths as the application object builds them (splitter, response
// and stream processing, the sample queue and the shared-memory ring): one
// without a consumer (the baseline), one with a consumer that only counts (what
// the sample fan-out itself costs the receive thread) and one with the
// recorder registered. They are fed in turn within the same loop, read by read.
//  - BM_RecordingReceiveCost: one read every 5 ms (ten times the device's
//    pace); counters: median and 99th percentile of the receive thread's cost
//    per sample set (ns) for each path, the recorder's ratios to the baseline
//    (target: <= 1.05 at the median) and to the counting consumer (what
//    recording adds to the fan-out's own cost). The receive thread has the
//    first CPU it was started on to itself; the consumers' threads run on the
//    others. The recorder must have written every set and filled none.
//  - BM_RecordingWriteRate: the recorder alone fed back to back; the time from
//    the first read until every set is in the file gives its write rate
//    (sets_per_s, MB_per_s of EDF+ file written).
// The files go to $TMPDIR (a disk of the machine) and are removed afterwards.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "record/EdfRecorder.h"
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

// Counts the sets it is given.
class CountingConsumer final : public ServerModel::SampleConsumer {
  public:
    void onBatch(const ServerModel::SampleBatch& b) override {
        sets.fetch_add(b.size(), std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> sets{0};
};

// A sense path; with `file` the recorder writes into it, with "count" a
// counting consumer is registered.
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
    std::shared_ptr<ServerModel::EdfRecorder> recorder;
    std::shared_ptr<CountingConsumer> counter;
    ServerModel::ConsumerId id = 0;
    std::string file;
    std::vector<double> nsPerSet;
    Bytes buffer = Bytes(256 * 1024);

    Path(const std::string& name, std::string edf)
        : ring("/kest-bench-record-" + name + "-" + std::to_string(::getpid())),
          file(std::move(edf)) {
        benchstream::streamIntoRing(sensing, cm, ring, kChannels);
        if (file == "count") {
            counter = std::make_shared<CountingConsumer>();
            id = sensing.registerSampleConsumer(counter, {"count", 4096});
            file.clear();
        } else if (!file.empty()) {
            ServerModel::RecordingSetup setup;
            setup.path = file;
            setup.overwrite = true;
            recorder = std::make_shared<ServerModel::EdfRecorder>(setup);
            if (recorder->begin().empty())
                id = sensing.registerSampleConsumer(recorder, {"recorder", 4096});
        }
    }
    ~Path() {
        if (id != 0) sensing.unregisterSampleConsumer(id);
        if (recorder) recorder->finish();
        sensing.detach(cm);
        cm.transactionQueue().drain();
        ring.closeIpcProducer();
        ring.unlinkName();
        if (!file.empty()) {
            std::filesystem::remove(file);
            std::filesystem::remove(ServerModel::EdfRecorder::sidecarPath(file));
        }
    }
    void feed(const Bytes& read, std::size_t sets) {
        const auto t0 = Clock::now();
        std::memcpy(buffer.data(), read.data(), read.size());  // the receive
        splitter.splitKeepingRest(
            std::span(buffer.data(), read.size()));  // a read, ended as the links do
        const auto t1 = Clock::now();
        nsPerSet.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() /
                           static_cast<double>(sets));
    }
    // Waits (bounded) until the recorder has written `sets` sets.
    bool written(std::uint64_t sets) const {
        for (int i = 0; i < 20000; ++i) {
            if (recorder->stats().setsWritten >= sets) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string benchFile(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/kest-bench-" + name + "-" +
           std::to_string(::getpid()) + ".edf";
}

struct Stream {
    std::vector<Bytes> reads = streamReads(kChannels, kStreamMs, kReadIntervalMs);
    std::vector<std::size_t> sets;
    std::size_t setsPerPass = 0;
    Stream() {
        for (const auto& r : reads) setsPerPass += sets.emplace_back(setsIn(r, kChannels));
    }
};

void BM_RecordingReceiveCost(benchmark::State& state) {
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    Stream s;
    keepFirstCpu(false);
    std::vector<std::unique_ptr<Path>> paths;
    paths.push_back(std::make_unique<Path>("base", ""));
    paths.push_back(std::make_unique<Path>("rec", benchFile("cost")));
    paths.push_back(std::make_unique<Path>("count", "count"));
    keepFirstCpu(true);
    std::uint64_t sent = 0;
    std::size_t turn = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t r = 0; r < s.reads.size(); ++r) {
            next += std::chrono::milliseconds(kReadIntervalMs / 10);
            std::this_thread::sleep_until(next);
            for (std::size_t i = 0; i < paths.size(); ++i)
                paths[(turn + i) % paths.size()]->feed(s.reads[r], s.sets[r]);
            ++turn;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        sent += s.setsPerPass;
        advanceTics(s.reads, static_cast<std::uint32_t>(s.setsPerPass));
    }
    const bool complete = paths[1]->written(sent);
    const auto stats = paths[1]->recorder->stats();
    const double base = percentile(paths[0]->nsPerSet, 0.5);
    const double baseP99 = percentile(paths[0]->nsPerSet, 0.99);
    state.counters["median_ns_base"] = base;
    state.counters["p99_ns_base"] = baseP99;
    state.counters["median_ns_rec"] = percentile(paths[1]->nsPerSet, 0.5);
    state.counters["p99_ns_rec"] = percentile(paths[1]->nsPerSet, 0.99);
    state.counters["ratio_median"] = base > 0 ? percentile(paths[1]->nsPerSet, 0.5) / base : 0;
    state.counters["ratio_p99"] = baseP99 > 0 ? percentile(paths[1]->nsPerSet, 0.99) / baseP99 : 0;
    const double counting = percentile(paths[2]->nsPerSet, 0.5);
    state.counters["median_ns_count"] = counting;
    state.counters["p99_ns_count"] = percentile(paths[2]->nsPerSet, 0.99);
    state.counters["ratio_median_to_count"] =
        counting > 0 ? percentile(paths[1]->nsPerSet, 0.5) / counting : 0;
    state.counters["filled"] = static_cast<double>(stats.setsFilled);
    state.counters["sets"] = static_cast<double>(sent);
    if (!complete || stats.setsFilled != 0 || !stats.lastError.empty())
        state.SkipWithError(("the recorder lost sets or failed: " + stats.lastError).c_str());
    paths.clear();
    const cpu_set_t& cpus = startingCpus();
    ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_RecordingReceiveCost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecordingWriteRate(benchmark::State& state) {
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    Stream s;
    double seconds = 0, bytes = 0, sets = 0;
    bool complete = true;
    for (auto _ : state) {
        const std::string file = benchFile("rate");
        auto path = std::make_unique<Path>("rate", file);
        const auto t0 = Clock::now();
        std::uint64_t fed = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t r = 0; r < s.reads.size(); ++r) {
                // As fast as the recorder writes: never further ahead than the
                // ring holds (what it overwrote would be filled, not written).
                for (int i = 0; i < 20000 && fed - path->recorder->stats().setsWritten > 4000; ++i)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                path->feed(s.reads[r], s.sets[r]);
                fed += s.sets[r];
            }
            advanceTics(s.reads, static_cast<std::uint32_t>(s.setsPerPass));
        }
        complete = complete && path->written(2 * s.setsPerPass);
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        struct stat st {};
        ::stat(file.c_str(), &st);
        seconds += t;
        bytes += static_cast<double>(st.st_size);
        sets += static_cast<double>(path->recorder->stats().setsWritten);
        complete = complete && path->recorder->stats().setsFilled == 0;
        state.SetIterationTime(t);
    }
    state.counters["sets_per_s"] = seconds > 0 ? sets / seconds : 0;
    state.counters["MB_per_s"] = seconds > 0 ? bytes / seconds / 1e6 : 0;
    if (!complete)
        state.SkipWithError("the recorder did not write every set in time, or lost some");
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_RecordingWriteRate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
