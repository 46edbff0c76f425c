#pragma once
// SimulatorProcess: starts and stops the ENS simulator program for work without
// a device. The export layer owns one and calls it from its launch thread and
// from stopEnsSimulator; it keeps the counters and the texts of those calls.
//
// The program is the path in $KEST_SIM_PATH, else kest-ens-sim in the folder
// of the library's own file, else in the installed helper-program folder
// (see defaultProgramPath). It gets five arguments: "true"/"false" (auto connect),
// the writing interval, "true", "4" and the WiFi server port. It reports that it
// is ready by writing "ready\n" to the descriptor named by $KEST_SIM_READY_FD
// (see ChildProcess.h); a launch waits for that at most READY_TIMEOUT.
//
// Only the last launched process is remembered, and kill() ends only that one;
// processes launched before it keep running. Every launched process is watched
// by a thread of its own that reaps it as soon as it exits, so runningCount()
// follows the real children. The program is told the
// library's process id ($KEST_SIM_PARENT_PID) and ends itself when this process
// ends, so no orphaned simulator keeps the port.
//
// Thread-safe: launch and kill may run on different threads.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef KEST_SIM_DIR_FROM_LIBRARY
#define KEST_SIM_DIR_FROM_LIBRARY "../libexec/kestlib"
#endif

namespace ServerModel {

class SimulatorProcess {
  public:
    static constexpr const char* PROGRAM_NAME = "kest-ens-sim";
    static constexpr const char* PROGRAM_PATH_VARIABLE = "KEST_SIM_PATH";
    static constexpr const char* READY_FD_VARIABLE = "KEST_SIM_READY_FD";
    static constexpr const char* PARENT_PID_VARIABLE = "KEST_SIM_PARENT_PID";
    // The program's own output goes to this file in the data folder, not to the
    // host program's console.
    static constexpr const char* OUTPUT_FILE = "kest-ens-sim.log";
    // How long a launch waits for the program to report ready. The wait ends at
    // once when the program exits first.
    static constexpr std::chrono::milliseconds READY_TIMEOUT{10000};
    // How long a launch that saw the readiness pipe close waits for the program
    // to finish exiting, to tell a program that ended from one that runs on.
    static constexpr std::chrono::milliseconds EXIT_WAIT{2000};
    // How long kill() gives the program to exit after SIGTERM before SIGKILL.
    static constexpr std::chrono::milliseconds KILL_GRACE{2000};

    // Where an installed library finds the program, relative to the folder of
    // its own file: <libdir>/../libexec/kestlib in the default layout.
    static constexpr const char* INSTALLED_FOLDER_FROM_LIBRARY = KEST_SIM_DIR_FROM_LIBRARY;

    // The program to launch: $KEST_SIM_PATH when set and not empty (an explicit
    // choice wins); else kest-ens-sim in the folder that holds the library's file
    // (the executable's folder when linked statically) when it is there; else
    // the one in the installed helper-program folder relative to the library's
    // file (symbolic links resolved) when it is there; else the path beside the
    // library, so a failed launch names where it looked first.
    // The fixed location of the installed emulator program.
    static std::string defaultProgramPath();
    // The same lookup for a given library file and value of $KEST_SIM_PATH.
    static std::string findProgram(const std::filesystem::path& libraryFile,
                                   const char* pathVariable);

    // The five arguments: "false 50 true 4 49998" with the defaults.
    static std::vector<std::string> commandLine(bool autoConnect, int writingInterval,
                                                int portNumber);

    // Launches defaultProgramPath() with commandLine(...).
    std::optional<std::string> launch(bool autoConnect, int writingInterval, int portNumber,
                                      std::chrono::milliseconds readyTimeout = READY_TIMEOUT);

    // Logs "Attempting to start [{program}] with arguments [{arguments}]" at info
    // on "ensSimClient", starts the program and waits until it reports ready.
    // Returns nothing on success, else the failure text, which the caller logs as
    // "ensSimClient exception, e = {failure}"; for a program that ended before it
    // was ready the text adds how it ended (when that is still known) and the last line it wrote to
    // its output file. A program that started is the last launched process from then on, also when
    // it did not become ready.
    std::optional<std::string> launch(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds readyTimeout = READY_TIMEOUT);

    // Starts the program without waiting for it and without remembering it;
    // it is still reaped once it exits.
    // Returns its process id; throws KestError when it cannot be started.
    static pid_t startWithoutWaiting(const std::string& program,
                                     const std::vector<std::string>& arguments = {});

    // Ends the last launched process (SIGTERM, at most `grace`, then SIGKILL),
    // waits for its exit and forgets it. True when a process was ended; false,
    // with the reason in *failure, when none is remembered (none was launched,
    // it was ended here already, or it had exited by itself).
    bool kill(std::string* failure = nullptr, std::chrono::milliseconds grace = KILL_GRACE);

    // Launched processes (through launch()) that are still running and have
    // not been ended by kill().
    int runningCount() const;

    // True while a last launched process is remembered.
    bool hasProcess() const;
    // Its process id, or -1.
    pid_t lastPid() const;

    // Reaps every launched process that has exited (launch and kill do this too).
    static void reapExited();

    // The last line that is not empty of what was appended to `file` after
    // byte `from` (at most the last 4 KB are looked at); "" when nothing was.
    static std::string outputTail(const std::string& file, std::uintmax_t from);

  private:
    // Shared with the watcher threads, which may outlive this object.
    struct Shared {
        std::mutex mutex;
        pid_t lastPid = -1;
        std::vector<pid_t> stopping;  // being ended by kill(): counted off there
        int running = 0;
    };
    static void watch(std::shared_ptr<Shared> shared, pid_t pid);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace ServerModel
