/*
 * Runs one simulator launch on a detached thread while the caller waits for it with a time limit,
 * and hands the result back as a value. Thread and caller share a record made for that launch,
 * which lives until both have let go of it. The options are atomics read once per launch, and the
 * process bookkeeping is left to SimulatorProcess.
 */
#include "core/SimulatorService.h"

#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/AutoResetEvent.h"
#include "base/ChildProcess.h"
#include "base/KestLogger.h"

namespace ServerModel {
namespace {
KestLib::Logger& clientLog() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ensSimClient");
    return l;
}
}  // namespace

void SimulatorService::setOptions(bool autoConnect, int writingInterval) {
    autoConnect_.store(autoConnect);
    writingInterval_.store(writingInterval);
}

SimulatorService::LaunchResult SimulatorService::launchAndWait(int port) {
    LaunchResult result;
    result.program = SimulatorProcess::defaultProgramPath();
    const bool autoConnect = autoConnect_.load();
    const int interval = writingInterval_.load();
    const int runningBefore = process_.runningCount();
    // Each launch has an outcome and an event of its own, shared with its
    // thread: the thread may finish after a caller that gave up waiting, and
    // its late signal must not end the wait of a later launch.
    struct Launch {
        KestLib::AutoResetEvent finished;  // ensSimStartedEvent
        std::optional<std::string> failure;
        bool ended = false;
    };
    auto launch = std::make_shared<Launch>();
    std::thread([this, launch, autoConnect, interval, port] {
        launch->failure = process_.launch(autoConnect, interval, port);
        if (launch->failure) {
            clientLog().info("ensSimClient exception, e = {}", *launch->failure);
            const pid_t pid = process_.lastPid();
            launch->ended = pid < 0 || KestLib::ChildProcess::hasExited(pid);
        }
        // Signalled last, so failure and ended are complete before the caller reads them.
        launch->finished.set();
    }).detach();
    // A launch can take 10000 ms for readiness and 2000 ms for the exit, which fits in the 15000
    // ms allowed here. After a timeout the shared record is not read, as the thread may still be
    // writing it.
    if (launch->finished.waitMs(LAUNCH_WAIT_MS)) {
        result.failure = launch->failure;
        result.ended = launch->ended;
    } else {
        result.failure =
            fmt::format("the simulator launch did not finish within {} ms", LAUNCH_WAIT_MS);
        clientLog().error("ensSimClient exception, e = {}", *result.failure);
    }
    result.running = process_.runningCount() > runningBefore;
    return result;
}

bool SimulatorService::stop(std::string* failure) {
    return process_.kill(failure);
}

std::string SimulatorService::launchFailureText(const LaunchResult& result) {
    return fmt::format(
        "EnsSimulator could not be started: {}. Program tried: [{}]; set {} to the path of the "
        "kest-ens-sim program to use another one!!",
        result.failure.value_or("unknown failure"), result.program,
        SimulatorProcess::PROGRAM_PATH_VARIABLE);
}

}  // namespace ServerModel
