// Awaited round trips to the device emulator (kest-ens-sim, $KEST_SIM_PATH or
// ../bin/ next to this program) over TCP and over the virtual USB bridge,
// against a raw round trip of the same bytes on the same kind of socket (a
// plain TCP client and server, or a UNIX socket pair, in this process), taken
// in the same loop: one round trip through the library, then one raw.
//
// Arguments: link (0 TCP, 1 virtual USB), mode (0 queued: an awaited
// transaction through the transaction manager; 1 direct: sendCommandSynced),
// paced (0 back to back; 1 each round trip, the library's and the raw one,
// 3 ms after the one before, so both start from rest).
// Counters: median_us and p99_us of the library, raw_median_us and raw_p99_us of
// the raw exchange, ratio = median / raw median, ratio_p99 = p99 / raw p99.
// Target: ratio at most 2 on both links.
// CPU: the process's CPU time (all threads) from the start of each library round
// trip to the start of the raw one that follows (so what the library's threads do
// after the answer counts too), and from there to the next library round trip for
// the raw exchange: cpu_us and raw_cpu_us per round trip, cpu_over_raw_us their
// difference (target: at most 50 us).
// Idle: after the queued paced runs, with the session still up, the voluntary and
// involuntary context switches of the transaction manager's thread during 5 s
// without traffic (idle_wakeups, target 0) and of all the library's threads
// (idle_wakeups_all: the timer, receive and other threads; the benchmark's own
// threads are not counted). Cores: the CPUs the caller ran on (cpus).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/QuietHost.h"
#include "../tests/support/SimProcess.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "transport/SessionManager.h"
#include "transport/usb/VirtualD2xxDriver.h"
#include "transport/wifi/SocketSend.h"

namespace {
namespace K = KestLib;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Like the library's default view handler without a host view: the command
// traffic is not shown, so no text is built for it.
class TrafficHiddenView final : public ServerModel::DefaultViewInterfaceAdapter {
    void updateCommandResponseBytes(std::span<const std::uint8_t>) override {}
    void updateCommandDataBytes(std::span<const std::uint8_t>) override {}
};

std::string simPath() {
    if (const char* p = std::getenv("KEST_SIM_PATH"); p && *p) return p;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "bin" / "kest-ens-sim").string();
}

