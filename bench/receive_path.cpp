// The receive path: what the library does with the bytes a link delivers (the
// splitter, then response and stream processing, on the receive thread), timed
// against copies of the same bytes in the same chunks, interleaved chunk by
// chunk in the same loop.
//
// The bytes are 10 s of a 256-channel sense stream at 1 kHz as the device
// emulator sends it by default: one sample set per stream message, as many
// messages per transaction as fit below 4200 bytes, one write every 50 ms (the
// emulator's own stream code builds them). Each write is one chunk, received
// after the carry-over as the WiFi receive does, and ended as a read is
// (splitKeepingRest: the end-of-read wake and fan-out batch). Processing goes
// through the application object's command manager, with its default view
// handler and no host view registered, after one queued transaction (so the
// transaction manager logs each received transaction, as during a session).
//
//  - BM_ReceivePath/log:L/sense:1: the real stream processing: sense stream
//    processing, the sample queue and the shared-memory ring (256 channels
//    configured, no reader);
//  - BM_ReceivePath/log:L/sense:0: framing only: stream messages counted and
//    skipped (the splitter and response processing alone);
//  log:0 is the library's default log level (no output attached), log:1 the
//  diagnostic log file at info, as the demo sets it.
//  - BM_Splitter: the splitter alone, on a port that only counts.
// Counters: memcpy_share = time of a memcpy of the same chunk (just received,
// as hot as the path's bytes) / processing time, median and p99 over the runs
// (the p99 figure: the share 99 % of the runs reach); ring_copy_share the same
// against copying the chunk into a ring-sized (5.28 MB) rotating destination;
// realtime = 10 s / processing time; cpu = the core the thread ran on.
// Targets: memcpy_share at least 0.25 at log:0, realtime at least 1000 at log:1.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "BenchPlacement.h"
#include "base/KestLogger.h"
#include "core/FirmwareAcceptance.h"
#include "core/SensingService.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "protocol/CommandManager.h"
#include "protocol/Link.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sim/FaultInjector.h"
#include "sim/Streamer.h"
#include "sim/SyntheticSource.h"
#include "sim/TransactionBuilder.h"
#include "transport/TransactionSplitter.h"

