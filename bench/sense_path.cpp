// The sense sample path, each figure beside baselines measured in the same run:
//  - BM_SensePath/ch:C/log:L/apart:A: C-channel stream bytes at 1000 Hz, packed
//    as kest-ens-sim packs them with the library's default configuration (two
//    sets per stream message, as many messages per transaction as the emulator
//    puts in one, 50 ms of stream per read), through the splitter (ending each
//    read as the links do), stream processing, the sample queue and the
//    shared-memory ring, while a reader thread takes the sets as
//    getNextSampleSet does (blocking for 1000 at a time). Each pass is 5000
//    sets; every pass is put between two copies of the same sets, one into a
//    region the size of the ring (5.28 MB, each set into the next node-sized
//    slot) and one into 64 KB that stay in the cache. Counters: ns_per_set
//    (the receive thread's time per set, median and p99 over the passes),
//    cpu_ns_per_set (its CPU time), until_read_ns_per_set (until the reader has
//    the pass), ring_copy_ns and hot_copy_ns (the copies per set), ring_share
//    and hot_share (copy time / path time, median, and the share 99 % of the
//    passes reach), cpu_receive and cpu_reader (where the threads ran; the
//    label names the pair and the cache it shares), dropped/duplicated/overrun
//    (must stay 0). log:0 is the library's default log level (errors only, no
//    output attached), log:1 the demo's diagnostic log at info into a file,
//    after one queued transaction so the per-transaction lines print
//    (log_lines). apart:0 puts the two threads on CPUs that share the closest
//    cache there is, apart:1 on two that share none (or, where every pair
//    shares one, the farthest pair: the label says so).
//  - BM_SocketToReaderLatency: a stream message written to the library's WiFi
//    server over loopback TCP (this program playing the device), until a reader
//    blocked in the set read has its samples. Median and 99th percentile in us;
//    ratio_median_to_raw and ratio_p99_to_raw against a raw loopback TCP
//    one-way wake-up of the same bytes, measured alike in the same loop.
//  (A ring record's way to a reader in another process: bench/ring_wait.cpp.)

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>
#include <vector>

#include "../tests/support/QuietHost.h"
#include "../tools/ring-reader/kest_ring.h"
#include "BenchPlacement.h"
#include "StreamReads.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "core/ConfigFileSnapshot.h"
#include "core/SensingService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sim/TransactionBuilder.h"
#include "transport/SessionManager.h"
#include "transport/TransactionSplitter.h"
#include "transport/wifi/SocketSend.h"

