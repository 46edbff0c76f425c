/*
 * Keeps the keyed list of cathode and anode pairs of one channel and turns it into byte blocks for
 * device commands. Pairs come in through addPair, either as values or as text decoded by
 * parsePairLine, and fromChannelFile feeds it the lines of a whole definition. The block builders
 * walk pairs_ in insertion order; the static ones compare two channels through containsPair, so
 * that only differences are written. A pair stores one CS value, the anode's, and the cathode's is
 * computed from it when the bytes are built.
 */
#include "stim/StimChannel.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"

namespace KestLib::Types {
namespace {

// Channels log on the manager's logger: they are its registry's items.
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.Types.StimConfigManager");
    return l;
}

// A decimal integer with an optional sign and blanks around it.
bool parseInt(std::string_view text, long long& out) {
    text = trimBlanks(text);
    // std::from_chars accepts a minus sign but no plus, so a leading plus is dropped here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The end test refuses trailing characters: for "12x" the conversion succeeds with 12 but
    // stops before the x. A number too large for long long is refused through ec.
    return ec == std::errc() && end == text.data() + text.size();
}

// Wraps to 8 bits through unsigned arithmetic, which is defined for negative input too: -1 gives
// 255 and 256 gives 0.
std::uint8_t low8(long long v) {
    return static_cast<std::uint8_t>(static_cast<unsigned long long>(v) & 0xFFu);
}

}  // namespace

StimChannel::StimChannel(std::string aChannelName, const std::vector<ContactPair>& initialContacts)
    : channelName_(std::move(aChannelName)) {
    for (const auto& p : initialContacts) addPair(p);
}

// The keys are scanned because the number of pairs would not do: with keys 0 and 2 left after a
// removal, the size 2 is a key in use, while this returns 3. Starting at -1 makes the first key of
// an empty channel 0.
int StimChannel::nextKey() const {
    int highest = -1;
    for (const auto& [key, pair] : pairs_) highest = std::max(highest, key);
    return highest + 1;
}

void StimChannel::addPair(std::uint8_t cathodeIndex, std::uint8_t anodeIndex,
                          std::uint8_t csRegValue) {
    addPair(ContactPair(cathodeIndex, anodeIndex, csRegValue));
}

void StimChannel::addPair(const ContactPair& aContactPair) {
    pairs_.emplace_back(nextKey(), aContactPair);
}

void StimChannel::addPair(const std::string& lineFromFile) {
    addPair(parsePairLine(lineFromFile));
}

ContactPair StimChannel::parsePairLine(const std::string& line) {
    const auto malformed = [&](const char* why) {
        return KestError("malformed pair line '" + line + "': " + why);
    };
    const std::size_t dashE = line.find("-E");
    const std::size_t colon = line.find(':');
    if (line.empty() || dashE == std::string::npos) throw malformed("no \"-E\"");
    if (colon == std::string::npos) throw malformed("no \":\"");
    // The positions are unsigned, so a colon further left would make the length colon - dashE - 2
    // below wrap to a huge value.
    if (colon < dashE + 2) throw malformed("\":\" before the cathode number");
    long long cathodeNumber = 0;
    if (!parseInt(std::string_view(line).substr(dashE + 2, colon - dashE - 2), cathodeNumber) ||
        cathodeNumber < std::numeric_limits<int>::min() ||
        cathodeNumber > std::numeric_limits<int>::max())
        throw malformed("the cathode number does not parse");
    // A position past the end would make substr throw std::out_of_range instead of KestError. A
    // position exactly at the end gives an empty text, which the check below refuses.
    if (colon + 4 > line.size()) throw malformed("no anode");
    long long anodeNumber = 0;
    const std::string_view anodeText = trimBlanks(std::string_view(line).substr(colon + 4));
    if (anodeText.empty() || anodeText.front() == '-' || !parseInt(anodeText, anodeNumber) ||
        anodeNumber > 255)
        throw malformed("the anode number is not 0 to 255");
    const int cathodeSlice = static_cast<unsigned char>(line[0]) - 65;
    const int anodeSlice = static_cast<unsigned char>(line[colon + 1]) - 65;
    // The index is the electrode number minus 1, plus 64 for each slice letter after A, in 8 bits.
    // For "B-E3:A-E4" the cathode is 2 + 64 = 66 and the anode 3 + 0 = 3.
    const std::uint8_t cathode = low8(low8(cathodeNumber - 1) + low8(cathodeSlice * 64LL));
    const std::uint8_t anode = low8(low8(anodeNumber - 1) + low8(anodeSlice * 64LL));
    return ContactPair(cathode, anode, ContactPair::FULL_VALUE);
}

StimChannel StimChannel::fromChannelFile(std::string aChannelName, std::string_view text) {
    StimChannel channel(std::move(aChannelName));
    bool header = true;
    // Each pass cuts one line off the front of the view; a last line without a line feed is taken
    // whole and empties it. The first line is skipped unread, whatever it holds.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // This test comes before the parsing, so the end line need not be a valid pair, and
        // whatever follows it is ignored.
        if (line.find("EOF") != std::string::npos) return channel;
        if (line.find("N/A") != std::string::npos) continue;
        channel.addPair(line);
    }
    throw KestError("no \"EOF\" line");
}

