// EDF+ recordings through the kest_record_ functions, with kest-ens-sim as the
// device: the sidecar's stimulation numbers are the transactions the emulator
// ran, and the status counts match what it streamed and skipped. (The files
// themselves are read back with MNE in python/tests/test_record.py.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kestlib_ext.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;

// Each test gets its own temporary folder, emulator process, port and control socket. SetUp
// exports the environment, starts the emulator, opens the session and loads the example
// configuration, so a test begins with a configured device and a cleared command log. The helpers
// reach the two sides that a test compares: status() and sidecar() give the recorder's account,
// ctl() the emulator's.
class Recording : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", control().c_str(), 1);
        ::setenv("KEST_SHM_NAME_SUFFIX", (".recording-test-" + std::to_string(::getpid())).c_str(),
                 1);
        const int port = kesttest::freePort();
        // Library and emulator must agree on the port, so the same free number goes to both: here
        // to the library, below as the emulator's last argument.
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{
            {"--control", control(), "--quiet", "false", "50", "true", "4", std::to_string(port)},
            {},
            "",
            15000});
        // Fatal, because the session start below needs an emulator that answers. After a fatal
        // failure in SetUp gtest skips the test body but still runs TearDown.
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000),
                  UNCONFIRMED_SESSION_STARTED_SUCCESS);
        const std::string example =
            std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
        ASSERT_EQ(configureExperiment(example.c_str()), 0);
        ctl().call("clear-commands");
    }
    void TearDown() override {
        // Undone in reverse order of the set-up, so the library still has a device to talk to
        // while recorder, stream and session close. The results go unchecked, since a test may
        // have stopped some of these itself.
        kest_record_stop();
        stopSensing(500);
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string control() const { return dir.file("sim.sock"); }
    kesttest::SimControl& ctl() {
        // Created on first use: the fixture's members are constructed before SetUp starts the
        // emulator that serves this socket.
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(control());
        return *ctlClient;
    }
    // Besides returning the counts, each call replaces currentFile and lastError, so a test must
    // read those two before it asks for the status again.
    KestRecordStatus status() {
        KestRecordStatus s{};
        const char* file = nullptr;
        const char* error = nullptr;
        EXPECT_EQ(kest_record_status(&s, &file, &error), 0);
        currentFile = file;
        lastError = error;
        return s;
    }
    // The sidecar's name is the recording's full path plus a suffix, with one JSON object on each
    // line. A file that cannot be opened gives an empty vector and no failure, so the caller has
    // to check that it got the lines it expects.
    std::vector<kesttest::Json> sidecar(const std::string& edf) {
        std::ifstream in(edf + ".events.jsonl");
        std::vector<kesttest::Json> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(kesttest::Json::parse(line));
        return lines;
    }

    // Declared before the process and the control client and therefore destroyed after them: both
    // use the socket in this folder.
    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
    std::string currentFile, lastError;
};
}  // namespace

