/*
 * Runs the configuration file reader over bytes made by ConfigFileBuilder and over files on disk.
 * Most tests start from the valid example, change one spot, and check three things: the code
 * readFile() returns, the log lines captured in memory, and the records read before the failure. A
 * KestConfigFile takes in its contents when it is constructed, readFile() parses them and can be
 * repeated, and closeFile() gives the contents up while the records stay.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>

#include "config/ConfigFileBuilder.h"
#include "config/KestConfigFile.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "kestlib.h"
#include "support/TempDir.h"

using KestLib::Contact;
using KestLib::KestConfigFile;
using KestLib::KestLogger;
using KestLib::LogLevel;
using kesttest::buildConfigFile;
using kesttest::ConfigSpec;
using kesttest::exampleSpec;

namespace {

// Callers pass temporary strings that are gone by the time readFile() runs, so these tests depend
// on the constructor keeping its own copy of the bytes.
KestConfigFile fromBytes(const std::string& bytes) {
    return KestConfigFile(
        "test.kcfg", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Copies the contacts in insertion order, so that comparing with the spec's vector checks the
// order of the records too.
std::vector<Contact> contactsOf(const KestConfigFile& f) {
    return {f.getContactList().begin(), f.getContactList().end()};
}

// Compares each field the builder writes. The version is a constant here, because the builder
// writes 1.0 whatever the spec holds.
void expectReadsAs(const KestConfigFile& f, const ConfigSpec& s) {
    EXPECT_EQ(f.getKestConfigurationFileVersion(), "1.0");
    EXPECT_EQ(f.getConfigurationName(), s.configurationName);
    EXPECT_EQ(f.getSubjectId(), s.subjectId);
    EXPECT_EQ(contactsOf(f), s.contacts);
    EXPECT_EQ(f.getSenseChannelList(), s.senseChannels);
    EXPECT_EQ(f.getStimChannelList(), s.stimChannels);
    EXPECT_EQ(f.commonRefIndex(), s.refIndex);
    EXPECT_EQ(f.commonRefName(), s.refName);
}

// Changes the first occurrence only: "Anodes:" means StimA's list, not StimB's. A text that isn't
// found fails the test, so a case can't pass by reading an unchanged file.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

// The example up to and including `marker` (its last occurrence), then `tail`.
std::string cutAfter(const std::string& marker, const std::string& tail) {
    // Takes the last occurrence, unlike replaced(): "Cathodes:~" cuts in StimB's list, and "#"
    // cuts right after the end of that list.
    const std::string f = buildConfigFile(exampleSpec());
    return f.substr(0, f.rfind(marker) + marker.size()) + tail;
}

// Linux lists one entry per open descriptor here. The scan opens the folder itself and may count
// that too, so only a comparison of two calls means anything.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

// Captures log lines at Info for the tests to search. The reset comes first because it would
// otherwise remove the output that was just enabled.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KestLogger::resetForTesting();
        memory = KestLogger::enableMemoryAppender();
        KestLogger::Setup(LogLevel::Info);
    }
    void TearDown() override { KestLogger::resetForTesting(); }

    bool logged(const std::string& text) const {
        const auto lines = memory->lines();
        // Kept in a variable so that begin() and end() belong to the same vector.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::shared_ptr<KestLib::MemoryAppender> memory;
};

}  // namespace

TEST_F(ConfigFileTest, ReadsTheExampleFileExactly) {
    // If the file can't be opened the string stays empty and the comparison below fails, so a
    // wrong source folder doesn't go unnoticed.
    std::ifstream in(kesttest::exampleFilePath(), std::ios::binary);
    const std::string onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The committed file is what the documented layout gives for the example set-up.
    EXPECT_EQ(onDisk, buildConfigFile(exampleSpec()));

    KestConfigFile f(kesttest::exampleFilePath());
    ASSERT_TRUE(f.isOpen());
    EXPECT_EQ(f.readFile(), 0);
    expectReadsAs(f, exampleSpec());
    // The argument is the contact number, not a position: 2 finds Contact2, the second of three,
    // and 4 finds nothing.
    EXPECT_EQ(f.getContactList().at(2).surfaceArea, 2.25f);
    EXPECT_EQ(f.getContactList().find(4), nullptr);

    EXPECT_EQ(f.readFile(), 0);  // a second read starts again from the beginning
    expectReadsAs(f, exampleSpec());
    EXPECT_EQ(f.closeFile(), 0);
    // A second close changes nothing and returns 0 as well.
    EXPECT_EQ(f.closeFile(), 0);
    EXPECT_EQ(f.getConfigurationName(), "ExampleExperiment");  // the records outlive the contents
}

TEST_F(ConfigFileTest, AnyByteServesAsSeparator) {
    // The 256 values include '~', '#', '|' and zero, which mean something elsewhere in the file.
    // The reader therefore has to step over a separator by its position and must not look at its
    // value.
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        ConfigSpec s = exampleSpec();
        s.separator = static_cast<char>(v);
        s.listSeparator = static_cast<char>(v);
        KestConfigFile f = fromBytes(buildConfigFile(s));
        ASSERT_EQ(f.readFile(), 0);
        expectReadsAs(f, s);
    }
}

// A field excludes only the mark that ends it. Names in records end at '~' and may hold '#' and
// '|'; descriptions end at '#' and may hold '~' and '|'; the configuration name, subject and
// reference name end at '|'.
TEST_F(ConfigFileTest, StructureBytesInsideFieldsAreText) {
    ConfigSpec s = exampleSpec();
    s.configurationName = "Name~with#tokens";
    s.subjectId = "S~#1";
    // The number 35 is stored as 23 00, and 23 is the code of '#'. Numbers have a fixed width of
    // two bytes, so the reader must not search them for marks.
    s.contacts[0] = {"A#|", 35, 35, 0.5f, "desc ~ and | inside"};
    s.senseChannels[0] = {"P#|", "N|#", 35, 35, "sub#|", "d~|"};
    // A list may start with 35: its end is looked for after a value, not before the first one.
    s.stimChannels[0] = {"C#|", "sub#|", "~|", {35, 2, 3}, {35, 3, 1}};
    s.contacts[1].name = "Caf\xE9\xFF";
    s.refName = "Ref#~";
    KestConfigFile f = fromBytes(buildConfigFile(s));
    ASSERT_EQ(f.readFile(), 0);
    // The file is already built at this point, so this changes only what the reader is expected to
    // return.
    s.contacts[1].name = "Caf??";  // 7-bit text: every byte above 0x7F reads as '?'
    expectReadsAs(f, s);
}

// The code tells where the reader gave up, which can be later than the damaged spot. When the
// bytes run out, the section being read is reported as not ended; when other bytes stand where the
// next header belongs, that header is reported as not found. So a bad contact record gives the
// sense channel subclasses code, while a cut inside a contact gives the contacts code.
TEST_F(ConfigFileTest, BrokenFilesGiveTheirCodes) {
    const std::string good = buildConfigFile(exampleSpec());
    // For changes that keep the layout valid, such as clearing a list or making two lists unequal.
    // replaced() is for damaging the bytes themselves.
    const auto withSpec = [](const std::function<void(ConfigSpec&)>& change) {
        ConfigSpec s = exampleSpec();
        change(s);
        return buildConfigFile(s);
    };
    // Each text in logs must occur in some captured line, and an empty list makes no demand on the
    // log. check is optional and looks at the records that remain after the read.
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        std::vector<std::string> logs;
        std::function<void(const KestConfigFile&)> check;
    };
    // Cases follow the order of the file: version, names, contacts, sense channels, stimulation
    // channels, REF, EOF. Texts with a zero byte inside are given an explicit length, because a
    // bare literal would end at the zero; "Contact3~", 03, 00 and "~" make 12 bytes.
    const std::vector<Case> cases = {
        {"empty file", "", CFILE_NOT_KEST_ERROR, {}, {}},
        {"header in another case",
         replaced(good, "KESTConfigurationVersion:", "KestConfigurationVersion:"),
         CFILE_NOT_KEST_ERROR,
         {"The Kest Config file version header is not found, aborting the read."},
         {}},
        {"version with a trailing zero",
         replaced(good, "#1.0#", "#1.00#"),
         CFILE_UNEXPECTED_VERSION_ERROR,
         {"The Kest Config file version of 1.00is not readable, aborting the read."},
         {}},
        {"version with a blank",
         replaced(good, "#1.0#", "# 1.0#"),
         CFILE_UNEXPECTED_VERSION_ERROR,
         {},
         {}},
        {"version never closed",
         "KESTConfigurationVersion:~#1.0",
         CFILE_UNEXPECTED_VERSION_ERROR,
         {},
         {}},
        {"nothing before the version", replaced(good, ":~#1.0#", ":#1.0#"), 0, {}, {}},
        {"subject token in another case",
         replaced(good, "SubjectID:", "SubjectId:"),
         CFILE_CONTACTS_DATA_NOT_FOUND_ERROR,
         {"tokenFound = SubjectId: is not token desired = SubjectID:",
          "getContacts(), section ID = Contacts: NOT FOUND!!"},
         [](const KestConfigFile& f) {
             // The name line was read before the subject token failed. That failure doesn't end
             // the read at once; it shows up when the Contacts header isn't found.
             EXPECT_EQ(f.getConfigurationName(), "ExampleExperiment");
             EXPECT_EQ(f.getSubjectId(), "");
         }},
        {"blank before the configuration name separator",
         replaced(good, "ConfigurationName:~", "ConfigurationName: ~"),
         CFILE_CONTACTS_DATA_NOT_FOUND_ERROR,
         {},
         [](const KestConfigFile& f) {
             EXPECT_EQ(f.getConfigurationName(), "");
             // The subject line itself is intact, but it is no longer reached once the name line
             // has failed.
             EXPECT_EQ(f.getSubjectId(), "");
         }},
        {"lines never end",
         "KESTConfigurationVersion:~#1.0#|ConfigurationName:~x",
         CFILE_CONTACTS_DATA_NOT_FOUND_ERROR,
         {},
         {}},
        {"contacts header missing",
         replaced(good, "Contacts:", "Contactz:"),
         CFILE_CONTACTS_DATA_NOT_FOUND_ERROR,
         {},
         {}},
        {"empty contacts section",
         withSpec([](ConfigSpec& s) { s.contacts.clear(); }),
         CFILE_SENSE_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR,
         {},
         {}},
        {"bad contact record",
         replaced(good, std::string("Contact3~\x03\0~", 12), std::string("Contact3~\x03\0x", 12)),
         CFILE_SENSE_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR,
         {"Token 126 not found after new contact number.",
          "getSenseChannels(), section ID = SenseChannelSubclasses: NOT FOUND!!"},
         [](const KestConfigFile& f) { EXPECT_EQ(f.getContactList().size(), 2u); }},
        {"cut short after the contacts",
         cutAfter("Cortical contact 3#", "|SenseChannel"),
         CFILE_CONTACTS_DATA_NOT_ENDED_ERROR,
         {},
         [](const KestConfigFile& f) { EXPECT_EQ(f.getContactList().size(), 3u); }},
        {"cut inside a contact",
         cutAfter("Cortical cont", ""),
         CFILE_CONTACTS_DATA_NOT_ENDED_ERROR,
         {},
         {}},
        {"sense channels header missing",
         replaced(good, "SenseChannels:", "SenseChannelz:"),
         CFILE_SENSE_CHANNEL_DATA_NOT_FOUND_ERROR,
         {"getSenseChannels(), section ID = SenseChannels: NOT FOUND!!"},
         {}},
        {"bad sense record",
         replaced(good, std::string("Sense8~\x08\0~", 10), std::string("Sense8~\x08\0x", 10)),
         CFILE_STIM_CHANNEL_SUBCLASSES_NOT_FOUND_ERROR,
         {"Token 126 not found after sense contact number."},
         [](const KestConfigFile& f) { EXPECT_EQ(f.getSenseChannelList().size(), 7u); }},
        {"cut short after the sense channels",
         cutAfter("Sense channel 8#", "|Stimulation"),
         CFILE_SENSE_CHANNEL_DATA_NOT_ENDED_ERROR,
         {},
         {}},
        {"cut inside a sense channel",
         cutAfter("Sense channel 8", ""),
         CFILE_SENSE_CHANNEL_DATA_NOT_ENDED_ERROR,
         {},
         {}},
        {"stimulation channels header missing",
         replaced(good, "StimulationChannels:", "StimulationChannelz:"),
         CFILE_STIM_CHANNEL_DATA_NOT_FOUND_ERROR,
         {"getStimChannels(), section ID = StimulationChannels: NOT FOUND!!"},
         {}},
        {"no stimulation channels",
         withSpec([](ConfigSpec& s) { s.stimChannels.clear(); }),
         0,
         {"getStimChannels(), section ID = StimChannel: NOT FOUND!!",
          "getStimChannels(), this config file has no stim channels, which is OK here"},
         {}},
        {"count mismatch in the last channel",
         withSpec([](ConfigSpec& s) {
             // One anode against two cathodes drops StimB. It was the last channel, so REF follows
             // and the read still succeeds.
             s.stimChannels[1].cathodes = {3, 2};
         }),
         0,
         {"Anodes count of 1 not equal to Cathods count of 2"},
         [](const KestConfigFile& f) {
             // ASSERT rather than EXPECT, because the next check indexes the first element.
             ASSERT_EQ(f.getStimChannelList().size(), 1u);
             EXPECT_EQ(f.getStimChannelList()[0].stimChannelName, "StimA");
         }},
        {"count mismatch before the last channel",
         withSpec([](ConfigSpec& s) {
             // Three anodes against two cathodes drops StimA and ends the channel section. The
             // next bytes are StimB's header where REF is expected, hence the REF code and an
             // empty list.
             s.stimChannels[0].cathodes = {2, 3};
         }),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {"The Kest Config file REF marker not found, aborting the read."},
         [](const KestConfigFile& f) { EXPECT_TRUE(f.getStimChannelList().empty()); }},
        {"35 as a later list value",
         withSpec([](ConfigSpec& s) {
             // Written as ~ 01 00 ~ 23 00 ~ #. After the 1 and its separator the reader meets 23,
             // which is '#', and ends the list with one value. The leftover bytes then stand where
             // "Cathodes:" should be.
             s.stimChannels[1].anodes = {1, 35};
             // Two values here as well, so that the spec's lists are equally long and the failure
             // can't come from a count mismatch.
             s.stimChannels[1].cathodes = {3, 2};
         }),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {"getStimChannels(), section ID = Cathodes: NOT FOUND!!"},
         [](const KestConfigFile& f) { EXPECT_EQ(f.getStimChannelList().size(), 1u); }},
        {"anodes header missing",
         replaced(good, "Anodes:", "Anodez:"),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {"getStimChannels(), section ID = Anodes: NOT FOUND!!"},
         {}},
        {"cut short after the stimulation channels",
         cutAfter("#", "|RE"),
         CFILE_STIM_CHANNEL_DATA_NOT_ENDED_ERROR,
         {},
         {}},
        {"cut inside a list",
         cutAfter("Cathodes:~", std::string("\x03", 1)),
         CFILE_STIM_CHANNEL_DATA_NOT_ENDED_ERROR,
         {},
         {}},
        {"reference header missing",
         replaced(good, "REF:", "REX:"),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {},
         [](const KestConfigFile& f) { EXPECT_EQ(f.getStimChannelList().size(), 2u); }},
        {"separator missing in the reference line",
         replaced(good, "REF:~", "REF:x"),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {"Token 126 not found after stim channel common reference string."},
         {}},
        {"cut inside the reference line",
         cutAfter("REF:~", ""),
         CFILE_STIM_CHANNEL_REF_NOT_FOUND_ERROR,
         {},
         {}},
        {"reference name never ends",
         cutAfter("CommonRef", ""),
         CFILE_EOF_NOT_DETECTED_ERROR,
         {},
         {}},
        {"end marker different",
         replaced(good, "|EOF|", "|EOX|"),
         CFILE_EOF_NOT_DETECTED_ERROR,
         {"The Kest Config file EOF marker not found, aborting the read."},
         [](const KestConfigFile& f) { EXPECT_EQ(f.commonRefName(), "CommonReference"); }},
        {"end marker cut", good.substr(0, good.size() - 2), CFILE_EOF_NOT_DETECTED_ERROR, {}, {}},
        {"bytes after the end marker", good + std::string("\xFF\0garbage|EOF|", 14), 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier case could satisfy the expectations of this
        // one.
        memory->clear();
        KestConfigFile f = fromBytes(c.bytes);
        EXPECT_EQ(f.readFile(), c.code);
        for (const auto& text : c.logs) EXPECT_TRUE(logged(text)) << text;
        // An empty std::function would throw if called, so cases without a check are skipped.
        if (c.check) c.check(f);
    }
}

TEST_F(ConfigFileTest, EveryTruncationFailsWithACode) {
    const std::string good = buildConfigFile(exampleSpec());
    // Runs from the empty file to one that lacks only its final '|'. Even that last cut has to
    // fail, so the whole end marker is required, and no cut may throw or report success.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        KestConfigFile f = fromBytes(good.substr(0, n));
        const auto code = static_cast<std::uint32_t>(f.readFile());
        EXPECT_GE(code, static_cast<std::uint32_t>(CFILE_NOT_FOUND_ERROR));
        EXPECT_LE(code, static_cast<std::uint32_t>(CFILE_EOF_NOT_DETECTED_ERROR));
    }
}

TEST_F(ConfigFileTest, RepeatedContactNumberIsAnUnexpectedFailure) {
    ConfigSpec s = exampleSpec();
    // The third contact takes the number of the first. Its record is well formed, so this isn't
    // one of the coded file errors: readFile() throws, and callers have to be ready for that as
    // well as for a return value.
    s.contacts[2].contactNumber = 1;
    KestConfigFile f = fromBytes(buildConfigFile(s));
    EXPECT_THROW(f.readFile(), KestLib::KestError);
    // The two contacts read before the clash stay in the list; the third isn't added.
    ASSERT_EQ(f.getContactList().size(), 2u);
    EXPECT_EQ(f.getContactList().at(1).name, "Contact1");  // the first one stays
}

TEST_F(ConfigFileTest, FilesThatCannotBeReadGiveNotFound) {
    kesttest::TempDir dir;
    dir.write("locked.kcfg", buildConfigFile(exampleSpec()));
    ::chmod(dir.file("locked.kcfg").c_str(), 0);
    // Mode 0 doesn't keep root from reading, so the locked file is left out when the test runs
    // with such rights.
    const bool canReadLocked = ::access(dir.file("locked.kcfg").c_str(), R_OK) == 0;  // root can
    for (const std::string& name :
         {dir.file("missing.kcfg"), dir.path(), dir.file("locked.kcfg")}) {
        if (name == dir.file("locked.kcfg") && canReadLocked) continue;
        SCOPED_TRACE(name);
        // Cleared before the object is built, so that lines logged during construction count for
        // this name.
        memory->clear();
        KestConfigFile f(name);
        // The constructor doesn't throw for an unreadable path. The failure shows in isOpen() and
        // again as the code from readFile().
        EXPECT_FALSE(f.isOpen());
        EXPECT_EQ(f.readFile(), CFILE_NOT_FOUND_ERROR);
        EXPECT_TRUE(logged("Kest Config File " + name + " cannot be opened, exception = "));
        EXPECT_TRUE(logged("Kest Config File " + name + " has not been be opened succesfully!!"));
        EXPECT_EQ(f.closeFile(), 0);
    }
    KestConfigFile closed(kesttest::exampleFilePath());
    // Closing gives up the contents, so a later read returns the not-found code although the file
    // is still on disk.
    closed.closeFile();
    EXPECT_EQ(closed.readFile(), CFILE_NOT_FOUND_ERROR);
}

TEST_F(ConfigFileTest, HoldsNoFileDescriptor) {
    kesttest::TempDir dir;
    dir.write("bad.kcfg", "KESTConfigurationVersion:~#1.0#|Configu");
    // Counted before either object exists, so it is the baseline for the checks below.
    const std::size_t before = openDescriptors();
    KestConfigFile good(kesttest::exampleFilePath());
    KestConfigFile bad(dir.file("bad.kcfg"));
    // Both objects are alive at this point, so the constructor must already have closed what it
    // opened.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(good.readFile(), 0);
    EXPECT_NE(bad.readFile(), 0);
    // Neither the successful read nor the failed one may leave a descriptor behind.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ConfigFileTest, DumpsListTheEntriesOfTheWindow) {
    KestConfigFile f = fromBytes(buildConfigFile(exampleSpec()));
    ASSERT_EQ(f.readFile(), 0);
    // The columns are name, contact number, jack box number, surface area and description. The
    // area prints without trailing zeros, so Contact3's 4.0 appears as 4.
    const std::string c1 = "  Contact1, 1, 1, 1.5, Cortical contact 1\n";
    const std::string c2 = "  Contact2, 2, 1, 2.25, Cortical contact 2\n";
    const std::string c3 = "  Contact3, 3, 2, 4, Cortical contact 3\n";
    struct Window {
        int start, count;
        std::string entries;
    };
    // A count of 0 means up to the end, and a count that reaches too far is cut off there. A start
    // of 3 is past the last entry and leaves just the heading. Start -1 with count 2 covers
    // positions -1 and 0, so only Contact1 is listed.
    for (const auto& w : std::vector<Window>{{0, 0, c1 + c2 + c3},
                                             {1, 0, c2 + c3},
                                             {1, 1, c2},
                                             {2, 5, c3},
                                             {3, 0, ""},
                                             {-1, 2, c1}}) {
        SCOPED_TRACE(::testing::Message() << w.start << ", " << w.count);
        EXPECT_EQ(f.getAllContactDefinitions(w.start, w.count), "Contacts:\n" + w.entries);
    }
    // Positions count from 0, so 6 starts at Sense7; with no count given, the rest follows.
    EXPECT_EQ(f.getAllSenseChannelDefinitions(6),
              "Sense Channels:\n"
              "  Contact7, Sense7, 7, 0, LFP, Sense channel 7\n"
              "  Contact8, Sense8, 8, 0, LFP, Sense channel 8\n");
    EXPECT_EQ(f.getAllStimChannelDefinitions(),
              "Stim Channels:\n"
              "  StimA, Bipolar, Three pairs around contacts 1 to 3\n"
              "  --> Anodes: 1, 2, 3\n"
              "  --> Cathodes: 2, 3, 1\n"
              "  StimB, Bipolar, Contact 1 against contact 3\n"
              "  --> Anodes: 1\n"
              "  --> Cathodes: 3\n");

    // Raised from the fixture's Info before the dump is called again, because this part checks
    // what the call logs, not what it returns.
    KestLogger::Setup(LogLevel::Debug);
    // The full dump above also ends with StimB's cathodes, so older lines are dropped and a match
    // can only come from the next call.
    memory->clear();
    // Position 1 with a count of 1 selects StimB alone, whose single cathode is contact 3.
    f.getAllStimChannelDefinitions(1, 1);
    EXPECT_TRUE(logged("getAllStimChannelDefinitions() called, startIndex = 1, count = 1"));
    EXPECT_TRUE(logged("  --> Cathodes: 3\n"));
}
