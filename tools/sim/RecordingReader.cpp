/*
 * Turns a recording file into rows of int16 samples, or into an error code with a reason.
 * readRecording() loads the whole file, looks at its first eight bytes and hands the bytes to
 * parseNs2() or parseCsv(). Both parsers work on memory alone and give up at the first malformed
 * piece, so a returned Recording has at least one sample and whole rows only.
 */
#include "RecordingReader.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using COM_PROC::COM_ERR_FILE_OPEN;
using COM_PROC::COM_ERR_FILE_READ;
using COM_PROC::COM_ERR_FILE_SIZE;

namespace {
constexpr std::size_t kBasicHeader = 314;
constexpr std::size_t kExtendedHeader = 66;
// Offsets in the basic header.
constexpr std::size_t kSpecMajor = 8, kBytesInHeader = 10, kPeriod = 286, kResolution = 290,
                      kChannelCount = 310;

RecordingError fail(std::uint32_t code, std::string reason) {
    return {code, std::move(reason)};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// OutOfRange is kept apart from NotNumbers so that a first line with too large a number is
// reported, not skipped as a header.
enum class Row { Values, NotNumbers, OutOfRange };

// Clears out first, so the caller can reuse one vector. After a failure out may still hold the
// fields before the bad one. An empty field, as in "1,,2" or after a trailing comma, gives
// NotNumbers.
Row parseRow(std::string_view line, std::vector<std::int16_t>& out) {
    out.clear();
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = line.find(',', begin);
        const std::string_view field =
            trim(line.substr(begin, end == std::string_view::npos ? end : end - begin));
        long v = 0;
        const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        // The pointer check catches trailing text such as "12a". A number too big for long is
        // still consumed whole, so it gets past here and ends as OutOfRange below.
        if (field.empty() || p != field.data() + field.size() ||
            ec == std::errc::invalid_argument) {
            return Row::NotNumbers;
        }
        if (ec != std::errc() || v < -32768 || v > 32767) return Row::OutOfRange;
        out.push_back(static_cast<std::int16_t>(v));
        if (end == std::string_view::npos) return Row::Values;
        begin = end + 1;
    }
}
}  // namespace

RecordingResult parseNs2(std::span<const std::uint8_t> b) {
    // The offsets read below all lie inside the basic header, so this check must come first.
    if (b.size() < kBasicHeader)
        return fail(COM_ERR_FILE_SIZE, "shorter than the NS2 basic header");
    if (std::memcmp(b.data(), "NEURALCD", 8) != 0)
        return fail(COM_ERR_FILE_READ, "no NEURALCD mark");
    const unsigned major = b[kSpecMajor];
    if (major < 2 || major > 3) return fail(COM_ERR_FILE_READ, "unsupported NS2 format version");
    const std::uint32_t headerBytes = Wire::readU32(b.data() + kBytesInHeader);
    const std::uint32_t period = Wire::readU32(b.data() + kPeriod);
    const std::uint32_t resolution = Wire::readU32(b.data() + kResolution);
    const std::uint32_t channels = Wire::readU32(b.data() + kChannelCount);
    if (channels == 0 || channels > kMaxRecordingChannels)
        return fail(COM_ERR_FILE_READ, "bad channel count");
    // With 8 channels the header needs at least 314 + 66 * 8 = 842 bytes. A longer one is accepted
    // and the surplus skipped, since the data begins at headerBytes. The channel limit checked
    // above keeps the product far from overflow.
    if (headerBytes < kBasicHeader + kExtendedHeader * channels || headerBytes > b.size()) {
        return fail(COM_ERR_FILE_SIZE, "header length does not fit the file");
    }
    for (std::uint32_t i = 0; i < channels; ++i) {
        const std::uint8_t* ext = b.data() + kBasicHeader + kExtendedHeader * i;
        if (ext[0] != 'C' || ext[1] != 'C')
            return fail(COM_ERR_FILE_READ, "extended header is not CC");
    }
    const std::size_t tsBytes = major >= 3 ? 8 : 4;
    // A resolution of 30000 and a period of 30 give 1000 Hz. A zero period gives rate 0, unknown,
    // and avoids the division.
    Recording rec{"ns2", channels, {}, period ? resolution / period : 0};
    std::size_t off = headerBytes;
    while (off < b.size()) {
        // Compares with what is left instead of adding to off; off never passes b.size(), so the
        // subtraction cannot wrap.
        if (b.size() - off < 1 + tsBytes + 4)
            return fail(COM_ERR_FILE_SIZE, "truncated data packet header");
        if (b[off] != 0x01) return fail(COM_ERR_FILE_READ, "data packet does not begin with 0x01");
        const std::uint32_t points = Wire::readU32(b.data() + off + 1 + tsBytes);
        off += 1 + tsBytes + 4;
        // Needs 64 bits, because a 32-bit point count times up to 512 bytes per point can exceed
        // 32 bits. 40 points of 8 channels make 640 bytes.
        const std::uint64_t bytes = std::uint64_t{points} * channels * 2;
        if (bytes > b.size() - off) return fail(COM_ERR_FILE_SIZE, "truncated data packet");
        for (std::uint64_t i = 0; i < bytes; i += 2)
            rec.samples.push_back(Wire::readI16(b.data() + off + i));
        off += static_cast<std::size_t>(bytes);
    }
    if (rec.samples.empty()) return fail(COM_ERR_FILE_SIZE, "no data points");
    return rec;
}

