#pragma once
// StimChannel: the stimulation channel record of an experiment configuration file
// (docs/config-file.md). The stimulation model builds its own channel class, of
// the same name in KestLib::Types, from this record.

#include <cstdint>
#include <string>
#include <vector>

namespace KestLib {

struct StimChannel {
    std::string stimChannelName;  // the name the channel is registered under
    std::string subclassName;
    std::string description;
    std::vector<std::uint16_t> anodes;    // contact numbers, counted from 1
    std::vector<std::uint16_t> cathodes;  // the i-th cathode pairs with the i-th anode

    bool operator==(const StimChannel&) const = default;
};

}  // namespace KestLib
