// The network stream's figures, each against a baseline measured in the same
// run, interleaved with it (docs/network-stream.md):
//
//  - BM_PublishThroughput/subscribers:N: 60 s of a 256-channel, 1000 Hz stream
//    (batches of 8 sets, as the fan-out hands them on) through a sample
//    fan-out and the stream publisher to N subscribers on loopback, against
//    raw cppzmq PUB/SUB of the same messages (encoded beforehand) to N
//    subscribers. Both keep at most 512 batches in flight (a feeder waits for
//    the slowest subscriber), so neither drops. Counters: x real time of
//    each (median of the rounds) and their ratio (target >= 0.8).
//  - BM_PublishLatency/curve:C: one batch of one set per ms (1 kHz paced),
//    from the fan-out's arrival time of the set to a subscriber's receipt,
//    median and 99th percentile in us, against raw PUB/SUB of the same bytes
//    (stamped when sent), with and without CURVE on both sides (target: p99
//    <= 1.5 x raw and < 1 ms).
//  - BM_ReceiveThreadCost: the receive thread's cost per set of the whole
//    sense path (splitter, response and stream processing, the sample queue,
//    the shared-memory ring, the fan-out) as the emulator sends a 256-channel
//    1000 Hz stream, with no consumer, and with the clock tracker and the
//    stream publisher registered and one subscriber reading, fed in turn read
//    by read (target: the added cost < 5 % of the sample path at the median).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "../tests/support/FreePort.h"
#include "../tests/support/QuietHost.h"
#include "StreamReads.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "core/ConfigFileSnapshot.h"
#include "core/SensingService.h"
#include "net/ClockTracker.h"
#include "net/NetWire.h"
#include "net/StreamPublisher.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sense/SampleFanOut.h"
#include "sim/FaultInjector.h"
#include "sim/Streamer.h"
#include "sim/SyntheticSource.h"
#include "sim/TransactionBuilder.h"
#include "transport/TransactionSplitter.h"

namespace {
using benchstream::advanceTics;
using benchstream::NoSendHost;
using benchstream::NoTrafficTextView;
using benchstream::setsIn;
using benchstream::streamReads;
namespace K = KestLib;
namespace Wire = KestLib::Wire;
namespace W = ServerModel::NetWire;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr unsigned kChannels = 256;
constexpr std::size_t kSetsPerBatch = 8;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string endpoint() {
    return "tcp://127.0.0.1:" + std::to_string(kesttest::freePortPair());
}

// A subscriber thread counting the samples messages it receives (and, for the
// latency runs, the delay from the stamp in each body to its receipt).
struct KeyPair;

class Counter {
  public:
    // With a server key: CURVE with the client's pair (public, secret).
    Counter(zmq::context_t& context, const std::string& at, bool latency,
            const std::string& serverKey = "", const KeyPair* client = nullptr);
    ~Counter() { finish(); }
    std::atomic<std::uint64_t> samples{0};
    std::atomic<bool> joined{false};
    std::vector<double> delaysUs;  // of stamps from measureFrom on; read after finish()
    std::atomic<std::int64_t> measureFrom{INT64_MAX};

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop_) {
            if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
            zmq::message_t topic, body;
            while (socket_.recv(topic, zmq::recv_flags::dontwait)) {
                if (!socket_.recv(body)) break;
                const auto received = nowNs();
                if (topic.to_string_view() != "samples") {
                    joined = true;
                    continue;
                }
                joined = true;
                if (latency_ && body.size() >= 32) {
                    std::int64_t stamp = 0;
                    std::memcpy(&stamp, static_cast<const char*>(body.data()) + 24, 8);
                    if (stamp >= measureFrom.load())
                        delaysUs.push_back(static_cast<double>(received - stamp) / 1000.0);
                }
                samples.fetch_add(1, std::memory_order_release);
            }
        }
    }
    zmq::socket_t socket_;
    bool latency_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct KeyPair {
    char pub[41] = {};
    char sec[41] = {};
    KeyPair() { zmq_curve_keypair(pub, sec); }
};

