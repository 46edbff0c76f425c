// kest-ens-sim ends itself when the program that launched it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
// Running and not a zombie.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}
}  // namespace

TEST(LauncherWatch, EmulatorEndsWhenItsLauncherEnds) {
    const char* sim = std::getenv("KEST_SIM_PATH");
    ASSERT_NE(sim, nullptr);
    // A shell launches the emulator as its own child, names itself as the
    // launcher, prints the emulator's pid and ends a moment later.
    const std::string command =
        std::string("sh -c 'KEST_SIM_PARENT_PID=$$ \"") + sim +
        "\" --quiet false 50 true 4 1 >/dev/null 2>&1 & echo $!; sleep 0.3'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(out, "%d", &pid), 1);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive(pid));  // its launcher still runs
    ::pclose(out);            // the launcher has ended
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = !alive(pid)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
}
