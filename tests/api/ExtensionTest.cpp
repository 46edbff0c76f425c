// The functions of kestlib_ext.h, through the exported library with
// kest-ens-sim as the device: result code names, and loading a configuration
// again (refused while the device stimulates, what it empties, the next session).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kestlib_ext.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;

// Polls done about every 10 ms until it returns true or timeoutMs has passed. The extra call after
// the deadline catches a condition that came true during the last sleep, and it means done runs at
// least once even with a timeout of 0.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The path starts from a directory given at compile time, so the tests do not depend on the
// working directory. It returns a temporary, so a c_str() taken from it is valid just within the
// calling expression.
std::string example() {
    return std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
}

TEST(ResultName, NamesTheLibrarysAndTheDevicesCodes) {
    struct Case {
        int code;
        const char* name;
        int result;
    };
    // The device's codes are written as unsigned hex and cast because they are negative as int:
    // 0xFEEEEE86 becomes -17895802. The last two rows are codes without a name: the call then
    // reports an error but still delivers a printable text.
    for (const Case& c : {
             Case{0, "SUCCESS_VALUE", 0},
             Case{2, "UNCONFIRMED_SESSION_STARTED_SUCCESS", 0},
             Case{-1, "AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING", 0},  // not the bound
             Case{SESSION_NOT_STARTED_ERROR, "SESSION_NOT_STARTED_ERROR", 0},
             Case{CFILE_STIM_CHANNEL_DUPLICATED_ERROR, "CFILE_STIM_CHANNEL_DUPLICATED_ERROR", 0},
             Case{static_cast<int>(0xFEEEEE86u), "COM_ERR_NO_STREAM_ZERO_CH_CONFIG", 0},
             Case{static_cast<int>(0xFEEEEE1Du), "COM_ERR_WF_BUSY", 0},
             Case{static_cast<int>(0xFFEEEE01u), "COM_ERR_BAD_TRANSACTION_CODE", 0},
             Case{-100, "UNKNOWN_RESULT_CODE", INI_FILE_PARAMETER_NOT_FOUND_ERROR},
             Case{12345, "UNKNOWN_RESULT_CODE", INI_FILE_PARAMETER_NOT_FOUND_ERROR},
         }) {
        SCOPED_TRACE(c.code);
        // Reset for each case, so a call that leaves the pointer unset fails here instead of
        // passing with the previous case's name.
        const char* name = nullptr;
        EXPECT_EQ(kest_result_name(c.code, &name), c.result);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
    }
    EXPECT_EQ(kest_result_name(0, nullptr), METHOD_EXECUTION_EXCEPTION);
}

// Holds one thread's pointer while another thread asks for a different code. With a buffer shared
// between threads, first would then read as the second name; the join makes sure the other call is
// over before the comparison.
TEST(ResultName, ItsTextStaysUntilTheSameThreadAsksAgain) {
    const char* first = nullptr;
    ASSERT_EQ(kest_result_name(SESSION_NOT_STARTED_ERROR, &first), 0);
    std::thread([] {
        const char* other = nullptr;
        EXPECT_EQ(kest_result_name(METHOD_SECOND_THREAD_ERROR, &other), 0);
        EXPECT_STREQ(other, "METHOD_SECOND_THREAD_ERROR");
    }).join();
    EXPECT_STREQ(first, "SESSION_NOT_STARTED_ERROR");
}

// Gives each test its own emulator process and a started session. A fatal failure in SetUp skips
// the test body, but TearDown still runs, so it has to cope with a session or a process that never
// came up.
class Reload : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1", 1);
        // The same port goes to the library and to the emulator's command line. The library must
        // have it before the session starts, or the two would not meet.
        port = kesttest::freePort();
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{
            {"--control", control(), "--quiet", "false", "50", "true", "4", std::to_string(port)},
            {},
            "",
            15000});
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000),
                  UNCONFIRMED_SESSION_STARTED_SUCCESS);
    }
    // The session is stopped while the emulator still runs, and then the process is ended.
    void TearDown() override {
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string control() const { return dir.file("sim.sock"); }
    // Connects at the first use and keeps the connection for the rest of the test. The emulator
    // must be running by then, which SetUp has waited for.
    kesttest::SimControl& ctl() {
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(control());
        return *ctlClient;
    }
    int define(const char* name) {
        int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
        return setWaveformName(name, &amp, &pw, &f, &n, &b);
    }
    // Asks the emulator rather than the library, so the tests can compare what the library reports
    // with what the device does. Nonzero means that something is stimulating.
    int deviceBusyBits() { return static_cast<int>(ctl().call("state")["stim"]["busy"].asInt()); }

    int port = 0;
    // Members are destroyed in reverse order, so the directory declared here outlives the process
    // and the control client that use the socket in it.
    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};

TEST_F(Reload, LoadsTheFileAgainButNeverWhileTheDeviceStimulates) {
    ASSERT_EQ(configureExperiment(example().c_str()), 0);
    // configureExperiment keeps its result for a second load.
    EXPECT_EQ(configureExperiment(example().c_str()), CFILE_STIM_CHANNEL_DUPLICATED_ERROR);
    ASSERT_EQ(kest_reloadExperiment(example().c_str()), 0);

    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    int limit = 2000;
    ASSERT_EQ(setSafetyMaxAmplitudeLimit("StimB", &limit), 0);
    // The long duration keeps the device busy through the refused reload and the checks after it;
    // stopAllStim ends it early.
    ASSERT_EQ(stimulateForDuration("StimB", 20000, 0), 0);
    // The reload is tried once the device itself reports stimulation. Without this wait it could
    // come before the device is busy and be accepted.
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() != 0; }, 3000));

    EXPECT_EQ(kest_reloadExperiment(example().c_str()), STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR);
    // The refusal has to name the busy slot and the call that clears it, so a user can act on the
    // text alone.
    const std::string why = getLastDebugString();
    EXPECT_NE(why.find("waveform slot 0 is stimulating"), std::string::npos) << why;
    EXPECT_NE(why.find("stopAllStim"), std::string::npos) << why;
    // Nothing changed: the waveform and its channel are still there, and the device runs on.
    int busy = 0;
    EXPECT_EQ(isBusy("StimB", &busy), 0);
    EXPECT_EQ(busy, 1);
    EXPECT_NE(deviceBusyBits(), 0);

    ASSERT_EQ(stopAllStim(1000), 0);
    // The device may still be busy when stopAllStim returns, and a reload in that moment would be
    // refused, so the test waits for the device's own state.
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 0; }, 3000));
    ASSERT_EQ(kest_reloadExperiment(example().c_str()), 0);
    // Waveforms and assignments are gone; the channels are the file's again.
    EXPECT_EQ(assignWaveformToChannel("w", "StimB"), WAVEFORM_NOT_FOUND_ERROR);
    // The name has to be defined again before it can be assigned; the same assignment that just
    // failed then works, which shows that StimB itself was loaded again.
    ASSERT_EQ(define("w"), 0);
    EXPECT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    // The channel's limit went with the channel: 3000 uA is no longer held to 2000.
    int amp = 3000, pw = 100, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    EXPECT_EQ(stimulateForDuration("StimB", 200, 0), 0);
    EXPECT_EQ(stopAllStim(1000), 0);
    const char* id = nullptr;
    ASSERT_EQ(getExperimentId(&id), 0);
    EXPECT_STREQ(id, "ExampleExperiment");

    // The next session loads it again as well.
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    // The loaded channels outlive the session: after a stop and a new start the plain load still
    // finds them as duplicates, while the reload replaces them.
    EXPECT_EQ(configureExperiment(example().c_str()), CFILE_STIM_CHANNEL_DUPLICATED_ERROR);
    EXPECT_EQ(kest_reloadExperiment(example().c_str()), 0);
}

TEST_F(Reload, FollowsTheRulesOfConfigureExperiment) {
    // A file that cannot be read gives configureExperiment's code and text.
    EXPECT_EQ(kest_reloadExperiment(dir.file("missing.kcfg").c_str()), CFILE_NOT_FOUND_ERROR);
    EXPECT_NE(std::string(getLastDebugString()).find("cannot be read"), std::string::npos);
    // NULL: default sensing, as configureExperiment(NULL).
    EXPECT_EQ(kest_reloadExperiment(nullptr), 0);
    // Success here shows that the NULL load left a configuration that sensing can be set up on.
    EXPECT_EQ(configureSense(2, 2), 0);
    // Thread-checked like configureExperiment.
    int result = 0;
    // SetUp started the session on the test's thread, so this call comes from a second one. The
    // join comes before result is read, which keeps the two threads from racing on it.
    std::thread([&] { result = kest_reloadExperiment(example().c_str()); }).join();
    EXPECT_EQ(result, METHOD_SECOND_THREAD_ERROR);
}

}  // namespace
