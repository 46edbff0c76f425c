// Sessions through the exported functions, with kest-ens-sim as the device and
// its control socket as the witness of what the device received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;

// Children of this process that are running or not yet reaped.
std::vector<int> childrenOfThisProcess() {
    std::vector<int> out;
    // Each numeric entry of /proc is a process; the one whose stat names this process as its
    // parent is a child. A child that has died but was not waited for keeps its entry, so an empty
    // result also proves that the dead ones were reaped.
    DIR* d = ::opendir("/proc");
    // If /proc cannot be opened, d is null, the loop ends at once and the result is empty.
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const int pid = std::atoi(e->d_name);
        // atoi gives 0 for names that are not numbers, such as "self" or "meminfo".
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are read from after the last one.
        const auto close = text.rfind(')');
        // A process that ended since readdir leaves an empty text, which has no ')'.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // The offset of 2 skips the ')' and the space after it: from "812 (sh) S 77 ..." the scan
        // reads state 'S' and parent 77.
        if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
            ppid == ::getpid())
            out.push_back(pid);
    }
    if (d) ::closedir(d);
    return out;
}

// Folds each command the device received into one number, main * 1000 + sub, in the order of the
// reply: 5/0 becomes 5000 and 99/1 becomes 99001.
std::vector<int> commandIds(kesttest::SimControl& ctl) {
    std::vector<int> ids;
    const auto reply = ctl.call("commands");
    for (const auto& c : reply["commands"].items())
        ids.push_back(c["main"].asInt() * 1000 + c["sub"].asInt());
    return ids;
}

// The library's functions take no session handle, so whatever one test leaves open would reach the
// next. The fixture gives each test its own folder, names the paths in it through the environment,
// and stops the session afterwards.
class Session : public ::testing::Test {
  protected:
    // The variables replace those of the test before, whose folder was a different one. They have
    // to be in place before the test's first start.
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", control().c_str(), 1);
        ::setenv("KEST_VIRTUAL_USB_DIR", dir.file("usb").c_str(), 1);
    }
    // A simulator launched by the library is not stopped here, so a test that has one launched
    // calls stopEnsSimulator itself.
    void TearDown() override {
        // The session ends before the emulator is released, so that the stop can still reach a
        // device that is there. The result is ignored, because many tests have already stopped
        // their session.
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string control() const { return dir.file("sim.sock"); }
    // An emulator started by the test, connecting to `port` (or serving USB).
    void startOwnEmulator(std::vector<std::string> options, int port) {
        // The test's own options come first and the fixed arguments last, with the port at the
        // end. USB tests pass port 0.
        options.insert(options.end(), {"--control", control(), "--quiet", "false", "50", "true",
                                       "4", std::to_string(port)});
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{options, {}, "", 15000});
        // ASSERT_ macros return without a value, which is why this helper is void.
        ASSERT_TRUE(sim->ready());
    }
    kesttest::SimControl& ctl() {
        // Connects at first use, because the socket exists only once an emulator runs. The client
        // is then kept, so a test that replaces the process behind it must reset ctlClient first.
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(control());
        return *ctlClient;
    }

    // Declared first and so destroyed last: the control socket lies in this folder and must not
    // lose it while sim or ctlClient still exists.
    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};
}  // namespace

