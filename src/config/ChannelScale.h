#pragma once
// The physical scale of the sense channels' values, where the configuration
// gives one. The device reports its samples in digital units and no scale;
// a per-channel scale setting (the unit per digital step) belongs to the
// configuration. Until that setting exists this returns no scale, and
// consumers (the stream publisher's metadata) say "digital units".

#include <string>
#include <vector>

#include "config/KestConfigFile.h"

namespace KestLib {

struct ChannelScale {
    double unitsPerStep = 1.0;  // value of one digital step in `unit`
    std::string unit;           // e.g. "uV"
};

// One entry per sense channel of `file` in channel order, or none when the
// file sets no scale. The hook for the channels' scale setting.
inline std::vector<ChannelScale> senseChannelScales(const KestConfigFile& /*file*/) {
    return {};
}

}  // namespace KestLib
