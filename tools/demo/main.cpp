// kest-demo: a session with the ENS emulator through the C functions of
// libKestLib.so, as a lab program would run one. Usage:
//   kest-demo [experiment-configuration-file]
// The library launches kest-ens-sim from its own folder; the WiFi port is chosen
// by the system so the demonstration never collides with another program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kestlib.h"

namespace {
int failures = 0;

std::string codeText(int code) {
    const char* text = nullptr;
    getReturnValueString(code, &text);
    return text ? text : "?";
}

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool step(const char* what, int code, bool ok) {
    std::printf("  %-44s %s\n", what, ok ? "ok" : ("FAILED, " + codeText(code)).c_str());
    if (!ok) {
        std::printf("      library says: %s\n", getLastDebugString());
        ++failures;
    }
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    const std::string config = argc > 1 ? argv[1] : "examples/example_config.kcfg";
    int major = 0, minor = 0, build = 0;

    std::printf("KestLib demonstration with the ENS emulator\n\n");
    getSoftwareVersion(&major, &minor, &build);
    std::printf("Library version %d.%d.%d\n", major, minor, build);
    configureDiagnosticOutput(2);

    std::printf("\nStarting a session over WiFi with the emulator:\n");
    configureEnsPortNumber(0);
    int rc = startEnsCommunicationSession(1, 0, 0, 10000);
    if (!step("session started", rc, rc == UNCONFIRMED_SESSION_STARTED_SUCCESS || rc == 0)) {
        std::printf(
            "\nThe session could not be started; see the log KestLibDiagnositicOutput.txt.\n");
        stopEnsSimulator();
        return 1;
    }
    rc = getFirmwareVersion(&major, &minor, &build);
    if (step("device firmware version read", rc, rc == 0))
        std::printf("      the device runs firmware %d.%d\n", major, minor);

    std::printf("\nLoading the experiment configuration %s:\n", config.c_str());
    rc = configureExperiment(config.c_str());
    if (step("configuration loaded", rc, rc == 0)) {
        const char *version = nullptr, *experiment = nullptr, *subject = nullptr;
        getConfigFileVersion(&version);
        getExperimentId(&experiment);
        getSubjectId(&subject);
        std::printf("      experiment \"%s\", subject \"%s\" (file format %s)\n", experiment,
                    subject, version);
    }

    std::printf("\nStimulating channel StimB of the configuration:\n");
    int amp = 1000, pw = 100, freq = 130000, pulses = 4, burst = 6301;
    rc = setWaveformName("demo", &amp, &pw, &freq, &pulses, &burst);
    if (step("waveform \"demo\" defined", rc, rc == 0))
        std::printf("      %d uA, %d us, %.3f Hz pulses, %d per burst, bursts at %.3f Hz\n", amp,
                    pw, freq / 1000.0, pulses, burst / 1000.0);
    rc = assignWaveformToChannel("demo", "StimB");
    step("waveform assigned to StimB", rc, rc == 0);
    rc = stimulateForDuration("StimB", 500, 100);
    if (step("started for 500 ms after a 100 ms delay", rc, rc == 0)) {
        // The device reports the slot busy while it runs and free after its stop.
        int busy = 0, free = 4;
        bool running = false;
        for (int i = 0; i < 200 && !running; ++i) {
            isBusy("StimB", &busy);
            numWaveformsAvailable(&free);
            running = busy == 1 && free == 3;
            if (!running) sleepMs(10);
        }
        if (step("the device runs it: the slot is busy", 0, running))
            std::printf("      isBusy(StimB) = %d, %d of 4 waveform slots free\n", busy, free);
        bool done = false;
        for (int i = 0; i < 300 && !done; ++i) {
            isBusy("StimB", &busy);
            numWaveformsAvailable(&free);
            done = busy == 0 && free == 4;
            if (!done) sleepMs(10);
        }
        if (step("its delayed stop ran: the slot is free", 0, done))
            std::printf("      isBusy(StimB) = %d, %d of 4 waveform slots free\n", busy, free);
    }
    rc = stopAllStim(1000);
    step("every slot stopped", rc, rc == 0);

    std::printf("\nEnding the session:\n");
    rc = stopEnsCommunicationSession(5000);
    step("session stopped (device reset)", rc, rc == 0);
    rc = stopEnsSimulator();
    step("emulator stopped", rc, rc == 0);

    std::printf("\n%s\n", failures == 0 ? "Everything worked." : "Some steps failed (see above).");
    return failures == 0 ? 0 : 1;
}