TEST_F(Session, LaunchedSimulatorSessionRunsAndStops) {
    int v[3] = {0, 0, 0};
    EXPECT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), SESSION_NOT_STARTED_ERROR);
    // The outputs began at 0, so a sum of -3 shows that the failed call wrote to them, as with -1
    // in each.
    EXPECT_EQ(v[0] + v[1] + v[2], -3);
    ASSERT_EQ(configureEnsSimulatorOptions(1, 20), 0);
    ASSERT_EQ(configureEnsPortNumber(0), 0);

    // The first argument asks for a simulator, the third selects USB and the last is the time-out
    // in milliseconds.
    ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    // One string holds the messages of both steps. Its first half tells a launched simulator from
    // one that was already running.
    EXPECT_STREQ(getLastDebugString(),
                 "EnsSimulator Started!!StartEnsCommunicationSession() Success!!");
    const auto status = ctl().call("status");
    const std::string args = status["arguments"].asString();
    // The options (1, 20) set above come back as "true 20"; with the next "true" and its space
    // that makes the 13 characters compared.
    EXPECT_EQ(args.substr(0, 13), "true 20 true ") << args;
    EXPECT_NE(args.find(" 4 "), std::string::npos) << args;
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    // The emulator reports 2.160 here. VirtualUsbSession passes --fw-version to get another
    // number.
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 160);
    EXPECT_EQ(v[2], 0);

    // A second start while the session runs changes nothing and reports success.
    EXPECT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    // Emptied so that the exact list compared below holds the commands of the stop alone.
    ctl().call("clear-commands");
    ASSERT_EQ(stopEnsCommunicationSession(100), 0);
    EXPECT_STREQ(getLastDebugString(), "StopEnsCommunicationSession() Success!!");
    // The simulator outlives the session, so its control socket still answers after the stop.
    EXPECT_EQ(commandIds(ctl()),
              (std::vector<int>{99 * 1000 + 0, 11 * 1000 + 0}));  // disconnect, POR
    EXPECT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), SESSION_NOT_STARTED_ERROR);

    // The next start finds the simulator running and tells it to reconnect.
    ctl().call("clear-commands");
    ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    const auto ids = commandIds(ctl());
    // front() and back() are undefined on an empty vector, so the test has to end here if nothing
    // arrived.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 5 * 1000 + 0);  // the versions request of the handshake
    EXPECT_EQ(ids.back(), 99 * 1000 + 1);  // SIMULATE_RECONNECT
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);

    ASSERT_EQ(stopEnsSimulator(), 0);
    EXPECT_STREQ(getLastDebugString(), "StopEnsSimulator() Success!!");
    // Empty only if stopEnsSimulator waited for the process as well as ending it.
    EXPECT_TRUE(childrenOfThisProcess().empty());
    EXPECT_EQ(stopEnsSimulator(), METHOD_EXECUTION_EXCEPTION);
}

TEST_F(Session, SimulatorThatDiesIsReplacedAtTheNextStart) {
    ASSERT_EQ(configureEnsPortNumber(0), 0);
    ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    const int first = ctl().call("status")["pid"].asInt();
    // Must hold before the kill below: a pid of 0 would signal the whole process group of this
    // test.
    ASSERT_GT(first, 0);
    // This client is connected to the process about to be killed. Without the reset, ctl() would
    // go on using it after the second launch.
    ctlClient.reset();
    ::kill(first, SIGKILL);
    // Reaped as soon as it dies, without a call of ours.
    for (int i = 0; i < 300 && !childrenOfThisProcess().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 300 waits of 10 ms, about three seconds, for the reaping.
    EXPECT_TRUE(childrenOfThisProcess().empty());

    // The stop has to succeed although its device is already gone.
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    // No simulator runs any more, so this start launches a new one.
    ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS)
        << getLastDebugString();
    EXPECT_STREQ(getLastDebugString(),
                 "EnsSimulator Started!!StartEnsCommunicationSession() Success!!");
    const int second = ctl().call("status")["pid"].asInt();
    EXPECT_NE(second, first);
    int v[3];
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(v[1], 160);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(stopEnsSimulator(), 0);
}

TEST_F(Session, SimulatorConnectsAtItsFirstAttempt) {
    ASSERT_EQ(configureEnsPortNumber(0), 0);
    ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    // The listening socket was open before the launch: no refused connect, no retry.
    EXPECT_EQ(ctl().call("status")["connect_attempts"].asInt(), 1);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(stopEnsSimulator(), 0);
}

