/*
 * Turns headers and JSON texts into message bodies and back, at fixed byte offsets and
 * independently of the host's byte order and struct padding. The writers and readers mirror each
 * other offset by offset, so a field moved in one has to move in the other. The readers check the
 * sizes before they touch the payload; the writers rely on the caller for enough room. The time
 * service's replies are built with the same helpers.
 */
#include "net/NetWire.h"

#include <cstring>

#include <fmt/format.h>

namespace ServerModel::NetWire {
namespace {
// Writes the low byte first: 0x0102 as 16 bits at offset 4 gives out[4] = 0x02 and out[5] = 0x01.
// There is no bounds check.
template <class T>
void put(std::span<std::uint8_t> out, std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <class T>
T get(std::span<const std::uint8_t> in, std::size_t at) {
    // Collected unsigned in 64 bits; the final cast to T brings back the sign of a negative field
    // such as lostSets.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
    return static_cast<T>(v);
}
}  // namespace

std::string_view topicOf(Kind kind) {
    switch (kind) {
        case Kind::Samples:
            return "samples";
        case Kind::Events:
            return "events";
        case Kind::Status:
            return "status";
        case Kind::Clock:
            return "clock";
        case Kind::Meta:
            return "meta";
    }
    return "unknown";
}

void writeCommon(std::span<std::uint8_t> out, const CommonHeader& h) {
    std::memcpy(out.data(), MAGIC, sizeof MAGIC);
    put<std::uint16_t>(out, 4, FORMAT_VERSION);
    put<std::uint16_t>(out, 6, static_cast<std::uint16_t>(h.kind));
    put<std::uint32_t>(out, 8, h.deviceId);
    put<std::uint32_t>(out, 12, h.headerBytes);
    put<std::uint64_t>(out, 16, h.sequence);
    put<std::int64_t>(out, 24, h.monotonicNs);
    put<std::int64_t>(out, 32, h.realtimeNs);
}

void writeSamplesHeader(std::span<std::uint8_t> out, const SamplesHeader& h) {
    // Works on a copy, so the kind and header size are right whatever the caller left in h.common.
    CommonHeader common = h.common;
    common.kind = Kind::Samples;
    common.headerBytes = SAMPLES_HEADER_BYTES;
    writeCommon(out, common);
    put<std::uint64_t>(out, 40, h.firstIndex);
    put<std::uint64_t>(out, 48, h.firstTic);
    put<std::uint32_t>(out, 56, h.stream);
    put<std::uint16_t>(out, 60, h.channels);
    put<std::uint16_t>(out, 62, h.sets);
    put<std::uint32_t>(out, 64, h.rateHz);
    put<std::int32_t>(out, 68, h.lostSets);
}

std::string jsonBody(CommonHeader header, std::string_view json) {
    header.headerBytes = COMMON_BYTES;
    std::string body(COMMON_BYTES + json.size(), '\0');
    writeCommon({reinterpret_cast<std::uint8_t*>(body.data()), COMMON_BYTES}, header);
    std::memcpy(body.data() + COMMON_BYTES, json.data(), json.size());
    return body;
}

std::optional<CommonHeader> readCommon(std::span<const std::uint8_t> in) {
    if (in.size() < COMMON_BYTES || std::memcmp(in.data(), MAGIC, sizeof MAGIC) != 0 ||
        get<std::uint16_t>(in, 4) != FORMAT_VERSION)
        return std::nullopt;
    CommonHeader h;
    h.kind = static_cast<Kind>(get<std::uint16_t>(in, 6));
    h.deviceId = get<std::uint32_t>(in, 8);
    h.headerBytes = get<std::uint32_t>(in, 12);
    h.sequence = get<std::uint64_t>(in, 16);
    h.monotonicNs = get<std::int64_t>(in, 24);
    h.realtimeNs = get<std::int64_t>(in, 32);
    // The header may be longer than the common part, as for samples, but has to end inside the
    // body, so a payload offset taken from it stays in range.
    if (h.headerBytes < COMMON_BYTES || h.headerBytes > in.size()) return std::nullopt;
    return h;
}

std::optional<SamplesHeader> readSamplesHeader(std::span<const std::uint8_t> in) {
    const auto common = readCommon(in);
    if (!common || common->kind != Kind::Samples || common->headerBytes < SAMPLES_HEADER_BYTES)
        return std::nullopt;
    SamplesHeader h;
    h.common = *common;
    h.firstIndex = get<std::uint64_t>(in, 40);
    h.firstTic = get<std::uint64_t>(in, 48);
    h.stream = get<std::uint32_t>(in, 56);
    h.channels = get<std::uint16_t>(in, 60);
    h.sets = get<std::uint16_t>(in, 62);
    h.rateHz = get<std::uint32_t>(in, 64);
    h.lostSets = get<std::int32_t>(in, 68);
    // The length has to match exactly: 4 channels and 10 sets after a 72-byte header make 72 + 2 x
    // 4 x 10 = 152 bytes. The product is computed in size_t, since two 16-bit counts can exceed 32
    // bits once doubled.
    if (in.size() != common->headerBytes + 2 * std::size_t{h.channels} * h.sets)
        return std::nullopt;
    return h;
}

std::string answerTimeRequest(std::span<const std::uint8_t> request, std::int64_t receivedNs,
                              const std::function<std::int64_t()>& sendingNs,
                              const std::function<std::string()>& info) {
    if (request.size() == 12 && std::memcmp(request.data(), "TIME", 4) == 0) {
        // 4 bytes of tag and three 8-byte times: t0 at 4, t1 at 12, t2 at 20.
        std::string reply(28, '\0');
        const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(reply.data()), 28);
        std::memcpy(out.data(), request.data(), 12);  // "TIME" and t0 as they came
        put<std::int64_t>(out, 12, receivedNs);
        put<std::int64_t>(out, 20, sendingNs());
        return reply;
    }
    if (request.size() == 4 && std::memcmp(request.data(), "INFO", 4) == 0) return "INFO" + info();
    return "ERR unknown request (TIME + 8 bytes, or INFO)";
}

}  // namespace ServerModel::NetWire
