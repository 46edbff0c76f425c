// Recorded sense data as the emulator reads it back (NS2 and CSV): any file
// parses to a recording or to one of the device's file error codes, never a
// crash, a hang or a read out of bounds; a recording is whole rows of 1 to 256
// channels. NS2 files are also built with consistent header and packet lengths
// from the input, so the fuzzer reaches the packet walk; those must read back
// to exactly the points written.
//
// Input: byte 0 bit 0 chooses: 0 the rest is the file (read through a file, as
// the emulator does), 1 the rest drives the NS2 builder.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "FuzzFile.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "sim/RecordingReader.h"

namespace {
namespace Wire = KestLib::Wire;
using Bytes = std::vector<std::uint8_t>;

void checkShape(const kestsim::RecordingResult& result) {
    if (const auto* rec = std::get_if<kestsim::Recording>(&result)) {
        if (rec->channels == 0 || rec->channels > kestsim::kMaxRecordingChannels) __builtin_trap();
        if (rec->samples.empty() || rec->samples.size() % rec->channels != 0) __builtin_trap();
        if (rec->format != "csv" && rec->format != "ns2") __builtin_trap();
    } else {
        const auto code = std::get<kestsim::RecordingError>(result).code;
        if (code != KestLib::COM_PROC::COM_ERR_FILE_OPEN &&
            code != KestLib::COM_PROC::COM_ERR_FILE_READ &&
            code != KestLib::COM_PROC::COM_ERR_FILE_SIZE)
            __builtin_trap();
    }
}

// An NS2 file whose lengths agree; `points` gets every value written.
Bytes buildNs2(FuzzedDataProvider& in, std::vector<std::int16_t>& points) {
    const unsigned major = in.ConsumeIntegralInRange<unsigned>(2, 3);
    const unsigned channels = in.ConsumeIntegralInRange<unsigned>(1, 16);
    const std::size_t header = 314 + 66 * channels;
    Bytes b(header, 0);
    std::memcpy(b.data(), "NEURALCD", 8);
    b[8] = static_cast<std::uint8_t>(major);
    b[9] = in.ConsumeIntegral<std::uint8_t>();
    Wire::writeU32(b.data() + 10, static_cast<std::uint32_t>(header));
    Wire::writeU32(b.data() + 286, in.ConsumeIntegral<std::uint32_t>());  // period
    Wire::writeU32(b.data() + 290, in.ConsumeIntegral<std::uint32_t>());  // resolution
    Wire::writeU32(b.data() + 310, channels);
    for (unsigned c = 0; c < channels; ++c) {
        b[314 + 66 * c] = 'C';
        b[315 + 66 * c] = 'C';
    }
    const std::size_t tsBytes = major >= 3 ? 8 : 4;
    const unsigned packets = in.ConsumeIntegralInRange<unsigned>(1, 4);
    for (unsigned p = 0; p < packets && in.remaining_bytes() > 0; ++p) {
        b.push_back(0x01);
        for (std::size_t i = 0; i < tsBytes; ++i) b.push_back(in.ConsumeIntegral<std::uint8_t>());
        const unsigned n = in.ConsumeIntegralInRange<unsigned>(0, 64);
        const std::size_t at = b.size();
        b.resize(at + 4 + std::size_t{n} * channels * 2);
        Wire::writeU32(b.data() + at, n);
        for (std::size_t i = 0; i < std::size_t{n} * channels; ++i) {
            const auto v = in.ConsumeIntegral<std::int16_t>();
            Wire::writeU16(b.data() + at + 4 + 2 * i, static_cast<std::uint16_t>(v));
            points.push_back(v);
        }
    }
    return b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        const std::string path =
            kestfuzz::scratch().write("recording", std::span(data + 1, size - 1));
        checkShape(kestsim::readRecording(path));
        return 0;
    }
    FuzzedDataProvider in(data + 1, size - 1);
    std::vector<std::int16_t> points;
    const Bytes file = buildNs2(in, points);
    const auto result = kestsim::parseNs2(file);
    checkShape(result);
    const auto* rec = std::get_if<kestsim::Recording>(&result);
    if (points.empty() != (rec == nullptr)) __builtin_trap();
    if (rec && rec->samples != points) __builtin_trap();
    return 0;
}
