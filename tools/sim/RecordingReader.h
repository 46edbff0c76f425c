#pragma once
// Reads recorded sense data for SIMULATE_ENS_DATA_FROM_FILE (docs/emulator.md,
// "Sample file formats"):
//  - NS2: the NEURALCD continuous-data layout (format version 2.2, 2.3 or 3.x): the
//    314-byte basic header, one 66-byte "CC" extended header per channel, then
//    data packets (0x01, timestamp of 4 bytes, 8 from version 3.0 on, u32 number of
//    points, points of one int16 per channel).
//  - CSV: one sample set per line, comma-separated int16 values, the same count
//    on every line; an optional header line first; blank lines and lines
//    beginning with '#' are skipped.
// Failures are the device's file error codes: COM_ERR_FILE_OPEN (cannot open),
// COM_ERR_FILE_READ (malformed), COM_ERR_FILE_SIZE (empty, truncated, too big).

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "RecordedSource.h"

namespace kestsim {

struct RecordingError {
    std::uint32_t code = 0;
    std::string reason;
};

using RecordingResult = std::variant<Recording, RecordingError>;

inline constexpr std::size_t kMaxRecordingBytes = 256u << 20;
inline constexpr unsigned kMaxRecordingChannels = 256;

// Opens the file read-only and parses it: NS2 when it begins with "NEURALCD",
// else CSV.
RecordingResult readRecording(const std::string& path);
RecordingResult parseNs2(std::span<const std::uint8_t> bytes);
RecordingResult parseCsv(std::string_view text);

}  // namespace kestsim