Counter::Counter(zmq::context_t& context, const std::string& at, bool latency,
                 const std::string& serverKey, const KeyPair* client)
    : socket_(context, zmq::socket_type::sub), latency_(latency) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvhwm, 0);
    if (!serverKey.empty()) {
        socket_.set(zmq::sockopt::curve_serverkey, serverKey);
        socket_.set(zmq::sockopt::curve_publickey, std::string(client->pub));
        socket_.set(zmq::sockopt::curve_secretkey, std::string(client->sec));
    }
    socket_.set(zmq::sockopt::subscribe, "samples");
    socket_.set(zmq::sockopt::subscribe, "meta");
    socket_.connect(at);
    thread_ = std::thread([this] { run(); });
}

bool waitJoined(const std::vector<std::unique_ptr<Counter>>& subs,
                const std::function<void()>& poke) {
    for (int i = 0; i < 500; ++i) {
        if (std::all_of(subs.begin(), subs.end(), [](const auto& s) { return s->joined.load(); }))
            return true;
        poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The int16 values of `sets` sets, little-endian, as stream messages carry them.
Bytes values(std::size_t sets) {
    Bytes b(2 * kChannels * sets);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

// The library's publisher behind a fan-out, on loopback.
struct Ours {
    ServerModel::SampleFanOut fanOut;
    std::shared_ptr<ServerModel::StreamPublisher> publisher;
    ServerModel::ConsumerId id = 0;
    std::string at = endpoint();
    std::string serverPublic;
    K::ManualTimerService timers;

    explicit Ours(const std::string& keysFolder = "") {
        publisher =
            std::make_shared<ServerModel::StreamPublisher>(ServerModel::StreamPublisher::Hooks{});
        ServerModel::StreamPublisher::Options o;
        o.endpoint = at;
        o.keysFolder = keysFolder.empty() ? "/nonexistent" : keysFolder;
        o.highWaterMark = 100000;
        std::string problem;
        if (!publisher->start(o, problem)) throw std::runtime_error(problem);
        id = fanOut.registerConsumer(publisher, {"publisher", 8192, true});
        fanOut.streamBegins(kChannels, 1, 0);
    }
    ~Ours() {
        fanOut.unregisterConsumer(id);
        publisher->stop();
    }
    void send(const Bytes& sets, std::size_t count, std::uint32_t tic) {
        // Not stored in a ring: the fan-out keeps its own copy.
        fanOut.addSets(ServerModel::RecordSpan{}, sets.data(), count, kChannels, tic, 1, 0, 0);
        fanOut.endOfRead();
    }
};

// Raw cppzmq PUB of the same messages.
struct Raw {
    zmq::context_t context{1};
    zmq::socket_t pub{context, zmq::socket_type::pub};
    std::string at = endpoint();
    explicit Raw(const std::string& serverSecret = "") {
        pub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::sndhwm, 100000);
        if (!serverSecret.empty()) {
            pub.set(zmq::sockopt::curve_server, 1);
            pub.set(zmq::sockopt::curve_secretkey, serverSecret);
        }
        pub.bind(at);
    }
    void send(const Bytes& body) {
        pub.send(zmq::str_buffer("samples"), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(body), zmq::send_flags::none);
    }
};

// ---- throughput ----

void BM_PublishThroughput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    constexpr std::size_t kBatches = 60000 / kSetsPerBatch;  // 60 s of data
    constexpr std::uint64_t kWindow = 512;
    const Bytes sets = values(kSetsPerBatch);
    Bytes encoded(W::samplesBodyBytes(kChannels, kSetsPerBatch));
    W::SamplesHeader h;
    h.channels = kChannels;
    h.sets = kSetsPerBatch;
    W::writeSamplesHeader(encoded, h);
    std::memcpy(encoded.data() + W::SAMPLES_HEADER_BYTES, sets.data(), sets.size());

    std::vector<double> ours, raw;
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            zmq::context_t context{1};
            std::unique_ptr<Ours> o;
            std::unique_ptr<Raw> r;
            std::string at;
            if (which == 0) {
                r = std::make_unique<Raw>();
                at = r->at;
            } else {
                o = std::make_unique<Ours>();
                at = o->at;
            }
            std::vector<std::unique_ptr<Counter>> subs;
            for (int i = 0; i < n; ++i)
                subs.push_back(std::make_unique<Counter>(context, at, false));
            std::uint32_t tic = 0;
            std::uint64_t sent = 0;
            auto one = [&] {
                if (r)
                    r->send(encoded);
                else
                    o->send(sets, kSetsPerBatch, tic);
                tic += kSetsPerBatch;
                ++sent;
            };
            if (!waitJoined(subs, one)) {
                state.SkipWithError("subscribers did not join");
                return;
            }
            // What the subscribers got of the joining batches is not counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<std::uint64_t> base;
            for (const auto& c : subs) base.push_back(c->samples.load());
            const std::uint64_t before = sent;
            auto behind = [&] {
                std::uint64_t most = 0;
                for (std::size_t i = 0; i < subs.size(); ++i)
                    most = std::max(most, (sent - before) - (subs[i]->samples.load() - base[i]));
                return most;
            };
            const auto t0 = Clock::now();
            for (std::size_t b = 0; b < kBatches; ++b) {
                while (behind() > kWindow) std::this_thread::yield();
                one();
            }
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (behind() > 0 && Clock::now() < deadline) std::this_thread::yield();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (behind() > 0) state.SkipWithError("a subscriber lost batches");
            const double data_s = static_cast<double>((sent - before) * kSetsPerBatch) / 1000.0;
            (which == 0 ? raw : ours).push_back(data_s / s);
            for (auto& c : subs) c->finish();
        }
    }
    state.counters["ours_x_realtime"] = percentile(ours, 0.5);
    state.counters["raw_x_realtime"] = percentile(raw, 0.5);
    state.counters["ratio"] = percentile(ours, 0.5) / percentile(raw, 0.5);
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_PublishThroughput)
    ->ArgName("subscribers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---- latency ----

void BM_PublishLatency(benchmark::State& state) {
    const bool curve = state.range(0) == 1;
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    constexpr int kMessages = 3000;  // 3 s at 1 kHz, per round
    const Bytes one = values(1);
    const KeyPair server, client;
    char tmpl[] = "/tmp/kest-bench-keys-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string folder = root + "/stream";
    std::filesystem::create_directories(folder + "/allowed");
    ::chmod(folder.c_str(), 0700);
    if (curve) {
        std::ofstream(folder + "/server.secret") << server.sec << "\n";
        ::chmod((folder + "/server.secret").c_str(), 0600);
        std::ofstream(folder + "/allowed/bench.public") << client.pub << "\n";
    }
    std::vector<double> oursUs, rawUs;
    for (auto _ : state) {
        for (int which = 0; which < 2; ++which) {
            zmq::context_t context{1};
            std::unique_ptr<Ours> o;
            std::unique_ptr<Raw> r;
            if (which == 0)
                r = std::make_unique<Raw>(curve ? server.sec : "");
            else
                o = std::make_unique<Ours>(folder);
            std::vector<std::unique_ptr<Counter>> subs;
            subs.push_back(std::make_unique<Counter>(context, r ? r->at : o->at, true,
                                                     curve ? server.pub : "",
                                                     curve ? &client : nullptr));
            Bytes stamped(W::samplesBodyBytes(kChannels, 1));
            std::uint32_t tic = 0;
            auto send = [&] {
                if (r) {
                    const std::int64_t t = nowNs();
                    std::memcpy(stamped.data() + 24, &t, 8);  // where the header has the arrival
                    r->send(stamped);
                } else {
                    o->send(one, 1, tic++);  // the fan-out stamps the arrival
                }
            };
            if (!waitJoined(subs, send)) {
                state.SkipWithError("the subscriber did not join");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            subs[0]->measureFrom = nowNs();
            auto next = Clock::now();
            for (int i = 0; i < kMessages; ++i) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
                send();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            subs[0]->finish();
            auto& into = which == 0 ? rawUs : oursUs;
            into.insert(into.end(), subs[0]->delaysUs.begin(), subs[0]->delaysUs.end());
        }
    }
    std::filesystem::remove_all(root);
    state.counters["median_us"] = percentile(oursUs, 0.5);
    state.counters["p99_us"] = percentile(oursUs, 0.99);
    state.counters["raw_median_us"] = percentile(rawUs, 0.5);
    state.counters["raw_p99_us"] = percentile(rawUs, 0.99);
    state.counters["p99_ratio"] = percentile(oursUs, 0.99) / percentile(rawUs, 0.99);
    state.counters["received"] = static_cast<double>(oursUs.size());
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_PublishLatency)
    ->ArgName("curve")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- the receive thread's cost ----

constexpr std::uint64_t kStreamMs = 10000;
constexpr std::uint64_t kReadIntervalMs = 50;

// One sense path as the application object builds it; with `network` the
// clock tracker and the stream publisher (one subscriber reading) registered.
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
    std::shared_ptr<ServerModel::ClockTracker> clock;
    std::shared_ptr<ServerModel::StreamPublisher> publisher;
    std::vector<ServerModel::ConsumerId> ids;
    zmq::context_t context{1};
    std::unique_ptr<Counter> subscriber;
    std::vector<double> nsPerSet;
    Bytes buffer = Bytes(256 * 1024);

    explicit Path(bool network)
        : ring("/kest-bench-net-" + std::to_string(network) + "-" + std::to_string(::getpid())) {
        benchstream::streamIntoRing(sensing, cm, ring, kChannels);
        if (!network) return;
        clock =
            std::make_shared<ServerModel::ClockTracker>([this](const ServerModel::ClockMapping& m) {
                ServerModel::ClockFitInfo f;
                f.points = m.points;
                f.tic = m.tic;
                f.hostNs = m.hostNs;
                ring.setClockFit(f);
            });
        ids.push_back(sensing.registerSampleConsumer(clock, {"clock", 256}));
        publisher =
            std::make_shared<ServerModel::StreamPublisher>(ServerModel::StreamPublisher::Hooks{});
        ServerModel::StreamPublisher::Options o;
        o.endpoint = endpoint();
        o.keysFolder = "/nonexistent";
        std::string problem;
        if (!publisher->start(o, problem)) throw std::runtime_error(problem);
        ids.push_back(sensing.registerSampleConsumer(publisher, {"publisher", 256, true}));
        subscriber = std::make_unique<Counter>(context, o.endpoint, false);
        for (int i = 0; i < 500 && !subscriber->joined.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Path() {
        for (const auto id : ids) sensing.unregisterSampleConsumer(id);
        if (publisher) publisher->stop();
        if (subscriber) subscriber->finish();
        sensing.detach(cm);
        cm.transactionQueue().drain();
        ring.closeIpcProducer();
        ring.unlinkName();
    }
    void feed(const Bytes& read, std::size_t sets) {
        const auto t0 = Clock::now();
        std::memcpy(buffer.data(), read.data(), read.size());
        splitter.splitKeepingRest(
            std::span(buffer.data(), read.size()));  // a read, ended as the links do
        nsPerSet.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                           static_cast<double>(sets));
    }
};

void BM_ReceiveThreadCost(benchmark::State& state) {
    K::KestLogger::resetForTesting();
    K::KestLogger::Setup(K::LogLevel::Error);
    std::vector<Bytes> reads = streamReads(kChannels, kStreamMs, kReadIntervalMs);
    std::vector<std::size_t> sets;
    std::size_t setsPerPass = 0;
    for (const auto& r : reads) setsPerPass += sets.emplace_back(setsIn(r, kChannels));
    Path plain(false), network(true);
    if (!network.subscriber->joined.load()) {
        state.SkipWithError("the subscriber did not join");
        return;
    }
    std::size_t turn = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t r = 0; r < reads.size(); ++r) {
            // Five times the device's pace: the consumers see batches as they come.
            next += std::chrono::milliseconds(kReadIntervalMs / 5);
            std::this_thread::sleep_until(next);
            Path* order[2] = {&plain, &network};
            if (turn++ % 2) std::swap(order[0], order[1]);
            for (Path* p : order) p->feed(reads[r], sets[r]);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        advanceTics(reads, static_cast<std::uint32_t>(setsPerPass));
    }
    const double base = percentile(plain.nsPerSet, 0.5);
    const double with = percentile(network.nsPerSet, 0.5);
    state.counters["plain_median_ns"] = base;
    state.counters["network_median_ns"] = with;
    state.counters["plain_p99_ns"] = percentile(plain.nsPerSet, 0.99);
    state.counters["network_p99_ns"] = percentile(network.nsPerSet, 0.99);
    state.counters["added_share"] = base > 0 ? (with - base) / base : 0;
    const auto stats = *network.sensing.fanOut().stats(network.ids[1]);
    state.counters["publisher_dropped"] = static_cast<double>(stats.droppedBatches);
    K::KestLogger::resetForTesting();
}
BENCHMARK(BM_ReceiveThreadCost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