namespace {
using benchstream::NoSendHost;
using benchstream::NoTrafficTextView;
namespace K = KestLib;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr int kChannels = 256;

std::string uniqueRingName(const char* what) {
    return "/kest-bench-" + std::string(what) + "-" + std::to_string(::getpid());
}

// A value of the throughput stream: it depends on the set's place in its pass,
// so the next pass only needs new tics.
std::int16_t passValue(std::uint32_t setInPass, int channel) {
    return static_cast<std::int16_t>((setInPass * 7 + static_cast<std::uint32_t>(channel)) &
                                     0x7FFF);
}

// Stream transactions as the emulator sends them at 1000 Hz with the library's
// default two sets per message: every 50 ms one read of 25 messages, as many
// messages per transaction as the emulator puts in one (4 at 256 channels).
std::vector<Bytes> streamReads(int channels, std::uint32_t firstTic, int reads) {
    std::vector<Bytes> out;
    std::uint32_t set = 0;
    std::vector<std::int16_t> samples(2 * static_cast<std::size_t>(channels));
    for (int r = 0; r < reads; ++r) {
        std::vector<Bytes> messages;
        for (int m = 0; m < 25; ++m, set += 2) {
            for (int s = 0; s < 2; ++s)
                for (int c = 0; c < channels; ++c)
                    samples[s * channels + c] = passValue(set + s, c);
            messages.push_back(kestsim::buildStreamMessage(firstTic + set, samples));
        }
        Bytes read;
        for (std::size_t i = 0; i < messages.size();) {
            const auto rest = std::span<const Bytes>(messages).subspan(i);
            const std::size_t n = kestsim::streamMessagesPerTransaction(rest);
            const Bytes t =
                kestsim::buildStreamTransaction(K::STREAM_UPLINK_SEQ, std::nullopt, rest.first(n));
            read.insert(read.end(), t.begin(), t.end());
            i += n;
        }
        out.push_back(std::move(read));
    }
    return out;
}

// Where each set's values lie in the reads (for the copies of the same sets).
std::vector<const std::uint8_t*> setsIn(const std::vector<Bytes>& reads) {
    namespace Wire = KestLib::Wire;
    std::vector<const std::uint8_t*> out;
    for (const Bytes& r : reads)
        for (std::size_t t = 0; t + 8 <= r.size();) {
            const auto h = Wire::TransactionHeader::read(r.data() + t);
            std::size_t m = t + 8 + (h.hasStatusBlock() ? Wire::STATUS_STRUCTURE_SIZE : 0);
            for (int i = 0; i < h.numberOfMessages; ++i) {
                const std::size_t length = Wire::readU16(r.data() + m + 2);
                const std::size_t setBytes = (length - 4) / 2;  // two sets per message
                out.push_back(r.data() + m + 8);
                out.push_back(r.data() + m + 8 + setBytes);
                m += 4 + length;
            }
            t += h.totalSize();
        }
    return out;
}

// Moves every stream message's tic on by `delta` (the next pass of the stream).
void advanceTics(std::vector<Bytes>& reads, std::uint32_t delta) {
    namespace Wire = KestLib::Wire;
    for (Bytes& r : reads) {
        for (std::size_t t = 0; t + 8 <= r.size();) {
            const auto h = Wire::TransactionHeader::read(r.data() + t);
            std::size_t m = t + 8 + (h.hasStatusBlock() ? Wire::STATUS_STRUCTURE_SIZE : 0);
            for (int i = 0; i < h.numberOfMessages; ++i) {
                Wire::writeU32(r.data() + m + 4, Wire::readU32(r.data() + m + 4) + delta);
                m += 4 + Wire::readU16(r.data() + m + 2);
            }
            t += h.totalSize();
        }
    }
}

struct Pipeline {
    NoTrafficTextView view;
    kesttest::QuietSessionHost host{kesttest::FirmwareFlags::Old, &view};
    NoSendHost senseHost;
    K::ManualTimerService timers;
    ServerModel::SM_Utility ring{uniqueRingName("path")};
    ServerModel::CommandManager cm{host, timers};
    ServerModel::ConfigFileSnapshot config;
    ServerModel::SensingService sensing{senseHost, host, config, "", ring, timers};
    explicit Pipeline(int channels) {
        sensing.attach(cm, nullptr);
        sensing.getSenseDataQueue().setNumChannels(channels);
        sensing.getSenseDataQueue().setDataRate(2);
        sensing.setUseIPC(true);
        ring.setupIpcProducer();
        sensing.stream().setStreamingMode(true);
    }
    // One queued transaction (it finds no link): from then on the transaction
    // manager logs every received transaction at info, as during a session.
    void sendOneTransaction() {
        cm.startTransactionManager();
        auto ping = std::make_shared<K::Transaction>();
        ping->addCommand(K::Command(K::PING, K::PING_ONLY));
        ping->HasQueuedSynchBehavior = true;
        ping->TransactionTimeout = 1000;
        cm.sendTransaction(ping, "bench", true);
    }
    ~Pipeline() {
        sensing.detach(cm);
        cm.transactionQueue().drain();
    }
};

std::int64_t threadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::size_t linesIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void BM_SensePath(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const bool infoLog = state.range(1) == 1;
    const auto pair = kestbench::choosePair(static_cast<kestbench::Placement>(state.range(2)));
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(dirTemplate.data());
    ::setenv("KEST_DATA_DIR", dir.c_str(), 1);
    K::KestLogger::resetForTesting();
    // The receive thread never waits on the disk.
    K::KestLogger::setThreadWaitsForOutputs(false);
    if (infoLog) {
        K::KestLogger::setupLevel(2);
        K::KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
    } else {
        K::KestLogger::Setup(K::LogLevel::Error);
    }
    {
        Pipeline p(channels);
        if (infoLog) p.sendOneTransaction();
        ServerModel::TransactionSplitter splitter(p.cm);
        constexpr int kReads = 100;  // 5 s of device data per pass, 5000 sets
        const std::uint32_t firstTic = 1000;
        std::vector<Bytes> reads = streamReads(channels, firstTic, kReads);
        const std::vector<const std::uint8_t*> sets = setsIn(reads);
        const std::size_t setsPerPass = sets.size();
        const std::size_t setBytes = 2 * static_cast<std::size_t>(channels);

        // One reader for the whole run, taking sets as getNextSampleSet does; it
        // checks the order of every tic and spot-checks values.
        std::atomic<std::uint64_t> taken{0};
        std::atomic<bool> corrupt{false};
        std::atomic<int> readerCpu{-1};
        std::jthread reader([&](std::stop_token stop) {
            kestbench::pinThisThread(pair.second);
            std::vector<std::uint32_t> tics(1000);
            std::vector<std::int16_t> values(1000 * static_cast<std::size_t>(channels));
            auto& q = p.sensing.getSenseDataQueue();
            std::uint32_t expected = firstTic;
            const int probe = channels > 77 ? 77 : channels - 1;
            while (!stop.stop_requested()) {
                std::uint32_t n = 1000;
                q.getSampleSetData(n, tics.data(), values.data(), setBytes, 5);
                for (std::uint32_t i = 0; i < n; ++i, ++expected)
                    if (tics[i] != expected) corrupt = true;
                if (n) {
                    const std::uint32_t t = tics[n - 1];
                    const std::uint32_t inPass =
                        (t - firstTic) % static_cast<std::uint32_t>(setsPerPass);
                    if (values[(n - 1) * channels + probe] != passValue(inPass, probe))
                        corrupt = true;
                }
                taken += n;
            }
            readerCpu = ::sched_getcpu();
        });
        kestbench::pinThisThread(pair.first);

        // The baselines store the same sets, each in a node-sized slot: into a
        // region the size of the ring (5.28 MB, the next slot each time), and
        // into 64 KB that stay in the cache.
        constexpr std::size_t kNode = ServerModel::RingLayout::NODE_BYTES;
        std::vector<std::uint8_t> ringCopy(ServerModel::RingLayout::NODE_COUNT * kNode);
        std::vector<std::uint8_t> hotCopy(64 * 1024);
        const std::size_t hotSlots = hotCopy.size() / kNode;
        std::size_t ringSlot = 0;
        std::vector<Bytes> staged = reads;
        std::uint64_t sent = 0;
        std::vector<double> cpuNs;
        auto pathPass = [&] {
            // The bytes as a receive leaves them: fresh in this core's cache.
            for (std::size_t i = 0; i < reads.size(); ++i)
                std::memcpy(staged[i].data(), reads[i].data(), reads[i].size());
            const auto t0 = Clock::now();
            const std::int64_t c0 = threadCpuNs();
            for (Bytes& r : staged) splitter.splitKeepingRest(std::span(r.data(), r.size()));
            const std::int64_t c1 = threadCpuNs();
            const auto t1 = Clock::now();
            cpuNs.push_back(static_cast<double>(c1 - c0) / static_cast<double>(setsPerPass));
            sent += setsPerPass;
            // Until the reader has every set of the pass (bounded: it keeps up).
            for (int spin = 0; taken.load() < sent && spin < 10000000; ++spin)
                std::this_thread::yield();
            const auto t2 = Clock::now();
            advanceTics(reads, static_cast<std::uint32_t>(setsPerPass));
            return std::pair(std::chrono::duration<double, std::nano>(t1 - t0).count(),
                             std::chrono::duration<double, std::nano>(t2 - t0).count());
        };
        auto copyPass = [&](bool toRing) {
            const auto t0 = Clock::now();
            for (const std::uint8_t* set : sets) {
                std::uint8_t* to = toRing ? ringCopy.data() + ringSlot * kNode
                                          : hotCopy.data() + (ringSlot % hotSlots) * kNode;
                std::memcpy(to, set, setBytes);
                if (++ringSlot == ServerModel::RingLayout::NODE_COUNT) ringSlot = 0;
            }
            benchmark::DoNotOptimize(ringCopy.data());
            benchmark::DoNotOptimize(hotCopy.data());
            benchmark::ClobberMemory();
            const auto t1 = Clock::now();
            return std::chrono::duration<double, std::nano>(t1 - t0).count();
        };
        // A lap of the ring and of the copy region first: every node is then
        // one the producer wrote (and zeroed) before, as in a session.
        for (int warm = 0; warm < 4; ++warm) {
            pathPass();
            copyPass(true);
        }
        cpuNs.clear();
        std::vector<double> pathNs, endNs, ringNs, hotNs, ringShare, hotShare;
        for (auto _ : state) {
            // Interleaved: each pass of the path between copies of the same sets.
            const double ring = copyPass(true);
            const auto [path, untilRead] = pathPass();
            const double hot = copyPass(false);
            const auto n = static_cast<double>(setsPerPass);
            pathNs.push_back(path / n);
            endNs.push_back(untilRead / n);
            ringNs.push_back(ring / n);
            hotNs.push_back(hot / n);
            ringShare.push_back(ring / path);
            hotShare.push_back(hot / path);
            state.SetIterationTime(path / 1e9);
        }
        const int receiveCpu = ::sched_getcpu();
        reader.request_stop();
        reader.join();
        kestbench::unpinThisThread();
        K::KestLogger::flush();
        using kestbench::percentile;
        state.counters["ns_per_set"] = percentile(pathNs, 0.5);
        state.counters["ns_per_set_p99"] = percentile(pathNs, 0.99);
        state.counters["until_read_ns_per_set"] = percentile(endNs, 0.5);
        // The receive thread's CPU time: what the path costs when other work
        // preempts it now and then.
        state.counters["cpu_ns_per_set"] = percentile(cpuNs, 0.5);
        state.counters["ring_copy_ns"] = percentile(ringNs, 0.5);
        state.counters["hot_copy_ns"] = percentile(hotNs, 0.5);
        // Shares of the copies' speed; the p99 figure is the share 99 % of the
        // passes reach.
        state.counters["ring_share"] = percentile(ringShare, 0.5);
        state.counters["ring_share_p99"] = percentile(ringShare, 0.01);
        state.counters["hot_share"] = percentile(hotShare, 0.5);
        state.counters["hot_share_p99"] = percentile(hotShare, 0.01);
        state.counters["realtime_x"] = 1e6 / percentile(pathNs, 0.5);
        state.counters["cpu_receive"] = receiveCpu;
        state.counters["cpu_reader"] = readerCpu.load();
        state.counters["placement_kept"] =
            receiveCpu == pair.first && readerCpu.load() == pair.second ? 1 : 0;
        state.counters["dropped"] = p.sensing.getDroppedSampleCount();
        state.counters["duplicated"] = p.sensing.getDuplicatedSampleCount();
        state.counters["overrun"] = static_cast<double>(p.ring.readerOverruns());
        if (infoLog)
            state.counters["log_lines"] = static_cast<double>(
                linesIn(std::filesystem::path(dir) / "KestLibDiagnositicOutput.txt"));
        state.SetLabel(pair.label());
        if (corrupt || taken.load() != sent)
            state.SkipWithError("sets came out of order, altered or not at all");
    }
    K::KestLogger::resetForTesting();
    K::KestLogger::setThreadWaitsForOutputs(true);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SensePath)
    ->ArgNames({"ch", "log", "apart"})
    ->ArgsProduct({{256, 8}, {0, 1}, {0, 1}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

using kestbench::percentile;

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One-way wake-up over a loopback TCP pair: send, and a blocked reader returns
// once it has the whole message.
class RawTcpPair {
  public:
    explicit RawTcpPair(std::size_t messageBytes) : bytes_(messageBytes) {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client_ = connectLoopback(ntohs(a.sin_port));
        server_ = ::accept(l, nullptr, nullptr);
        ::close(l);
        reader_ = std::jthread([this] {
            std::vector<char> b(bytes_);
            while (true) {
                std::size_t got = 0;
                while (got < b.size()) {
                    const ssize_t n = ::recv(server_, b.data() + got, b.size() - got, 0);
                    if (n <= 0) return;
                    got += static_cast<std::size_t>(n);
                }
                arrivedAt_.store(Clock::now().time_since_epoch().count());
                arrived_.fetch_add(1);
            }
        });
    }
    ~RawTcpPair() {
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(server_, SHUT_RDWR);
        reader_.join();
        ::close(client_);
        ::close(server_);
    }
    RawTcpPair(const RawTcpPair&) = delete;
    RawTcpPair& operator=(const RawTcpPair&) = delete;
    // Microseconds from the send to the reader's return; < 0 when it did not
    // arrive within a second.
    double oneWay(const Bytes& message) {
        const int before = arrived_.load();
        const auto t0 = Clock::now();
        ServerModel::sendAll(client_, message);
        while (arrived_.load() == before && Clock::now() - t0 < std::chrono::seconds(1))
            std::this_thread::yield();
        if (arrived_.load() == before) return -1;
        return static_cast<double>(arrivedAt_.load() - t0.time_since_epoch().count()) / 1000.0;
    }

  private:
    std::size_t bytes_;
    int client_ = -1, server_ = -1;
    std::atomic<Clock::rep> arrivedAt_{0};
    std::atomic<int> arrived_{0};
    std::jthread reader_;
};

void BM_SocketToReaderLatency(benchmark::State& state) {
    NoTrafficTextView view;
    kesttest::QuietSessionHost host{kesttest::FirmwareFlags::Old, &view};
    NoSendHost senseHost;
    K::ThreadTimerService timers;
    ServerModel::SM_Utility ring{uniqueRingName("latency")};
    ServerModel::CommandManager cm{host, timers};
    ServerModel::SessionManager sm(host, cm);
    ServerModel::ConfigFileSnapshot config;
    ServerModel::SensingService sensing{senseHost, host, config, "", ring, timers};
    sensing.attach(cm, &sm);
    auto& q = sensing.getSenseDataQueue();
    q.setNumChannels(kChannels);
    sensing.setUseIPC(true);
    ring.setupIpcProducer();
    cm.setLinkProvider(&sm);
    sm.setListenAddress("127.0.0.1");
    sm.ServerSocketPortNumber(0);
    sm.startSession(false);
    const int fd = connectLoopback(sm.ServerSocketPortNumber());
    if (fd < 0 || !host.linkUp.waitFor(std::chrono::seconds(10))) {
        state.SkipWithError("the loopback connection did not come up");
        return;
    }
    sensing.stream().setStreamingMode(true);
    // One reader, blocked in the set read as a caller of getNextSampleSet is.
    std::vector<double> us(static_cast<std::size_t>(state.max_iterations) + 1);
    std::atomic<Clock::rep> sentAt{0};
    std::atomic<int> received{0};
    std::jthread reader([&](std::stop_token stop) {
        std::uint32_t tics[1];
        std::int16_t values[kChannels];
        while (!stop.stop_requested()) {
            std::uint32_t n = 1;
            q.getSampleSetData(n, tics, values, 2 * kChannels, 100);
            const int at = received.load();
            if (n == 1 && static_cast<std::size_t>(at) < us.size()) {
                us[at] =
                    static_cast<double>(Clock::now().time_since_epoch().count() - sentAt.load()) /
                    1000.0;
                received.store(at + 1);
            }
        }
    });
    std::uint32_t tic = 0;
    std::vector<std::int16_t> samples(kChannels, 5);
    // The raw baseline: the same bytes, written the same way, in the same loop.
    const Bytes sample = kestsim::buildStreamMessage(0, samples);
    const std::size_t messageBytes =
        kestsim::buildStreamTransaction(K::STREAM_UPLINK_SEQ, std::nullopt,
                                        std::span<const Bytes>(&sample, 1))
            .size();
    RawTcpPair rawPair(messageBytes);
    std::vector<double> raw;
    for (auto _ : state) {
        const Bytes message = kestsim::buildStreamMessage(tic, samples);
        const Bytes t = kestsim::buildStreamTransaction(K::STREAM_UPLINK_SEQ, std::nullopt,
                                                        std::span<const Bytes>(&message, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const int before = received.load();
        sentAt.store(Clock::now().time_since_epoch().count());
        ServerModel::sendAll(fd, t);
        for (int spin = 0; received.load() == before && spin < 20000000; ++spin)
            std::this_thread::yield();
        if (received.load() == before) {
            state.SkipWithError("a set did not arrive");
            break;
        }
        state.SetIterationTime(us[before] / 1e6);
        ++tic;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const double r = rawPair.oneWay(t);
        if (r >= 0) raw.push_back(r);
    }
    reader.request_stop();
    reader.join();
    us.resize(static_cast<std::size_t>(received.load()));
    ::close(fd);
    sm.stopSession();
    sensing.detach(cm);
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["raw_median_us"] = percentile(raw, 0.5);
    state.counters["raw_p99_us"] = percentile(raw, 0.99);
    state.counters["message_bytes"] = static_cast<double>(messageBytes);
    state.counters["ratio_median_to_raw"] =
        percentile(raw, 0.5) > 0 ? percentile(us, 0.5) / percentile(raw, 0.5) : 0;
    state.counters["ratio_p99_to_raw"] =
        percentile(raw, 0.99) > 0 ? percentile(us, 0.99) / percentile(raw, 0.99) : 0;
}
BENCHMARK(BM_SocketToReaderLatency)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);


}  // namespace

BENCHMARK_MAIN();
