// The export frame seen from a caller: only kestlib.h and libKestLib.so.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "kestlib.h"
#include "support/TempDir.h"

namespace {
// Pairs the exported name, as the log spells it, with a call to that function. The lambdas capture
// nothing, so they convert to plain function pointers.
struct Placeholder {
    const char* name;
    int (*call)();
    bool threadChecked;
};

// Every placeholder, called with NULL pointers where it takes any.
const Placeholder kPlaceholders[] = {
    {"startExperiment", [] { return startExperiment(nullptr); }, false},
    {"stopExperiment", [] { return stopExperiment(); }, false},
    {"startExperimentRecording", [] { return startExperimentRecording(nullptr); }, false},
    {"stopExperimentRecording", [] { return stopExperimentRecording(); }, false},
    {"getKestTime", [] { return getKestTime(nullptr); }, false},
    {"annotate", [] { return annotate(nullptr, 5); }, false},
    {"setKestWorkingDirectory", [] { return setKestWorkingDirectory(nullptr); }, false},
    {"clearDeviceCondition", [] { return clearDeviceCondition(1); }, false},
    {"stopLog4netLogging", [] { return stopLog4netLogging(); }, true},
    {"setEmergencyStopKey", [] { return setEmergencyStopKey(1, 2); }, false},
    {"stimulateSetForDuration", [] { return stimulateSetForDuration(nullptr, nullptr, 10, 0); },
     false},
    {"stimulateForOnePulse", [] { return stimulateForOnePulse(nullptr, 0); }, false},
    {"getValidBurstFrequencies", [] { return getValidBurstFrequencies(10, nullptr); }, false},
    {"configureStimAheadTolerance", [] { return configureStimAheadTolerance(5); }, false},
    {"configureStimChannel", [] { return configureStimChannel(nullptr, nullptr, nullptr); }, false},
    {"setWaveformNum", [] { return setWaveformNum(0, 1, 2, 3); }, false},
    {"configureSenseSimulationData", [] { return configureSenseSimulationData(nullptr, 1, 2, 3); },
     false},
    {"configureSenseChannel", [] { return configureSenseChannel(nullptr, 1, nullptr); }, false},
};

// A newline at the end of the text adds no empty line, so the result holds just the lines that
// were written.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A line such as "05:09.1234 [1] INFO  EXPORT - text" matches. Level names are padded to five
// characters, which is why the searches below have two spaces after INFO.
const std::regex kLayout(R"(^\d\d:\d\d\.\d{4} \[[^\]]+\] (INFO |WARN |ERROR|DEBUG) \S+ - .*$)");
}  // namespace

TEST(ExportFrame, DebugStringIsUnsetBeforeAnyCall) {
    kesttest::TempDir dir;
    // The text persists between calls, so this holds only if no earlier call on this thread has
    // set it in the same process.
    EXPECT_STREQ(getLastDebugString(), "{unset}");
}

TEST(ExportFrame, PlaceholdersLogTwoLinesAndReturnUnimplemented) {
    kesttest::TempDir dir;
    // Level 3 lets every level through, so both lines of each placeholder reach the file.
    ASSERT_EQ(configureDiagnosticOutput(3), 0);
    for (const auto& p : kPlaceholders) EXPECT_EQ(p.call(), UNIMPLEMENTED_METHOD_ERROR) << p.name;
    // As a signed number the code is -16777200, since 0xFF000000 is -16777216 and 0x10 adds 16.
    EXPECT_EQ(UNIMPLEMENTED_METHOD_ERROR, static_cast<int>(0xFF000010u));
    EXPECT_STREQ(getLastDebugString(), "{unset}");  // no state touched

    const auto lines = linesOf(dir.read("KestLibDiagnositicOutput.txt"));
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLayout)) << line;
    for (const auto& p : kPlaceholders) {
        const std::string entry = std::string("INFO  EXPORT - Export.") + p.name + "() called!!";
        const std::string missing = std::string("ERROR EXPORT - Method ") + p.name +
                                    "() is NOT fully implemented and tested yet!!";
        // Finds the entry line by name. The error line must be the very next one, so nothing may
        // be logged between the two.
        auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(entry) != std::string::npos;
        });
        ASSERT_NE(at, lines.end()) << p.name;
        // The iterator is checked before it is read: the entry could be the last line in the file.
        ASSERT_NE(at + 1, lines.end());
        EXPECT_NE((at + 1)->find(missing), std::string::npos) << *(at + 1);
    }
}

