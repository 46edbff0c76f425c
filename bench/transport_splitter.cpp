// Receive-path cost and round trips of the links, each as a ratio to a
// baseline measured in the same run:
//  - BM_SplitAndProcess: received bytes (sense stream transactions with a few
//    command responses, cut into 64 kB reads) through the splitter alone
//    (processing:0) and with the command manager's processing (processing:1);
//    counter "ratio_to_memcpy" against memcpy of the same bytes.
//  - BM_AwaitedRoundTrip/Tcp and /VirtualUsb: an awaited versions request to the
//    device emulator (kest-ens-sim, $KEST_SIM_PATH or ../bin/ next to this
//    program) through the session manager; counter "ratio_to_raw" against a raw
//    socket ping-pong of the same byte counts on the same kind of socket.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "../tests/support/SimProcess.h"
#include "base/AutoResetEvent.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "transport/SessionManager.h"
#include "transport/wifi/SocketSend.h"
#include "transport/TransactionSplitter.h"
#include "transport/usb/VirtualD2xxDriver.h"

namespace {
namespace K = KestLib;
namespace Wire = KestLib::Wire;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Stands in for both hosts and the callback in one object, so the benchmarks need no application
// around the command and session managers. Apart from the queries, its overrides do nothing, with
// one exception: startHandshake sets linkUp, the signal BM_AwaitedRoundTrip waits for before it
// sends a command.
class QuietHost final : public ServerModel::ProtocolHost,
                        public ServerModel::SessionHost,
                        public ServerModel::KestCallbackInterface {
  public:
    ServerModel::ViewInterface& view() override { return view_; }
    ServerModel::KestCallbackInterface& kestCallback() override { return *this; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return false; }
    bool isKeepAliveDefaultVersion() const override { return false; }
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}
    void setSessionStartedErrorCode(int) override {}
    void signalSessionStarted() override {}
    void startHandshake() override { linkUp.set(); }
    K::AutoResetEvent linkUp;

  private:
    ServerModel::DefaultViewInterfaceAdapter view_;
};

// Builds one transaction holding a single message with a zeroed payload. The top bit of `first`
// decides whether 16 zero bytes for a status block go between the two headers. The length field
// leaves out the 8 bytes of the transaction header: 0xBAFF with payload 0 gives 32 bytes in all
// and a length of 24. That field is 16 bits wide, so a payload too large for it would be cut by
// the cast.
Bytes transaction(std::uint16_t first, std::uint16_t seq, std::uint16_t id, std::uint16_t sub,
                  std::size_t payload) {
    const std::size_t status = (first & 0x8000) ? 16 : 0;
    Bytes t(8 + status + 8 + payload, 0);
    Wire::TransactionHeader{first, 1, seq, static_cast<std::uint16_t>(status + 8 + payload)}.write(
        t.data());
    Wire::MessageHeader{id, sub, seq, static_cast<std::uint16_t>(payload)}.write(t.data() + 8 +
                                                                                 status);
    return t;
}

// About 1 MB: stream transactions of 32 channels with a command response
// (with status block) after every 50.
Bytes receivedStream() {
    Bytes all;
    for (int i = 0; i < 2000; ++i) {
        const Bytes s = transaction(Wire::TRANSACTION_ID, 0xFFFA, Wire::STREAM_RESPONSE, 0, 512);
        all.insert(all.end(), s.begin(), s.end());
        // True at i = 0, 50, ... 1950, so 40 responses are mixed in, the first right after the
        // first stream transaction. Each has the loop index as its sequence number.
        if (i % 50 == 0) {
            const Bytes r = transaction(0xBAFF, static_cast<std::uint16_t>(i), K::PING, 1, 0);
            all.insert(all.end(), r.begin(), r.end());
        }
    }
    return all;
}

