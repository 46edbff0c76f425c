// The sense sample path, each figure beside a baseline measured in the same run:
//  - BM_SensePathThroughput: 256-channel stream bytes at 1000 Hz, packed as
//    kest-ens-sim packs them by default (two sets per message, four messages per
//    transaction, 50 ms of stream per read), through the splitter, stream
//    processing, the sample queue and the shared-memory ring to a reader thread
//    taking sets as getNextSampleSet does. Counters: sets_per_s, realtime_x
//    (multiples of the device's 1000 sets/s), ratio_to_memcpy (bandwidth against
//    memcpy of the same bytes in the same chunks) and dropped/duplicated/overrun,
//    which must stay 0. log:0 is the library's default log level (errors only,
//    no output attached), log:1 the demo's diagnostic log at info into a file.
//  - BM_SocketToReaderLatency: a stream message written to the library's WiFi
//    server over loopback TCP (this program playing the device), until a reader
//    blocked in the set read has its samples. Median and 99th percentile in us;
//    ratio_p99_to_raw against a raw loopback TCP one-way wake-up measured alike.
//  - BM_RingToOtherProcessLatency: a record published in the ring until a
//    reader in another process, waiting on the ring's futex as
//    docs/sense-ring.md tells readers to, has copied it. Median and p99 in us;
//    ratio_p99_to_pipe against a pipe wake-up between the same two processes.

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
#include <span>
#include <thread>
#include <vector>

#include "../tests/support/QuietHost.h"
#include "../tools/ring-reader/kest_ring.h"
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
namespace K = KestLib;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr int kChannels = 256;

// Like the library's default view handler without a host view: the command
// traffic is not shown, so no text is built for it.
class NoTrafficTextView final : public ServerModel::DefaultViewInterfaceAdapter {
    void updateCommandResponseBytes(std::span<const std::uint8_t>) override {}
    void updateCommandDataBytes(std::span<const std::uint8_t>) override {}
};

// Sense configuration is not exercised here: nothing is sent.
class NoSendHost final : public ServerModel::SenseHost {
  public:
    bool queueTransaction(K::Transaction&, const std::string&) override { return true; }
    int sendSynchedTransaction(K::Transaction&, const std::string&, int) override { return 0; }
    std::vector<std::uint8_t> sendDirect(std::uint16_t, std::uint16_t,
                                         std::span<const std::uint8_t>) override {
        return {};
    }
    bool isLinkUp() const override { return true; }
};

// Keeps the calling thread on one core (the receive thread and the reader on
// cores of their own, so the figures do not depend on the scheduler's moves).
// The CPUs the benchmark was started on (taskset), taken once: threads are
// pinned to the n-th of them, so a run can be kept off busy cores.
const cpu_set_t& startingCpus() {
    static const cpu_set_t cpus = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0)
            for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
                CPU_SET(c, &set);
        return set;
    }();
    return cpus;
}

void pinToCore(int nth) {
    const cpu_set_t& cpus = startingCpus();
    const int wanted = nth % CPU_COUNT(&cpus);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0, seen = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &cpus) && seen++ == wanted) {
            CPU_SET(c, &set);
            break;
        }
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

void unpin() {
    const cpu_set_t& cpus = startingCpus();
    ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
}

std::string uniqueRingName(const char* what) {
    return "/kest-bench-" + std::string(what) + "-" + std::to_string(::getpid());
}

// A value of the throughput stream: it depends on the set's place in its pass,
// so the next pass only needs new tics.
std::int16_t passValue(std::uint32_t setInPass, int channel) {
    return static_cast<std::int16_t>((setInPass * 7 + static_cast<std::uint32_t>(channel)) &
                                     0x7FFF);
}

// Stream transactions as the emulator sends them at 1000 Hz with two sets per
// message: every 50 ms one read of 25 messages, four messages per transaction.
std::vector<Bytes> streamReads(std::uint32_t firstTic, int reads) {
    std::vector<Bytes> out;
    std::uint32_t set = 0;
    std::vector<std::int16_t> samples(2 * kChannels);
    for (int r = 0; r < reads; ++r) {
        std::vector<Bytes> messages;
        for (int m = 0; m < 25; ++m, set += 2) {
            for (int s = 0; s < 2; ++s)
                for (int c = 0; c < kChannels; ++c)
                    samples[s * kChannels + c] = passValue(set + s, c);
            messages.push_back(kestsim::buildStreamMessage(firstTic + set, samples));
        }
        Bytes read;
        for (std::size_t i = 0; i < messages.size(); i += 4) {
            const std::size_t n = std::min<std::size_t>(4, messages.size() - i);
            const Bytes t = kestsim::buildStreamTransaction(
                K::STREAM_UPLINK_SEQ, std::nullopt, std::span<const Bytes>(messages.data() + i, n));
            read.insert(read.end(), t.begin(), t.end());
        }
        out.push_back(std::move(read));
    }
    return out;
}

