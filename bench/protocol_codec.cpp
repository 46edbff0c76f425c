// Encode + decode throughput of typical transactions, as a ratio to memcpy of
// the same bytes measured in the same run (counter "ratio_to_memcpy"; 1.0
// would mean the codec costs no more than copying the bytes).
//
// Typical traffic: a stimulation transaction (mode, CS change, the 46-byte
// waveform image, a pended start) encoded into a warm buffer, and the ENS's
// answer (status block and four responses) walked message by message.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/MessageView.h"
#include "protocol/wire/Transaction.h"

namespace {
namespace K = KestLib;
namespace Wire = KestLib::Wire;
using Clock = std::chrono::steady_clock;

K::Transaction stimulationTransaction() {
    K::Transaction t;
    t.addCommand(K::Command(K::STIM, K::STIM_WRITE_MODE, 2));
    t.addCommand(K::Command(K::STIM, K::STIM_CHANGE_CS, 8));
    t.addCommand(K::Command(K::STIM, K::STIM_WF_WRITE, 46));
    t.addCommand(K::Command(K::STIM, K::STIM_ON_OFF_STRUCT_MS_WRITE, 12));
    t.setSequenceNumber(42);
    return t;
}

std::vector<std::uint8_t> answerOf(K::Transaction& request) {
    std::vector<std::uint8_t> out(8 + 16);
    out[8 + 9] = 0x01;  // waveform 0 busy
    for (const auto& c : request.getCommandList()) {
        std::uint8_t m[12];
        Wire::MessageHeader{c->getCommandId(), c->getSubCommandId(), c->getSequenceNum(), 4}.write(
            m);
        Wire::writeU32(m + 8, 0);
        out.insert(out.end(), m, m + 12);
    }
    Wire::TransactionHeader{0xBAFF, static_cast<std::uint16_t>(request.CommandCount()), 42,
                            static_cast<std::uint16_t>(out.size() - 8)}
        .write(out.data());
    return out;
}

// Walks every message of the transaction; returns a checksum of the headers.
std::uint32_t decode(std::span<const std::uint8_t> bytes) {
    const auto tx = Wire::TransactionView::at(bytes, 0);
    if (!tx) return 0;
    std::uint32_t sum = tx->status.empty() ? 0 : tx->status[9];
    std::size_t at = 0;
    for (int i = 0; i < tx->header.numberOfMessages; ++i) {
        const auto m = Wire::MessageView::at(tx->body, at);
        if (!m) break;
        sum += m->header.commandId + m->header.subCommandId + m->header.sequenceNum;
        if (!m->payload.empty()) sum += m->payload[0];
        at += m->bytes.size();
    }
    return sum;
}

void BM_CodecVersusMemcpy(benchmark::State& state) {
    K::Transaction request = stimulationTransaction();
    const std::vector<std::uint8_t> answer = answerOf(request);
    std::vector<std::uint8_t> encoded;
    encoded.reserve(1024);
    request.encodeInto(encoded);
    const std::vector<std::uint8_t> source = [&] {
        std::vector<std::uint8_t> s = encoded;
        s.insert(s.end(), answer.begin(), answer.end());
        return s;
    }();
    std::vector<std::uint8_t> copy(source.size());
    constexpr int kBatch = 1000;
    double codecSeconds = 0, memcpySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            request.encodeInto(encoded);
            benchmark::DoNotOptimize(encoded.data());
            benchmark::DoNotOptimize(decode(answer));
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(copy.data(), source.data(), source.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        const double codec = std::chrono::duration<double>(t1 - t0).count();
        codecSeconds += codec;
        memcpySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(codec);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch *
                            static_cast<std::int64_t>(source.size()));
    state.counters["bytes_per_exchange"] = static_cast<double>(source.size());
    state.counters["ratio_to_memcpy"] = memcpySeconds > 0 ? codecSeconds / memcpySeconds : 0;
}
BENCHMARK(BM_CodecVersusMemcpy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
