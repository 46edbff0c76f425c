#pragma once
// The sample recordings kept in tools/sim/samples/, generated here so that they
// can be rebuilt byte for byte (kest-ens-sim --write-samples DIR) and checked by
// a test: 8 channels of deterministic values, 64 sample sets as CSV and 100 as
// NS2 (two data packets, format version 2.3, 1000 Hz).

#include <string>
#include <vector>

#include <cstdint>

namespace kestsim {

inline constexpr const char* kSampleCsvName = "sample-8ch.csv";
inline constexpr const char* kSampleNs2Name = "sample-8ch.ns2";

// The value of channel `ch` in sample set `row` of both samples.
std::int16_t sampleValue(unsigned ch, unsigned row);

std::string sampleCsv();
std::vector<std::uint8_t> sampleNs2();

// Writes both files into `dir`; returns "" or the reason it failed.
std::string writeSampleFiles(const std::string& dir);

}  // namespace kestsim