// Counts the transactions it is handed: the splitter's own cost.
class CountingPort final : public ServerModel::ProtocolPort {
  public:
    // Reads just the header at `offset` and returns the whole transaction's size, header included,
    // without looking at the payload.
    std::size_t processTransaction(std::span<const std::uint8_t> received,
                                   std::size_t offset) override {
        ++count;
        return Wire::TransactionHeader::read(received.data() + offset).totalSize();
    }
    void startTransactionManager() override {}
    void setStimInProgress(bool) override {}
    std::size_t count = 0;
};

// range(0): 1 with the command manager's processing, 0 with the splitter alone.
void BM_SplitAndProcess(benchmark::State& state) {
    // host and timers are declared before cm, which is built on them, so they are destroyed after
    // it.
    QuietHost host;
    K::ManualTimerService timers;
    ServerModel::CommandManager cm(host, timers);
    CountingPort counting;
    // The cast gives both branches the common base type; the conditional could not otherwise
    // combine two different class types. The splitter is then bound to the chosen port for the
    // whole run.
    ServerModel::TransactionSplitter splitter(
        state.range(0) ? static_cast<ServerModel::ProtocolPort&>(cm) : counting);
    const Bytes stream = receivedStream();
    constexpr std::size_t kRead = 64 * 1024;
    // Must hold the carried tail plus one read of up to 65536 bytes, as the memcpy below checks no
    // bounds. That leaves room for a tail of 446464 bytes.
    Bytes buffer(512000);
    Bytes copy(stream.size());
    double splitSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Length of the unfinished tail at the front of the buffer. It starts at 0 in each
        // iteration because the stream is replayed from its beginning.
        std::size_t carry = 0;
        for (std::size_t pos = 0; pos < stream.size();) {
            const std::size_t n = std::min(kRead, stream.size() - pos);
            std::memcpy(buffer.data() + carry, stream.data() + pos, n);
            pos += n;
            const std::size_t valid = carry + n;
            // The result is how far the splitter got in the valid bytes; the rest belongs to a
            // transaction still to be completed. If it reaches 65040 of 65536, carry becomes 496
            // and the next read is placed at offset 496, directly behind the tail.
            const std::size_t reached = splitter.split(std::span(buffer.data(), valid));
            carry = valid - reached;
            // memmove, not memcpy, because source and destination overlap when the tail is longer
            // than the part consumed.
            std::memmove(buffer.data(), buffer.data() + reached, carry);
        }
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), stream.data(), stream.size());
        // These two calls keep the compiler from dropping the copy, whose result is otherwise
        // unused; the baseline would then measure nothing.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        splitSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        // Reports the splitting alone, so the baseline copy made in the same iteration stays out
        // of the benchmark's time.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["ratio_to_memcpy"] = copySeconds > 0 ? splitSeconds / copySeconds : 0;
    cm.transactionQueue().drain();
}
BENCHMARK(BM_SplitAndProcess)
    ->ArgName("processing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A non-empty KEST_SIM_PATH wins. Otherwise the path follows from this executable's location
// through Linux's /proc: /b/bench/prog gives /b/bin/kest-ens-sim. Whether the file can be run is
// checked by the caller.
std::string simPath() {
    if (const char* p = std::getenv("KEST_SIM_PATH"); p && *p) return p;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "bin" / "kest-ens-sim").string();
}