bool readN(int fd, std::uint8_t* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A raw request/response exchange: this thread writes the request, an echo
// thread reads it and writes the response back.
class RawPair {
  public:
    RawPair(bool unixSocket, std::size_t request, std::size_t response)
        : request_(request, 0xA5), response_(response, 0x5A) {
        if (unixSocket) {
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
        } else {
            const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(a);
            ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            ::listen(l, 1);
            ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
            fds_[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fds_[0], reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fds_[1] = ::accept(l, nullptr, nullptr);
            ::close(l);
            const int one = 1;
            ::setsockopt(fds_[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            ::setsockopt(fds_[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        echo_ = std::thread([this] {
            Bytes in(request_.size());
            while (readN(fds_[1], in.data(), in.size()))
                if (ServerModel::sendAll(fds_[1], response_).error != 0) return;
        });
    }
    ~RawPair() {
        ::shutdown(fds_[0], SHUT_RDWR);
        echo_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    double roundTripSeconds() {
        Bytes in(response_.size());
        const auto t0 = Clock::now();
        ServerModel::sendAll(fds_[0], request_);
        readN(fds_[0], in.data(), in.size());
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

  private:
    int fds_[2] = {-1, -1};
    Bytes request_, response_;
    std::thread echo_;
};

double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Context switches (voluntary + involuntary) of one thread of this process.
long contextSwitches(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

std::string threadName(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The library's threads: every thread but the caller and the raw echo thread.
std::vector<std::string> libraryThreads(const std::set<std::string>& exclude) {
    std::vector<std::string> tids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = e.path().filename().string();
        if (!exclude.count(tid)) tids.push_back(tid);
    }
    return tids;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_RoundTrip(benchmark::State& state) {
    const bool usb = state.range(0) == 1;
    const bool direct = state.range(1) == 1;
    const bool paced = state.range(2) == 1;
    const std::string sim = simPath();
    if (::access(sim.c_str(), X_OK) != 0) {
        state.SkipWithError("kest-ens-sim not found (set KEST_SIM_PATH)");
        return;
    }
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(dirTemplate.data());
    ::setenv("KEST_VIRTUAL_USB_DIR", dir.c_str(), 1);
    TrafficHiddenView view;
    kesttest::QuietSessionHost host(kesttest::FirmwareFlags::Old, &view);
    K::ThreadTimerService timers;
    ServerModel::CommandManager cm(host, timers);
    ServerModel::SessionManager sm(host, cm, std::make_shared<ServerModel::VirtualD2xxDriver>());
    cm.setLinkProvider(&sm);
    sm.setListenAddress("127.0.0.1");
    sm.ServerSocketPortNumber(0);
    std::unique_ptr<kesttest::SimProcess> emulator;
    if (usb) {
        emulator = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{
            {"--usb", "BENCH1", "--quiet"}, {{"KEST_VIRTUAL_USB_DIR", dir}}, sim});
        if (!emulator->ready() || sm.startSession(true) != 0) {
            state.SkipWithError("virtual USB session did not start");
            return;
        }
    } else {
        sm.startSession(false);
        emulator = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{
            {"--port", std::to_string(sm.ServerSocketPortNumber()), "--quiet", "--no-reconnect"},
            {},
            sim});
    }
    if (!host.linkUp.waitFor(std::chrono::seconds(15))) {
        state.SkipWithError("the emulator did not connect");
        return;
    }
    // A ping and its empty answer, 16 bytes each way.
    constexpr std::size_t kRequest = 16, kResponse = 16;
    RawPair raw(usb, kRequest, kResponse);
    std::vector<double> library, baseline;
    double libraryCpu = 0, rawCpu = 0;
    std::set<int> cpus;
    auto next = Clock::now();
    double cpuMark = processCpuSeconds();
    for (auto _ : state) {
        if (paced) {
            next += std::chrono::milliseconds(3);
            std::this_thread::sleep_until(next);
        }
        const double cpuStart = processCpuSeconds();
        rawCpu += cpuStart - cpuMark;
        cpus.insert(::sched_getcpu());
        bool answered = false;
        const auto t0 = Clock::now();
        if (direct) {
            Bytes ping = cm.encodeCommandHeader(K::PING, K::PING_ONLY, 0);
            std::vector<std::uint8_t> response;
            answered = cm.sendCommandSynced(ping, response, 5000, true);
        } else {
            auto t = std::make_shared<K::Transaction>();
            t->addCommand(K::Command(K::PING, K::PING_ONLY));
            t->HasQueuedSynchBehavior = true;
            t->TransactionTimeout = 5000;
            answered = cm.sendTransaction(t, "bench", true);
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!answered) {
            state.SkipWithError("no answer");
            break;
        }
        state.SetIterationTime(s);
        library.push_back(s);
        if (paced) {  // the raw exchange starts from rest too
            next += std::chrono::milliseconds(3);
            std::this_thread::sleep_until(next);
        }
        cpuMark = processCpuSeconds();
        libraryCpu += cpuMark - cpuStart;
        baseline.push_back(raw.roundTripSeconds());
    }
    if (paced) {  // the last raw exchange's share, with its pause like the others
        next += std::chrono::milliseconds(3);
        std::this_thread::sleep_until(next);
    }
    rawCpu += processCpuSeconds() - cpuMark;
    if (paced && !direct && !library.empty()) {
        // Idle: the session stays up, nothing is sent for 5 s.
        std::set<std::string> ours{std::to_string(::gettid())};
        for (const auto& tid : libraryThreads({}))
            if (threadName(tid).rfind("kest_bench", 0) == 0) ours.insert(tid);
        std::string manager;
        for (const auto& tid : libraryThreads(ours))
            if (threadName(tid).rfind("transMgrThread", 0) == 0) manager = tid;
        const auto tids = libraryThreads(ours);
        long before = 0, managerBefore = manager.empty() ? 0 : contextSwitches(manager);
        for (const auto& tid : tids) before += contextSwitches(tid);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        long after = 0;
        for (const auto& tid : tids) after += contextSwitches(tid);
        state.counters["idle_wakeups"] =
            manager.empty() ? -1 : static_cast<double>(contextSwitches(manager) - managerBefore);
        state.counters["idle_wakeups_all"] = static_cast<double>(after - before);
    }
    sm.stopSession();
    emulator.reset();
    std::filesystem::remove_all(dir);
    const double median = percentile(library, 0.5), rawMedian = percentile(baseline, 0.5);
    const double p99 = percentile(library, 0.99), rawP99 = percentile(baseline, 0.99);
    state.counters["median_us"] = median * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["raw_median_us"] = rawMedian * 1e6;
    state.counters["raw_p99_us"] = rawP99 * 1e6;
    state.counters["ratio"] = rawMedian > 0 ? median / rawMedian : 0;
    state.counters["ratio_p99"] = rawP99 > 0 ? p99 / rawP99 : 0;
    const double n = static_cast<double>(std::max<std::size_t>(library.size(), 1));
    state.counters["cpu_us"] = libraryCpu / n * 1e6;
    state.counters["raw_cpu_us"] = rawCpu / n * 1e6;
    state.counters["cpu_over_raw_us"] = (libraryCpu - rawCpu) / n * 1e6;
    std::string cpuList;
    for (const int c : cpus) cpuList += (cpuList.empty() ? "" : ",") + std::to_string(c);
    state.SetLabel("caller cpus " + cpuList);
}

void roundTripArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"usb", "direct", "paced"});
    for (int usb : {0, 1})
        for (int direct : {0, 1})
            for (int paced : {0, 1}) b->Args({usb, direct, paced});
}
BENCHMARK(BM_RoundTrip)
    ->Apply(roundTripArgs)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
