#pragma once
// The messages the stream publisher sends (docs/network-stream.md is the
// format subscribers rely on): one ZeroMQ message of two frames each, the
// topic ("samples", "events", "status", "clock", "meta") and the body. Every
// body starts with the common header; a samples body goes on with the samples
// header and the int16 values [sets][channels]; the other bodies go on with
// UTF-8 JSON. All fields little-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ServerModel::NetWire {

inline constexpr char MAGIC[4] = {'K', 'S', 'T', 'M'};
inline constexpr std::uint16_t FORMAT_VERSION = 1;
inline constexpr std::size_t COMMON_BYTES = 40;
inline constexpr std::size_t SAMPLES_HEADER_BYTES = 72;

enum class Kind : std::uint16_t { Samples = 1, Events = 2, Status = 3, Clock = 4, Meta = 5 };

// The topic frame of each kind.
std::string_view topicOf(Kind kind);

struct CommonHeader {
    Kind kind = Kind::Samples;
    std::uint32_t deviceId = 0;
    std::uint32_t headerBytes = COMMON_BYTES;  // where the payload starts
    std::uint64_t sequence = 0;    // samples: the batch sequence; else this topic's messages
    std::int64_t monotonicNs = 0;  // host steady clock: arrival of the batch, or when sent
    std::int64_t realtimeNs = 0;   // host wall clock, the same moment
};

struct SamplesHeader {
    CommonHeader common;
    std::uint64_t firstIndex = 0;  // the first set's index in its stream
    std::uint64_t firstTic = 0;    // the first set's device tic, widened to 64 bits
    std::uint32_t stream = 0;      // the stream's ordinal (1, 2, ...)
    std::uint16_t channels = 0;
    std::uint16_t sets = 0;
    std::uint32_t rateHz = 0;
    std::int32_t lostSets = 0;  // sets missing between the previous batch and this one
};

inline constexpr std::size_t samplesBodyBytes(std::size_t channels, std::size_t sets) {
    return SAMPLES_HEADER_BYTES + 2 * channels * sets;
}

// Writes the headers into the start of `out` (at least COMMON_BYTES, or
// SAMPLES_HEADER_BYTES for the samples header).
void writeCommon(std::span<std::uint8_t> out, const CommonHeader& header);
void writeSamplesHeader(std::span<std::uint8_t> out, const SamplesHeader& header);
// A whole body of a JSON topic: the common header, then the text.
std::string jsonBody(CommonHeader header, std::string_view json);

// Reading (subscribers written in C++, tests): nullopt when the bytes are not
// a body of this format (magic, version, sizes).
std::optional<CommonHeader> readCommon(std::span<const std::uint8_t> body);
std::optional<SamplesHeader> readSamplesHeader(std::span<const std::uint8_t> body);

// The time service's answer to one request (docs/network-stream.md, "Time"):
// "TIME" + t0 -> "TIME" + t0 + t1 (`receivedNs`) + t2 (`sendingNs()`, read
// last); "INFO" -> "INFO" + `info()`; anything else -> an "ERR " text.
std::string answerTimeRequest(std::span<const std::uint8_t> request, std::int64_t receivedNs,
                              const std::function<std::int64_t()>& sendingNs,
                              const std::function<std::string()>& info);


}  // namespace ServerModel::NetWire