// Moves every stream message's tic on by `delta` (the next pass of the stream).
void advanceTics(std::vector<Bytes>& reads, std::uint32_t delta) {
    namespace Wire = KestLib::Wire;
    for (Bytes& r : reads) {
        for (std::size_t t = 0; t + 8 <= r.size();) {
            const auto h = Wire::TransactionHeader::read(r.data() + t);
            std::size_t m = t + 8;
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
    Pipeline() {
        sensing.attach(cm, nullptr);
        sensing.getSenseDataQueue().setNumChannels(kChannels);
        sensing.getSenseDataQueue().setDataRate(2);
        sensing.setUseIPC(true);
        ring.setupIpcProducer();
        sensing.stream().setStreamingMode(true);
    }
    ~Pipeline() {
        sensing.detach(cm);
        cm.transactionQueue().drain();
    }
};

void BM_SensePathThroughput(benchmark::State& state) {
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(dirTemplate.data());
    ::setenv("KEST_DATA_DIR", dir.c_str(), 1);
    K::KestLogger::resetForTesting();
    if (state.range(0) == 1) {
        K::KestLogger::setupLevel(2);
        K::KestLogger::enableFileAppender("KestLibDiagnositicOutput.txt", false);
    } else {
        K::KestLogger::Setup(K::LogLevel::Error);
    }
    Pipeline p;
    ServerModel::TransactionSplitter splitter(p.cm);
    constexpr int kReads = 100;  // 5 s of device data per pass, 5000 sets
    const std::uint32_t firstTic = 1000;
    std::vector<Bytes> reads = streamReads(firstTic, kReads);
    const std::size_t setsPerPass = static_cast<std::size_t>(kReads) * 50;
    std::size_t bytesPerPass = 0;
    for (const auto& r : reads) bytesPerPass += r.size();

    // One reader for the whole run, taking sets as getNextSampleSet does; it
    // checks the order of every tic and spot-checks values.
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> corrupt{false};
    std::jthread reader([&](std::stop_token stop) {
        pinToCore(2);
        std::vector<std::uint32_t> tics(1000);
        std::vector<std::int16_t> values(1000 * kChannels);
        auto& q = p.sensing.getSenseDataQueue();
        std::uint32_t expected = firstTic;
        while (!stop.stop_requested()) {
            std::uint32_t n = 1000;
            q.getSampleSetData(n, tics.data(), values.data(), 2 * kChannels, 5);
            for (std::uint32_t i = 0; i < n; ++i, ++expected)
                if (tics[i] != expected) corrupt = true;
            if (n) {
                const std::uint32_t t = tics[n - 1];
                const std::uint32_t inPass =
                    (t - firstTic) % static_cast<std::uint32_t>(setsPerPass);
                if (values[(n - 1) * kChannels + 77] != passValue(inPass, 77)) corrupt = true;
            }
            taken += n;
        }
    });
    pinToCore(1);
    Bytes buffer(64 * 1024), copy(64 * 1024);
    double pathSeconds = 0, copySeconds = 0;
    std::uint64_t sets = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const Bytes& r : reads) {
            std::memcpy(buffer.data(), r.data(), r.size());
            splitter.split(std::span(buffer.data(), r.size()));
        }
        sets += setsPerPass;
        // Until the reader has every set of the pass (bounded: it keeps up).
        for (int spin = 0; taken.load() < sets && spin < 10000000; ++spin)
            std::this_thread::yield();
        const auto t1 = Clock::now();
        for (const Bytes& r : reads) {
            std::memcpy(copy.data(), r.data(), r.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        pathSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        advanceTics(reads, static_cast<std::uint32_t>(setsPerPass));
    }
    reader.request_stop();
    reader.join();
    unpin();
    const double setsPerSecond = pathSeconds > 0 ? static_cast<double>(sets) / pathSeconds : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerPass));
    state.counters["sets_per_s"] = setsPerSecond;
    state.counters["realtime_x"] = setsPerSecond / 1000.0;
    state.counters["ratio_to_memcpy"] = pathSeconds > 0 ? copySeconds / pathSeconds : 0;
    state.counters["dropped"] = p.sensing.getDroppedSampleCount();
    state.counters["duplicated"] = p.sensing.getDuplicatedSampleCount();
    state.counters["overrun"] = static_cast<double>(p.ring.readerOverruns());
    if (corrupt || taken.load() != sets)
        state.SkipWithError("sets came out of order, altered or not at all");
    K::KestLogger::resetForTesting();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SensePathThroughput)
    ->ArgName("log")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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

