/*
 * Turns a ConfigSpec into the bytes of a configuration file. A test usually takes exampleSpec(),
 * changes a field and passes it to buildConfigFile(), which writes the sections in their fixed
 * order with u16() and f32() for the binary numbers. Nothing is checked or escaped on the way, so
 * a test can also produce contents that the reader must refuse. exampleFilePath() locates the
 * committed file that the example set-up is compared with.
 */
#pragma once
// Builds experiment configuration files for the tests, in the layout of
// docs/config-file.md, with every separator byte chosen by the test.
// exampleSpec() is the set-up of examples/make_example_config.py.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/Contact.h"
#include "config/SenseChannel.h"
#include "config/StimChannel.h"

namespace kesttest {

// Vectors are written in their own order, and a count isn't stored anywhere in the file: the
// reader has to find the end of each section from the bytes.
struct ConfigSpec {
    std::string configurationName;
    std::string subjectId;
    std::vector<KestLib::Contact> contacts;
    std::vector<KestLib::SenseChannel> senseChannels;
    std::vector<KestLib::StimChannel> stimChannels;
    std::uint16_t refIndex = 0;
    std::string refName;
    char separator = '|';      // every separator byte between lines and headers
    char listSeparator = '~';  // every separator byte of an integer list
};

inline ConfigSpec exampleSpec() {
    ConfigSpec s;
    s.configurationName = "ExampleExperiment";
    s.subjectId = "SUBJ-0001";
    // These areas are exact in binary, so they print as 1.5, 2.25 and 4.
    s.contacts = {{"Contact1", 1, 1, 1.5f, "Cortical contact 1"},
                  {"Contact2", 2, 1, 2.25f, "Cortical contact 2"},
                  {"Contact3", 3, 2, 4.0f, "Cortical contact 3"}};
    // Runs to 8 although only contacts 1 to 3 are defined, so sense channels may name contacts
    // that have no record.
    for (std::uint16_t i = 1; i <= 8; ++i) {
        const std::string n = std::to_string(i);
        s.senseChannels.push_back({"Contact" + n, "Sense" + n, i, 0, "LFP", "Sense channel " + n});
    }
    // Anodes and cathodes pair up by position: StimA is 1-2, 2-3 and 3-1. The two lists need equal
    // lengths, or the reader drops the channel.
    s.stimChannels = {
        {"StimA", "Bipolar", "Three pairs around contacts 1 to 3", {1, 2, 3}, {2, 3, 1}},
        {"StimB", "Bipolar", "Contact 1 against contact 3", {1}, {3}}};
    s.refIndex = 32;
    s.refName = "CommonReference";
    return s;
}

// Low byte first: 300 is 0x012C and becomes 2C 01. The value 35 becomes 23 00, whose first byte is
// also '#'.
inline std::string u16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// Writes the float's 32 bits low byte first: 1.5 is 0x3FC00000 and becomes 00 00 C0 3F.
inline std::string f32(float f) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return out;
}

// The first three lines and the EOF marker keep their fixed '|' and '~'. The chosen separator
// applies from the first contact record to the one before REF.
inline std::string buildConfigFile(const ConfigSpec& s) {
    const char sep = s.separator;
    std::string f = "KESTConfigurationVersion:~#1.0#|";
    f += "ConfigurationName:~" + s.configurationName + "|";
    f += "SubjectID:~" + s.subjectId + "|";
    f += "Contacts:";
    for (const auto& c : s.contacts) {
        f += sep + c.name + "~" + u16(c.contactNumber) + "~" + u16(c.jackBoxNumber) + "~" +
             f32(c.surfaceArea) + "~#" + c.description + "#";
    }
    // The std::string is needed: a char added to a bare literal would move the pointer instead of
    // joining text.
    f += sep + std::string("SenseChannelSubclasses:") + sep + "SenseChannels:";
    for (const auto& c : s.senseChannels) {
        f += sep + c.primaryContactName + "~" + c.senseChannelName + "~" + u16(c.contactNumber) +
             "~" + u16(c.referenceNumber) + "~" + c.subclassName + "~#" + c.description + "#";
    }
    f += sep + std::string("StimulationChannelSubclasses:") + sep + "StimulationChannels:";
    // A separator comes first and after each value, then '#' ends the list. With '~', {1, 3} gives
    // ~ 01 00 ~ 03 00 ~ #.
    const auto list = [&](const std::vector<std::uint16_t>& values) {
        std::string out(1, s.listSeparator);
        for (auto v : values) out += u16(v) + s.listSeparator;
        return out + "#";
    };
    for (const auto& c : s.stimChannels) {
        f += sep + std::string("StimChannel:") + sep + c.stimChannelName + "~" + c.subclassName +
             "~#" + c.description + "#" + sep + "Anodes:" + list(c.anodes) + sep +
             "Cathodes:" + list(c.cathodes);
    }
    f += sep + std::string("REF:~") + u16(s.refIndex) + "~" + s.refName + "|EOF|";
    return f;
}

// The path of the committed example file.
inline std::string exampleFilePath() {
    // The environment variable goes before the path built in at compile time; with neither, the
    // current folder is used.
    const char* dir = std::getenv("KEST_TEST_SOURCE_DIR");
#ifdef KEST_TEST_SOURCE_DIR
    if (!dir) dir = KEST_TEST_SOURCE_DIR;
#endif
    return std::string(dir ? dir : ".") + "/examples/example_config.kcfg";
}

}  // namespace kesttest
