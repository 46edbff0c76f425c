/*
 * Starts child programs with posix_spawn, waits for their one-line readiness report over a pipe,
 * and later watches or ends them by pid. spawn() gives the child the pipe's write end as
 * CHILD_READY_FD, names that number in an environment variable and returns an object that owns the
 * read end; waitUntilReady() reads from it and closes it. A process-wide Registry holds the pids
 * not yet reaped and is shared by spawn(), terminate() and the exit handler. Destroying a
 * ChildProcess closes only its pipe, so the child runs on. The exit queries use WNOWAIT and so
 * leave the reaping to the registry.
 */
#include "base/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/Failure.h"
#include "base/OwnerOnlyFile.h"

extern char** environ;

namespace KestLib {
namespace {

// Copied into a string at once, as strerror may reuse its buffer on the next call.
std::string systemError(int error) {
    return std::strerror(error);
}

// Owns one descriptor and closes it at the end of the scope, so each throw in spawn() leaves no
// descriptor open. -1 stands for none.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor away without closing it; the receiver must close it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the old descriptor before taking the new one, so it must not be given the number it
    // already holds.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// The children started here and not reaped yet. A child being ended by
// terminate() is claimed: only that call waits for it, so it cannot be reaped
// behind its back and its pid cannot be reused while it is being signalled.
// Each entry also keeps a read end of the child's readiness pipe open until the
// child is reaped, so a late "ready" never meets a closed pipe (SIGPIPE).
class Registry {
  public:
    static Registry& instance() {
        // Leaked on purpose: it is still used by the exit handler.
        static Registry* registry = [] {
            auto* r = new Registry;
            // Registered inside the static's initializer, so it happens once. At exit it collects
            // only children that have already ended; it neither waits for running ones nor ends
            // them.
            std::atexit([] { Registry::instance().reapExited(); });
            return r;
        }();
        return *registry;
    }

    // From here on the registry owns keepOpen and closes it in erase().
    void add(pid_t pid, int keepOpen) {
        std::lock_guard lock(mutex_);
        children_[pid] = Entry{false, keepOpen};
    }

    // False for an unknown pid and for one already claimed, so of two simultaneous terminate()
    // calls for one child only one goes on to signal it.
    bool claim(pid_t pid) {
        std::lock_guard lock(mutex_);
        const auto it = children_.find(pid);
        if (it == children_.end() || it->second.claimed) return false;
        it->second.claimed = true;
        return true;
    }

    void remove(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (const auto it = children_.find(pid); it != children_.end()) erase(it);
    }

    void reapExited() {
        std::lock_guard lock(mutex_);
        for (auto it = children_.begin(); it != children_.end();) {
            // The claimed test comes first because hasExited() reaps: calling it on a claimed
            // child would take the exit away from terminate().
            if (!it->second.claimed && hasExited(it->first)) {
                it = erase(it);
            } else {
                ++it;
            }
        }
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return children_.size();
    }

