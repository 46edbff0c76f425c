#pragma once
// What the stream benchmarks feed the library: the emulator's stream as the
// device's reads deliver it, where their threads run, and the quiet view and
// host they run sensing with.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/ViewInterface.h"
#include "core/SensingService.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sense/SM_Utility.h"
#include "sense/SenseHost.h"
#include "sim/FaultInjector.h"
#include "sim/Streamer.h"
#include "sim/SyntheticSource.h"
#include "sim/TransactionBuilder.h"

namespace benchstream {
namespace K = KestLib;
namespace Wire = KestLib::Wire;
using Bytes = std::vector<std::uint8_t>;

// The device's reads: every 50 ms the transactions the emulator writes.
inline std::vector<Bytes> streamReads(unsigned channels, std::uint64_t streamMs,
                                      std::uint64_t readIntervalMs) {
    std::vector<Bytes> reads;
    kestsim::Streamer streamer;
    streamer.start(0, kestsim::StreamConfig{channels, 2, 2});
    const kestsim::SyntheticSource source(1);
    kestsim::FaultInjector faults;
    for (std::uint64_t now = readIntervalMs; now <= streamMs; now += readIntervalMs) {
        const std::vector<Bytes> messages = streamer.takeDue(now, source, faults);
        Bytes read;
        for (std::size_t begin = 0; begin < messages.size();) {
            const std::span<const Bytes> rest = std::span(messages).subspan(begin);
            const std::size_t n = kestsim::streamMessagesPerTransaction(rest);
            const Bytes t =
                kestsim::buildStreamTransaction(K::STREAM_UPLINK_SEQ, {}, rest.first(n));
            read.insert(read.end(), t.begin(), t.end());
            begin += n;
        }
        reads.push_back(std::move(read));
    }
    return reads;
}

// Moves every stream message's tic on by `delta` (the next pass of the stream).
inline void advanceTics(std::vector<Bytes>& reads, std::uint32_t delta) {
    for (Bytes& r : reads)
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

inline std::size_t setsIn(const Bytes& read, unsigned channels) {
    std::size_t sets = 0;
    for (std::size_t t = 0; t + 8 <= read.size();) {
        const auto h = Wire::TransactionHeader::read(read.data() + t);
        std::size_t m = t + 8 + (h.hasStatusBlock() ? Wire::STATUS_STRUCTURE_SIZE : 0);
        for (int i = 0; i < h.numberOfMessages; ++i) {
            const std::size_t length = Wire::readU16(read.data() + m + 2);
            sets += (length - 4) / (2 * channels);
            m += 4 + length;
        }
        t += h.totalSize();
    }
    return sets;
}

// The CPUs the benchmark was started on (taskset), taken once.
inline const cpu_set_t& startingCpus() {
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

// The receive thread gets the first of the starting CPUs to itself; the
// consumers' threads, which inherit the affinity of the thread that starts
// them, run on the others.
inline void keepFirstCpu(bool forThisThread) {
    const cpu_set_t& cpus = startingCpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    bool first = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &cpus)) continue;
        if (first == forThisThread || CPU_COUNT(&cpus) == 1) CPU_SET(c, &set);
        if (first && forThisThread) break;
        first = false;
    }
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Like the library's default view handler without a host view: the command
// traffic is not shown, so no text is built for it.
class NoTrafficTextView final : public ServerModel::DefaultViewInterfaceAdapter {
    void updateCommandResponseBytes(std::span<const std::uint8_t>) override {}
    void updateCommandDataBytes(std::span<const std::uint8_t>) override {}
};

// Sense configuration is not exercised by the benches: nothing is sent.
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

// Sensing as during a stream of `channels` channels at 1 kHz into the
// shared-memory ring: what the session start and startSensing set up.
inline void streamIntoRing(ServerModel::SensingService& sensing, ServerModel::CommandManager& cm,
                           ServerModel::SM_Utility& ring, int channels) {
    sensing.attach(cm, nullptr);
    sensing.getSenseDataQueue().setNumChannels(channels);
    sensing.getSenseDataQueue().setDataRate(2);
    sensing.setUseIPC(true);
    ring.setupIpcProducer();
    sensing.stream().beginStream();
    sensing.stream().setStreamingMode(true);
}

}  // namespace benchstream
