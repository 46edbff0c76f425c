// The receive path: what the library does with the bytes a link delivers (the
// splitter, then response and stream processing, on the receive thread), timed
// against memcpy of the same bytes in the same chunks, in the same run.
//
// The bytes are 10 s of a 256-channel sense stream at 1 kHz as the device
// emulator sends it by default: one sample set per stream message, as many
// messages per transaction as fit below 4200 bytes, one write every 50 ms (the
// emulator's own stream code builds them). Each write is one chunk, received
// after the carry-over as the WiFi receive does. Processing goes through the
// application object's command manager, with its default view handler and no
// host view registered, after one queued transaction (so the transaction
// manager logs each received transaction, as during a session).
//
//  - BM_ReceivePath/log:0/sense:0: the library's default log level (no output
//    attached), stream messages counted and skipped: the splitter and response
//    processing alone;
//  - BM_ReceivePath/log:1/sense:0: the same with the diagnostic log file at info, as
//    the demo sets it;
//  (Stream messages through the sense stream processing, the sample queue and
//  the ring to a reader: bench/sense_path.cpp.)
//  - BM_Splitter: the splitter alone, on a port that only counts.
// Counters: memcpy_share = memcpy time / processing time (the share of memcpy
// bandwidth; target at least 0.25 at log:0), realtime = 10 s / processing time
// (target at least 1000 at log:1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/KestLogger.h"
#include "core/FirmwareAcceptance.h"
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
    double processSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        double process = 0;
        std::size_t carry = 0;
        for (const Bytes& chunk : s.chunks) {
            std::memcpy(buffer.data() + carry, chunk.data(), chunk.size());  // the receive
            const auto t0 = Clock::now();
            const std::size_t valid = carry + chunk.size();
            const std::size_t reached = splitter.split(std::span(buffer.data(), valid));
            carry = valid - reached;
            if (carry) std::memmove(buffer.data(), buffer.data() + reached, carry);
            const auto t1 = Clock::now();
            std::memcpy(copy.data(), chunk.data(), chunk.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            const auto t2 = Clock::now();
            process += std::chrono::duration<double>(t1 - t0).count();
            copySeconds += std::chrono::duration<double>(t2 - t1).count();
        }
        processSeconds += process;
        state.SetIterationTime(process);
    }
    K::KestLogger::flush();
    K::KestLogger::setThreadWaitsForOutputs(true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
    const double perRun = processSeconds / static_cast<double>(state.iterations());
    state.counters["memcpy_share"] = processSeconds > 0 ? copySeconds / processSeconds : 0;
    state.counters["realtime"] = perRun > 0 ? (kStreamMs / 1000.0) / perRun : 0;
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
    app.sessions().commandManager().setStreamMessageProcessor(
        state.range(1) == 1 ? gSenseProcessor : nullptr);  // sense:0: counted
    if (state.range(0) == 1) {
        // What configureDiagnosticOutput(2) does.
        K::KestLogger::setupLevel(2);
        K::KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
    }
    run(state, app.sessions().commandManager());
    if (state.range(0) == 1) K::KestLogger::resetForTesting();
}
BENCHMARK(BM_ReceivePath)
    ->ArgNames({"log", "sense"})
    ->Args({0, 0})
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
