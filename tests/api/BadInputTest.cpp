// Input a user can get wrong: files that are not regular files, settings files
// too large or too long, log configurations that cannot be applied, a port in
// use. Each gives a code (or is left out) at once, with a text that says why;
// nothing blocks or aborts. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kestlib.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

// Ends the test program when a call blocks: a FIFO read without care waits for
// a writer for ever.
class Watchdog {
  public:
    // The limit runs from construction, so the object has to be created before the first call that
    // might block. Its thread wakes every 10 ms to see whether the test has finished.
    explicit Watchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done_.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(10ms);
            // The loop ends for either of two reasons, so the flag is read again to tell a
            // finished test from an expired limit.
            if (!done_.load()) {
                std::fprintf(stderr, "a call blocked for %lld s\n",
                             static_cast<long long>(limit.count()));
                // The blocked thread cannot be made to return. _Exit ends the process without
                // running destructors or exit handlers, which could wait for that thread.
                std::_Exit(3);
            }
        });
    }
    // Joining is required, because destroying a joinable std::thread terminates the program. It
    // takes about one 10 ms sleep at most.
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }
    // The thread holds this, so the object must stay where it was made. Deleting the copy also
    // rules out an implicit move.
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    // Written by the test's thread and read by the watching one, hence atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Settings files the library cannot use: every exported call fails at once,
// names the file and the reason, and getReturnValueString still works.
struct BrokenSettings {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Some rows create the object
    // at path themselves, others write the file through dir.
    void (*make)(const kesttest::TempDir& dir, const std::string& path);
    const char* reason;
};

const BrokenSettings kBrokenSettings[] = {
    {"Fifo", [](const kesttest::TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0600); },
     "not a regular file but a FIFO"},
    {"LinkToDevZero",
     [](const kesttest::TempDir&, const std::string& p) {
         std::filesystem::create_symlink("/dev/zero", p);
     },
     "not a regular file but a character device"},
    {"Folder", [](const kesttest::TempDir&, const std::string& p) { ::mkdir(p.c_str(), 0700); },
     "not a regular file but a folder"},
    // Well within the size bound, but its section list is far longer than the
    // settings layer loads.
    {"FortyThousandSections",
     [](const kesttest::TempDir& dir, const std::string&) {
         std::string text;
         // The text comes to 588890 bytes, about half the 1048576 allowed, so the size check
         // cannot be what refuses this file.
         for (int i = 0; i < 40000; ++i) text += "[Section" + std::to_string(i) + "]\n";
         dir.write("TestKestLib.ini", text);
     },
     "ErrorBadIniLoad"},
    {"TwoMegabytes",
     [](const kesttest::TempDir& dir, const std::string&) {
         // 2 << 20 is 2097152, twice the limit. The filler is one long comment line, so nothing
         // but the size is wrong with the file.
         dir.write("TestKestLib.ini", "[KestLibSettings]\n" + std::string(2 << 20, ';') + "\n");
     },
     "larger than 1048576 bytes"},
};

class BrokenSettingsFile : public ::testing::TestWithParam<BrokenSettings> {};

TEST_P(BrokenSettingsFile, FailsEveryCallAtOnceAndSaysWhy) {
    kesttest::TempDir dir;
    const std::string path = dir.file("TestKestLib.ini");
    GetParam().make(dir, path);
    // Started after the file is made and before the first library call, so the limit covers every
    // call below.
    const Watchdog watchdog(20s);
    int a = 0, b = 0, c = 0;
    // Repeated to show that the failure lasts: a later call must not succeed with half-loaded
    // settings.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(getSoftwareVersion(&a, &b, &c), METHOD_EXECUTION_EXCEPTION);
    // The null argument plays no part: the broken settings must be reported first, as the checks
    // on the text confirm.
    EXPECT_EQ(configureExperiment(nullptr), METHOD_EXECUTION_EXCEPTION);
    const std::string why = getLastDebugString();
    EXPECT_TRUE(contains(why, path)) << why;
    EXPECT_TRUE(contains(why, GetParam().reason)) << why;
    // The code of the failure can still be shown.
    const char* text = nullptr;
    ASSERT_EQ(getReturnValueString(METHOD_EXECUTION_EXCEPTION, &text), 0);
    EXPECT_STREQ(text, "Return Code: 0xFF000013");
}

