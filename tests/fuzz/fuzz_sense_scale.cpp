// Feeds arbitrary settings text to the [SenseScale] reader and arbitrary names
// to the EDF label maker: every scale found is a positive finite number with a
// unit of 1 to 8 printable ASCII characters (what EDF's header can hold), every
// channel gets one, and the labels are distinct, printable and at most 16
// characters without blanks at either end, with "Status" last.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzFile.h"
#include "config/SenseScale.h"
#include "record/EdfLabels.h"

namespace {
void checkScale(const KestLib::ChannelScale& s) {
    if (!std::isfinite(s.unitPerStep) || s.unitPerStep <= 0) __builtin_trap();
    if (s.unit.empty() || s.unit.size() > KestLib::SenseScale::MAX_UNIT_LENGTH) __builtin_trap();
    for (const char c : s.unit)
        if (c <= ' ' || c > '~') __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kestfuzz::ScratchFolder folder;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string path = folder.write("TestKestLib.ini", {data, size});
    const KestLib::SenseScale scales = KestLib::SenseScale::fromSettingsFile(path);

    // The input's lines, also as channel names and as scale values.
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= text.size() && names.size() < 300;) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        names.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (const std::string& n : names) {
        if (const auto s = KestLib::SenseScale::parse(n)) checkScale(*s);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        checkScale(scales.forChannel(static_cast<int>(i), names[i]));

    const auto labels = ServerModel::edfLabels(names, names.size() + 2);
    if (labels.size() != names.size() + 3 || labels.back() != ServerModel::STATUS_SIGNAL_LABEL)
        __builtin_trap();
    std::set<std::string> seen;
    for (const std::string& l : labels) {
        if (l.empty() || l.size() > ServerModel::EDF_LABEL_LENGTH) __builtin_trap();
        if (l.front() == ' ' || l.back() == ' ') __builtin_trap();  // EDF would lose them
        for (const char c : l)
            if (c < ' ' || c > '~') __builtin_trap();
        if (!seen.insert(l).second) __builtin_trap();
    }
    return 0;
}