TEST(ExportFrame, DiagnosticOutputStartsWithItsOwnLines) {
    kesttest::TempDir dir;
    ASSERT_EQ(configureDiagnosticOutput(3), 0);
    int a, b, c;
    ASSERT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    const auto lines = linesOf(dir.read("KestLibDiagnositicOutput.txt"));
    // Stops the test here if lines are missing, since the checks below index the first four
    // directly.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find("INFO  Logger - KestLibDiagnositicOutput.txt, appendToFile = False!!"),
              std::string::npos);
    EXPECT_NE(lines[1].find("DEBUG EXPORT - I am here now!!"), std::string::npos);
    EXPECT_NE(lines[2].find("ERROR EXPORT - Log file configured, level requested = 3"),
              std::string::npos);
    EXPECT_NE(lines[3].find("INFO  EXPORT - Export.getSoftwareVersion() called!!"),
              std::string::npos);
}

TEST(ExportFrame, ErrorLevelLetsOnlyErrorLinesThrough) {
    kesttest::TempDir dir;
    ASSERT_EQ(configureDiagnosticOutput(0), 0);
    EXPECT_EQ(stopExperiment(), UNIMPLEMENTED_METHOD_ERROR);
    // The spaces around the word tie the match to the level column. The INFO line of
    // stopExperiment must be gone while its error line may stay.
    for (const auto& line : linesOf(dir.read("KestLibDiagnositicOutput.txt")))
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
}

TEST(ExportFrame, ThreadCheckedCallsFromASecondThreadAreRefused) {
    kesttest::TempDir dir;
    int a = 0, b = 0, c = 0;
    // This first checked call makes the test's own thread the API thread, which is what causes the
    // refusals below.
    ASSERT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    // Version 1.9.0 gives 100 + 90 + 0.
    EXPECT_EQ(a * 100 + b * 10 + c, 190);
    int refused = 0, served = -1, unchecked = -1;
    const char* text = nullptr;
    std::thread([&] {
        int x = 7;
        refused = getSoftwareVersion(&x, &x, &x);
        EXPECT_EQ(x, 7);  // nothing written
        // On the API thread this placeholder returns the unimplemented code. The different code
        // here shows that the thread check comes first.
        served = stopLog4netLogging();
        // This getter may be called from any thread, so it succeeds where the two calls above are
        // refused.
        unchecked = getReturnValueString(2, &text);
    }).join();
    EXPECT_EQ(refused, METHOD_SECOND_THREAD_ERROR);
    // The same code as a caller sees it in decimal: 0xFF000016 is -16777216 + 22.
    EXPECT_EQ(refused, -16777194);
    EXPECT_EQ(served, METHOD_SECOND_THREAD_ERROR);  // refused before its second line
    EXPECT_EQ(unchecked, 0);
    EXPECT_STREQ(text, "Return Code: 0x2");
}

