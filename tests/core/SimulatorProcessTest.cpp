#include <gtest/gtest.h>

#include <thread>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ChildProcess.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "core/SimulatorProcess.h"
#include "support/TempDir.h"

using KestLib::ChildProcess;
using KestLib::KestLogger;
using ServerModel::SimulatorProcess;
using namespace std::chrono_literals;

namespace {

// The helper program of tests/core/fake_simulator_main.c.
std::string fakeSimulatorPath() {
#ifdef KEST_FAKE_SIMULATOR
    return KEST_FAKE_SIMULATOR;
#else
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kest_fake_simulator")
        .string();
#endif
}

// True when `pid` is no child of this process any more: reaped, not a zombie.
bool reaped(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Blocks until the child has exited, leaving it unreaped; returns how it ended.
siginfo_t awaitExitWithoutReaping(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return info;
}

class SimulatorProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(fakeSimulatorPath())) << fakeSimulatorPath();
        KestLogger::resetForTesting();
        memory = KestLogger::enableMemoryAppender();
        KestLogger::Setup(KestLib::LogLevel::Info);
        ::setenv("KEST_SIM_PATH", fakeSimulatorPath().c_str(), 1);
        ::setenv("KEST_FAKE_SIM_RECORD", dir.file("record.txt").c_str(), 1);
        mode("ready");
    }
    void TearDown() override {
        sim.kill(nullptr, 0ms);
        KestLogger::resetForTesting();
    }

    static void mode(const char* m) { ::setenv("KEST_FAKE_SIM_MODE", m, 1); }

    std::vector<std::string> recordedLines() const {
        std::istringstream in(dir.read("record.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    bool logged(const std::string& text) const {
        for (const auto& line : memory->lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    kesttest::TempDir dir{false};
    std::shared_ptr<KestLib::MemoryAppender> memory;
    SimulatorProcess sim;
};

}  // namespace

TEST_F(SimulatorProcessTest, ChildGetsTheArgumentVectorAndTheReadyPipeOnly) {
    ::setenv("KEST_SIM_READY_FD", "99", 1);  // a stale value of ours is replaced, not doubled
    struct Case {
        bool autoConnect;
        int interval, port;
        std::vector<std::string> args;
    };
    for (const auto& c : {Case{false, 50, 49998, {"false", "50", "true", "4", "49998"}},
                          Case{true, 20, 50000, {"true", "20", "true", "4", "50000"}}}) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(sim.launch(c.autoConnect, c.interval, c.port), std::nullopt);
        auto expected = c.args;
        expected.push_back("readyfd=3");
        expected.push_back("fds=3");  // the read end and every other descriptor stay out
        EXPECT_EQ(recordedLines(), expected);
        std::string argumentText = c.args[0];
        for (std::size_t i = 1; i < c.args.size(); ++i) argumentText += " " + c.args[i];
        EXPECT_TRUE(logged("INFO  ensSimClient - Attempting to start [" + fakeSimulatorPath() +
                           "] with arguments [" + argumentText + "]"));
        const pid_t pid = sim.lastPid();
        // A process group of its own: a terminal's Ctrl-C to this program's group
        // does not reach it.
        EXPECT_EQ(::getpgid(pid), pid);
        EXPECT_NE(::getpgid(pid), ::getpgrp());
        EXPECT_TRUE(sim.kill());
        EXPECT_TRUE(reaped(pid));
        EXPECT_FALSE(sim.hasProcess());
    }
    // No shell: blanks and empty arguments arrive as they are.
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {"a b", "", "$HOME;x"}), std::nullopt);
    EXPECT_EQ(recordedLines(),
              (std::vector<std::string>{"a b", "", "$HOME;x", "readyfd=3", "fds=3"}));
}

