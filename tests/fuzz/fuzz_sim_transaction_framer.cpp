// The emulator's transaction framer, structure-aware: the input is turned into
// a stream of transactions whose length fields agree (so the fuzzer gets past
// the length checks), transactions with one length off, oversized ones and
// garbage, then fed in arbitrary cuts. No input may crash, hang or read out of
// bounds; every transaction handed on is whole and within the size limit; the
// cuts do not change what comes out; and a stream of only well-formed
// transactions comes out as exactly those transactions.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "protocol/wire/Wire.h"
#include "sim/TransactionFramer.h"

namespace {
namespace Wire = KestLib::Wire;
using Bytes = std::vector<std::uint8_t>;
using Millis = kestsim::TransactionFramer::Millis;
constexpr std::size_t kMaxTransaction = 1024;
constexpr Millis kPartialTimeout{1000};

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// One transaction of `count` messages with consistent lengths.
Bytes transaction(FuzzedDataProvider& in, unsigned count, std::size_t maxPayload) {
    Bytes t(Wire::TRANSACTION_HEADER_SIZE);
    const auto seq = in.ConsumeIntegral<std::uint16_t>();
    for (unsigned i = 0; i < count; ++i) {
        put16(t, in.ConsumeIntegral<std::uint16_t>());  // command id
        put16(t, in.ConsumeIntegral<std::uint16_t>());  // sub id
        put16(t, in.ConsumeIntegral<std::uint16_t>());  // sequence number
        const auto n = in.ConsumeIntegralInRange<std::size_t>(0, maxPayload);
        put16(t, static_cast<std::uint16_t>(n));
        for (std::size_t k = 0; k < n; ++k) t.push_back(in.ConsumeIntegral<std::uint8_t>());
    }
    Wire::TransactionHeader{Wire::TRANSACTION_ID, static_cast<std::uint16_t>(count), seq,
                            static_cast<std::uint16_t>(t.size() - Wire::TRANSACTION_HEADER_SIZE)}
        .write(t.data());
    return t;
}

struct Event {
    bool error;
    std::uint32_t code;
    std::uint16_t seq;
    Bytes raw;
    bool operator==(const Event&) const = default;
};

std::vector<Event> collect(std::vector<kestsim::FrameEvent> events) {
    std::vector<Event> out;
    for (auto& e : events) {
        if (auto* t = std::get_if<kestsim::FramedTransaction>(&e)) {
            // Whole: the header accounts for every byte, the messages fill it.
            if (t->raw.size() != t->header.totalSize() || t->raw.size() > kMaxTransaction)
                __builtin_trap();
            if (t->raw[0] != 0xFF || t->raw[1] != 0x3A) __builtin_trap();
            if (t->messages.size() != t->header.numberOfMessages) __builtin_trap();
            std::size_t used = Wire::TRANSACTION_HEADER_SIZE;
            for (const auto& m : t->messages) {
                if (m.payload.size() != m.header.payloadLength) __builtin_trap();
                used += Wire::COMMON_MESSAGE_HEADER_SIZE + m.payload.size();
            }
            if (used != t->raw.size()) __builtin_trap();
            out.push_back({false, 0, t->header.sequenceNum, std::move(t->raw)});
        } else {
            const auto& f = std::get<kestsim::FrameError>(e);
            out.push_back({true, f.code, f.seq, {}});
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Bytes stream;
    std::vector<Bytes> wellFormed;
    bool onlyWellFormed = true;
    const unsigned parts = in.ConsumeIntegralInRange<unsigned>(1, 8);
    for (unsigned p = 0; p < parts && in.remaining_bytes() > 0; ++p) {
        Bytes t;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1:  // well formed
                t = transaction(in, in.ConsumeIntegralInRange<unsigned>(1, 4), 64);
                wellFormed.push_back(t);
                break;
            case 2: {  // one length field off
                t = transaction(in, in.ConsumeIntegralInRange<unsigned>(1, 4), 64);
                const std::size_t at = in.ConsumeBool()
                                           ? Wire::TRANSACTION_LEN_OFFSET
                                           : (t.size() > 14 ? 14 : Wire::NUM_MESSAGES_OFFSET);
                const auto delta = in.ConsumeIntegralInRange<int>(-3, 3);
                Wire::writeU16(t.data() + at,
                               static_cast<std::uint16_t>(Wire::readU16(t.data() + at) + delta));
                onlyWellFormed = onlyWellFormed && delta == 0;
                if (delta == 0) wellFormed.push_back(t);
                break;
            }
            case 3:  // well formed but larger than the device takes
                t = transaction(in, 4, 400);
                if (t.size() <= kMaxTransaction)
                    wellFormed.push_back(t);
                else
                    onlyWellFormed = false;
                break;
            case 4:  // cut short: the rest never comes
                t = transaction(in, 1, 64);
                t.resize(in.ConsumeIntegralInRange<std::size_t>(0, t.size()));
                onlyWellFormed = false;
                break;
            default:  // garbage
                t = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 32));
                onlyWellFormed = false;
                break;
        }
        stream.insert(stream.end(), t.begin(), t.end());
    }

    // All at once.
    kestsim::TransactionFramer whole(kMaxTransaction, kPartialTimeout);
    const auto once = collect(whole.feed(stream, Millis(0)));
    if (whole.buffered() > stream.size()) __builtin_trap();

    // In cuts, all within the partial time-out.
    kestsim::TransactionFramer cut(kMaxTransaction, kPartialTimeout);
    std::vector<Event> pieces;
    std::size_t at = 0;
    Millis now{0};
    while (at < stream.size()) {
        const std::size_t n = in.remaining_bytes() > 0
                                  ? in.ConsumeIntegralInRange<std::size_t>(1, stream.size() - at)
                                  : stream.size() - at;
        auto got = collect(cut.feed(std::span(stream).subspan(at, n), now));
        pieces.insert(pieces.end(), got.begin(), got.end());
        at += n;
        if (now < Millis(900)) now += Millis(1);
        if (cut.expire(now)) __builtin_trap();  // nothing waited that long
    }
    if (pieces != once) __builtin_trap();
    if (cut.buffered() != whole.buffered()) __builtin_trap();

    if (onlyWellFormed) {
        if (once.size() != wellFormed.size()) __builtin_trap();
        for (std::size_t i = 0; i < once.size(); ++i)
            if (once[i].error || once[i].raw != wellFormed[i]) __builtin_trap();
        if (whole.buffered() != 0) __builtin_trap();
    }

    // What is left waiting goes at the time-out, and no earlier.
    if (whole.buffered() > 0 && whole.deadline()) {
        if (whole.expire(*whole.deadline() - Millis(1))) __builtin_trap();
        if (!whole.expire(*whole.deadline())) __builtin_trap();
        if (whole.buffered() != 0) __builtin_trap();
    }
    return 0;
}
