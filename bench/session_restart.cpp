// A session restarted with the emulator kept running, through the exported
// functions: startEnsCommunicationSession(useSimulator) launches kest-ens-sim
// ($KEST_SIM_PATH) once; then each iteration stops the session and starts it
// again. A later start with the simulator pauses 300 ms after the link is up
// and tells the emulator to reconnect (it is already connected); the rest of
// the start is the emulator connecting again and the handshake.
//
// Counters (milliseconds): median_ms and max_ms of the start, pause_ms (the
// start's own pause), over_pause_ms (median start minus the pause: the
// emulator's reconnect plus the handshake; target at most 20 ms), and
// stop_median_ms of the stop.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kestlib.h"

namespace {
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string simPath() {
    if (const char* p = std::getenv("KEST_SIM_PATH"); p && *p) return p;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "bin" / "kest-ens-sim").string();
}

void BM_SessionRestart(benchmark::State& state) {
    const std::string sim = simPath();
    if (::access(sim.c_str(), X_OK) != 0) {
        state.SkipWithError("kest-ens-sim not found (set KEST_SIM_PATH)");
        return;
    }
    ::setenv("KEST_SIM_PATH", sim.c_str(), 1);
    if (!std::getenv("KEST_DATA_DIR")) {
        const auto data = std::filesystem::temp_directory_path() / "kest-bench-restart";
        std::filesystem::create_directories(data);
        ::setenv("KEST_DATA_DIR", data.c_str(), 1);
    }
    configureEnsPortNumber(0);  // a free port of the system's choice
    if (startEnsCommunicationSession(1, 0, 0, 15000) != UNCONFIRMED_SESSION_STARTED_SUCCESS) {
        state.SkipWithError("the first session did not start");
        return;
    }
    std::vector<double> starts, stops;
    for (auto _ : state) {
        auto t0 = Clock::now();
        stopEnsCommunicationSession(5000);
        stops.push_back(msSince(t0));
        t0 = Clock::now();
        const int rc = startEnsCommunicationSession(1, 0, 0, 15000);
        const double ms = msSince(t0);
        if (rc != UNCONFIRMED_SESSION_STARTED_SUCCESS) {
            state.SkipWithError("a restart failed");
            break;
        }
        starts.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    stopEnsCommunicationSession(5000);
    stopEnsSimulator();
    constexpr double kPauseMs = 300;
    const double med = median(starts);
    state.counters["median_ms"] = med;
    state.counters["max_ms"] = starts.empty() ? 0 : *std::max_element(starts.begin(), starts.end());
    state.counters["pause_ms"] = kPauseMs;
    state.counters["over_pause_ms"] = med - kPauseMs;
    state.counters["stop_median_ms"] = median(stops);
}
BENCHMARK(BM_SessionRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
