/*
 * Answers the sense and streaming requests and holds the settings they share: channel mask, stream
 * layout, mux, blanking and filters. Each write is checked in full before a setting changes, so a
 * refused request leaves the earlier state. The channel configuration written through
 * handleSense() decides what handleStream() can send; with zero channels it refuses to start or to
 * take a single frame. playFile() loads a recording and keeps it for later use.
 */
#include "SenseEngine.h"

#include <bit>
#include <filesystem>

#include "RecordingReader.h"
#include "TransactionBuilder.h"
#include "base/DataFolder.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace kestsim {

using namespace KestLib;
using namespace KestLib::COM_PROC;

namespace {
constexpr std::uint8_t kMuxUnused = 63;
// A stream transaction must stay below the receiver's 4200-byte length limit
// with a status block in it.
constexpr std::size_t kLargestStreamMessage = 4199 - 16;
constexpr std::uint8_t kFilterSelector = 9;

Bytes u32Bytes(std::uint32_t v) {
    Bytes b(4);
    Wire::writeU32(b.data(), v);
    return b;
}
}  // namespace

// Malformed input does not fail: a surrogate without its partner becomes U+FFFD, and an odd last
// byte is ignored.
std::string utf16leToUtf8(std::span<const std::uint8_t> b) {
    std::string out;
    // Appends one code point as one to four UTF-8 bytes; U+00E9, for example, becomes 0xC3 0xA9.
    auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        const std::uint32_t u = Wire::readU16(b.data() + i);
        // A high surrogate is combined only when two more bytes follow, so the read of the low
        // half stays in range.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
            const std::uint32_t lo = Wire::readU16(b.data() + i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // 0xD83D followed by 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
}

// Stops the stream before its settings are replaced. The loaded recording and its path are not
// touched here.
void SenseEngine::reset() {
    streamer_.stop();
    config_ = StreamConfig{0, 1, 2};
    mask_.fill(0);
    mux_.fill(kMuxUnused);
    blanking_ = 0;
    for (auto& f : filters_) f = {kFilterSelector, 0};
}

// Takes two forms, told apart by length: 34 bytes with a 32-byte channel mask, or 4 bytes with a
// u16 channel count. Both end in samples per packet and rate index. The result is built in locals
// and stored only after the last check.
Reply SenseEngine::writeChannelConfig(std::span<const std::uint8_t> b) {
    StreamConfig next;
    std::array<std::uint8_t, 32> mask{};
    if (b.size() == 34) {
        std::copy(b.begin(), b.begin() + 32, mask.begin());
        // The long form carries no count, so the set bits of the mask give it.
        for (const auto byte : mask) next.channels += static_cast<unsigned>(std::popcount(byte));
        next.samplesPerPacket = b[32];
        next.rateIndex = b[33];
    } else if (b.size() == 4) {
        next.channels = Wire::readU16(b.data());
        if (next.channels > 256) return Reply::fail(COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT);
        // The short form switches on the lowest channels: 10 channels give mask bytes 0xFF and
        // 0x03.
        for (unsigned i = 0; i < next.channels; ++i)
            mask[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        next.samplesPerPacket = b[2];
        next.rateIndex = b[3];
    } else {
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    }
    if (next.rateIndex > 2 || next.samplesPerPacket == 0)
        return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    if (next.messageBytes() > kLargestStreamMessage)
        return Reply::fail(COM_ERR_SENSE_CH_CFG_TOO_BIG_2_FIT);
    // Tested last, so a malformed request gets its parameter error even while a stream runs.
    if (streamer_.running()) return Reply::fail(COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE);
    config_ = next;
    mask_ = mask;
    return Reply::ok();
}

Bytes SenseEngine::readChannelConfig() const {
    // Replies in the 34-byte form even after a short write, so the answer can be sent back as a
    // write request.
    Bytes out(mask_.begin(), mask_.end());
    out.push_back(static_cast<std::uint8_t>(config_.samplesPerPacket));
    out.push_back(static_cast<std::uint8_t>(config_.rateIndex));
    return out;
}

Reply SenseEngine::handleSense(const Request& r) {
    const auto& b = r.payload;
    switch (r.subId) {
        case SENSE_READ_SENSE_CH_CFG:
            return Reply::ok(readChannelConfig());
        case SENSE_WRITE_SENSE_CH_CFG:
            return writeChannelConfig(b);
        case SENSE_READ_SENSE_MUX_CFG:
            return Reply::ok(Bytes(mux_.begin(), mux_.end()));
        case SENSE_WRITE_SENSE_MUX_CFG: {
            // Entries come in pairs. A shorter write replaces only the leading entries and leaves
            // the rest as they were.
            if (b.empty() || b.size() % 2 || b.size() > mux_.size())
                return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The whole list is checked before the copy, so one bad entry cannot leave the table
            // half changed.
            for (const auto v : b) {
                if (v > kMuxUnused) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            }
            std::copy(b.begin(), b.end(), mux_.begin());
            return Reply::ok();
        }
        case SENSE_READ_SENSE_BLANK_VAL:
            return Reply::ok(u32Bytes(blanking_));
        case SENSE_WRITE_SENSE_BLANK_VAL:
            if (b.size() != 4) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            blanking_ = Wire::readU32(b.data());
            return Reply::ok();
        case SENSE_WRITE_INPUT_LPF:
        case SENSE_WRITE_OUTPUT_LPF:
        case SENSE_WRITE_HPF: {
            if (b.size() != 2 || b[1] > 3) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
            // The index is the distance from the first write ID, so the three write IDs must be
            // consecutive and in the same order as the three read IDs below.
            filters_[r.subId - SENSE_WRITE_INPUT_LPF] = {b[0], b[1]};
            return Reply::ok();
        }
        case SENSE_READ_INPUT_LPF:
        case SENSE_READ_OUTPUT_LPF:
        case SENSE_READ_HPF: {
            const auto& f = filters_[r.subId - SENSE_READ_INPUT_LPF];
            return Reply::ok(Bytes(f.begin(), f.end()));
        }
        default:
            return Reply::fail(COM_ERR_UNKNOWN_SENSE_SUBCOMMAND);
    }
}

Reply SenseEngine::handleStream(const Request& r, std::uint64_t nowMs,
                                std::uint32_t droppedPackets) {
    switch (r.subId) {
        case STREAM_START:
            if (config_.channels == 0) return Reply::fail(COM_ERR_NO_STREAM_ZERO_CH_CONFIG);
            if (streamer_.running()) return Reply::fail(COM_ERR_ALREADY_IN_RUNMODE);
            streamer_.start(nowMs, config_);
            return Reply::ok();
        case STREAM_STOP:
            // Answers ok whether or not a stream was running.
            streamer_.stop();
            return Reply::ok();
        case STREAM_SINGLE_FRAME: {
            if (config_.channels == 0) return Reply::fail(COM_ERR_NO_STREAM_ZERO_CH_CONFIG);
            if (streamer_.running()) return Reply::fail(COM_ERR_COMMAND_NOT_AVAIL_RUN_MODE);
            std::vector<std::int16_t> set(config_.channels);
            // Keeps the low 32 bits of the millisecond count, so the tic wraps to 0 after about
            // 49.7 days.
            const auto tic = static_cast<std::uint32_t>(nowMs);
            // The set index is always 0, so with a recording as the source each single frame shows
            // its first row.
            source().fill(0, tic, set);
            Bytes out = u32Bytes(tic);
            // Samples follow the 4-byte tic, low byte first: -2 goes out as 0xFE 0xFF.
            for (const auto v : set) {
                out.push_back(static_cast<std::uint8_t>(v));
                out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
            }
            return Reply::ok(std::move(out));
        }
        case STREAM_READ_DROPPED_PKT_CNT:
            return Reply::ok(u32Bytes(droppedPackets));
        default:
            return Reply::fail(COM_ERR_UNKNOWN_STREAMING_SUBCOMMAND);
    }
}

Reply SenseEngine::playFile(std::span<const std::uint8_t> utf16Name) {
    if (utf16Name.empty() || utf16Name.size() % 2) return Reply::fail(COM_ERR_PARM_OUT_OF_RANGE);
    const std::string name = utf16leToUtf8(utf16Name);
    std::error_code ec;
    std::string path = name;
    // The name is tried as given first, and only when that is no regular file is it looked up
    // through dataFilePath().
    if (!std::filesystem::is_regular_file(path, ec)) path = dataFilePath(name);
    auto result = readRecording(path);
    // Returns before recorded_ is assigned, so a failed load keeps the earlier recording and path.
    if (const auto* e = std::get_if<RecordingError>(&result)) return Reply::fail(e->code);
    // Moves the samples out of result instead of copying them, which matters for large files;
    // result must not be read afterwards.
    recorded_ = std::make_unique<RecordedSource>(std::get<Recording>(std::move(result)));
    recordingPath_ = path;
    return Reply::ok();
}

}  // namespace kestsim