// One-way wake-up over a loopback TCP pair: send, and a blocked reader returns.
std::vector<double> rawTcpWakeUps(int rounds) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = connectLoopback(ntohs(a.sin_port));
    const int s = ::accept(l, nullptr, nullptr);
    ::close(l);
    std::vector<double> us;
    std::atomic<Clock::rep> sentAt{0};
    std::jthread reader([&] {
        char b[1040];
        for (int i = 0; i < rounds; ++i) {
            std::size_t got = 0;
            while (got < sizeof b) {
                const ssize_t n = ::recv(s, b + got, sizeof b - got, 0);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            us.push_back(
                static_cast<double>(Clock::now().time_since_epoch().count() - sentAt.load()) /
                1000.0);
        }
    });
    const Bytes msg(1040, 0x11);
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        sentAt.store(Clock::now().time_since_epoch().count());
        ServerModel::sendAll(c, msg);
    }
    reader.join();
    ::close(c);
    ::close(s);
    return us;
}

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
    }
    reader.request_stop();
    reader.join();
    us.resize(static_cast<std::size_t>(received.load()));
    ::close(fd);
    sm.stopSession();
    sensing.detach(cm);
    const auto raw = rawTcpWakeUps(static_cast<int>(std::min<std::size_t>(us.size(), 2000)));
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["raw_p99_us"] = percentile(raw, 0.99);
    state.counters["ratio_p99_to_raw"] =
        percentile(raw, 0.99) > 0 ? percentile(us, 0.99) / percentile(raw, 0.99) : 0;
}
BENCHMARK(BM_SocketToReaderLatency)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// In the child: reads `count` records with kest_ring.h, waiting on the futex,
// and writes each one's latency (ns, from the time stamp in its values) to `out`.
[[noreturn]] void ringReaderChild(const std::string& name, int count, int readyFd, int out) {
    kest_ring r;
    if (kest_ring_open(&r, name.c_str()) != 0) ::_exit(2);
    r.next = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(r.base + KEST_RING_OFF_WRITE_INDEX),
                             __ATOMIC_ACQUIRE);
    const char ok = 'k';
    (void)!::write(readyFd, &ok, 1);
    std::vector<std::int64_t> ns;
    kest_record rec;
    while (static_cast<int>(ns.size()) < count) {
        if (kest_ring_read(&r, &rec) > 0) {
            const std::int64_t now = monotonicNs();
            std::int64_t sent = 0;
            std::memcpy(&sent, rec.data, sizeof sent);
            ns.push_back(now - sent);
            continue;
        }
        kest_ring_wait(&r, 1000000);
    }
    (void)!::write(out, ns.data(), ns.size() * sizeof(std::int64_t));
    ::_exit(0);
}

// The same two processes, woken through a pipe.
std::vector<double> pipeWakeUps(int rounds) {
    int toChild[2], back[2];
    if (::pipe(toChild) != 0 || ::pipe(back) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<std::int64_t> ns;
        std::int64_t sent = 0;
        for (int i = 0; i < rounds; ++i) {
            if (::read(toChild[0], &sent, sizeof sent) != sizeof sent) break;
            ns.push_back(monotonicNs() - sent);
        }
        (void)!::write(back[1], ns.data(), ns.size() * sizeof(std::int64_t));
        ::_exit(0);
    }
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t now = monotonicNs();
        (void)!::write(toChild[1], &now, sizeof now);
    }
    std::vector<std::int64_t> ns(rounds);
    std::size_t got = 0;
    while (got < ns.size() * sizeof(std::int64_t)) {
        const ssize_t n = ::read(back[0], reinterpret_cast<char*>(ns.data()) + got,
                                 ns.size() * sizeof(std::int64_t) - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::waitpid(child, nullptr, 0);
    for (int fd : {toChild[0], toChild[1], back[0], back[1]}) ::close(fd);
    std::vector<double> us;
    for (std::size_t i = 0; i < got / sizeof(std::int64_t); ++i)
        us.push_back(static_cast<double>(ns[i]) / 1000.0);
    return us;
}

void BM_RingToOtherProcessLatency(benchmark::State& state) {
    const std::string name = uniqueRingName("ipc");
    ServerModel::SM_Utility ring{name};
    ring.setupIpcProducer();
    if (!ring.producesSharedMemory()) {
        state.SkipWithError("the shared-memory ring could not be made");
        return;
    }
    const int count = static_cast<int>(state.max_iterations);
    int ready[2], out[2];
    if (::pipe(ready) != 0 || ::pipe(out) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) ringReaderChild(name, count, ready[1], out[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) {
        state.SkipWithError("the reader process did not start");
        return;
    }
    ServerModel::SenseData record;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::int64_t now = monotonicNs();
        std::memcpy(record.data, &now, sizeof now);
        ring.writeSamples({&record, 1});
    }
    std::vector<std::int64_t> ns(count);
    std::size_t got = 0;
    while (got < ns.size() * sizeof(std::int64_t)) {
        const ssize_t n = ::read(out[0], reinterpret_cast<char*>(ns.data()) + got,
                                 ns.size() * sizeof(std::int64_t) - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], out[0], out[1]}) ::close(fd);
    std::vector<double> us;
    for (std::size_t i = 0; i < got / sizeof(std::int64_t); ++i)
        us.push_back(static_cast<double>(ns[i]) / 1000.0);
    const auto pipe = pipeWakeUps(count);
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["pipe_p99_us"] = percentile(pipe, 0.99);
    state.counters["ratio_p99_to_pipe"] =
        percentile(pipe, 0.99) > 0 ? percentile(us, 0.99) / percentile(pipe, 0.99) : 0;
    ring.closeIpcProducer();
}
BENCHMARK(BM_RingToOtherProcessLatency)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