TEST_F(Session, SimulatorThatCannotBeStartedFailsAtOnceAndSaysWhyAndHow) {
    // A program that ends before it is ready says why on its standard error.
    const std::string ends = dir.file("ends-at-once");
    {
        // The inner block closes the stream before the script is run. Until then its text may
        // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(ends);
        script << "#!/bin/sh\necho 'kest-ens-sim: unsafe virtual USB folder /x: accessible by "
                  "group or others' >&2\nexit 4\n";
    }
    ::chmod(ends.c_str(), 0700);
    struct Case {
        std::string program;
        std::string why;
    };
    // Three ways to fail: the program does not exist, it ends with a message, or it ends in
    // silence. The last must still give a reason, here that nothing was written.
    for (const Case& c : {Case{dir.file("no-such-simulator"), "No such file or directory"},
                          Case{ends,
                               "saying: kest-ens-sim: unsafe virtual USB "
                               "folder /x: accessible by group or others"},
                          Case{"/bin/false", "wrote nothing to"}}) {
        SCOPED_TRACE(c.program);
        ::setenv("KEST_SIM_PATH", c.program.c_str(), 1);
        ASSERT_EQ(configureEnsPortNumber(0), 0);
        const auto started = std::chrono::steady_clock::now();
        // Nothing will connect: the start does not wait for its 20 s.
        EXPECT_EQ(startEnsCommunicationSession(1, 0, 0, 20000), SESSION_NOT_STARTED_ERROR);
        // Half of the 20 s time-out, so a start that waited for a connection would fail here even
        // on a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        const std::string text = getLastDebugString();
        EXPECT_EQ(text.find("EnsSimulator Started!!"), std::string::npos) << text;
        EXPECT_NE(text.find("EnsSimulator could not be started"), std::string::npos) << text;
        EXPECT_NE(text.find(c.program), std::string::npos) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find("KEST_SIM_PATH"), std::string::npos) << text;
        EXPECT_EQ(stopEnsSimulator(), METHOD_EXECUTION_EXCEPTION);  // nothing runs
        int v[3];
        EXPECT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), SESSION_NOT_STARTED_ERROR);
    }
}

TEST_F(Session, WifiStartWithoutADeviceSaysWhereItListenedAndHowToUseTheEmulator) {
    ::setenv("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1", 1);  // read at the library's first call
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    // Without a peer the Wi-Fi start waits out its 200 ms and returns the time-out code, whereas a
    // USB start without a device fails as not started.
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 200), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    const std::string text = getLastDebugString();
    for (const std::string& part :
         {std::string("no ENS connected"), "127.0.0.1:" + std::to_string(port),
          "kest sim false 50 true 4 " + std::to_string(port), std::string("useSimulator TRUE")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    // A start that timed out can still be stopped, and the stop reports success.
    EXPECT_EQ(stopEnsCommunicationSession(0), 0);
}

TEST_F(Session, EmulatorStartedByTheCallerConnectsOverWifi) {
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    startOwnEmulator({}, port);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    int v[3];
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(v[1], 160);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    const auto ids = commandIds(ctl());
    EXPECT_EQ(ids.back(), 11 * 1000 + 0);  // POR, and no simulator commands
    // The list was not cleared in this test, so the count covers the handshake too. 99/0 is what
    // the session with a launched simulator sends before its POR.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 99 * 1000 + 0), 0);
}

TEST_F(Session, ALostLinkShowsInTheFirmwareVersionAndTheNextSessionWorks) {
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    startOwnEmulator({"--no-reconnect"}, port);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    int v[3] = {0, 0, 0};
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    ASSERT_EQ(v[1], 160);

    ::kill(sim->pid(), SIGKILL);  // the device goes away mid-session
    // As before a versions response, while the session stays started.
    for (int i = 0; i < 500 && v[0] != -1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Up to 500 polls of 10 ms give the loss about five seconds to show. The call must return
        // 0 in each of them, since the loss appears in the values and not in the return code.
        ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    }
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[1], -1);
    EXPECT_EQ(v[2], 0);
    // The next command fails at once, and says why.
    unsigned char value = 0;
    const auto sent = Clock::now();
    EXPECT_EQ(t_readStimRegister(0, 1, &value, 2000), SESSION_NOT_STARTED_ERROR);
    // Half of the 2000 ms time-out passed above, which tells an immediate refusal from an answer
    // waited for in vain.
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1000));
    const std::string text = getLastDebugString();
    EXPECT_NE(text.find("The link to the ENS was lost"), std::string::npos) << text;
    const auto t0 = Clock::now();
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));  // its reset is not waited for
    // Releases the killed process before its successor takes over the same control path and port.
    sim.reset();

    startOwnEmulator({"--no-reconnect"}, port);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(v[1], 160);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
}

TEST_F(Session, VirtualUsbSession) {
    ::setenv("KEST_USB_BACKEND", "virtual", 1);
    startOwnEmulator({"--usb", "KESTSIM1", "--fw-version", "2.170"}, 0);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 1, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    int v[3];
    ASSERT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), 0);
    // 170 comes from --fw-version above, so the answer is shown to be this emulator's.
    EXPECT_EQ(v[1], 170);
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    EXPECT_EQ(commandIds(ctl()).back(), 11 * 1000 + 0);
}

