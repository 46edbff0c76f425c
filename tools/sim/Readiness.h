#pragma once
// Tells the launcher that the emulator is set up: writes "ready\n" to the file
// descriptor named by $KEST_SIM_READY_FD (then closes it) and prints
// "kest-ens-sim ready" on stdout.

namespace kestsim {

void announceReady();

}  // namespace kestsim
