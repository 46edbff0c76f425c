#pragma once
// Starts kest-ens-sim as a child process (posix_spawn), waits until it is ready
// (it writes "ready\n" to the pipe named by KEST_SIM_READY_FD), and stops and
// reaps it in the destructor (SIGTERM, then SIGKILL after a grace period).
// The program is $KEST_SIM_PATH unless given. Header-only, POSIX only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kesttest {

struct SimLaunch {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>>
        env;              // added to (or replacing in) the environment
    std::string program;  // default: $KEST_SIM_PATH
    int readyTimeoutMs = 15000;
};

class SimProcess {
  public:
    static constexpr int kReadyFd = 3;

    explicit SimProcess(const SimLaunch& launch) {
        std::string program = launch.program;
        if (program.empty()) {
            const char* p = std::getenv("KEST_SIM_PATH");
            if (!p || !*p) throw std::runtime_error("KEST_SIM_PATH is not set");
            program = p;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        int writeEnd = fds[1];
        if (writeEnd == kReadyFd) {  // keep dup2 from being a no-op that leaves FD_CLOEXEC set
            writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
            ::close(fds[1]);
        }
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
        std::vector<std::string> envStore;
        auto overridden = [&](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "KEST_SIM_READY_FD") return true;
            for (const auto& [k, v] : launch.env) {
                if (k == name) return true;
            }
            return false;
        };
        for (char** e = environ; *e; ++e) {
            if (!overridden(*e)) envStore.emplace_back(*e);
        }
        for (const auto& [k, v] : launch.env) envStore.push_back(k + "=" + v);
        envStore.push_back("KEST_SIM_READY_FD=" + std::to_string(kReadyFd));
        std::vector<char*> argv, envp;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd, kReadyFd);
        const int rc =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(writeEnd);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
        }
        ready_ = waitReady(fds[0], launch.readyTimeoutMs);
        ::close(fds[0]);
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = decode(status);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits up to timeoutMs for the process to end by itself; its exit status
    // (128 + signal when killed), or -1 when it still runs.
    int waitExit(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            if (std::chrono::steady_clock::now() >= until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exitStatus_;
    }

    // SIGTERM, up to graceMs for a clean exit, then SIGKILL. The exit status.
    int stop(int graceMs = 5000) {
        if (!running()) return exitStatus_;
        ::kill(pid_, SIGTERM);
        if (const int s = waitExit(graceMs); s != -1) return s;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exitStatus_ = decode(status);
        return exitStatus_;
    }

  private:
    static int decode(int status) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }
    static bool waitReady(int fd, int timeoutMs) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[64];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;  // closed without the word: the program failed
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.rfind("ready\n", 0) == 0;
    }

    pid_t pid_ = -1;
    bool ready_ = false;
    int exitStatus_ = -1;
};

}  // namespace kesttest
