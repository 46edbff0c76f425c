// Settings files through the profile layer and INIFile3: any file loads to its
// sections or to a named failure (never a crash, a hang or a read out of
// bounds), every listed name can be looked up, and what is loaded survives
// being written back and read again: the same sections, names and values (in
// an order that may differ).

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "FuzzFile.h"
#include "base/INIFile3.h"
#include "base/ProfileFile.h"

namespace {
using KestLib::CaseSensitiviy;
using KestLib::INIFile3;

// The same sections, names and values, as the file sees them: the profile
// layer finds names without regard to case, so names that differ only in case
// (possible in memory with CaseSensitive) meet in the file, the later value
// written winning; and the order may differ (a parameter added to a section
// that appears twice in the file goes into its first block).
using Folded = std::map<std::string, std::map<std::string, std::string>>;
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
Folded folded(const INIFile3::Sections& sections) {
    Folded out;
    for (const auto& [name, parameters] : sections) {
        auto& section = out[lower(name)];
        for (const auto& [key, value] : parameters) section[lower(key)] = value;
    }
    return out;
}
void requireSame(const INIFile3::Sections& read, const INIFile3::Sections& written) {
    if (folded(read) != folded(written)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Byte 0: the name matching; the rest is the file.
    const auto sensitivity =
        (data[0] & 1) ? CaseSensitiviy::CaseSensitive : CaseSensitiviy::CaseInsensitive;
    const std::string path =
        kestfuzz::scratch().write("TestKestLib.ini", std::span(data + 1, size - 1));

    // The profile layer on its own: every listed name has its entry.
    KestLib::ProfileFile profile(path);
    if (!profile.load()) __builtin_trap();  // a regular file in size is always read
    for (const auto& section : profile.sectionNames())
        for (const auto& key : profile.keyNames(section))
            if (!profile.value(section, key)) __builtin_trap();

    try {
        INIFile3 ini(path, sensitivity);
        const INIFile3::Sections loaded = ini.sections();
        for (const auto& [section, parameters] : loaded) {
            if (!ini.DoesSectionExist(section)) __builtin_trap();
            for (const auto& [name, value] : parameters) {
                if (!ini.DoesParameterExist(section, name)) __builtin_trap();
                (void)ini.get(section, name);
            }
        }
        // The application's forced keys, then the round trip.
        ini.set("KestLibSettings", "IpPort", "49998");
        ini.set("KestLibNewSection", "SomeBooleanOption", "Off");
        const INIFile3::Sections written = ini.sections();
        if (!ini.WriteFile()) __builtin_trap();
        INIFile3 again(path, sensitivity);
        requireSame(again.sections(), written);
    } catch (const KestLib::IniFileError&) {
        // ErrorBadIniLoad / ErrorBadIniFile: the documented failures.
    }
    return 0;
}
