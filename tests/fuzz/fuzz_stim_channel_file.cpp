// Channel definition files (".stimcf"): any text reads to a channel or to the
// documented failure, never a crash, a hang or a read out of bounds. A channel
// that loads has one pair per pair line before the first "EOF" line, each
// pair the one the line parses to on its own, and its register blocks are
// whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Failure.h"
#include "stim/StimChannel.h"

namespace {
using KestLib::Types::ContactPair;
using KestLib::Types::StimChannel;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<StimChannel> channel;
    try {
        channel.emplace(StimChannel::fromChannelFile("Fuzz", text));
    } catch (const KestLib::KestError&) {
        return 0;
    }
    // An independent walk over the lines: the pairs expected.
    std::vector<ContactPair> expected;
    std::string_view rest = text;
    bool header = true, ended = false;
    while (!rest.empty() && !ended) {
        const std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("EOF") != std::string::npos)
            ended = true;
        else if (line.find("N/A") == std::string::npos)
            expected.push_back(StimChannel::parsePairLine(line));  // parsed once already
    }
    if (!ended) __builtin_trap();
    if (static_cast<std::size_t>(channel->numPairs()) != expected.size()) __builtin_trap();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ContactPair& got = channel->getContactPair(static_cast<int>(i));
        if (!got.isEquals(expected[i]) || got.csRegValue != ContactPair::FULL_VALUE)
            __builtin_trap();
    }
    if (channel->getContactPairInfo().size() != 4 * expected.size()) __builtin_trap();
    if (channel->getContactPairClearInfo().size() != 4 * expected.size()) __builtin_trap();
    if (channel->getAllCsRegisterData().size() != 256) __builtin_trap();
    return 0;
}