// Runs one recording through a stream start, a stimulation, a gap and a marker, then holds the
// recorder's counts and the sidecar's lines against what the emulator reports.
TEST_F(Recording, RecordsWhatTheEmulatorStreamedAndTheStimulationItRan) {
    const std::string edf = dir.file("run.edf");
    ASSERT_EQ(kest_record_start(edf.c_str(), 0, 0), 0) << getLastDebugString();
    EXPECT_EQ(status().state, KEST_RECORD_WAITING);  // no stream yet
    int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(setWaveformName("w", &amp, &pw, &f, &n, &b), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(configureSense(2, 2), 0);
    ASSERT_EQ(startSensing(3000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stimulateForNumBursts("StimB", 0, 0), 0);
    // The number before the colon is how many sets are left out; the recorder must later report 40
    // filled ones.
    ctl().call("fault skip-samples 40:3");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(stopStim("StimB", 1000), 0);
    ASSERT_EQ(kest_marker("block 1", 42), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken while the recorder still runs, because the state is idle again after kest_record_stop.
    const KestRecordStatus running = status();
    EXPECT_EQ(running.state, KEST_RECORD_RECORDING);
    EXPECT_EQ(currentFile, edf);
    // The stream ends first, so the emulator's set counts no longer grow when they are compared
    // below.
    ASSERT_EQ(stopSensing(1000), 0);
    ASSERT_EQ(kest_record_stop(), 0) << getLastDebugString();

    const KestRecordStatus s = status();
    const auto sense = ctl().call("state")["sense"];
    EXPECT_EQ(s.state, KEST_RECORD_IDLE);
    EXPECT_EQ(s.files, 1);
    EXPECT_EQ(s.setsFilled, sense["skipped_sets"].asInt());
    EXPECT_EQ(s.setsFilled, 40);
    // Every set the emulator sent, and the skipped ones filled: its sets of the
    // stream less those sent before the recorder's first.
    EXPECT_GE(s.setsWritten, sense["sample_sets"].asInt() + 40 - 100);
    // With 900 sets sent, for example, the file must hold between 840 (900 + 40 - 100) and 940
    // sets.
    EXPECT_LE(s.setsWritten, sense["sample_sets"].asInt() + 40);
    EXPECT_EQ(s.annotationsDropped, 0);
    EXPECT_EQ(lastError, "");
    struct stat st {};
    ASSERT_EQ(::stat(edf.c_str(), &st), 0);
    // The mask removes the file type from st_mode. What remains must let the owner read and write
    // and give group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The sidecar's start and stop carry the numbers of the transactions the
    // emulator ran for them.
    std::set<std::int64_t> deviceSeqs;
    const auto commands = ctl().call("commands");  // kept: the loop reads into it
    // Main id 1 marks the stimulation commands. A set is enough, as the sidecar lines only need
    // their number to occur in it.
    for (const auto& c : commands["commands"].items())
        if (c["main"].asInt() == 1) deviceSeqs.insert(c["tx_seq"].asInt());
    std::vector<std::string> actions;
    bool marker = false;
    for (const auto& line : sidecar(edf)) {
        const std::string type = line["type"].asString();
        if (type == "stim") {
            actions.push_back(line["action"].asString() + " " + line["annotation"].asString());
            EXPECT_EQ(deviceSeqs.count(line["seq"].asInt()), 1u) << line["seq"].asInt();
            EXPECT_EQ(line["channel"].asString(), "StimB");
        }
        if (type == "marker")
            marker = line["text"].asString() == "block 1" && line["code"].asInt() == 42;
    }
    // Fatal, since the next two checks index into the vector.
    ASSERT_EQ(actions.size(), 2u);
    // rfind from position 0 matches at the very start or not at all, so this is a prefix test that
    // leaves the text after the # open.
    EXPECT_EQ(actions[0].rfind("start stim start slot 0 #", 0), 0u) << actions[0];
    EXPECT_EQ(actions[1].rfind("stop stim stop slot 0 #", 0), 0u) << actions[1];
    EXPECT_TRUE(marker);
    EXPECT_EQ(ctl().call("state")["stim"]["slots"][0]["starts"].asInt(), 1);
}

// The refused paths come first, while no recording runs. The start that then succeeds stays open,
// so that the next one meets a running recording.
TEST_F(Recording, RefusesAPathItMustNotWriteAndASecondRecording) {
    dir.write("taken.edf", "");
    const struct {
        std::string path;
        int flags;
        const char* text;
    } refused[] = {
        {dir.file("none/run.edf"), 0, "does not exist"},
        {dir.file("run.csv"), 0, "name a .edf file"},
        {dir.file("taken.edf"), 0, "exists"},
        {"", 0, "no file named"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(kest_record_start(r.path.c_str(), r.flags, 0), METHOD_EXECUTION_EXCEPTION)
            << r.path;
        // The refusals share one return code, so the debug text is what tells which check stopped
        // the call.
        EXPECT_NE(std::string(getLastDebugString()).find(r.text), std::string::npos)
            << r.path << ": " << getLastDebugString();
    }
    // The path refused above is accepted with the overwrite flag. No stream is needed for the
    // start to succeed.
    EXPECT_EQ(kest_record_start(dir.file("taken.edf").c_str(), KEST_RECORD_OVERWRITE, 0), 0);
    EXPECT_EQ(kest_record_start(dir.file("other.edf").c_str(), 0, 0), METHOD_EXECUTION_EXCEPTION);
    EXPECT_NE(std::string(getLastDebugString()).find("a recording runs already"),
              std::string::npos);
    EXPECT_EQ(kest_record_start(dir.file("x.edf").c_str(), 0, 641), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(kest_record_stop(), 0);
    EXPECT_EQ(kest_record_stop(), 0);  // none runs: nothing to do
    KestRecordStatus s{};
    const char* text = nullptr;
    // The status pointer is required. One variable serves for both texts because their content is
    // not looked at here.
    EXPECT_EQ(kest_record_status(nullptr, &text, &text), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(kest_record_status(&s, &text, &text), 0);
}

// Channel indexes start at 0: channel 1 gets the Sense2 entry, and channel 0, without an entry
// here, falls back to Default.
TEST_F(Recording, ChannelScaleComesFromTheSettingsFileByChannelName) {
    dir.write("TestKestLib.ini", "[SenseScale]\nDefault=0.195 uV\nSense2=1 mV\n");
    double step = 0;
    const char* unit = nullptr;
    EXPECT_EQ(kest_senseChannelScale(0, &step, &unit), 0);
    EXPECT_DOUBLE_EQ(step, 0.195);
    EXPECT_STREQ(unit, "uV");
    EXPECT_EQ(kest_senseChannelScale(1, &step, &unit), 0);
    EXPECT_DOUBLE_EQ(step, 1.0);
    EXPECT_STREQ(unit, "mV");
    dir.write("TestKestLib.ini", "");
    // The emptied file takes effect at the next call. The call reports the missing entry, yet it
    // still sets a unit, DU.
    EXPECT_EQ(kest_senseChannelScale(1, &step, &unit), INI_FILE_PARAMETER_NOT_FOUND_ERROR);
    EXPECT_STREQ(unit, "DU");
    EXPECT_EQ(kest_senseChannelScale(256, &step, &unit), METHOD_EXECUTION_EXCEPTION);
}
