#include "sense/SenseCommands.h"

#include <algorithm>

#include "kestlib_codes.h"

namespace ServerModel::SenseCommands {

std::vector<std::uint8_t> channelForm(std::span<const std::uint8_t> channelBits,
                                      std::uint8_t samplesPerPacket, std::uint8_t dataRateIndex) {
    // The mask is copied at whatever length it comes in, so the 34-byte size holds only when the
    // caller passes 32 bytes.
    std::vector<std::uint8_t> out(channelBits.begin(), channelBits.end());
    out.push_back(samplesPerPacket);
    out.push_back(dataRateIndex);
    return out;
}

std::vector<std::uint8_t> allChannelsMask() {
    return std::vector<std::uint8_t>(32, 0xFF);
}

std::vector<std::uint8_t> countForm(std::uint16_t numChannels, std::uint8_t samplesPerPacket,
                                    std::uint8_t dataRateIndex) {
    // Low byte first: 256 channels go out as 00 01, 31 channels as 1F 00.
    return {static_cast<std::uint8_t>(numChannels & 0xFF),
            static_cast<std::uint8_t>(numChannels >> 8), samplesPerPacket, dataRateIndex};
}

std::vector<std::uint8_t> muxPayload(std::span<const std::uint8_t> neg,
                                     std::span<const std::uint8_t> pos) {
    std::vector<std::uint8_t> out;
    out.reserve(neg.size() + pos.size());
    const std::size_t pairs = std::max(neg.size(), pos.size());
    // No filler stands in for a missing entry: neg {1} and pos {5, 6} give 1, 5, 6, with the 6 at
    // byte 2 instead of 3. The layout by channel therefore needs tables of equal length.
    for (std::size_t i = 0; i < pairs; ++i) {
        if (i < neg.size()) out.push_back(neg[i]);
        if (i < pos.size()) out.push_back(pos[i]);
    }
    return out;
}

MuxTables defaultMux(bool reversePolarity) {
    MuxTables t;
    t.negative.resize(MAXIMUM_SENSE_CHANNELS);
    t.positive.resize(MAXIMUM_SENSE_CHANNELS);
    for (int i = 0; i < MAXIMUM_SENSE_CHANNELS; ++i) {
        const auto v = static_cast<std::uint8_t>(i % DEFAULT_ELECTRODES_PER_SLICE);
        t.negative[i] = reversePolarity ? v : MUX_NO_CONTACT;
        t.positive[i] = reversePolarity ? MUX_NO_CONTACT : v;
    }
    return t;
}

std::optional<std::vector<std::uint8_t>> getSenseSettings(
    bool posData, const std::vector<KestLib::SenseChannel>& senseChannels) {
    if (senseChannels.size() > static_cast<std::size_t>(MAXIMUM_SENSE_CHANNELS))
        return std::nullopt;
    std::vector<std::uint8_t> table(MAXIMUM_SENSE_CHANNELS, MUX_UNDEFINED);
    for (std::size_t i = 0; i < senseChannels.size(); ++i) {
        const auto& c = senseChannels[i];
        // Masking comes before the zero test, so 256 counts as 0 and gives MUX_NO_CONTACT; 1 gives
        // contact index 0 and 8 gives 7.
        const auto b =
            static_cast<std::uint8_t>((posData ? c.contactNumber : c.referenceNumber) & 0xFF);
        table[i] = b == 0 ? MUX_NO_CONTACT : static_cast<std::uint8_t>(b - 1);
    }
    return table;
}

std::optional<std::uint8_t> lowPass1FirmwareValue(int code) {
    switch (code) {
        case LPF1_50_HZ_SETTING:
            return 2;
        case LPF1_100_HZ_SETTING:
            return 1;
        case LPF1_450_HZ_SETTING:
            return 0;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint8_t> lowPass2FirmwareValue(int code) {
    switch (code) {
        case LPF2_100_HZ_SETTING:
            return 3;
        case LPF2_350_HZ_SETTING:
            return 1;
        case LPF2_1700_HZ_SETTING:
            return 0;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint8_t> highPassFirmwareValue(int code) {
    if (code == HPF_0_85_HZ_SETTING) return 0;
    return std::nullopt;
}

const char* rateText(int dataRateIndex) {
    return dataRateIndex == 0 ? "250 Hz" : dataRateIndex == 1 ? "500 Hz" : "1000 Hz";
}

std::vector<std::uint8_t> utf16le(const std::string& utf8) {
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        // The replacement character and a one-byte step are the defaults: a stray or truncated
        // lead byte yields one U+FFFD and the scan resumes at the very next byte.
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        const unsigned char c = s[i];
        // The bound is tested first, so a sequence cut off by the end of the text never reads past
        // it.
        auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && cont(1)) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
            // An overlong form is consumed whole: C0 80 gives a single U+FFFD, not two.
            if (cp < 0x80) cp = 0xFFFD;
        } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
            if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
        } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        i += len;
        // Above FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose top ten
        // bits 0x3D and low ten bits 0x200 give D83D DE00, written as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

}  // namespace ServerModel::SenseCommands
