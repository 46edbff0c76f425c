#pragma once
// KestConfigFile: reads an experiment configuration file - configuration name,
// subject ID, contacts, sense channels, stimulation channels and the common
// reference. The format is described in docs/config-file.md; the library never
// writes such a file.
//
// The whole file is loaded into memory when the reader is constructed (the
// operating system's file is closed at once), and every read below is checked
// against the end of that buffer: a truncated or garbled file gives a CFILE_...
// code, never a read past the end, a loop or a crash. A file that runs out in the
// middle of a section gives the code of that section (see docs/config-file.md).
//
// Not thread-safe: read on one thread, then only the getters are used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ContactMap.h"
#include "config/SenseChannel.h"
#include "config/StimChannel.h"

namespace KestLib {

class KestConfigFile {
  public:
    static constexpr std::uint8_t TOKEN_SEPARATOR_INT = 126;  // '~'
    static constexpr std::uint8_t DELIMITER_INT = 35;         // '#'
    static constexpr std::uint8_t LINE_SEPARATOR_INT = 124;   // '|'

    static constexpr std::string_view VERSION_HEADER_STRING = "KESTConfigurationVersion:";
    static constexpr std::string_view VERSION_EXPECTED_STRING = "1.0";
    static constexpr std::string_view CONFIGURATION_NAME_TOKEN_NAME = "ConfigurationName:";
    static constexpr std::string_view SUBJECT_ID_TOKEN_NAME = "SubjectID:";
    static constexpr std::string_view CONTACTS_SECTION_STRING = "Contacts:";
    static constexpr std::string_view SENSE_CHANNEL_SECTION_STRING = "SenseChannelSubclasses:";
    static constexpr std::string_view SENSE_CHANNEL_SECTION2_STRING = "SenseChannels:";
    static constexpr std::string_view STIM_CHANNEL_SECTION_STRING = "StimulationChannelSubclasses:";
    static constexpr std::string_view STIM_CHANNEL_SECTION2_STRING = "StimulationChannels:";
    static constexpr std::string_view STIM_CHANNEL_SECTION3_STRING = "StimChannel:";
    static constexpr std::string_view STIM_CHANNEL_ANODE_SECTION_STRING = "Anodes:";
    static constexpr std::string_view STIM_CHANNEL_CATHODE_SECTION_STRING = "Cathodes:";
    static constexpr std::string_view STIM_CHANNEL_REFERENCE_SECTION_STRING = "REF:";
    static constexpr std::string_view CONFIG_END_OF_FILE_MARKER_STRING = "|EOF|";

    // Larger files are refused when opened; real ones are a few kilobytes.
    static constexpr std::size_t MAXIMUM_FILE_SIZE = 16u * 1024u * 1024u;

    // Loads the file. A file that cannot be opened (missing, unreadable, not a
    // regular file, too large) is refused at once, logged, and leaves the reader
    // without contents; readFile then returns CFILE_NOT_FOUND_ERROR.
    explicit KestConfigFile(std::string fileName);
    // Takes contents already in memory under that name (fuzzing, tests); they are
    // read exactly as a file's would be.
    KestConfigFile(std::string fileName, std::span<const std::uint8_t> contents);

    // Reads the contents from the start: 0 or a CFILE_... code. The records read
    // before a failure stay available. Throws KestError when two contacts share a
    // contact number (the first one stays in the map).
    int readFile();
    // Releases the contents; returns 0. Safe to call more than once.
    int closeFile();
    bool isOpen() const { return open_; }
    // Why the file could not be loaded ("No such file or directory", "not a
    // regular file but a FIFO", ...), or "" when it was.
    const std::string& openFailure() const { return openFailure_; }

    const std::string& getFileName() const { return fileName_; }
    const std::string& getKestConfigurationFileVersion() const { return version_; }
    const std::string& getConfigurationName() const { return configurationName_; }
    const std::string& getSubjectId() const { return subjectId_; }
    const ContactMap& getContactList() const { return contacts_; }
    const std::vector<SenseChannel>& getSenseChannelList() const { return senseChannels_; }
    const std::vector<StimChannel>& getStimChannelList() const { return stimChannels_; }
    std::uint16_t commonRefIndex() const { return commonRefIndex_; }
    const std::string& commonRefName() const { return commonRefName_; }

    // Text dumps of the entries at positions [startIndex, startIndex + count) in
    // enumeration order; a count of 0 means every entry from startIndex on.
    std::string getAllContactDefinitions(int startIndex = 0, int count = 0) const;
    std::string getAllSenseChannelDefinitions(int startIndex = 0, int count = 0) const;
    std::string getAllStimChannelDefinitions(int startIndex = 0, int count = 0) const;

  private:
    int readAll();
    int getContacts();
    int getSenseChannels();
    int getStimChannels();
    bool readContact();
    bool readSenseChannel();
    bool readStimChannel();

    // Reading primitives. The position is the only cursor; it may point past the
    // end (a section test near the end moves it there), but no byte is read there:
    // a read or scan that would pass the end throws EndOfContents, which readFile
    // turns into the code of the section being read.
    bool isSectionIdFound(std::string_view sectionName);
    bool isTokenFound(std::uint8_t token, std::string_view suffixStr);
    std::string getNextDelimitedString();
    std::string getNextToken(std::string_view tokenName);
    std::string getRestOfLine();
    std::string getNextStringToken(std::uint8_t theToken = TOKEN_SEPARATOR_INT);
    std::uint16_t getNextIntegerToken();
    float getNextFloatToken();
    std::vector<std::uint16_t> getIntegerList();

    std::uint8_t readByte();
    std::uint8_t peekByte() const;
    void skip(std::size_t count) { position_ += count; }
    std::size_t find(std::uint8_t value) const;
    std::string text(std::size_t from, std::size_t to) const;
    // True when `sectionName`, after one separator byte, does not fit in the
    // rest of the contents or is found there; the position is kept.
    bool sectionFollows(std::string_view sectionName);
    bool fitsAfterSeparator(std::string_view sectionName) const;

    struct EndOfContents {};

    std::string fileName_;
    std::vector<std::uint8_t> bytes_;
    bool open_ = false;
    std::string openFailure_;
    std::size_t position_ = 0;
    int endOfContentsCode_ = 0;  // the code a read past the end gives now

    std::string version_;
    std::string configurationName_;
    std::string subjectId_;
    ContactMap contacts_;
    std::vector<SenseChannel> senseChannels_;
    std::vector<StimChannel> stimChannels_;
    std::uint16_t commonRefIndex_ = 0;
    std::string commonRefName_;
};

}  // namespace KestLib
