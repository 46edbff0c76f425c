/*
 * Checks the logger's line layout, level filtering, memory and file outputs, and the mode of the
 * log files it creates. Logger state is shared by the whole process, so the tests that touch it
 * run in a fixture that resets it before and after each one. A typical test enables an output,
 * sets a level, logs through a named logger or the export helpers, and reads the result back from
 * memory or from a temporary folder. Lines logged on other threads are read only after those
 * threads have been joined.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/KestLogger.h"
#include "base/ThreadName.h"
#include "support/TempDir.h"

using namespace KestLib;

namespace {
// Resetting on both sides keeps outputs and levels from leaking in from an earlier test or out to
// a later one, even when an assertion ends a test early.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { KestLogger::resetForTesting(); }
    void TearDown() override { KestLogger::resetForTesting(); }
};
}  // namespace

TEST(LogLayout, FormatsMinutesSecondsAndFourDecimals) {
    // 07:31.0423 local time, whatever the hour and time zone.
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2026. The hour is set but
    // must not show up in the line.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 10;
    t.tm_min = 7;
    t.tm_sec = 31;
    // A negative value lets mktime work out whether daylight saving applies.
    t.tm_isdst = -1;
    // mktime reads the fields as local time, so the minutes and seconds come back as 07:31 in
    // whatever zone the test runs. The extra 42399 microseconds are 0.042399 s, which must be cut
    // to .0423; rounding would give .0424.
    const std::int64_t micros = static_cast<std::int64_t>(std::mktime(&t)) * 1000000 + 42399;
    EXPECT_EQ(KestLogger::formatLine(micros, "1", LogLevel::Info, "EXPORT",
                                     "Export.getSoftwareVersion() called!!"),
              "07:31.0423 [1] INFO  EXPORT - Export.getSoftwareVersion() called!!\n");
    // Level names are padded to five characters: INFO is followed by two spaces, ERROR by one.
    EXPECT_EQ(KestLogger::formatLine(micros, "t", LogLevel::Error, "L", "m"),
              "07:31.0423 [t] ERROR L - m\n");
}

// With no output even Error counts as disabled, so callers can skip building a message. The Debug
// level set beforehand takes effect once an output exists, so the level and the output may be set
// in either order.
TEST_F(LoggerTest, NothingIsWrittenOrFormattedWithoutAnOutput) {
    Logger& log = KestLogger::getLogger("Test.Silent");
    KestLogger::Setup(LogLevel::Debug);
    EXPECT_FALSE(log.isEnabled(LogLevel::Error));
    auto memory = KestLogger::enableMemoryAppender();
    EXPECT_TRUE(log.isEnabled(LogLevel::Debug));
}

TEST_F(LoggerTest, LinesCarryTheWholeThreadNameAndTheLayout) {
    auto memory = KestLogger::enableMemoryAppender();
    KestLogger::Setup(LogLevel::Debug);
    std::thread([] {
        // Linux keeps 15 characters of a thread name and this one has 23, so the full name in the
        // line cannot have come from the kernel.
        setCurrentThreadName("transMgrThread123456789");  // longer than the kernel keeps
        KestLogger::getLogger("ServerModel.TransactionManagerThread")
            .debug("TMT:  waiting for event");
    }).join();
    const auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            R"(\d\d:\d\d\.\d{4} \[transMgrThread123456789\] DEBUG ServerModel\.TransactionManagerThread - TMT:  waiting for event\n)")))
        << lines[0];
}

TEST_F(LoggerTest, UnnamedThreadsShowTheirNumericId) {
    auto memory = KestLogger::enableMemoryAppender();
    // No level is set here, so this also relies on Info passing at the level the reset leaves.
    std::thread([] { KestLogger::exportInfo("x"); }).join();
    ASSERT_EQ(memory->lines().size(), 1u);
    EXPECT_TRUE(std::regex_search(memory->lines()[0], std::regex(R"( \[\d+\] INFO  EXPORT - x)")));
}

// The root is at Error, so the first line is dropped; once the logger has its own Debug level, the
// second passes although the root has not changed.
TEST_F(LoggerTest, LoggerLevelOverridesTheRootAndFollowsItWhenUnset) {
    auto memory = KestLogger::enableMemoryAppender();
    KestLogger::Setup(LogLevel::Error);
    Logger& log = KestLogger::getLogger("Test.Levels");
    log.info("dropped");
    // The return value is the level in force before the change, here Error inherited from the
    // root.
    EXPECT_EQ(KestLogger::ChangeLogLevel("Test.Levels", LogLevel::Debug), LogLevel::Error);
    log.debug("kept");
    // For a name no logger has, the requested level is handed back and no logger is created, as
    // the search on the next line confirms.
    EXPECT_EQ(KestLogger::ChangeLogLevel("No.Such.Logger", LogLevel::Warn), LogLevel::Warn);
    EXPECT_EQ(KestLogger::SafeSearchForLogger("No.Such.Logger"), nullptr);
    const auto lines = memory->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DEBUG Test.Levels - kept"), std::string::npos);
}

// Codes 0 to 3 run from Error to Debug; 7 and -1 stand for values outside that range and give
// Info.
TEST_F(LoggerTest, SetupLevelMapsCodesAndDefaultsToInfo) {
    const std::pair<int, LogLevel> cases[] = {{0, LogLevel::Error}, {1, LogLevel::Warn},
                                              {2, LogLevel::Info},  {3, LogLevel::Debug},
                                              {7, LogLevel::Info},  {-1, LogLevel::Info}};
    for (auto [code, level] : cases) {
        KestLogger::setupLevel(code);
        EXPECT_EQ(KestLogger::rootLevel(), level) << code;
    }
}

TEST_F(LoggerTest, SecondFileOutputForTheSameFileIsNotOpened) {
    kesttest::TempDir dir;
    KestLogger::enableFileAppender("diag.txt", false);
    KestLogger::enableFileAppender("diag.txt", false);
    KestLogger::exportError("once");
    const std::string text = dir.read("diag.txt");
    // A second output on the same file would write the line twice, and the first and last
    // positions would differ.
    EXPECT_EQ(text.find("once"), text.rfind("once")) << text;
    EXPECT_NE(text.find("INFO  Logger - diag.txt, appendToFile = False!!"), std::string::npos)
        << text;
}

TEST_F(LoggerTest, FileLinesOfAWaitingThreadAreWrittenWhenTheCallReturnsOthersAreQueued) {
    kesttest::TempDir dir;
    KestLogger::enableFileAppender("diag.txt", false);
    KestLogger::Setup(LogLevel::Info);
    constexpr int kQueued = 2000;
    std::thread receiver([] {
        // A receive thread: its lines never wait for the disk, and keep their order.
        KestLogger::setThreadWaitsForOutputs(false);
        setCurrentThreadName("Receiver");
        for (int i = 0; i < kQueued; ++i) KestLogger::exportInfo("queued " + std::to_string(i));
    });
    receiver.join();
    // The queue is shared in order, so waiting for this line also waits for the 2000 queued before
    // it; no flush is needed before reading.
    KestLogger::exportError("waited");  // this thread waits: everything before it is written
    const std::string text = dir.read("diag.txt");
    EXPECT_NE(text.find("EXPORT - waited"), std::string::npos);
    std::size_t at = 0;
    for (int i = 0; i < kQueued; ++i) {
        // Each search starts at the previous match, so a line out of order is not found. The
        // closing newline keeps "queued 1" from matching "queued 10".
        at = text.find("[Receiver] INFO  EXPORT - queued " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
    EXPECT_LT(at, text.find("EXPORT - waited"));
}

namespace {
// Returns 0 for a file that is missing, which equals neither mode expected below, so a log that
// was never created fails the test.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}
}  // namespace

// Log lines can name a subject: a log file the library creates is the owner's
// alone whatever the umask; a file that is there already keeps its mode.
TEST_F(LoggerTest, LogFilesAreCreatedOwnerOnlyAndExistingOnesKeepTheirMode) {
    struct Case {
        const char* name;
        std::string file;  // relative to the folder
        std::function<void(const std::string& folder)> enable;
    };
    const Case cases[] = {
        {"data folder file", "diag.txt",
         [](const std::string&) { KestLogger::enableFileAppender("diag.txt", false); }},
        {"host-configured file", "host/own.log",
         [](const std::string& folder) {
             KestLogger::enableFileAppenderAtPath(folder + "/host/own.log", true);
         }},
        {"rolling file", "Logs/EventLog.txt",
         [](const std::string&) { KestLogger::enableRollingFileAppender(); }},
    };
    const auto cwd = std::filesystem::current_path();
    // A mask of 0 removes nothing, so 0600 must come from the library itself. 0277 would cut a
    // plain creation with 0600 down to 0400, so the mode must hold despite the mask.
    for (const mode_t mask : {0000, 0022, 0277}) {
        for (const Case& c : cases) {
            for (const bool exists : {false, true}) {
                // Drops the outputs of the previous round, whose temporary folder is gone, before
                // a new folder is set up.
                KestLogger::resetForTesting();
                kesttest::TempDir dir;
                std::filesystem::current_path(dir.path());  // the rolling file's folder
                const std::string path = dir.file(c.file);
                if (exists) {
                    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                    dir.write(c.file, "before\n");
                    ::chmod(path.c_str(), 0640);
                }
                // Changed only after the folders and the earlier file are in place, so the mask
                // acts on what the library creates and not on the setup.
                const mode_t previous = ::umask(mask);
                c.enable(dir.path());
                KestLogger::exportError("a line");
                KestLogger::flush();
                ::umask(previous);
                // The working directory is left before dir goes out of scope and its folder with
                // it.
                std::filesystem::current_path(cwd);
                // A rolling file that was there is rolled over and a new one begun.
                const unsigned expected = exists && c.file.rfind("Logs/", 0) != 0 ? 0640u : 0600u;
                EXPECT_EQ(modeOf(path), expected)
                    << c.name << ", umask " << mask << (exists ? ", existing" : ", new");
                EXPECT_NE(dir.read(c.file).find("a line"), std::string::npos) << c.name;
            }
        }
    }
}