TEST_F(SimulatorProcessTest, LaunchFailuresAreReportedAsText) {
    struct Case {
        const char* mode;
        const char* failure;
        bool stillRunning;
    };
    for (const auto& c :
         {Case{"never", "did not report ready within 50 ms", true},
          Case{"garbage", "reported [hello] instead of ready", true},
          Case{"exit", "closed its readiness pipe before it reported ready", false}}) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        // The bound only matters for "never": closing the pipe or a wrong text ends the wait at
        // once.
        const auto failure =
            sim.launch(fakeSimulatorPath(), {}, std::string(c.mode) == "never" ? 50ms : 60s);
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->find(c.failure), std::string::npos) << *failure;
        if (c.stillRunning) {
            // A program that started counts as launched while it runs, ready or not.
            ASSERT_TRUE(sim.hasProcess());
            EXPECT_EQ(sim.runningCount(), 1);
            const pid_t pid = sim.lastPid();
            std::string why;
            EXPECT_TRUE(sim.kill(&why)) << why;
            EXPECT_TRUE(reaped(pid));
        } else {
            // One that exited is reaped and forgotten by its watcher.
            for (int i = 0; i < 500 && sim.hasProcess(); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(sim.hasProcess());
            EXPECT_FALSE(sim.kill());
        }
        EXPECT_EQ(sim.runningCount(), 0);
    }

    const auto missing = sim.launch(dir.file("no-such-program"), {});
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
    EXPECT_FALSE(sim.hasProcess());
    std::string why;
    EXPECT_FALSE(sim.kill(&why));
    EXPECT_EQ(why, "no simulator process is running (none was launched, or it has exited)");
}

TEST_F(SimulatorProcessTest, ProgramThatExitsByItselfIsReapedAtOnceAndNoLongerCounted) {
    mode("never");
    ASSERT_NE(sim.launch(fakeSimulatorPath(), {}, 50ms), std::nullopt);  // running, not ready
    ASSERT_EQ(sim.runningCount(), 1);
    const pid_t pid = sim.lastPid();
    ::kill(pid, SIGTERM);
    // Nothing of ours is called, and this check reaps nothing: its watcher does.
    const auto gone = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
               errno == ECHILD;
    };
    for (int i = 0; i < 500 && (sim.runningCount() != 0 || !gone()); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim.runningCount(), 0);
    EXPECT_TRUE(gone());
    EXPECT_FALSE(sim.hasProcess());
    EXPECT_FALSE(sim.kill());
    EXPECT_EQ(sim.runningCount(), 0);
}

