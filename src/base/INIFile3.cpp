/*
 * Holds settings as an ordered list of sections, each with its own list of parameters. The
 * constructor reads the whole file into memory, get() and set() work on that copy, and WriteFile()
 * merges it back into the file.
 */
#include "base/INIFile3.h"

#include <algorithm>

#include "base/KestLogger.h"

namespace KestLib {

INIFile3::INIFile3(std::optional<std::string> filename, CaseSensitiviy caseSensitivity)
    : filename_(std::move(filename)), caseSensitivity_(caseSensitivity) {
    if (!filename_) return;
    ProfileFile profile(*filename_);
    // A file that does not exist yields an empty object, whereas one that cannot be loaded throws.
    if (!profile.exists()) return;
    std::string problem;
    if (!profile.load(&problem)) throw IniFileError(problem);

    const auto sectionNames = profile.sectionNames();
    std::size_t listLength = 0;
    // Each name counts one extra character for its terminator, so "ab" and "c" need 5.
    for (const auto& s : sectionNames) listLength += s.size() + 1;
    checkQueryFits(listLength, 2);
    for (const auto& section : sectionNames) {
        Parameters parameters;
        const auto keys = profile.keyNames(section);
        std::size_t keysLength = 0;
        for (const auto& k : keys) keysLength += k.size() + 1;
        checkQueryFits(keysLength, 2);
        for (const auto& key : keys) {
            const std::string value = profile.value(section, key).value_or("");
            checkQueryFits(value.size(), 1);
            // The profile functions return a value as NUL-separated parts; more
            // than one part is a malformed value.
            std::vector<std::string> parts;
            // Empty parts are skipped: "a\0" gives the single part "a", while "a\0b" gives two and
            // is rejected. An empty value gives none and is stored as an empty string.
            for (std::size_t at = 0; at <= value.size();) {
                const std::size_t end = std::min(value.find('\0', at), value.size());
                if (end > at) parts.push_back(value.substr(at, end - at));
                at = end + 1;
            }
            if (parts.size() > 1) throw IniFileError("ErrorBadIniFile");
            parameters.emplace_back(key, parts.empty() ? std::string() : parts.front());
        }
        sections_.emplace_back(section, std::move(parameters));
    }
}

// Grows the buffer size in steps of 512 until `needed` is below the size less `allowance`. From
// 1024 with an allowance of 2, a need of 1100 leads to 1536. The size carries over to later
// queries, and reaching the maximum throws.
void INIFile3::checkQueryFits(std::size_t needed, int allowance) {
    auto returned = [&] {
        return std::min<std::size_t>(needed, static_cast<std::size_t>(readBufferSize_ - allowance));
    };
    while (returned() >= static_cast<std::size_t>(readBufferSize_ - allowance) &&
           readBufferSize_ < _readBufferMaxSize) {
        readBufferSize_ += 512;
    }
    if (readBufferSize_ >= _readBufferMaxSize) throw IniFileError("ErrorBadIniLoad");
}

bool INIFile3::namesEqual(std::string_view a, std::string_view b) const {
    return caseSensitivity_ == CaseSensitiviy::CaseSensitive ? a == b : equalsIgnoreCase(a, b);
}

// Returns the first section whose name matches under the chosen case rule, or null.
INIFile3::Parameters* INIFile3::findSection(std::string_view section) {
    for (auto& [name, params] : sections_)
        if (namesEqual(name, section)) return &params;
    return nullptr;
}

const INIFile3::Parameters* INIFile3::findSection(std::string_view section) const {
    for (const auto& [name, params] : sections_)
        if (namesEqual(name, section)) return &params;
    return nullptr;
}

std::string INIFile3::get(std::string_view section, std::string_view parameter) const {
    if (const auto* params = findSection(section)) {
        for (const auto& [name, value] : *params)
            if (namesEqual(name, parameter)) return value;
    }
    // Reached when either the section or the parameter is missing; both give the same error.
    throw IniFileError("ErrorBadIniFile");
}

// Changes memory only, until WriteFile() is called. A missing section or parameter is appended,
// and an existing one keeps its place and the spelling of its name.
void INIFile3::set(std::string_view section, std::string_view parameter, std::string_view value) {
    Parameters* params = findSection(section);
    if (!params) {
        sections_.emplace_back(std::string(section), Parameters{});
        params = &sections_.back().second;
    }
    for (auto& [name, v] : *params) {
        if (namesEqual(name, parameter)) {
            v = std::string(value);
            return;
        }
    }
    params->emplace_back(std::string(parameter), std::string(value));
}

bool INIFile3::DoesSectionExist(std::string_view section) const {
    return findSection(section) != nullptr;
}

bool INIFile3::DoesParameterExist(std::string_view section, std::string_view parameter) const {
    const auto* params = findSection(section);
    if (!params) return false;
    return std::any_of(params->begin(), params->end(),
                       [&](const auto& p) { return namesEqual(p.first, parameter); });
}

bool INIFile3::WriteFile() {
    if (!filename_) return false;
    ProfileFile profile(*filename_);
    std::string problem;
    // The values are set on a freshly loaded profile rather than an empty one. Failing to load
    // skips the save, and the problem is logged and reported as false.
    bool ok = profile.load(&problem);
    if (ok) {
        for (const auto& [section, params] : sections_)
            for (const auto& [name, value] : params) profile.set(section, name, value);
        ok = profile.save(&problem);
    }
    if (!ok) {
        KestLogger::getLogger("KestLib.INIFile3")
            .error("Settings file {} was not written: {}", *filename_, problem);
    }
    return ok;
}

}  // namespace KestLib
