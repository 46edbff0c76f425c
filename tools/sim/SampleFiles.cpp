/*
 * Generates two recordings from one formula, as CSV text and as NS2 bytes, and writes them into a
 * directory. Both builders take their numbers from sampleValue(), so the 64 CSV rows equal the
 * first 64 NS2 rows. The contents depend on constants alone, so each run gives the same bytes.
 */
#include "SampleFiles.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;

namespace {
constexpr unsigned kChannels = 8;
constexpr unsigned kCsvRows = 64;
constexpr unsigned kNs2Rows = 100;

// Copies at most width bytes and no terminating zero; shorter texts end in zeros only because the
// buffer starts zeroed. The buffer must already be long enough, as nothing is appended.
void putText(std::vector<std::uint8_t>& out, std::size_t at, const char* text, std::size_t width) {
    std::memcpy(out.data() + at, text, std::min(std::strlen(text), width));
}
}  // namespace

std::int16_t sampleValue(unsigned ch, unsigned row) {
    // A ramp per channel with a sign change every 16 rows, so offsets, order and
    // negative values all show.
    const int v = static_cast<int>(ch) * 1000 + static_cast<int>(row) * 7 - 300;
    // Channel 2, row 20 gives 2000 + 140 - 300 = 1840, negated to -1840 because 20 / 16 is odd.
    // The largest value in the files is 7393, for channel 7, row 99, so the cast loses nothing.
    return static_cast<std::int16_t>(((row / 16) % 2) ? -v : v);
}

std::string sampleCsv() {
    std::string text = "# kest-ens-sim sample recording: 8 channels, one sample set per line\n";
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // "literal" + std::string temporaries.
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        // These names are not numbers, which is how parseCsv() recognises the line as a header.
        text += ch ? ",ch" : "ch";
        text += std::to_string(ch);
    }
    text += "\n";
    for (unsigned row = 0; row < kCsvRows; ++row) {
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            if (ch) text += ',';
            text += std::to_string(sampleValue(ch, row));
        }
        text += "\n";
    }
    return text;
}

std::vector<std::uint8_t> sampleNs2() {
    // 314 + 66 * 8 = 842 bytes, zero-filled, so fields not set below read as 0.
    const std::size_t headerBytes = 314 + 66 * kChannels;
    std::vector<std::uint8_t> out(headerBytes, 0);
    putText(out, 0, "NEURALCD", 8);
    out[8] = 2;  // format version 2.3
    out[9] = 3;
    Wire::writeU32(out.data() + 10, static_cast<std::uint32_t>(headerBytes));
    putText(out, 14, "kest-ens-sim", 16);
    putText(out, 30, "generated sample", 256);
    Wire::writeU32(out.data() + 286, 30);     // period: 1000 Hz at 30 kHz
    Wire::writeU32(out.data() + 290, 30000);  // time resolution
    Wire::writeU32(out.data() + 310, kChannels);
    for (unsigned ch = 0; ch < kChannels; ++ch) {
        std::uint8_t* e = out.data() + 314 + 66 * ch;
        e[0] = 'C';
        e[1] = 'C';
        Wire::writeU16(e + 2, static_cast<std::uint16_t>(ch + 1));
        const std::string label = "ch" + std::to_string(ch);
        std::memcpy(e + 4, label.data(), label.size());
        e[20] = 1;                                  // physical connector
        e[21] = static_cast<std::uint8_t>(ch + 1);  // connector pin
        // Negative limits are stored in two's complement: -32767 becomes 0x8001.
        Wire::writeU16(e + 22, static_cast<std::uint16_t>(-32767));
        Wire::writeU16(e + 24, 32767);
        Wire::writeU16(e + 26, static_cast<std::uint16_t>(-8191));
        Wire::writeU16(e + 28, 8191);
        std::memcpy(e + 30, "uV", 2);
    }
    const unsigned packets[] = {40, kNs2Rows - 40};
    unsigned row = 0;
    for (const unsigned points : packets) {
        // Nine bytes: the 0x01 mark, a 4-byte timestamp and a 4-byte point count, the layout for
        // versions below 3.
        std::uint8_t head[9] = {0x01};
        // row runs on across the packets, so the second one is stamped 40 * 30 = 1200, in units of
        // the time resolution.
        Wire::writeU32(head + 1, row * 30);
        Wire::writeU32(head + 5, points);
        out.insert(out.end(), head, head + sizeof head);
        for (unsigned i = 0; i < points; ++i, ++row) {
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                std::uint8_t v[2];
                Wire::writeU16(v, static_cast<std::uint16_t>(sampleValue(ch, row)));
                out.insert(out.end(), v, v + 2);
            }
        }
    }
    return out;
}

std::string writeSampleFiles(const std::string& dir) {
    // Binary mode keeps line ends as "\n" on platforms that would translate them. The directory
    // must exist, since opening a stream does not create it.
    std::ofstream csv(dir + "/" + kSampleCsvName, std::ios::binary | std::ios::trunc);
    csv << sampleCsv();
    const auto ns2 = sampleNs2();
    std::ofstream bin(dir + "/" + kSampleNs2Name, std::ios::binary | std::ios::trunc);
    bin.write(reinterpret_cast<const char*>(ns2.data()), static_cast<std::streamsize>(ns2.size()));
    if (!csv || !bin) return "cannot write the sample files into " + dir;
    return {};
}

}  // namespace kestsim