namespace {
namespace K = KestLib;
namespace Wire = KestLib::Wire;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kChannels = 256;
constexpr std::uint64_t kStreamMs = 10000;
constexpr std::uint64_t kWriteIntervalMs = 50;

struct Stream {
    std::vector<Bytes> chunks;
    std::size_t bytes = 0;
};

const Stream& stream() {
    static const Stream s = [] {
        Stream out;
        kestsim::Streamer streamer;
        streamer.start(0, kestsim::StreamConfig{kChannels, 1, 2});
        const kestsim::SyntheticSource source(1);
        kestsim::FaultInjector faults;
        for (std::uint64_t now = kWriteIntervalMs; now <= kStreamMs; now += kWriteIntervalMs) {
            const std::vector<Bytes> messages = streamer.takeDue(now, source, faults);
            Bytes chunk;
            for (std::size_t begin = 0; begin < messages.size();) {
                const std::span<const Bytes> rest = std::span(messages).subspan(begin);
                const std::size_t n = kestsim::streamMessagesPerTransaction(rest);
                const Bytes t =
                    kestsim::buildStreamTransaction(K::STREAM_UPLINK_SEQ, {}, rest.first(n));
                chunk.insert(chunk.end(), t.begin(), t.end());
                begin += n;
            }
            out.bytes += chunk.size();
            out.chunks.push_back(std::move(chunk));
        }
        return out;
    }();
    return s;
}

// Counts the transactions it is handed: the splitter's own cost.
class CountingPort final : public ServerModel::ProtocolPort {
  public:
    std::size_t processTransaction(std::span<const std::uint8_t> received,
                                   std::size_t offset) override {
        ++count;
        return Wire::TransactionHeader::read(received.data() + offset).totalSize();
    }
    void startTransactionManager() override {}
    void setStimInProgress(bool) override {}
    std::size_t count = 0;
};

void run(benchmark::State& state, ServerModel::ProtocolPort& port) {
    // The receive thread never waits on the disk.
    K::KestLogger::setThreadWaitsForOutputs(false);
    ServerModel::TransactionSplitter splitter(port);
    const Stream& s = stream();
    Bytes buffer(512000), copy(512000);
    // As large as the sample ring: the copies rotate through it.
    Bytes ringSized(std::size_t{10000} * 528);
    std::size_t ringAt = 0;
    std::vector<double> shares, ringShares, perRun;
    for (auto _ : state) {
        double process = 0, hot = 0, ring = 0;
        std::size_t carry = 0;
        for (const Bytes& chunk : s.chunks) {
            std::memcpy(buffer.data() + carry, chunk.data(), chunk.size());  // the receive
            const auto t0 = Clock::now();
            carry = splitter.splitKeepingRest(std::span(buffer.data(), carry + chunk.size()));
            const auto t1 = Clock::now();
            std::memcpy(copy.data(), chunk.data(), chunk.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            const auto t2 = Clock::now();
            if (ringAt + chunk.size() > ringSized.size()) ringAt = 0;
            std::memcpy(ringSized.data() + ringAt, chunk.data(), chunk.size());
            ringAt += chunk.size();
            benchmark::DoNotOptimize(ringSized.data());
            benchmark::ClobberMemory();
            const auto t3 = Clock::now();
            process += std::chrono::duration<double>(t1 - t0).count();
            hot += std::chrono::duration<double>(t2 - t1).count();
            ring += std::chrono::duration<double>(t3 - t2).count();
        }
        shares.push_back(process > 0 ? hot / process : 0);
        ringShares.push_back(process > 0 ? ring / process : 0);
        perRun.push_back(process);
        state.SetIterationTime(process);
    }
    K::KestLogger::flush();
    K::KestLogger::setThreadWaitsForOutputs(true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
    using kestbench::percentile;
    state.counters["memcpy_share"] = percentile(shares, 0.5);
    state.counters["memcpy_share_p99"] = percentile(shares, 0.01);
    state.counters["ring_copy_share"] = percentile(ringShares, 0.5);
    state.counters["ring_copy_share_p99"] = percentile(ringShares, 0.01);
    const double median = percentile(perRun, 0.5);
    state.counters["realtime"] = median > 0 ? (kStreamMs / 1000.0) / median : 0;
    state.counters["realtime_p99"] =
        percentile(perRun, 0.99) > 0 ? (kStreamMs / 1000.0) / percentile(perRun, 0.99) : 0;
    state.counters["cpu"] = ::sched_getcpu();
}

ServerModel::StreamMessageProcessor* gSenseProcessor = nullptr;

ServerModel::ServerApplication& application() {
    static ServerModel::ServerApplication* app = [] {
        auto* a = new ServerModel::ServerApplication();
        ServerModel::CommandManager& cm = a->sessions().commandManager();
        gSenseProcessor = &cm.streamMessageProcessor();
        // One queued transaction (it finds no link): from then on the transaction
        // manager logs every received transaction at info.
        cm.startTransactionManager();
        auto ping = std::make_shared<K::Transaction>();
        ping->addCommand(K::Command(K::PING, K::PING_ONLY));
        ping->HasQueuedSynchBehavior = true;
        ping->TransactionTimeout = 1000;
        cm.sendTransaction(ping, "bench", true);
        return a;
    }();
    return *app;
}

void BM_ReceivePath(benchmark::State& state) {
    ServerModel::ServerApplication& app = application();
    const bool sense = state.range(1) == 1;
    app.sessions().commandManager().setStreamMessageProcessor(sense ? gSenseProcessor
                                                                    : nullptr);  // sense:0: counted
    if (sense) {
        // What a session with 256 channels configured has: the queue stores
        // every set in the ring, streaming mode is on.
        auto& sensing = app.sensing();
        sensing.getSenseDataQueue().setNumChannels(static_cast<int>(kChannels));
        sensing.getSenseDataQueue().setDataRate(2);
        sensing.setUseIPC(true);
        sensing.ring().setupIpcProducer();
        sensing.stream().beginStream();
        sensing.stream().setStreamingMode(true);
    }
    state.SetLabel(sense ? "sense stream processing, queue and ring" : "framing only");
    if (state.range(0) == 1) {
        // What configureDiagnosticOutput(2) does.
        K::KestLogger::setupLevel(2);
        K::KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
    }
    run(state, app.sessions().commandManager());
    if (sense) {
        auto& sensing = app.sensing();
        sensing.stream().setStreamingMode(false);
        sensing.ring().closeIpcProducer();
    }
    if (state.range(0) == 1) K::KestLogger::resetForTesting();
}
BENCHMARK(BM_ReceivePath)
    ->ArgNames({"log", "sense"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

void BM_Splitter(benchmark::State& state) {
    CountingPort counting;
    run(state, counting);
}
BENCHMARK(BM_Splitter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