TEST_F(Session, NoDeviceIsNotReportedAsAStart) {
    ::setenv("KEST_USB_BACKEND", "virtual", 1);  // an empty folder: no device
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 1, 2000), SESSION_NOT_STARTED_ERROR);
    EXPECT_NE(std::string(getLastDebugString()).find("could not be opened"), std::string::npos);
}

TEST_F(Session, StartWithoutPeerTimesOutAfterItsTimeOut) {
    ASSERT_EQ(configureEnsPortNumber(kesttest::freePort()), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 1000), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The lower bound shows that the whole time-out was waited, the upper one that little was
    // added to it.
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 2000);
    EXPECT_NE(std::string(getLastDebugString()).find("did not complete within 1000 ms"),
              std::string::npos);
}

TEST_F(Session, ALateHandshakeDoesNotReleaseTheNextStart) {
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 200), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    // The device comes late: its handshake ends while nobody waits.
    startOwnEmulator({}, port);
    // Waits up to 100 times 20 ms, two seconds, for a first command to reach the device, which
    // shows that the late handshake has begun.
    for (int i = 0; i < 100 && ctl().call("status")["commands"].asInt() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    // The next start's own handshake never ends: it must time out, not succeed at once.
    ctl().call("fault drop 5/0");
    // With 5/0, the versions request, dropped, this handshake cannot complete. A success here
    // could only come from the completion left by the earlier one.
    EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 500), METHOD_PROCESSING_TIMEOUT_EXPIRED)
        << getLastDebugString();
}

TEST_F(Session, ConfigurationAndSettingsLookups) {
    const std::string example = std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
    const char* text = nullptr;
    EXPECT_EQ(getSubjectId(&text), CFILE_FILE_NOT_YET_LOADED_ERROR);
    // A failed lookup leaves the caller's pointer as it was.
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(configureExperiment(example.c_str()), 0);
    ASSERT_EQ(getConfigFileVersion(&text), 0);
    EXPECT_STREQ(text, "1.0");
    ASSERT_EQ(getExperimentId(&text), 0);
    EXPECT_STREQ(text, "ExampleExperiment");
    ASSERT_EQ(getSubjectId(&text), 0);
    EXPECT_STREQ(text, "SUBJ-0001");
    EXPECT_EQ(configureExperiment(dir.file("missing.kcfg").c_str()), CFILE_NOT_FOUND_ERROR);
    EXPECT_EQ(configureExperiment(""), CFILE_NOT_FOUND_ERROR);
    // The example file loaded above has version 1.0, so 1.1 is enough to be refused.
    dir.write("bad.kcfg", "KESTConfigurationVersion:~#1.1#|");
    EXPECT_EQ(configureExperiment(dir.file("bad.kcfg").c_str()), CFILE_UNEXPECTED_VERSION_ERROR);
    // Null is accepted and returns 0, unlike the empty string, which counts as a file not found.
    EXPECT_EQ(configureExperiment(nullptr), 0);

    ASSERT_EQ(getConfigurableConstantValue("AcceptableFirmwareVersions", &text), 0);
    EXPECT_STREQ(text, "2.131.0, 2.132.0, 2.140.0, 2.141.0");
    ASSERT_EQ(getConfigurableConstantValue("IpPort", &text), 0);
    EXPECT_STREQ(text, "49998");
    const char* untouched = "x";
    // Names are matched with their case: "IpPort" was found just above, "ipport" is not.
    EXPECT_EQ(getConfigurableConstantValue("ipport", &untouched),
              INI_FILE_PARAMETER_NOT_FOUND_ERROR);
    EXPECT_STREQ(untouched, "x");
}

TEST_F(Session, PortNumberChecks) {
    // 65536 and -1 lie one step outside the range on either side, and 0 is its lowest valid value.
    EXPECT_EQ(configureEnsPortNumber(65536), SESSION_ENS_SIM_INVALID_PORT_NUM);
    EXPECT_STREQ(getLastDebugString(),
                 "ConfigureEnsPortNumber() failed, invalid port number = 65536\nPort number should "
                 "be >= 0 and <= 65535.");
    EXPECT_EQ(configureEnsPortNumber(-1), SESSION_ENS_SIM_INVALID_PORT_NUM);
    EXPECT_EQ(configureEnsPortNumber(0), 0);
    // A success replaces the text of the failures before it.
    EXPECT_STREQ(getLastDebugString(), "ConfigureEnsPortNumber() Success!!");
}
