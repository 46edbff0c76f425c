/*
 * Turns settings such as "0.195 uV" into the size of one digital step for a channel. fromSettings
 * passes each value of the section through parse and sorts the results into a default, keyed
 * entries and a list of rejects. forChannel later picks from these by name, then by number, and
 * falls back to digital units. Section and key names match in any letter case.
 */
#include "config/SenseScale.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/INIFile3.h"
#include "base/Text.h"

namespace KestLib {

namespace {
bool equalsFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

std::optional<ChannelScale> SenseScale::parse(std::string_view text) {
    text = trimBlanks(text);
    std::size_t split = 0;
    while (split < text.size() && text[split] != ' ' && text[split] != '\t') ++split;
    const std::string_view number = text.substr(0, split);
    const std::string_view unit = trimBlanks(text.substr(split));
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The number must be used up completely: "5uV" has no blank, so from_chars stops after the 5
    // and the value is refused.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan", so a successful conversion is not enough.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    if (unit.empty() || unit.size() > MAX_UNIT_LENGTH) return std::nullopt;
    // A blank inside the unit is refused too, as are bytes above 127, whether char is signed (they
    // are negative) or unsigned (they exceed '~').
    for (const char c : unit)
        if (c <= ' ' || c > '~') return std::nullopt;
    return ChannelScale{value, std::string(unit), true};
}

SenseScale SenseScale::fromSettings(const INIFile3& settings) {
    SenseScale out;
    for (const auto& [section, parameters] : settings.sections()) {
        if (!equalsFolded(section, SECTION)) continue;
        for (const auto& [key, value] : parameters) {
            const auto scale = parse(value);
            if (!scale) {
                out.problems_.push_back(key + "=" + value);
                continue;
            }
            if (equalsFolded(key, DEFAULT_KEY)) {
                if (!out.default_) out.default_ = scale;
            } else {
                out.entries_.push_back({key, *scale});
            }
        }
        break;  // the first of two sections of the same name wins, as for every key
    }
    return out;
}

SenseScale SenseScale::fromSettingsFile(const std::string& path, std::string* problem) {
    try {
        const INIFile3 ini(path, CaseSensitiviy::CaseSensitive);
        return fromSettings(ini);
    } catch (const std::exception& e) {
        if (problem) *problem = e.what();
        return {};
    }
}

std::optional<ChannelScale> SenseScale::lookup(std::string_view key) const {
    // An exact name first, so Sense1 and sense1 can be told apart when both exist.
    for (const auto& e : entries_)
        if (e.key == key) return e.scale;
    // Among keys that differ only in case, the earliest entry wins.
    for (const auto& e : entries_)
        if (equalsFolded(e.key, key)) return e.scale;
    return std::nullopt;
}

ChannelScale SenseScale::forChannel(int index, const std::string& name) const {
    if (!name.empty()) {
        if (auto s = lookup(name)) return *s;
    }
    // The index counts from 0, so index 4 looks up "ch5"; a named channel without its own entry
    // also gets here.
    if (auto s = lookup("ch" + std::to_string(index + 1))) return *s;
    if (default_) return *default_;
    return ChannelScale{};
}

}  // namespace KestLib
