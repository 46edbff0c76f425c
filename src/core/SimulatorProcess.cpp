#include "core/SimulatorProcess.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ChildProcess.h"
#include "base/DataFolder.h"
#include "base/KestLogger.h"

namespace KestLib {
namespace {

Logger& logger() {
    static Logger& log = KestLogger::getLogger("ensSimClient");
    return log;
}

// The file this code was loaded from: the shared library, or the executable
// when the code is linked into it (its link map entry has no name then).
std::filesystem::path ownFile() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&ownFile), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        return std::filesystem::absolute(map->l_name);
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

}  // namespace

std::string SimulatorProcess::defaultProgramPath() {
    if (const char* p = std::getenv(PROGRAM_PATH_VARIABLE); p != nullptr && *p != '\0') return p;
    return (ownFile().parent_path() / PROGRAM_NAME).string();
}

std::vector<std::string> SimulatorProcess::commandLine(bool autoConnect, int writingInterval,
                                                       int portNumber) {
    return {autoConnect ? "true" : "false", std::to_string(writingInterval), "true", "4",
            std::to_string(portNumber)};
}

std::optional<std::string> SimulatorProcess::launch(bool autoConnect, int writingInterval,
                                                    int portNumber,
                                                    std::chrono::milliseconds readyTimeout) {
    return launch(defaultProgramPath(), commandLine(autoConnect, writingInterval, portNumber),
                  readyTimeout);
}

std::optional<std::string> SimulatorProcess::launch(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds readyTimeout) {
    logger().info("Attempting to start [{}] with arguments [{}]", program,
                  fmt::join(arguments, " "));
    try {
        ChildProcess child =
            ChildProcess::spawn(program, arguments, READY_FD_VARIABLE, dataFilePath(OUTPUT_FILE));
        {
            std::lock_guard lock(mutex_);
            lastPid_ = child.pid();  // the earlier one is forgotten, but still reaped
        }
        child.waitUntilReady(readyTimeout);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

pid_t SimulatorProcess::startWithoutWaiting(const std::string& program,
                                            const std::vector<std::string>& arguments) {
    return ChildProcess::spawn(program, arguments, READY_FD_VARIABLE, dataFilePath(OUTPUT_FILE))
        .pid();
}

bool SimulatorProcess::kill(std::string* failure, std::chrono::milliseconds grace) {
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        pid = std::exchange(lastPid_, -1);
    }
    const auto fail = [&](std::string why) {
        ChildProcess::reapExited();
        if (failure != nullptr) *failure = std::move(why);
        return false;
    };
    if (pid < 0) return fail("no simulator process has been launched");
    if (!ChildProcess::terminate(pid, grace)) {
        return fail(fmt::format("the simulator process {} had already exited", pid));
    }
    ChildProcess::reapExited();
    return true;
}

bool SimulatorProcess::hasProcess() const {
    return lastPid() >= 0;
}

pid_t SimulatorProcess::lastPid() const {
    std::lock_guard lock(mutex_);
    return lastPid_;
}

void SimulatorProcess::reapExited() {
    ChildProcess::reapExited();
}

}  // namespace KestLib
