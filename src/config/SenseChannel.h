#pragma once
// SenseChannel: one sense channel of an experiment configuration file
// (docs/config-file.md). Sense configuration turns the file's channels, in file
// order, into the multiplexer table.

#include <cstdint>
#include <string>

namespace KestLib {

struct SenseChannel {
    std::string primaryContactName;
    std::string senseChannelName;
    std::uint16_t contactNumber = 0;    // sensing contact, counted from 1
    std::uint16_t referenceNumber = 0;  // reference contact, counted from 1
    std::string subclassName;
    std::string description;

    bool operator==(const SenseChannel&) const = default;
};

}  // namespace KestLib
