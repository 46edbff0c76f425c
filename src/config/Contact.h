#pragma once
// Contact: one electrode contact of an experiment configuration file
// (docs/config-file.md).

#include <cstdint>
#include <string>

namespace KestLib {

struct Contact {
    std::string name;
    // Counted from 1; the key of the contact map. The device's contact index is
    // this number minus 1.
    std::uint16_t contactNumber = 0;
    std::uint16_t jackBoxNumber = 0;
    // In mm²; the stimulation model takes the smallest area of a channel's contacts.
    float surfaceArea = 0.0f;
    std::string description;

    bool operator==(const Contact&) const = default;
};

}  // namespace KestLib