TEST(ExportFrame, NullPointersBecomeMethodExecutionException) {
    kesttest::TempDir dir;
    int a;
    // One null among valid pointers is enough to fail the call.
    EXPECT_EQ(getSoftwareVersion(&a, nullptr, &a), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(getReturnValueString(0, nullptr), METHOD_EXECUTION_EXCEPTION);
    // The exception does not cross the C interface; it becomes a return code, and its message is
    // kept in the debug text under the function's name.
    EXPECT_NE(
        std::string(getLastDebugString()).find("Export.getReturnValueString() Exception, e = "),
        std::string::npos);
}

TEST(ExportFrame, ReturnValueStringsAreLibraryOwnedUntilTheNextCall) {
    kesttest::TempDir dir;
    const char* first = nullptr;
    ASSERT_EQ(getReturnValueString(-16777194, &first), 0);
    // Read before the next call on this thread, which may replace the text. The pointer is not
    // used after that.
    EXPECT_STREQ(first, "Return Code: 0xFF000016");
    const char* second = nullptr;
    ASSERT_EQ(getReturnValueString(0, &second), 0);
    EXPECT_STREQ(second, "Return Code: 0x0");
}

TEST(ExportFrame, PlaceholdersReturnUnimplementedAndBuiltFunctionsAnswerForThemselves) {
    kesttest::TempDir dir;
    unsigned u = 0;
    EXPECT_EQ(stimulateForOnePulse("x", 0), UNIMPLEMENTED_METHOD_ERROR);
    EXPECT_EQ(t_getWaveformData("none", 0), WAVEFORM_NOT_FOUND_ERROR);
    // Sensing is built: its functions answer for themselves.
    EXPECT_EQ(configureSense(2, 2), SENSE_CONFIG_NOT_SET_ERROR);
    // Having no samples is not an error: the call returns 0 and sets the count to zero.
    EXPECT_EQ(getNumSamplesAvail(&u), 0);
    EXPECT_EQ(u, 0u);
}

TEST(ExportFrame, BrokenSettingsFileFailsEveryCallUntilItIsMended) {
    kesttest::TempDir dir;
    std::string huge = "[KestLibSettings]\nIpPort=" + std::string(9000, '1') + "\n";
    // The file is in place before the first library call, which is the one that loads the
    // settings.
    dir.write("TestKestLib.ini", huge);
    int a, b, c;
    EXPECT_EQ(getSoftwareVersion(&a, &b, &c), METHOD_EXECUTION_EXCEPTION);
    const std::string why = getLastDebugString();
    // The text names both the file and the reason, so a user can find what to mend.
    EXPECT_NE(why.find(dir.file("TestKestLib.ini")), std::string::npos) << why;
    EXPECT_NE(why.find("ErrorBadIniLoad"), std::string::npos) << why;
    EXPECT_EQ(dir.read("TestKestLib.ini"), huge);  // not written back over

    // The mended file has no port entry. The next call loads it again in the same process,
    // succeeds and writes the missing setting back with its default, 49998.
    dir.write("TestKestLib.ini", "[KestLibSettings]\nMode=Fast\n");
    EXPECT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    EXPECT_NE(dir.read("TestKestLib.ini").find("IpPort=49998"), std::string::npos);
}

TEST(SampleExports, BehaveAsDocumented) {
    // The sum wraps to the smallest int. It is written as a subtraction because 2147483648 does
    // not fit an int literal.
    EXPECT_EQ(add(2147483647, 1), -2147483647 - 1);
    EXPECT_EQ(myadd(40, 2), 42);
    EXPECT_EQ(initialize1(), 22);
    EXPECT_STREQ(getLastDebugStringTest(), "{unset}");
    short samples[4] = {9, 9, 9, 9};
    // The first 40 calls return 2 and the 41st returns 0, so the source of samples runs out.
    for (int i = 1; i <= 41; ++i) EXPECT_EQ(getNextSampleTest(4, samples), i <= 40 ? 2 : 0);
    EXPECT_EQ(samples[3], 3);
    EXPECT_STREQ(getLastDebugStringTest(), "GetNextSampleTest called!!");
    EXPECT_EQ(processStringArg("name1xy", 0), 7);
    EXPECT_STREQ(getLastDebugStringTest(), "name1x?");
    short* buf = nullptr;
    EXPECT_EQ(getShortData(&buf), 1);
    // The elements hold their own index, so the last of ten is 9.
    EXPECT_EQ(buf[9], 9);
    short* three = getShortData3(5);
    EXPECT_EQ(three[4], 4);
    EXPECT_EQ(getShortData4(3, samples), -1);
    EXPECT_EQ(samples[2], 2);
    EXPECT_STREQ(getLastDebugString(), "{unset}");  // the sample functions keep their own text
}