    // Reaps the child if it has exited. A child that is no longer ours (reaped by
    // someone else, or SIGCHLD ignored by the host) counts as exited.
    static bool hasExited(pid_t pid) {
        int r;
        do {
            r = ::waitpid(pid, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        return r == pid || r < 0;
    }

    // Blocks until the child has ended. An error other than EINTR also ends the wait, for instance
    // when the child is no longer ours.
    static void waitForExit(pid_t pid) {
        int r;
        do {
            r = ::waitpid(pid, nullptr, 0);
        } while (r < 0 && errno == EINTR);
    }

  private:
    struct Entry {
        bool claimed = false;
        int keepOpen = -1;
    };
    // Callers hold mutex_. Returns the next entry, which lets reapExited() go on while it erases.
    std::map<pid_t, Entry>::iterator erase(std::map<pid_t, Entry>::iterator it) {
        if (it->second.keepOpen >= 0) ::close(it->second.keepOpen);
        return children_.erase(it);
    }

    std::mutex mutex_;
    std::map<pid_t, Entry> children_;
};

class SpawnFileActions {
  public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// For the posix_spawn family, which returns the error number instead of setting errno.
void check(int rc, const char* what) {
    if (rc != 0) throw KestError(fmt::format("{} failed: {}", what, systemError(rc)));
}

}  // namespace

// Every check up to posix_spawn throws with no child started. The program must be a path, since
// posix_spawn does not search PATH.
ChildProcess ChildProcess::spawn(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::string& readyFdVariable, const std::string& outputFile,
    const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
    Registry& registry = Registry::instance();
    // Collects children that ended since the last call, so repeated launches do not pile up
    // zombies.
    registry.reapExited();

    int fds[2];
    // Close-on-exec keeps both ends out of other programs the host starts meanwhile. A stray copy
    // of the write end would hold back the end of file that waitUntilReady() relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw KestError(fmt::format("cannot create the readiness pipe: {}", systemError(errno)));
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    if (writeEnd.get() == CHILD_READY_FD) {
        // dup2 onto itself would keep close-on-exec set: move it out of the way.
        const int moved = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, CHILD_READY_FD + 1);
        if (moved < 0) {
            throw KestError(fmt::format("cannot move the readiness pipe: {}", systemError(errno)));
        }
        writeEnd.reset(moved);
    }

    SpawnFileActions actions;
    // dup2 clears close-on-exec on the copy, so CHILD_READY_FD survives the exec while the
    // original write end is closed by it.
    check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), CHILD_READY_FD),
          "posix_spawn_file_actions_adddup2");
    if (!outputFile.empty()) {
        // The child's output can name a subject: owner-only, like the log files.
        createOwnerOnlyIfMissing(outputFile);
        check(::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, outputFile.c_str(),
                                                 O_WRONLY | O_CREAT | O_APPEND, 0600),
              "posix_spawn_file_actions_addopen");
        check(::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO),
              "posix_spawn_file_actions_adddup2");
    }
    // File actions run in the order they were added, so this must stay after the dup2 calls: the
    // original write end may lie in the range closed here. It also shuts out host descriptors
    // opened without close-on-exec.
    check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), CHILD_READY_FD + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    // The child starts with no blocked signals and the default action for the
    // signals a host commonly ignores, so SIGTERM ends it as expected.
    SpawnAttributes attr;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&defaults, s);
    }
    check(::posix_spawnattr_setsigmask(attr.get(), &none), "posix_spawnattr_setsigmask");
    check(::posix_spawnattr_setsigdefault(attr.get(), &defaults), "posix_spawnattr_setsigdefault");
    // A process group of its own: a terminal's Ctrl-C (SIGINT to the foreground
    // group) reaches the program that started the child, which may still need
    // the child (to send the emergency stop through it), and not the child.
    check(::posix_spawnattr_setpgroup(attr.get(), 0), "posix_spawnattr_setpgroup");
    // The setters above only store values; posix_spawn ignores each one whose flag is not set
    // here.
    check(::posix_spawnattr_setflags(
              attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
          "posix_spawnattr_setflags");

    std::vector<std::string> argvText;
    argvText.reserve(arguments.size() + 1);
    argvText.push_back(program);
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once argvText is complete, as a growing vector would move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::pair<std::string, std::string>> added = extraEnvironment;
    added.emplace_back(readyFdVariable, std::to_string(CHILD_READY_FD));
    const auto replaced = [&](const char* entry) {
        for (const auto& [name, value] : added) {
            // The '=' test keeps longer names apart: "PATH" matches "PATH=/bin" but not
            // "PATHS=/bin". The index is valid because the prefix has matched by then.
            if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
                return true;
        }
        return false;
    };
    std::vector<std::string> envText;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // Drops inherited entries that are set anew below; otherwise the child would have the name
        // twice and could find the old value first.
        if (!replaced(*e)) envText.emplace_back(*e);
    }
    for (const auto& [name, value] : added) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fd keepOpen(::fcntl(readEnd.get(), F_DUPFD_CLOEXEC, 0));
    if (keepOpen.get() < 0) {
        throw KestError(fmt::format("cannot keep the readiness pipe: {}", systemError(errno)));
    }

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) throw KestError(fmt::format("cannot start [{}]: {}", program, systemError(rc)));
    registry.add(pid, keepOpen.release());
    // writeEnd closes as this returns, which leaves the child's side holding the write end. If the
    // child exits early, the reader therefore sees end of file instead of waiting for the
    // time-out.
    return ChildProcess(pid, readEnd.release());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), readyFd_(std::exchange(other.readyFd_, -1)) {}

// Closes this object's own pipe first. The child it stood for keeps running and stays in the
// registry.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        closePipe();
        pid_ = std::exchange(other.pid_, -1);
        readyFd_ = std::exchange(other.readyFd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    closePipe();
}

void ChildProcess::closePipe() noexcept {
    if (readyFd_ >= 0) ::close(readyFd_);
    readyFd_ = -1;
}

