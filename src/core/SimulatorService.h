#pragma once
// SimulatorService: the application's control of the ENS simulator program
// (kest-ens-sim) for work without a device: the launch options, the launch on a
// thread of its own with the caller waiting for it, the count of running
// simulators and the stop.
//
// The count follows the real children: it rises when a launched program is
// running after its launch, falls when stop() ends the last launched one, and
// falls by itself when a launched program exits on its own, so the next session
// start with the simulator launches a new one.
//
// Threads: the operations run on the API thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/SimulatorProcess.h"

namespace ServerModel {

class SimulatorService {
  public:
    // How long the caller waits for a launch to finish: the program's readiness
    // wait plus a margin, so a program that never becomes ready cannot hang it.
    static constexpr int LAUNCH_WAIT_MS = 15000;

    struct LaunchResult {
        bool running = false;                // a launched program is running now
        std::optional<std::string> failure;  // why it is not ready (nothing: it is)
        bool ended = false;                  // it failed and no program of it runs
        std::string program;                 // the path tried
    };

    SimulatorService() = default;
    SimulatorService(const SimulatorService&) = delete;
    SimulatorService& operator=(const SimulatorService&) = delete;

    void setOptions(bool autoConnect, int writingInterval);
    bool autoConnect() const { return autoConnect_.load(); }
    int writingInterval() const { return writingInterval_.load(); }

    // Launches the program with the stored options and `port`, on a thread of
    // its own (ensSimClient), and waits until that launch has finished. A
    // failure is logged on "ensSimClient" and returned; the count rises only
    // when the program was started (also when it never reported ready).
    LaunchResult launchAndWait(int port);

    // Ends the last launched program and waits for its exit; the count falls.
    // False, with the reason, when there was none to end.
    bool stop(std::string* failure);

    // Launched programs that are still running (numSimulatorStarts).
    int runningCount() const { return process_.runningCount(); }

    // The text for a caller whose launch failed: the reason, the path tried and
    // how to name another program.
    static std::string launchFailureText(const LaunchResult& result);

  private:
    std::atomic<bool> autoConnect_{false};
    std::atomic<int> writingInterval_{50};
    SimulatorProcess process_;
};

}  // namespace ServerModel
