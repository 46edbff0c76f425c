// Emergency-stop latency: from the performEmergencyStop call to its bytes
// arriving at the device, while the API thread sits inside another
// stimulation call (a synchronised stopStim whose answer the device
// withholds). The device is this benchmark's own peer on loopback TCP: it
// answers every command at once (the versions request with firmware 2.160),
// withholds the answers to stops, and stamps each transaction on arrival with
// the same monotonic clock. Baseline, measured in the same run: a raw one-way
// write of the same 16 bytes on a loopback TCP connection to a reader of the
// same kind.
//
// Counters (microseconds): median_us and p99_us for the emergency stop,
// raw_median_us and raw_p99_us for the raw write, median_ratio and p99_ratio
// (target: p99_ratio at most 2, and p99 under 1000 us), 3000 samples a run;
// cpu: the core the measuring thread ended on (the library's threads are not
// pinned). Two runs: streaming:0 without sense data,
// streaming:1 while the peer streams 256 channels at 1000 Hz (eight sets every
// 8 ms, two per stream message, as kest-ens-sim packs them) to a library
// configured and started for them.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/FirmwareAcceptance.h"
#include "core/SensingService.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "core/StimulationService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sim/TransactionBuilder.h"
#include "stim/StimConfigManager.h"
#include "transport/SessionManager.h"

