#pragma once
// ChildProcess: a program started as a child process, with a readiness pipe,
// and the process-wide registry that reaps every child started here.
//
// spawn() starts the program with posix_spawn (an argument vector, no shell).
// The child inherits the environment plus `readyFdVariable`=3: descriptor 3 is
// the write end of a pipe that only the child holds, and the child reports that
// it is ready by writing "ready\n" to it. Every other descriptor of this process
// stays out of the child (ours are close-on-exec, and all above 3 are closed in
// the child), so the library's sockets never leak into it. The child runs in a
// process group of its own, so signals a terminal sends to its foreground group
// (Ctrl-C) reach this program only.
//
// Every started child is kept in a registry until it is reaped; the registry
// also holds a read end of the pipe until then, so a child that reports ready
// after the wait gave up does not die of SIGPIPE. Exited children
// are reaped by reapExited(), which spawn() and terminate() call and which runs
// at process exit, so no child stays a zombie past the next start or stop. No
// SIGCHLD handler is installed and only our own children are waited for, so a
// hosting program's children and signal handling are left alone. Children that
// are still running when the process exits are left running.
//
// Thread-safe: spawn, terminate and reapExited may run on different threads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/Failure.h"

namespace KestLib {

// The readiness pipe closed before "ready": the program exited (or is exiting),
// or closed it without reporting.
struct ReadinessPipeClosed : KestError {
    using KestError::KestError;
};

class ChildProcess {
  public:
    // The descriptor number of the readiness pipe in the child.
    static constexpr int CHILD_READY_FD = 3;

    // Starts `program` (a path) with `arguments` as argv[1..]. Throws KestError
    // when the program cannot be started; nothing is left behind then.
    // With `outputFile` not empty, the child's standard output and error go to
    // that file (appended, created when missing). `extraEnvironment` entries are
    // added to (or replace) the inherited environment.
    static ChildProcess spawn(
        const std::string& program, const std::vector<std::string>& arguments,
        const std::string& readyFdVariable, const std::string& outputFile = "",
        const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {});

    // Blocks until the child `pid` started here has exited, without reaping it
    // (the registry still does that). Returns at once when it is not a child.
    static void waitUntilExited(pid_t pid);
    // True when the child has exited or is no longer ours; it is not reaped.
    static bool hasExited(pid_t pid);
    // The same, waiting at most `timeout` for it (a child whose pipes closed
    // may still be on its way out).
    static bool exitsWithin(pid_t pid, std::chrono::milliseconds timeout);
    // How the child ended, without reaping it: "exit status N" or "signal N";
    // "" while it runs or when it is no longer ours (reaped already).
    static std::string exitDescription(pid_t pid);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes this handle's end of the readiness pipe; the process is not touched.
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Waits at most `timeout` for the line "ready" on the readiness pipe, then
    // closes this handle's end of it. Throws ReadinessPipeClosed when the pipe
    // closes first (the program exited, or does not report readiness), KestError
    // when it sends another text or when the time runs out. The process is left
    // as it is in every case.
    void waitUntilReady(std::chrono::milliseconds timeout);

    // Ends a child started here: SIGTERM, at most `grace` for it to exit, then
    // SIGKILL; it is reaped either way. True when it was running and has been
    // ended; false when it had already exited (it is reaped now) or is not a
    // child of ours.
    static bool terminate(pid_t pid, std::chrono::milliseconds grace);

    // Reaps, without blocking, every child started here that has exited.
    static void reapExited();

    // Children started here and not reaped yet.
    static std::size_t unreapedCount();

  private:
    ChildProcess(pid_t pid, int readyFd) : pid_(pid), readyFd_(readyFd) {}
    void closePipe() noexcept;

    pid_t pid_ = -1;
    int readyFd_ = -1;
};

}  // namespace KestLib
