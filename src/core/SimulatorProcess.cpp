/*
 * Finds, starts, tracks and ends the simulator as a child process. A launch resolves path and
 * arguments, spawns the program, records its pid in shared_ and gives it to a detached watcher
 * thread before waiting for readiness. kill() takes the recorded pid and ends that process while
 * the watcher sees the same exit; the stopping list tells the watcher that the count was already
 * lowered.
 */
#include "core/SimulatorProcess.h"

#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/ChildProcess.h"
#include "base/DataFolder.h"
#include "base/KestLogger.h"

namespace ServerModel {
using KestLib::ChildProcess;
using KestLib::dataFilePath;
using KestLib::KestLogger;
using KestLib::Logger;

namespace {

Logger& logger() {
    static Logger& log = KestLogger::getLogger("ensSimClient");
    return log;
}

// The file this code was loaded from: the shared library, or the executable
// when the code is linked into it (its link map entry has no name then).
std::filesystem::path ownFile() {
    // dladdr1 looks up the module that contains this function's address and returns 0 when it
    // fails. The name may be relative, so it is made absolute; an empty one falls through to
    // /proc/self/exe.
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
    return findProgram(ownFile(), std::getenv(PROGRAM_PATH_VARIABLE));
}

std::string SimulatorProcess::findProgram(const std::filesystem::path& libraryFile,
                                          const char* pathVariable) {
    // Returned without a check, so a wrong path shows up as a failed launch instead of being
    // replaced by another copy.
    if (pathVariable != nullptr && *pathVariable != '\0') return pathVariable;
    // Directories can carry the execute bit too, so access() alone is not enough. With the
    // error_code overload a missing file gives false, not an exception.
    const auto isProgram = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    const std::filesystem::path beside = libraryFile.parent_path() / PROGRAM_NAME;
    if (isProgram(beside)) return beside.string();
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(libraryFile, ec);
    if (ec) real = libraryFile;
    // With the default folder, /opt/k/lib/libk.so leads to
    // /opt/k/lib/../libexec/kestlib/kest-ens-sim, shortened to
    // /opt/k/libexec/kestlib/kest-ens-sim.
    const std::filesystem::path installed =
        (real.parent_path() / INSTALLED_FOLDER_FROM_LIBRARY / PROGRAM_NAME).lexically_normal();
    if (isProgram(installed)) return installed.string();
    return beside.string();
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
            ChildProcess::spawn(program, arguments, READY_FD_VARIABLE, dataFilePath(OUTPUT_FILE),
                                {{PARENT_PID_VARIABLE, std::to_string(::getpid())}});
        {
            std::lock_guard lock(shared_->mutex);
            // Recorded before the readiness wait, so kill() can still end a program that times out
            // there. A spawn that throws never gets here and leaves the state unchanged.
            shared_->lastPid = child.pid();  // the earlier one is forgotten, but still watched
            ++shared_->running;
        }
        // Started only after the count was raised, so the watcher's decrement cannot come first,
        // even when the program exits at once.
        watch(shared_, child.pid());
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

void SimulatorProcess::watch(std::shared_ptr<Shared> shared, pid_t pid) {
    std::thread([shared = std::move(shared), pid] {
        ChildProcess::waitUntilExited(pid);
        ChildProcess::reapExited();
        bool byItself = false;
        {
            std::lock_guard lock(shared->mutex);
            auto& s = shared->stopping;
            // A pid found here was taken by kill(), which already lowered running; lowering it
            // again would count one exit twice. With pids 10 and 11 running, kill() of 11 leaves
            // running at 1 and its watcher only removes the entry; when 10 later exits by itself,
            // running becomes 0.
            const auto it = std::find(s.begin(), s.end(), pid);
            if (it != s.end()) {
                s.erase(it);
            } else {
                byItself = true;
                --shared->running;
            }
            if (shared->lastPid == pid) shared->lastPid = -1;
        }
        if (byItself) logger().info("the simulator process {} has exited", pid);
    }).detach();
}

int SimulatorProcess::runningCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool SimulatorProcess::kill(std::string* failure, std::chrono::milliseconds grace) {
    pid_t pid;
    {
        std::lock_guard lock(shared_->mutex);
        // Reading and clearing the pid in one locked step lets only one of two concurrent calls
        // end the process.
        pid = std::exchange(shared_->lastPid, -1);
        if (pid >= 0) {
            shared_->stopping.push_back(pid);
            --shared_->running;
        }
    }
    if (pid < 0) {
        ChildProcess::reapExited();
        if (failure != nullptr)
            *failure = "no simulator process is running (none was launched, or it has exited)";
        return false;
    }
    // Counted off here either way; its watcher leaves it to this call.
    if (ChildProcess::hasExited(pid)) {
        ChildProcess::reapExited();
        if (failure != nullptr)
            *failure = fmt::format("the simulator process {} had already exited", pid);
        return false;
    }
    // Runs without the mutex, so the watcher, runningCount() and a new launch are not held up
    // during the grace period.
    ChildProcess::terminate(pid, grace);
    ChildProcess::reapExited();
    return true;
}

bool SimulatorProcess::hasProcess() const {
    return lastPid() >= 0;
}

pid_t SimulatorProcess::lastPid() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastPid;
}

void SimulatorProcess::reapExited() {
    ChildProcess::reapExited();
}

}  // namespace ServerModel