// Can be used once: the guard closes the pipe on success and on each throw, so a second call fails
// at the check below.
void ChildProcess::waitUntilReady(std::chrono::milliseconds timeout) {
    struct CloseAtEnd {
        ChildProcess& p;
        ~CloseAtEnd() { p.closePipe(); }
    } closeAtEnd{*this};
    if (readyFd_ < 0) throw KestError("the readiness pipe is already closed");

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    constexpr std::size_t MAXIMUM_LINE = 256;  // a longer text is not a readiness report
    std::string received;
    // Ends by the deadline at the latest: every pass waits only for the time left.
    for (;;) {
        // Rounded up, so the last fraction of a millisecond is waited for as 1 ms instead of
        // counting as time run out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw KestError(
                fmt::format("the program did not report ready within {} ms", timeout.count()));
        }
        pollfd p{readyFd_, POLLIN, 0};
        // The cap keeps the value within int. A longer time-out just takes more passes: 150 s is
        // waited for as 60, 60 and 30 s.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw KestError(fmt::format("waiting for readiness failed: {}", systemError(errno)));
        if (n == 0) continue;

        char buffer[64];
        const ssize_t got = ::read(readyFd_, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0)
            throw KestError(fmt::format("reading readiness failed: {}", systemError(errno)));
        if (got == 0) {
            throw ReadinessPipeClosed(
                "the program closed its readiness pipe before it reported ready (it exited, or "
                "does not report readiness)");
        }
        received.append(buffer, static_cast<std::size_t>(got));
        // The report may come in pieces: "rea" and then "dy\n" join to "ready". Text after the
        // first line end is ignored.
        if (const auto end = received.find('\n'); end != std::string::npos) {
            std::string line = received.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "ready") return;
            throw KestError(fmt::format("the program reported [{}] instead of ready", line));
        }
        // Checked after each read of at most 64 bytes, so the text never grows beyond 256 + 64 =
        // 320 bytes.
        if (received.size() > MAXIMUM_LINE) {
            throw KestError("the program sent a long text instead of ready");
        }
    }
}

// True only when the child was still running at the first look; false when it is unknown, claimed
// by another call or already gone. Sends SIGTERM, then SIGKILL once the grace time is over.
bool ChildProcess::terminate(pid_t pid, std::chrono::milliseconds grace) {
    Registry& registry = Registry::instance();
    if (!registry.claim(pid)) return false;
    struct RemoveAtEnd {
        Registry& r;
        pid_t pid;
        ~RemoveAtEnd() { r.remove(pid); }
    } removeAtEnd{registry, pid};

    // This look may reap the child, after which the pid can belong to another process, so no
    // signal may follow.
    if (Registry::hasExited(pid)) return false;
    ::kill(pid, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + grace;
    auto step = std::chrono::milliseconds(1);
    // Polls until the deadline: waitpid cannot wait with a time limit.
    while (!Registry::hasExited(pid)) {
        const auto now = Clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            // Needs no time limit of its own, since SIGKILL cannot be caught or ignored.
            Registry::waitForExit(pid);
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        // The pauses grow 1, 2, 4, 8, 16, 32 and then stay at 50 ms, so a quick exit is noticed
        // early and a slow one costs few wake-ups.
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    // Sweeps up the other children. This one is still claimed and is skipped; removeAtEnd drops it
    // on return.
    registry.reapExited();
    return true;
}

// WNOWAIT leaves the child reapable, so the registry can still collect it afterwards. Returns at
// once if there is no such child.
void ChildProcess::waitUntilExited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

bool ChildProcess::hasExited(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a running child gives r == 0 and leaves si_pid at 0, which is why info starts
    // zeroed. A pid that is not our child counts as exited.
    return r < 0 || info.si_pid == pid;
}

bool ChildProcess::exitsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls: waitid cannot wait with a time limit.
    while (!hasExited(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Has to be called before the child is reaped: a running child and one already collected both give
// an empty text.
std::string ChildProcess::exitDescription(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || info.si_pid != pid) return {};
    // si_status holds the exit code after a normal exit and the signal number otherwise, so
    // exit(3) gives "exit status 3" and SIGKILL "signal 9".
    if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
    return fmt::format("signal {}", info.si_status);
}

void ChildProcess::reapExited() {
    Registry::instance().reapExited();
}

// Counts running children as well as ended ones not yet collected; calling reapExited() first
// removes the latter, except those claimed by terminate().
std::size_t ChildProcess::unreapedCount() {
    return Registry::instance().size();
}

}  // namespace KestLib
