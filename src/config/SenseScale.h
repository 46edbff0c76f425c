#pragma once
// SenseScale: the physical size of one digital step of a sense channel, from
// the settings file's [SenseScale] section (docs/settings.md, "Sense channel
// scale"). The device reports signed 16-bit digital units and no scale of its
// own, so without a setting a value stays in digital units ("DU").
//
//   [SenseScale]
//   Default=0.195 uV        every channel without an entry of its own
//   Sense3=0.39 uV          the channel named Sense3 in the configuration file
//   ch5=1 mV                channel 5 (counted from 1) when it has no name
//
// One parser for everyone who shows physical values: the EDF+ recording, the
// Python Samples (through kest_senseChannelScale) and the network metadata.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KestLib {

class INIFile3;

struct ChannelScale {
    double unitPerStep = 1.0;
    std::string unit = "DU";  // digital units when no scale is set
    bool physical = false;    // true when a setting gave the scale

    bool operator==(const ChannelScale&) const = default;
};

class SenseScale {
  public:
    static constexpr const char* SECTION = "SenseScale";
    static constexpr const char* DEFAULT_KEY = "Default";
    static constexpr const char* DIGITAL_UNIT = "DU";
    // EDF's physical dimension field holds 8 characters.
    static constexpr std::size_t MAX_UNIT_LENGTH = 8;

    SenseScale() = default;
    // The section of a loaded settings file (absent: every channel digital).
    static SenseScale fromSettings(const INIFile3& settings);
    // The settings file at `path` as it is now; unreadable or missing: no
    // scales (`problem` says why when it could not be read).
    static SenseScale fromSettingsFile(const std::string& path, std::string* problem = nullptr);

    // "0.195 uV" -> {0.195, "uV"}; nullopt for a value that is not a positive
    // finite number followed by a unit of 1 to 8 printable ASCII characters.
    static std::optional<ChannelScale> parse(std::string_view text);

    // The scale of channel `index` (from 0) named `name` ("" when it has none):
    // its own entry by name, else "ch{index + 1}", else Default, else digital.
    ChannelScale forChannel(int index, const std::string& name) const;

    // Entries that could not be parsed ("Sense3=fast"), for the log.
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    struct Entry {
        std::string key;
        ChannelScale scale;
    };
    std::optional<ChannelScale> lookup(std::string_view key) const;

    std::optional<ChannelScale> default_;
    std::vector<Entry> entries_;
    std::vector<std::string> problems_;
};

}  // namespace KestLib