RecordingResult parseCsv(std::string_view text) {
    Recording rec{"csv", 0, {}, 0};
    std::vector<std::int16_t> row;
    bool first = true;
    std::size_t begin = 0, lineNo = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(begin, end - begin));
        // For a last line without a newline this becomes text.size() + 1, which ends the loop.
        begin = end + 1;
        ++lineNo;
        // Skipped lines still count in lineNo, so messages give the true line, and they leave
        // first set, so a header may follow comments.
        if (line.empty() || line.front() == '#') continue;
        const bool wasFirst = first;
        first = false;
        const Row kind = parseRow(line, row);
        if (kind == Row::NotNumbers && wasFirst) continue;  // the header line
        if (kind != Row::Values) {
            return fail(COM_ERR_FILE_READ,
                        "line " + std::to_string(lineNo) + " is not int16 values");
        }
        // The first row of values fixes the column count that later rows must match.
        if (rec.channels == 0) {
            if (row.size() > kMaxRecordingChannels)
                return fail(COM_ERR_FILE_READ, "more than 256 columns");
            rec.channels = static_cast<unsigned>(row.size());
        } else if (row.size() != rec.channels) {
            return fail(COM_ERR_FILE_READ,
                        "line " + std::to_string(lineNo) + " has another column count");
        }
        rec.samples.insert(rec.samples.end(), row.begin(), row.end());
    }
    if (rec.samples.empty()) return fail(COM_ERR_FILE_SIZE, "no sample lines");
    return rec;
}

RecordingResult readRecording(const std::string& path) {
    std::error_code ec;
    // The overload with ec does not throw; a path that cannot be examined counts as no file.
    if (!std::filesystem::is_regular_file(path, ec))
        return fail(COM_ERR_FILE_OPEN, "no file " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(COM_ERR_FILE_OPEN, "cannot open " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return fail(COM_ERR_FILE_READ, "cannot read " + path);
    // Checked before the buffer is allocated, so this limit also bounds the memory taken for it.
    if (static_cast<std::uint64_t>(size) > kMaxRecordingBytes)
        return fail(COM_ERR_FILE_SIZE, "file too big");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return fail(COM_ERR_FILE_READ, "cannot read " + path);
    }
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "NEURALCD", 8) == 0) return parseNs2(bytes);
    // An empty file ends up here too, and parseCsv() answers it with the "no sample lines" error.
    return parseCsv(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestsim
