// Every function of kestlib.h (as many as the export map lists), called once with harmless
// arguments during a session with kest-ens-sim: exactly the 19 placeholders answer
// UNIMPLEMENTED_METHOD_ERROR, every other function does its own work.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
// The export map's entries before its kestlib_ext.h part: the C API's functions.
std::size_t functionsOfTheExportMap() {
    // When the map cannot be opened, the loop body does not run and the count is 0, which makes
    // the size comparison in the test fail instead of passing unnoticed.
    std::ifstream map(KEST_TEST_SOURCE_DIR "/src/api/exports.map");
    std::size_t n = 0;
    for (std::string line; std::getline(map, line);) {
        // Counting ends at the comment, indented by four spaces, that names the extension header,
        // so the order of the two parts in the map matters.
        if (line.find("include/kestlib_ext.h") != std::string::npos && line.find("/*") == 4) break;
        // An entry is a line indented by four spaces that ends in a semicolon and has no further
        // space: "    add;" counts, while a comment line or a closing brace does not.
        if (line.size() > 5 && line.rfind("    ", 0) == 0 && line.back() == ';' &&
            line.find(' ', 4) == std::string::npos)
            ++n;
    }
    return n;
}

// Pairs the exported name with a deferred call, so the list can be written down first and run
// later, in order, with the name at hand for messages and for the comparison.
struct Call {
    std::string name;
    std::function<int()> run;
};
// A function returning a pointer counts as answering for itself.
template <class T>
int pointerResult(T* p) {
    // Reduces the pointer to an int so that these functions fit the same list; what it points to
    // is not read.
    return p ? 0 : -1;
}
}  // namespace

// The arguments are evaluated when the lambda runs, not when the list is built. An entry such as
// &(a = 1000) therefore sets a immediately before its own call, even though other entries reuse
// the same variable. Captures are by reference, so the locals must outlive the loop.
#define CALL(f, ...)                                \
    Call {                                          \
#f, [&]() -> int { return f(__VA_ARGS__); } \
    }
// The variant for functions that return a pointer; the name is still taken from the function
// itself, so both kinds count alike in the comparisons.
#define CALL_POINTER(f, ...)                                       \
    Call {                                                         \
#f, [&]() -> int { return pointerResult(f(__VA_ARGS__)); } \
    }