void StimChannel::changeAllPairValues(std::uint8_t aNewCsRegValue) {
    log().debug("changeAllPairValues() called, aNewCsRegValue = {}, for stim channel = {}",
                aNewCsRegValue, channelName_);
    // One write per pair is enough, as the cathode's register value is computed from csRegValue.
    for (auto& [key, pair] : pairs_) pair.csRegValue = aNewCsRegValue;
}

void StimChannel::removePair(std::int16_t aCathodeIndex, std::int16_t anAnodeIndex) {
    std::erase_if(pairs_, [&](const Entry& e) {
        return e.second.cathodeIndex == aCathodeIndex && e.second.anodeIndex == anAnodeIndex;
    });
}

// The reference points into pairs_, so it must not be kept across a call that adds or removes
// pairs. The placeholder goes to the back whatever its key, so keys need not rise along the list.
ContactPair& StimChannel::getContactPair(int index) {
    for (auto& [key, pair] : pairs_)
        if (key == index) return pair;
    pairs_.emplace_back(index, ContactPair(-1, -1, 0));
    return pairs_.back().second;
}

bool StimChannel::containsPair(const ContactPair& p) const {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const Entry& e) { return e.second.isEquals(p); });
}

std::vector<std::uint8_t> StimChannel::getContactPairClearInfo() const {
    std::vector<std::uint8_t> out;
    out.reserve(pairs_.size() * 4);
    for (const auto& [key, p] : pairs_) {
        out.insert(out.end(), {low8(p.cathodeIndex), 0, low8(p.anodeIndex), 0});
    }
    return out;
}

std::vector<std::uint8_t> StimChannel::getContactPairInfo() const {
    std::vector<std::uint8_t> out;
    out.reserve(pairs_.size() * 4);
    for (const auto& [key, p] : pairs_) {
        // The block's present length is the byte offset of this pair, used only to label the log
        // lines: the second pair starts at 4.
        const std::size_t i = out.size();
        log().info("[{}] contactPair.cathodeIndex = {}", i, p.cathodeIndex);
        log().info("[{}] contactPair.anodeIndex = {}", i + 2, p.anodeIndex);
        out.insert(out.end(), {low8(p.cathodeIndex), p.getCsRegisterValueCathode(),
                               low8(p.anodeIndex), p.getCsRegisterValueAnode()});
    }
    return out;
}

int StimChannel::numberOfSamePairs(const StimChannel& newChannel, const StimChannel* oldChannel) {
    if (!oldChannel) return 0;
    int same = 0;
    for (const auto& [key, p] : newChannel.pairs_)
        if (oldChannel->containsPair(p)) ++same;
    return same;
}

// With no old channel there is nothing to switch off, so the block is empty.
std::vector<std::uint8_t> StimChannel::getContactPairClearInfo(const StimChannel& newChannel,
                                                               const StimChannel* oldChannel) {
    std::vector<std::uint8_t> out;
    if (!oldChannel) return out;
    for (const auto& [key, p] : oldChannel->pairs_) {
        if (newChannel.containsPair(p)) continue;
        out.insert(out.end(), {low8(p.cathodeIndex), 0, low8(p.anodeIndex), 0});
    }
    return out;
}

// A pair found in both channels is left out even when its CS value differs, because containsPair
// compares the electrodes alone.
std::vector<std::uint8_t> StimChannel::getContactPairInfo(const StimChannel& newChannel,
                                                          const StimChannel* oldChannel) {
    std::vector<std::uint8_t> out;
    for (const auto& [key, p] : newChannel.pairs_) {
        if (oldChannel && oldChannel->containsPair(p)) continue;
        const std::size_t i = out.size();
        if (log().isDebugEnabled()) {
            log().debug("[{}] contactPair.cathodeIndex = {}", i, p.cathodeIndex);
            log().debug("[{}] newContactPair.getCsRegisterValueCathode() = {}", i + 1,
                        p.getCsRegisterValueCathode());
            log().debug("[{}] contactPair.anodeIndex = {}", i + 2, p.anodeIndex);
            log().debug("[{}] newContactPair.getCsRegisterValueAnode() = {}", i + 3,
                        p.getCsRegisterValueAnode());
        }
        out.insert(out.end(), {low8(p.cathodeIndex), p.getCsRegisterValueCathode(),
                               low8(p.anodeIndex), p.getCsRegisterValueAnode()});
    }
    return out;
}

std::array<std::uint8_t, 256> StimChannel::getAllCsRegisterData(
    const AmplitudeType* theAmplitude) const {
    std::array<std::uint8_t, 256> bytes{};
    for (const auto& [key, p] : pairs_) {
        // The indexes are signed 16-bit values used as array positions, so this test also keeps
        // the writes inside the 256 bytes. Electrodes without a pair keep the 0 from the
        // initialisation.
        if (p.cathodeIndex < 0 || p.anodeIndex < 0 || p.cathodeIndex > 255 || p.anodeIndex > 255)
            continue;
        const auto anode = static_cast<std::size_t>(p.anodeIndex);
        const auto cathode = static_cast<std::size_t>(p.cathodeIndex);
        // A given amplitude takes precedence over the values stored in the pairs. The cathode is
        // written second, so it wins should both indexes name the same electrode.
        bytes[anode] = theAmplitude ? theAmplitude->getCSValue(true) : p.getCsRegisterValueAnode();
        bytes[cathode] =
            theAmplitude ? theAmplitude->getCSValue(false) : p.getCsRegisterValueCathode();
    }
    return bytes;
}

}  // namespace KestLib::Types