// Uses the table's name in place of a number, so a failing case can be recognised and run by name.
INSTANTIATE_TEST_SUITE_P(Table, BrokenSettingsFile, ::testing::ValuesIn(kBrokenSettings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BadInput, ExperimentFileThatIsNotARegularFileIsRefusedAtOnce) {
    kesttest::TempDir dir;
    // Nobody opens the other end, so a plain blocking open for reading would wait here for ever.
    ASSERT_EQ(::mkfifo(dir.file("experiment.kcfg").c_str(), 0600), 0);
    // This device never reaches its end, so a reader that waits for the end of the file would not
    // return.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.kcfg"));
    const Watchdog watchdog(20s);
    struct Case {
        std::string file;
        const char* reason;
    };
    // All four cases share one return code, so only the text can tell the user which of them
    // happened.
    for (const auto& c : {Case{dir.file("experiment.kcfg"), "not a regular file but a FIFO"},
                          Case{dir.file("zero.kcfg"), "not a regular file but a character device"},
                          Case{dir.path(), "not a regular file but a folder"},
                          Case{dir.file("missing.kcfg"), "No such file or directory"}}) {
        EXPECT_EQ(configureExperiment(c.file.c_str()), CFILE_NOT_FOUND_ERROR) << c.file;
        const std::string why = getLastDebugString();
        EXPECT_TRUE(contains(why, c.file)) << why;
        EXPECT_TRUE(contains(why, c.reason)) << why;
    }
    // A regular file that can be read but has the wrong content gives a different code from one
    // that cannot be opened.
    dir.write("bad.kcfg", "KESTConfigurationVersion:~#1.1#|");
    EXPECT_EQ(configureExperiment(dir.file("bad.kcfg").c_str()), CFILE_UNEXPECTED_VERSION_ERROR);
    EXPECT_TRUE(contains(getLastDebugString(), "is not an experiment configuration file"));
}

// The quotes are not part of the value. In the rewritten file they stay where they protect spaces
// at the ends, and go where the value reads the same without them.
TEST(BadInput, QuotedSettingsSurviveTheRewrite) {
    kesttest::TempDir dir;
    dir.write("TestKestLib.ini", "[KestLibSettings]\nQuoted=\"  spaced  \"\nPlain=\"plain\"\n");
    const char* value = nullptr;
    ASSERT_EQ(getConfigurableConstantValue("Quoted", &value), 0);
    EXPECT_STREQ(value, "  spaced  ");
    // Read after the query above, because using the library is what rewrites the file.
    const std::string rewritten = dir.read("TestKestLib.ini");
    EXPECT_TRUE(contains(rewritten, "Quoted=\"  spaced  \"\n")) << rewritten;
    EXPECT_TRUE(contains(rewritten, "Plain=plain\n")) << rewritten;
}

// Host log configurations whose output cannot be opened: the library goes on
// without that output and says so once.
struct BrokenLogConfig {
    const char* name;
    const char* outputs;  // the [outputs] section; %s is the test's folder
    const char* named;    // what the text names
};

const BrokenLogConfig kBrokenLogConfigs[] = {
    {"FileIsAFolder", "file = %s", "cannot be opened"},
    {"FileUnderARegularFile", "file = %s/plain/kest.log", "cannot be opened"},
    // The working folder holds a file named Logs, so Logs/EventLog.txt cannot be made.
    {"RollingWithoutAFolder", "rolling = true", "\"rolling = true\""},
};

class HostLogConfiguration : public ::testing::TestWithParam<BrokenLogConfig> {};

TEST_P(HostLogConfiguration, OutputThatCannotBeOpenedIsLeftOut) {
    kesttest::TempDir dir;
    // An ordinary file, which the FileUnderARegularFile row uses as if it were a folder.
    dir.write("plain", "");
    // The relative path Logs/EventLog.txt resolves against the working folder, so the test moves
    // there before it puts a file named Logs in the way.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    dir.write("Logs", "");
    char outputs[512];
    // The format comes from the table. The row without %s ignores the extra argument, which printf
    // allows.
    std::snprintf(outputs, sizeof outputs, GetParam().outputs, dir.path().c_str());
    dir.write("log.ini", std::string("[root]\nlevel = debug\n[outputs]\n") + outputs + "\n");
    ::setenv("KEST_LOG_CONFIG", dir.file("log.ini").c_str(), 1);

    // The first library call of this test, made after the environment variable is set, so that the
    // configuration named there is the one used.
    const std::string why = getLastDebugString();
    EXPECT_TRUE(contains(why, dir.file("log.ini"))) << why;
    EXPECT_TRUE(contains(why, GetParam().named)) << why;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    EXPECT_EQ(configureDiagnosticOutput(3), 0);
    // The call made after diagnostic output was switched on; its name in the file shows that this
    // output works although the configured one was left out.
    EXPECT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    EXPECT_TRUE(contains(dir.read("KestLibDiagnositicOutput.txt"), "Export.getSoftwareVersion()"));
}

INSTANTIATE_TEST_SUITE_P(Table, HostLogConfiguration, ::testing::ValuesIn(kBrokenLogConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// A log configuration that cannot be read is not fatal: calls still return 0, whereas a FIFO as
// the settings file makes them fail.
TEST(BadInput, LogConfigurationThatIsAFifoIsRefusedAtOnce) {
    kesttest::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("log.ini").c_str(), 0600), 0);
    ::setenv("KEST_LOG_CONFIG", dir.file("log.ini").c_str(), 1);
    const Watchdog watchdog(20s);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(getSoftwareVersion(&a, &b, &c), 0);
    const std::string why = getLastDebugString();
    EXPECT_TRUE(contains(why, "not a regular file but a FIFO")) << why;
}

TEST(BadInput, PortInUseNamesTheAddressTheReasonAndTheRemedy) {
    kesttest::TempDir dir;
    // The port stays 0 in the zeroed address, so the system picks a free one. This avoids a fixed
    // number that might already be taken on the machine.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket stays open and listening until the end of the test, so the library's own attempt
    // to use the port must fail.
    ASSERT_EQ(::listen(busy, 1), 0);
    // Overwrites address with the port actually chosen, in network byte order, which is why ntohs
    // follows.
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::setenv("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1", 1);

    ASSERT_EQ(configureEnsPortNumber(port), 0);
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 5000), SESSION_NOT_STARTED_ERROR);
    const std::string why = getLastDebugString();
    EXPECT_TRUE(contains(why, "127.0.0.1:" + std::to_string(port))) << why;
    EXPECT_TRUE(contains(why, "Address already in use")) << why;
    EXPECT_TRUE(contains(why, "configureEnsPortNumber")) << why;
    ::close(busy);
}

TEST(BadInput, FailureTextsNameTheOperationNotTheBuild) {
    kesttest::TempDir dir;
    // The null pointer is a simple way to provoke an exception whose text can be compared word for
    // word.
    EXPECT_EQ(getReturnValueString(0, nullptr), METHOD_EXECUTION_EXCEPTION);
    const std::string text = getLastDebugString();
    EXPECT_TRUE(contains(text,
                         "Export.getReturnValueString() Exception, e = KestError: NULL "
                         "pointer passed as returnValueString (in getReturnValueString)"))
        << text;
    // These parts would give away source file names, paths, template arguments or the internal
    // namespace.
    for (const char* part : {".cpp", ".h:", "/", "<", "KestLib::"})
        EXPECT_FALSE(contains(text, part)) << part << " in " << text;
}

}  // namespace