// The list runs from top to bottom and the order matters: the port is configured before the
// session starts, most calls run within the session, and stopping it comes almost last. Return
// codes other than UNIMPLEMENTED_METHOD_ERROR are not judged, so a call may well be refused for
// its missing file or unknown channel.
TEST(ExportWalk, ExactlyTheNineteenPlaceholdersAreUnimplemented) {
    kesttest::TempDir dir;
    // Parallel tests each get their own shared-memory objects.
    ::setenv("KEST_SHM_NAME_SUFFIX", (".walk-test-" + std::to_string(::getpid())).c_str(), 1);
    // The same port goes to the simulator's arguments and to configureEnsPortNumber, which is how
    // the session finds this simulator.
    const int port = kesttest::freePort();
    kesttest::SimProcess sim(
        {{"--quiet", "false", "50", "true", "4", std::to_string(port)}, {}, "", 15000});
    // Ends the test here if the simulator is not up, as the walk below would then run without a
    // session.
    ASSERT_TRUE(sim.ready());

    const char* text = nullptr;
    long long kestTime = 0;
    // Shared by many entries, as inputs and as outputs. An entry that needs a particular value
    // assigns it in its own argument, since an earlier call may have changed the variable.
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    // Kept apart from a to e, so that changeWaveform gets -1 five times whatever the earlier calls
    // left in those.
    int keep[5] = {-1, -1, -1, -1, -1};
    int values[16] = {};
    short samples[258] = {};
    unsigned tics[4] = {};
    unsigned count = 1;
    unsigned char reg = 0;
    unsigned char response[64] = {};
    // Starts as the capacity of the buffer, 64 bytes, and is passed by address together with it. A
    // larger or smaller buffer is followed automatically through sizeof.
    int responseSize = sizeof response;
    unsigned char transactionResponse[128] = {};
    int transactionResponseSize = sizeof transactionResponse;
    // VER_STATUS_PROTOCOL as a whole transaction (its header sequence number is replaced).
    const unsigned char versions[] = {0xFF, 0x3A, 1, 0, 0, 0, 8, 0, 5, 0, 2, 0, 9, 0, 0, 0};
    short* shortBuffer = nullptr;
    const char* names[] = {"none"};
    int offsets[] = {0};

    // clang-format off
    const std::vector<Call> calls = {
        CALL_POINTER(getLastDebugString),
        CALL(configureEnsPortNumber, port),
        CALL(startEnsCommunicationSession, 0, 0, 0, 10000),
        CALL(startExperiment, ""),
        CALL(stopExperiment),
        CALL(startExperimentRecording, ""),
        CALL(stopExperimentRecording),
        CALL(configureExperiment, nullptr),
        CALL(getKestTime, &kestTime),
        CALL(annotate, "", 0),
        CALL(setKestWorkingDirectory, ""),
        CALL(getConfigFileVersion, &text),
        CALL(getExperimentId, &text),
        CALL(getSubjectId, &text),
        CALL(getSoftwareVersion, &a, &b, &c),
        CALL(getFirmwareVersion, &a, &b, &c),
        CALL(configureDiagnosticOutput, 1),
        CALL(getConfigurableConstantValue, "IpPort", &text),
        CALL(getReturnValueString, 0, &text),
        CALL(clearDeviceCondition, 0),
        CALL(stopLog4netLogging),
        CALL(configureEnsSimulatorOptions, 0, 50),
        CALL(setSafetyMaxAmplitudeLimit, "none", &(a = 1000)),
        CALL(performEmergencyStop, 2000),
        CALL(setWaveformName, "W", &(a = 1000), &(b = 100), &(c = 130000), &(d = 4), &(e = 6301)),
        CALL(assignWaveformToChannel, "W", "none"),
        CALL(setEmergencyStopKey, 0, 0),
        CALL(setPulseWidth, &(a = 100)),
        CALL(stimulateForDuration, "none", 100, 0),
        CALL(stimulateForNumBursts, "none", 1, 0),
        CALL(stimulateSetForDuration, names, offsets, 100, 0),
        CALL(stimulateForOnePulse, "none", 0),
        CALL(stopStim, "none", 0),
        CALL(stopAllStim, 0),
        CALL(changeWaveform, "W", &keep[0], &keep[1], &keep[2], &keep[3], &keep[4]),
        CALL(changeWaveformAssignment, "W", "none"),
        CALL(getValidAmplitudeValues, 16, values),
        CALL(getValidPulseWidthValues, 16, values),
        CALL(getValidPulseFrequencyValues, 16, values),
        CALL(getValidNumPulseValues, 16, values),
        CALL(getValidBurstFrequencies, 16, values),
        CALL(configureStimAheadTolerance, 0),
        CALL(numWaveformsAvailable, &a),
        CALL(isBusy, "none", &a),
        CALL(configureElectrodes, "E1", 1),
        CALL(configureStimChannel, "none", "a", "b"),
        CALL(setWaveformNum, 0, 0, 0, 0),
        CALL(configureSense, 2, 2),
        CALL(startSensing, 3000),
        CALL(getNextSample, 4, &tics[0], samples),
        CALL(getNextSampleSet, 4, &(count = 1), tics, samples, 0),
        CALL(getNumSamplesAvail, &count),
        CALL(setFilterValues, &(a = -4), &(b = -4), &(c = -4)),  // the defaults
        CALL(getFilterValues, &a, &b, &c),
        CALL(stopSensing, 1000),
        CALL(configureSenseSimulationDataFromNs2File, "missing.csv", 0),
        CALL(configureSenseSimulationDataFromFile, "none", "missing.csv", 0, 0),
        CALL(configureSenseSimulationData, "none", 0, 0, 0),
        CALL(configureSenseChannel, "none", 0, "none"),
        // From another thread the thread rule refuses it: nothing is launched.
        Call{"t_startEnsSimulator", [] {
            // launch::async is needed: under the default policy the call could be deferred and run
            // inside get(), on the test's own thread. get() waits for the result, so the walk
            // stays strictly sequential.
            return std::async(std::launch::async, [] { return t_startEnsSimulator(0, 50); }).get();
        }},
        CALL(t_startSession, 0, 1000),
        CALL(t_setDataFileNames, nullptr, nullptr, 0),
        CALL(t_configureDefaultSensing, 0, 1000),
        CALL(t_configureSensing, 2, 2, 1000),
        CALL(t_startSensing, 3000),
        CALL(t_stopSensing, 1000),
        CALL(t_readSenseRegister, 0, 0, 1, &reg, 2000),
        CALL(t_writeSenseRegister, 0, 0, 1, 7, 2000),
        CALL(t_readStimRegister, 0, 1, &reg, 2000),
        CALL(t_writeStimRegister, 0, 1, 7, 2000),
        CALL(t_writeTrimsFromFile, "", 2000),
        CALL(t_readTrimsToFile, "", 0, 2000),
        CALL(t_sendRawEnsCommand, 5, 0, nullptr, 0, response, &responseSize, 2000),
        CALL(t_sendRawEnsCommandBytes, versions, static_cast<int>(sizeof versions),
             transactionResponse, &transactionResponseSize, 2000),
        CALL(t_getWaveformData, "W", 0),
        CALL(t_getDroppedSampleCount),
        CALL(t_getDuplicatedSampleCount),
        CALL(t_enableSerialDevice, dir.file("no-such-port").c_str()),
        CALL(t_disableSerialDevice),
        CALL(t_triggerDTR, 0),
        CALL(t_triggerRTS, 0),
        CALL(t_configureStimChannel, "missing.stimcf"),
        CALL(t_logCommandDetail, 5, 0),
        CALL(t_logMessage, 2, "walking the exports"),
        CALL(t_setRetryTimeoutValue, -1),  // refused: the time-out stays as it is
        CALL(myadd, 1, 2),
        CALL(add, 1, 2),
        CALL(initialize1),
        CALL(initializeDll, 1),
        CALL(getNextSampleTest, 4, samples),
        CALL_POINTER(getLastDebugStringTest),
        CALL(processStringArg, "walk", 0),
        CALL(getShortData, &shortBuffer),
        CALL(getShortData2, &shortBuffer),
        CALL_POINTER(getShortData3, 4),
        CALL(getShortData4, 4, samples),
        CALL(stopEnsCommunicationSession, 5000),
        CALL(stopEnsSimulator),  // none was launched
    };
    // clang-format on

    std::set<std::string> distinct;
    // Collects names instead of a count, so a failure shows which functions differ from the
    // expected ones.
    std::set<std::string> unimplemented;
    for (const Call& call : calls) {
        // A repeated name is reported and the walk goes on. Since the set holds it once, a
        // duplicate cannot make up for a function missing from the list when the sizes are
        // compared.
        EXPECT_TRUE(distinct.insert(call.name).second) << call.name << " is called twice";
        if (call.run() == UNIMPLEMENTED_METHOD_ERROR) unimplemented.insert(call.name);
    }
    // Adding a function to the first part of the export map makes this fail until the list above
    // calls it too. Only the numbers are compared, so a wrong name has to be found by hand.
    EXPECT_EQ(distinct.size(), functionsOfTheExportMap());
    EXPECT_GT(distinct.size(), 0u);
    // When one of these functions gets a real implementation, its name must be removed here and
    // the expected count below lowered with it.
    const std::set<std::string> placeholders = {"startExperiment",
                                                "stopExperiment",
                                                "startExperimentRecording",
                                                "stopExperimentRecording",
                                                "getKestTime",
                                                "annotate",
                                                "setKestWorkingDirectory",
                                                "clearDeviceCondition",
                                                "stopLog4netLogging",
                                                "setEmergencyStopKey",
                                                "stimulateSetForDuration",
                                                "stimulateForOnePulse",
                                                "getValidBurstFrequencies",
                                                "configureStimAheadTolerance",
                                                "configureStimChannel",
                                                "setWaveformNum",
                                                "configureSenseSimulationDataFromFile",
                                                "configureSenseSimulationData",
                                                "configureSenseChannel"};
    // Guards the handwritten list itself: a name entered twice would collapse in the set and leave
    // 18.
    ASSERT_EQ(placeholders.size(), 19u);
    // Equality works in both directions: it fails for a placeholder that no longer answers with
    // the code, and for another function that starts to.
    EXPECT_EQ(unimplemented, placeholders);
}
