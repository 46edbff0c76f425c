#pragma once
// Export::Utilities' side of the simulator program: the launch on its own thread
// (ensSimClient) with the wait for it, and the stop.

#include <string>

namespace KestLib::Export {

// How long the caller waits for a launch to finish: the program's readiness wait
// plus a margin. A program that never becomes ready cannot hang the caller.
inline constexpr int SIMULATOR_LAUNCH_WAIT_MS = 15000;

// Launches the simulator with the stored options and the session manager's port
// on a new thread (ensSimClient) and waits for it to signal ensSimStartedEvent.
// A failed launch is only logged, as the caller's counters count it anyway.
void launchSimulatorAndWait();

// Ends the last launched simulator and waits for its exit; throws KestError
// when none was launched or it could not be ended.
void stopSimulator();

}  // namespace KestLib::Export
