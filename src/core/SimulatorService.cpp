#include "core/SimulatorService.h"

#include <thread>

#include <fmt/format.h>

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
    launchFinished_.reset();  // a late signal of an earlier launch must not count
    // The launch thread keeps its own copy of the outcome: it may finish after a
    // caller that gave up waiting.
    auto failure = std::make_shared<std::optional<std::string>>();
    std::thread([this, failure, autoConnect, interval, port] {
        *failure = process_.launch(autoConnect, interval, port);
        if (*failure) clientLog().info("ensSimClient exception, e = {}", **failure);
        launchFinished_.set();
    }).detach();
    if (launchFinished_.waitMs(LAUNCH_WAIT_MS)) {
        result.failure = *failure;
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