// A raw ping-pong of `request` bytes out and `response` bytes back over a
// connected socket pair of the given family; seconds per round trip.
double rawRoundTrip(int family, std::size_t request, std::size_t response, int rounds) {
    int fds[2];
    if (family == AF_UNIX) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    } else {
        // Loopback TCP: a listener, a client and the accepted end.
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0, so bind takes a free one, and getsockname writes it back into `a` for
        // the connect below.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        // One thread can connect and then accept, since the listener's backlog completes the
        // connection before accept is called.
        fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fds[1] = ::accept(l, nullptr, nullptr);
        ::close(l);
        // Turns off Nagle's algorithm at both ends, so that small writes go out without waiting
        // for earlier data to be acknowledged.
        const int one = 1;
        ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // recv on a stream socket may deliver fewer bytes than asked for, so this loops until n have
    // arrived. False means the peer closed or an error occurred.
    auto readN = [](int fd, std::size_t n) {
        Bytes b(n);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    // Takes in a whole request before answering, so one exchange is in flight at a time, as with
    // the awaited command it is compared with.
    std::thread echo([&] {
        const Bytes out(response, 0x5A);
        for (int i = 0; i < rounds; ++i) {
            if (!readN(fds[1], request)) return;
            ServerModel::sendAll(fds[1], out);
        }
    });
    const Bytes out(request, 0xA5);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ServerModel::sendAll(fds[0], out);
        readN(fds[0], response);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The echo thread uses fds and other locals by reference, so it has to end before the sockets
    // are closed and the function returns.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // The mean over all rounds; `rounds` must be above 0, which the caller ensures by checking its
    // iteration count.
    return seconds / rounds;
}

// Measures an awaited command over one of two links, which start in opposite orders. For USB the
// emulator must be ready before the session starts; for TCP the session starts first, because the
// emulator needs its port on the command line.
void BM_AwaitedRoundTrip(benchmark::State& state) {
    const bool usb = state.range(0) == 1;
    const std::string sim = simPath();
    if (::access(sim.c_str(), X_OK) != 0) {
        state.SkipWithError("kest-ens-sim not found (set KEST_SIM_PATH)");
        return;
    }
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "kest-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable string.
    const std::string dir = ::mkdtemp(dirTemplate.data());
    ::setenv("KEST_VIRTUAL_USB_DIR", dir.c_str(), 1);
    QuietHost host;
    K::ThreadTimerService timers;
    ServerModel::CommandManager cm(host, timers);
    ServerModel::SessionManager sm(host, cm, std::make_shared<ServerModel::VirtualD2xxDriver>());
    // The two managers refer to each other: sm needs cm at construction, so cm gets its link
    // afterwards.
    cm.setLinkProvider(&sm);
    sm.setListenAddress("127.0.0.1");
    sm.ServerSocketPortNumber(0);
    // Declared after sm, so on an early return the emulator is destroyed before the session
    // manager.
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
    std::size_t requestBytes = 0, responseBytes = 0;
    double total = 0;
    for (auto _ : state) {
        auto t = std::make_shared<K::Transaction>();
        t->addCommand(K::Command(K::VER_STATUS, K::VER_STATUS_VERSIONS));
        t->HasQueuedSynchBehavior = true;
        t->TransactionTimeout = 5000;
        // The clock starts once the transaction is built, so its allocation and setup are not
        // counted.
        const auto t0 = Clock::now();
        const bool answered = cm.sendTransaction(t, "bench", true);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!answered) {
            state.SkipWithError("no answer");
            break;
        }
        total += s;
        state.SetIterationTime(s);
        // Kept from the last answered round, so the raw baseline moves the same byte counts.
        // requestBytes stays 0 if nothing was answered, and the ratio is then skipped.
        requestBytes = t->encodedSize();
        responseBytes = cm.lastTransaction().size();
    }
    sm.stopSession();
    emulator.reset();
    std::filesystem::remove_all(dir);
    if (state.iterations() > 0 && requestBytes > 0) {
        // Both sides are compared as means per round trip, so the cap of 2000 limits the
        // baseline's duration without skewing the ratio. For example, 0.3 s over 1000 iterations
        // is 300 us; against a raw 20 us the ratio is 15.
        const int rounds = static_cast<int>(std::min<std::int64_t>(state.iterations(), 2000));
        const double raw =
            rawRoundTrip(usb ? AF_UNIX : AF_INET, requestBytes, responseBytes, rounds);
        state.counters["ratio_to_raw"] =
            raw > 0 ? (total / static_cast<double>(state.iterations())) / raw : 0;
        state.counters["raw_us"] = raw * 1e6;
    }
}
BENCHMARK(BM_AwaitedRoundTrip)
    ->ArgName("usb")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