namespace {
namespace W = KestLib::Wire;
using Clock = std::chrono::steady_clock;

int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int freePort() {
    int port = 0;
    ::close(listenOnLoopback(port));
    return port;
}

int connectTo(int port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Reads transactions from fd and stamps those that hold an EMERGENCY_STOP on
// arrival. The answers go out from a thread of their own, so the reading (and
// the stamp) never waits behind a write.
class Reader {
  public:
    // answer: called for each complete transaction; returns the bytes to send back.
    template <class Answer>
    void run(int fd, Answer answer) {
        std::thread answering([&] {
            std::unique_lock lock(queueMutex);
            while (true) {
                queued.wait(lock, [&] { return !pending.empty() || stop.load(); });
                if (pending.empty()) return;
                const std::vector<std::uint8_t> t = std::move(pending.front());
                pending.erase(pending.begin());
                lock.unlock();
                const auto reply = answer(t);
                if (!reply.empty()) {
                    std::lock_guard w(writeMutex);
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                lock.lock();
            }
        });
        std::vector<std::uint8_t> buf;
        std::uint8_t chunk[4096];
        while (!stop.load()) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            const auto at = Clock::now();
            if (n <= 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
            while (buf.size() >= 8) {
                const std::size_t size = 8 + W::readU16(buf.data() + 6);
                if (buf.size() < size) break;
                std::vector<std::uint8_t> t(buf.begin(), buf.begin() + static_cast<long>(size));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(size));
                if (t.size() >= 16 && W::readU16(t.data() + 8) == 6) {
                    std::lock_guard lock(mutex);
                    arrivals.push_back(at);
                }
                {
                    std::lock_guard lock(queueMutex);
                    pending.push_back(std::move(t));
                }
                queued.notify_one();
            }
        }
        {
            std::lock_guard lock(queueMutex);
            stop = true;
        }
        queued.notify_one();
        answering.join();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return arrivals.size();
    }
    Clock::time_point last() {
        std::lock_guard lock(mutex);
        return arrivals.back();
    }
    std::atomic<bool> stop{false};
    std::mutex writeMutex;  // the answers and the stream share the socket

  private:
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::mutex queueMutex;
    std::condition_variable queued;
    std::vector<std::vector<std::uint8_t>> pending;
};

// The device's answer: one response message per command, the versions block
// for a versions request; none for a stop (STIM_DW_ON_OFF without a start).
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& t) {
    const int count = W::readU16(t.data() + 2);
    std::vector<std::uint8_t> out(8);
    std::size_t at = 8;
    for (int i = 0; i < count && at + 8 <= t.size(); ++i) {
        const std::uint16_t id = W::readU16(t.data() + at);
        const std::uint16_t sub = W::readU16(t.data() + at + 2);
        const std::uint16_t seq = W::readU16(t.data() + at + 4);
        const std::uint16_t len = W::readU16(t.data() + at + 6);
        if (id == 1 && sub == 22 && len == 4 && t[at + 8 + 2] == 0) return {};  // withheld
        std::vector<std::uint8_t> payload;
        if (id == 5 && sub == 0) {
            payload.assign(24, 0);
            W::writeU16(payload.data(), 2);
            W::writeU16(payload.data() + 2, 160);
        }
        std::uint8_t h[8];
        W::MessageHeader{id, sub, seq, static_cast<std::uint16_t>(payload.size())}.write(h);
        out.insert(out.end(), h, h + 8);
        out.insert(out.end(), payload.begin(), payload.end());
        at += 8 + len;
    }
    W::TransactionHeader{W::TRANSACTION_ID, static_cast<std::uint16_t>(count),
                         W::readU16(t.data() + 4), static_cast<std::uint16_t>(out.size() - 8)}
        .write(out.data());
    return out;
}

struct Figures {
    double median, p99;
};
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// 256-channel sample sets at 1000 Hz until `stop`: eight sets every 8 ms.
void stream(int fd, Reader& device, const std::atomic<bool>& stop) {
    constexpr int kChannels = 256, kSetsPerMessage = 2, kMessages = 4;
    std::vector<std::int16_t> samples(kChannels * kSetsPerMessage);
    std::uint32_t tic = 1;
    auto next = Clock::now();
    while (!stop.load()) {
        std::vector<kestsim::Bytes> messages;
        for (int m = 0; m < kMessages; ++m) {
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::int16_t>((tic + i) & 0x3FF);
            messages.push_back(kestsim::buildStreamMessage(tic, samples));
            tic += kSetsPerMessage;
        }
        const auto t =
            kestsim::buildStreamTransaction(KestLib::STREAM_UPLINK_SEQ, std::nullopt, messages);
        {
            std::lock_guard lock(device.writeMutex);
            ::send(fd, t.data(), t.size(), MSG_NOSIGNAL);
        }
        next += std::chrono::milliseconds(kSetsPerMessage * kMessages);
        std::this_thread::sleep_until(next);
    }
}

void BM_EmergencyStopToDevice(benchmark::State& state) {
    const bool streaming = state.range(0) != 0;
    // Enough for a p99 of 30 samples.
    const int samples = 3000;
    const auto data = std::filesystem::temp_directory_path() / "kest-bench-estop";
    std::filesystem::create_directories(data);
    if (!std::getenv("KEST_DATA_DIR")) ::setenv("KEST_DATA_DIR", data.c_str(), 1);
    std::ofstream(data / "BenchChannel.stimcf") << "header\nA-E1:A-E2\nEOF\n";

    auto& app = ServerModel::ServerApplication::getInstance();
    const int port = freePort();
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    Reader device;
    int deviceFd = -1;
    std::thread peer([&] {
        deviceFd = connectTo(port);
        if (deviceFd >= 0) device.run(deviceFd, answer);
    });
    if (app.sessions().startSession(false, 5000) != 0) {
        state.SkipWithError("the session did not start");
        device.stop = true;
        peer.join();
        return;
    }
    auto& stim = app.stimulation();
    stim.configManager().addStimChannel((data / "BenchChannel.stimcf").string());
    int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
    stim.setWaveformName("w", amp, pw, f, n, b);
    stim.assignWaveformToChannel("w", "BenchChannel");

    std::atomic<bool> streamDone{false};
    std::thread streamer;
    if (streaming) {
        app.sensing().configureSense(256, 2, 2);
        app.sensing().startSensing(2000);
        streamer = std::thread([&] { stream(deviceFd, device, streamDone); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The API thread: inside synchronised stops whose answers never come.
    std::atomic<bool> apiDone{false};
    std::thread api([&] {
        while (!apiDone.load()) {
            stim.stimulateForDuration("BenchChannel", 0, 0);
            stim.stopStim("BenchChannel", 50);
        }
    });

    // The raw baseline: the same bytes written on a loopback connection.
    int rawPort = 0;
    const int listener = listenOnLoopback(rawPort);
    Reader raw;
    std::thread rawReader([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        raw.run(fd, [](const std::vector<std::uint8_t>&) { return std::vector<std::uint8_t>{}; });
        ::close(fd);
    });
    const int rawFd = connectTo(rawPort);
    std::vector<std::uint8_t> bytes(16);
    W::TransactionHeader{W::TRANSACTION_ID, 1, 2, 8}.write(bytes.data());
    W::MessageHeader{6, 0, 0, 0}.write(bytes.data() + 8);

    std::mt19937 rng(1);
    std::vector<double> stopUs, rawUs;
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 1500));
            const std::size_t before = device.count();
            const auto t0 = Clock::now();
            performEmergencyStop(100);
            while (device.count() == before && Clock::now() - t0 < std::chrono::seconds(1))
                std::this_thread::yield();
            if (device.count() > before)
                stopUs.push_back(
                    std::chrono::duration<double, std::micro>(device.last() - t0).count());

            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 1500));
            const std::size_t rawBefore = raw.count();
            const auto r0 = Clock::now();
            ::send(rawFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            while (raw.count() == rawBefore && Clock::now() - r0 < std::chrono::seconds(1))
                std::this_thread::yield();
            if (raw.count() > rawBefore)
                rawUs.push_back(std::chrono::duration<double, std::micro>(raw.last() - r0).count());
        }
    }
    apiDone = true;
    api.join();
    streamDone = true;
    if (streamer.joinable()) streamer.join();
    if (streaming) app.sensing().stopSensing(1000);
    raw.stop = true;
    ::shutdown(rawFd, SHUT_RDWR);
    ::close(rawFd);
    rawReader.join();
    ::close(listener);
    app.sessions().stopSession();
    device.stop = true;
    if (deviceFd >= 0) ::shutdown(deviceFd, SHUT_RDWR);
    peer.join();
    if (deviceFd >= 0) ::close(deviceFd);

    if (stopUs.empty() || rawUs.empty()) {
        state.SkipWithError("no emergency stop arrived");
        return;
    }
    const Figures s = figures(stopUs), r = figures(rawUs);
    state.counters["median_us"] = s.median;
    state.counters["p99_us"] = s.p99;
    state.counters["raw_median_us"] = r.median;
    state.counters["raw_p99_us"] = r.p99;
    state.counters["median_ratio"] = s.median / r.median;
    state.counters["p99_ratio"] = s.p99 / r.p99;
    state.counters["cpu"] = ::sched_getcpu();
    state.counters["arrived"] = static_cast<double>(stopUs.size());
    // The tic of the last sample set the library took in (0 without streaming).
    state.counters["last_tic"] = app.sensing().getSenseDataQueue().getSampleCount();
    state.SetLabel(streaming ? "while streaming 256 channels at 1 kHz" : "without streaming");
}
BENCHMARK(BM_EmergencyStopToDevice)
    ->ArgName("streaming")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