TEST_F(SimulatorProcessTest, ReadyAfterTheWaitGaveUpDoesNotBreakTheProgram) {
    mode("late");
    ::setenv("KEST_FAKE_SIM_TRIGGER", dir.file("go").c_str(), 1);
    ASSERT_TRUE(sim.launch(fakeSimulatorPath(), {}, 1ms).has_value());
    const pid_t pid = sim.lastPid();
    dir.write("go", "");
    // It reports ready to a pipe nobody reads any more and goes on (a SIGPIPE
    // would end it at that write), then exits; its watcher reaps it.
    bool wentOn = false;
    for (int i = 0; i < 500 && !(wentOn = std::filesystem::exists(dir.file("go.done"))); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(wentOn);
    for (int i = 0; i < 500 && sim.hasProcess(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(sim.kill());
    EXPECT_TRUE(reaped(pid));
}

TEST_F(SimulatorProcessTest, KillEndsAProgramThatIgnoresTerm) {
    mode("stubborn");
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    const pid_t pid = sim.lastPid();
    EXPECT_TRUE(sim.kill(nullptr, 20ms));
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(sim.kill());  // already ended and forgotten
}

TEST_F(SimulatorProcessTest, EveryLaunchedProcessIsReapedOnceItExits) {
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    const pid_t first = sim.lastPid();
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    const pid_t second = sim.lastPid();
    ASSERT_NE(first, second);

    // Only the last one is killed; the first keeps running.
    EXPECT_TRUE(sim.kill());
    EXPECT_TRUE(reaped(second));
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);

    // The first exits by itself; the next launch reaps it.
    ::kill(first, SIGTERM);
    awaitExitWithoutReaping(first);
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    EXPECT_TRUE(reaped(first));
    EXPECT_TRUE(sim.kill());
    EXPECT_EQ(ChildProcess::unreapedCount(), 0u);
}

TEST_F(SimulatorProcessTest, ProgramStartedWithoutWaitingIsReapedToo) {
    mode("never");
    const pid_t pid = SimulatorProcess::startWithoutWaiting(fakeSimulatorPath());
    EXPECT_FALSE(sim.hasProcess());  // not the remembered simulator
    ::kill(pid, SIGTERM);
    awaitExitWithoutReaping(pid);
    SimulatorProcess::reapExited();
    EXPECT_TRUE(reaped(pid));
    EXPECT_THROW(SimulatorProcess::startWithoutWaiting(dir.file("missing")), KestLib::KestError);
}

// The emulator's output can name a subject: its file in the data folder is
// created owner-only whatever the umask; one that is there keeps its mode.
TEST_F(SimulatorProcessTest, TheEmulatorsOutputFileIsOwnerOnly) {
    const kesttest::TempDir data;  // the data folder
    const std::string output = data.file(SimulatorProcess::OUTPUT_FILE);
    const auto modeOf = [&] {
        struct stat st {};
        return ::stat(output.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const mode_t previous = ::umask(0);
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    EXPECT_EQ(modeOf(), 0600u);
    EXPECT_TRUE(sim.kill());
    ::chmod(output.c_str(), 0640);
    ASSERT_EQ(sim.launch(fakeSimulatorPath(), {}), std::nullopt);
    EXPECT_EQ(modeOf(), 0640u);
    EXPECT_TRUE(sim.kill());
    ::umask(previous);
}

TEST_F(SimulatorProcessTest, ProgramPathComesFromTheEnvironmentOrTheLibraryFolder) {
    ::setenv("KEST_SIM_PATH", "/opt/sim/custom-sim", 1);
    EXPECT_EQ(SimulatorProcess::defaultProgramPath(), "/opt/sim/custom-sim");
    ::unsetenv("KEST_SIM_PATH");
    // Linked statically here, so the library's file is this test program.
    EXPECT_EQ(
        SimulatorProcess::defaultProgramPath(),
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kest-ens-sim").string());
    EXPECT_EQ(SimulatorProcess::commandLine(false, 50, 49998),
              (std::vector<std::string>{"false", "50", "true", "4", "49998"}));
}

// An installed library finds the emulator beside itself or in the helper-program
// folder of its prefix; $KEST_SIM_PATH overrides both.
TEST(SimulatorProgramLookup, ExplicitPathThenBesideTheLibraryThenTheInstalledFolder) {
    namespace fs = std::filesystem;
    const kesttest::TempDir prefix(false);
    const fs::path root = prefix.path();
    fs::create_directories(root / "lib");
    fs::create_directories(root / "lib" / SimulatorProcess::INSTALLED_FOLDER_FROM_LIBRARY);
    const fs::path library = root / "lib" / "libKestLib.so.1";
    prefix.write("lib/libKestLib.so.1", "");
    const fs::path beside = root / "lib" / "kest-ens-sim";
    const fs::path installed =
        (root / "lib" / SimulatorProcess::INSTALLED_FOLDER_FROM_LIBRARY / "kest-ens-sim")
            .lexically_normal();
    const auto makeProgram = [](const fs::path& p, fs::perms mode) {
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, mode);
    };
    const auto lookup = [&](const char* variable) {
        return SimulatorProcess::findProgram(library, variable);
    };

    // Nothing there: the place beside the library is named.
    EXPECT_EQ(lookup(nullptr), beside.string());
    // Not executable: not taken.
    makeProgram(installed, fs::perms::owner_read);
    EXPECT_EQ(lookup(nullptr), beside.string());
    makeProgram(installed, fs::perms::owner_all);
    EXPECT_EQ(lookup(nullptr), installed.string());
    EXPECT_EQ(lookup(""), installed.string());
    // Reached through a link in another folder, the library still finds its prefix.
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(library, root / "elsewhere" / "libKestLib.so");
    EXPECT_EQ(SimulatorProcess::findProgram(root / "elsewhere" / "libKestLib.so", nullptr),
              installed.string());
    makeProgram(beside, fs::perms::owner_all);
    EXPECT_EQ(lookup(nullptr), beside.string());
    EXPECT_EQ(lookup("/opt/sim/custom-sim"), "/opt/sim/custom-sim");
}
