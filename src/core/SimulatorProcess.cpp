/*
 * Finds the simulator program, starts it as a child process and turns a failure to become ready
 * into a text for the caller. A launch records the child as the last one and as running, then
 * gives it a detached watcher thread before waiting for readiness. Launch, kill and the watchers
 * meet in one mutex-guarded record, which the watchers co-own. A child is counted off once: by
 * kill when it takes the process over, or else by its watcher when the process exits by itself.
 */
#include "core/SimulatorProcess.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/ChildProcess.h"
#include "base/DataFolder.h"
#include "base/InstalledFiles.h"
#include "base/KestLogger.h"

namespace ServerModel {
using KestLib::ChildProcess;
using KestLib::dataFilePath;
using KestLib::KestLogger;
using KestLib::Logger;
using KestLib::ownFile;

namespace {

Logger& logger() {
    static Logger& log = KestLogger::getLogger("ensSimClient");
    return log;
}

}  // namespace

std::string SimulatorProcess::defaultProgramPath() {
    return findProgram(ownFile(), std::getenv(PROGRAM_PATH_VARIABLE));
}

std::string SimulatorProcess::findProgram(const std::filesystem::path& libraryFile,
                                          const char* pathVariable) {
    // An explicit path is returned unchecked, so a wrong one shows up as a failed launch instead
    // of another program being started quietly.
    if (pathVariable != nullptr && *pathVariable != '\0') return pathVariable;
    // The regular-file test is needed because a folder can pass the X_OK check too; the error_code
    // form makes a missing path count as no program instead of throwing.
    const auto isProgram = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    const std::filesystem::path beside = libraryFile.parent_path() / PROGRAM_NAME;
    if (isProgram(beside)) return beside.string();
    std::error_code ec;
    // The library may be loaded through a symbolic link, so the installed folder is counted from
    // the real file: /opt/k/lib/x.so with the default ../libexec/kestlib gives
    // /opt/k/libexec/kestlib/kest-ens-sim. If resolving fails, the path is used as given.
    std::filesystem::path real = std::filesystem::weakly_canonical(libraryFile, ec);
    if (ec) real = libraryFile;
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
    const std::string output = dataFilePath(OUTPUT_FILE);
    std::error_code ec;
    // The output file keeps what earlier runs wrote, so its length before the start marks where
    // this program's own words begin.
    const std::uintmax_t outputBefore =
        std::filesystem::exists(output, ec) ? std::filesystem::file_size(output, ec) : 0;
    pid_t pid = -1;
    try {
        ChildProcess child =
            ChildProcess::spawn(program, arguments, READY_FD_VARIABLE, output,
                                {{PARENT_PID_VARIABLE, std::to_string(::getpid())}});
        pid = child.pid();
        {
            std::lock_guard lock(shared_->mutex);
            shared_->lastPid = child.pid();  // the earlier one is forgotten, but still watched
            ++shared_->running;
        }
        // The child is counted before its watcher starts, so the watcher cannot count off a
        // process that was not yet added, and it is watched before the wait, so an early exit is
        // noticed as well.
        watch(shared_, child.pid());
        child.waitUntilReady(readyTimeout);
        return std::nullopt;
    } catch (const std::exception& e) {
        std::string failure = e.what();
        // A program whose pipe closed is most often exiting: its end is waited
        // for briefly, so the caller can tell it has ended.
        const bool pipeClosed = dynamic_cast<const KestLib::ReadinessPipeClosed*>(&e) != nullptr;
        // A closed pipe allows up to EXIT_WAIT for the exit; after another failure, such as a
        // timeout, a wait of 0 ms only asks whether the child has gone already.
        if (pid >= 0 &&
            ChildProcess::exitsWithin(pid, pipeClosed ? EXIT_WAIT : std::chrono::milliseconds(0))) {
            // The program's own words say why (an unsafe folder, a port in use).
            const std::string ended = ChildProcess::exitDescription(pid);
            const std::string said = outputTail(output, outputBefore);
            failure += fmt::format("; it ended{}{}", ended.empty() ? "" : " with " + ended,
                                   said.empty() ? fmt::format(" and wrote nothing to {}", output)
                                                : fmt::format(", saying: {}", said));
        }
        return failure;
    }
}

std::string SimulatorProcess::outputTail(const std::string& file, std::uintmax_t from) {
    constexpr std::uintmax_t MAXIMUM_TAIL = 4096;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size <= from) return {};
    // Starts at the later of the two limits: with from 1000 and a size of 10000 it reads from
    // 10000 - 4096 = 5904, with a size of 3000 from 1000. The comparison keeps the unsigned
    // subtraction from wrapping for files under 4 KB.
    const std::uintmax_t start = std::max(from, size > MAXIMUM_TAIL ? size - MAXIMUM_TAIL : 0);
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last line that says something; a program's own error comes last.
    std::string last;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) last = std::move(line);
        begin = end + 1;
    }
    constexpr std::size_t MAXIMUM_LINE = 400;
    if (last.size() > MAXIMUM_LINE) {
        last.resize(MAXIMUM_LINE);
        last.append("...");
    }
    return last;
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
            // A pid in stopping was counted off by kill already, so it is only struck from the
            // list; lowering running here too would count one process twice.
            const auto it = std::find(s.begin(), s.end(), pid);
            if (it != s.end()) {
                s.erase(it);
            } else {
                byItself = true;
                --shared->running;
            }
            // A later launch may have put its own pid here, and that one must stay remembered.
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
        // Taking the pid, listing it in stopping and counting it off happen under one lock, so a
        // second kill finds -1 and the watcher sees that the count is settled.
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
    // Runs without the mutex, since it can last for the whole grace time and lastPid, runningCount
    // and the watchers need that mutex meanwhile.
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
