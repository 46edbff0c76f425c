// The first code a user copies works: README.md's first-session program, built
// as it stands (tests/CMakeLists.txt), runs a USB session against the emulator
// on the virtual bridge and loads an experiment configuration.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

// Runs `program` in `folder` with the current environment; its exit status, or
// -1 when it had to be killed after `limit`.
int runProgram(const std::string& program, const std::string& folder, const std::string& output,
               std::chrono::seconds limit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -2;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(Readme, FirstSessionProgramRunsAgainstTheEmulator) {
    kesttest::TempDir dir;
    ::setenv("KEST_USB_BACKEND", "virtual", 1);
    ::setenv("KEST_VIRTUAL_USB_DIR", dir.file("usb").c_str(), 1);
    const std::filesystem::path example =
        std::filesystem::path(KEST_TEST_SOURCE_DIR) / "examples" / "example_config.kcfg";
    std::filesystem::copy_file(example, dir.file("my-experiment.kcfg"));
    const std::string control = dir.file("sim.sock");
    kesttest::SimProcess sim(
        kesttest::SimLaunch{{"--usb", "KESTRDME", "--control", control, "--quiet"}, {}, "", 15000});
    ASSERT_TRUE(sim.ready());

    EXPECT_EQ(
        runProgram(KEST_README_PROGRAM, dir.path(), dir.file("out.txt"), std::chrono::seconds(60)),
        0)
        << dir.read("out.txt");
    EXPECT_EQ(dir.read("out.txt"), "");
    // The session ran: the device was told to reset when it was stopped.
    kesttest::SimControl ctl(control);
    const auto reply = ctl.call("commands");
    ASSERT_FALSE(reply["commands"].items().empty());
    EXPECT_EQ(reply["commands"].items().back()["main"].asInt(), 11);  // POR
    const std::string log = dir.read("KestLibDiagnositicOutput.txt");
    EXPECT_NE(log.find("Export.startEnsCommunicationSession() called!!"), std::string::npos) << log;
}

}  // namespace
