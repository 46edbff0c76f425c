// A link that goes during the start or while sensing, over WiFi and the virtual
// USB bridge, with kest-ens-sim as the device: the start that lost its link is
// no session, the reads of a lost stream deliver what came and then say the
// link was lost, and with [KestLibSettings] ResumeSensingAfterLinkLoss the
// stream goes on once the device is back (what it executed, and the seeded
// source's values on both sides of the gap).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestlib.h"
#include "kestlib_ext.h"
#include "sim/SyntheticSource.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSeed = 99;
constexpr int kChannels = 4;

struct Sets {
    std::vector<std::uint32_t> tics;
    std::vector<std::vector<short>> values;
    void add(const unsigned* t, const short* v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            tics.push_back(t[i]);
            values.emplace_back(v + i * kChannels, v + (i + 1) * kChannels);
        }
    }
};

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct Command {
    int main = 0, sub = 0;
    std::string payload;
};

class LinkLossSession : public ::testing::Test {
  protected:
    virtual bool usb() const = 0;

    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", dir.file("sim.sock").c_str(), 1);
        ::setenv("KEST_VIRTUAL_USB_DIR", dir.file("usb").c_str(), 1);
        ::setenv("KEST_SHM_NAME_SUFFIX", (".link-loss-" + std::to_string(::getpid())).c_str(), 1);
        if (usb()) ::setenv("KEST_USB_BACKEND", "virtual", 1);  // read at the first call
    }
    void TearDown() override {
        stopSensing(500);
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    void resumeSetting(bool on) {
        dir.write("TestKestLib.ini", std::string("[KestLibSettings]\nResumeSensingAfterLinkLoss=") +
                                         (on ? "On" : "Off") + "\n");
    }
    void startEmulator(std::vector<std::string> options) {
        ctlClient.reset();
        sim.reset();
        const int port = kesttest::freePort();
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        if (usb()) options.insert(options.end(), {"--usb", "KESTLOSS1"});
        options.insert(options.end(),
                       {"--control", dir.file("sim.sock"), "--quiet", "--seed",
                        std::to_string(kSeed), "false", "50", "true", "4", std::to_string(port)});
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{options, {}, "", 15000});
        ASSERT_TRUE(sim->ready());
    }
    int start(int timeoutMs = 10000) {
        return startEnsCommunicationSession(0, 0, usb(), timeoutMs);
    }
    kesttest::SimControl& ctl() {
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(dir.file("sim.sock"));
        return *ctlClient;
    }
    std::vector<Command> commands() {
        std::vector<Command> out;
        const kesttest::Json reply = ctl().call("commands");
        for (const auto& c : reply["commands"].items())
            out.push_back({static_cast<int>(c["main"].asInt()), static_cast<int>(c["sub"].asInt()),
                           c["payload"].asString()});
        return out;
    }
    static bool has(const std::vector<Command>& cs, int main, int sub) {
        return std::any_of(cs.begin(), cs.end(),
                           [&](const Command& c) { return c.main == main && c.sub == sub; });
    }
    // The last payload of main/sub among cs ("" without one).
    static std::string lastPayload(const std::vector<Command>& cs, int main, int sub) {
        std::string p;
        for (const auto& c : cs)
            if (c.main == main && c.sub == sub) p = c.payload;
        return p;
    }
    bool streamingOnDevice() {
        const kesttest::Json state = ctl().call("state");
        return state["sense"]["streaming"].asBool();
    }
    // The library forgets the firmware version when it notices the loss.
    bool lossNoticed() {
        int v[3] = {0, 0, 0};
        return getFirmwareVersion(&v[0], &v[1], &v[2]) != 0 || v[0] == -1;
    }
    // Default sensing, a filter, and a running stream.
    void startStream() {
        ASSERT_EQ(configureExperiment(nullptr), 0);
        ASSERT_EQ(configureSense(2, 2), 0);
        int lpf1 = LPF1_100_HZ_SETTING, keep1 = KEST_KEEP_PREVIOUS_VALUE,
            keep2 = KEST_KEEP_PREVIOUS_VALUE;
        ASSERT_EQ(setFilterValues(&lpf1, &keep1, &keep2), 0);
        ASSERT_EQ(startSensing(3000), 0);
    }
    // One read of up to 500 sets; its result code.
    int read(Sets& into, unsigned blockMs) {
        unsigned n = 500;
        std::vector<unsigned> tics(500);
        std::vector<short> values(500 * kChannels);
        const int rc = getNextSampleSet(kChannels, &n, tics.data(), values.data(), blockMs);
        if (rc == 0 || rc == 1) into.add(tics.data(), values.data(), n);
        return rc;
    }
    // The sets follow each other at 1 ms, except across `gaps` jumps, and carry
    // the seeded source's values. The jumps' sizes in sets missed.
    static std::vector<std::uint32_t> expectSeeded(const Sets& s) {
        std::vector<std::uint32_t> jumps;
        for (std::size_t i = 0; i < s.tics.size(); ++i) {
            if (i && s.tics[i] != s.tics[i - 1] + 1) {
                EXPECT_GT(s.tics[i], s.tics[i - 1]) << i;
                jumps.push_back(s.tics[i] - s.tics[i - 1] - 1);
            }
            for (int ch = 0; ch < kChannels; ++ch)
                EXPECT_EQ(s.values[i][ch], kestsim::SyntheticSource::value(
                                               kSeed, static_cast<unsigned>(ch), s.tics[i]))
                    << "set " << i << " channel " << ch;
        }
        return jumps;
    }

    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};

// Over WiFi and the virtual USB bridge.
class LinkLoss : public LinkLossSession, public ::testing::WithParamInterface<bool> {
  protected:
    bool usb() const override { return GetParam(); }
};
// Over WiFi only: the device stays away until the test lets it connect (over
// USB the library opens the bridge again as soon as it is there).
class WifiLinkLoss : public LinkLossSession {
  protected:
    bool usb() const override { return false; }
};

std::string paramName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "VirtualUsb" : "Wifi";
}
}  // namespace

// A peer that hangs up before answering the versions request leaves no session;
// one that stays silent still times out.
TEST_P(LinkLoss, AStartWhosePeerHangsUpIsNoSession) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        int expected;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"reset",
         {"--drop", "5/*:1", "--reset-after", "5/*:1"},
         SESSION_NOT_STARTED_ERROR,
         "the link to the ENS was lost during the start: "},
        {"close",
         {"--drop", "5/*:1", "--close-after", "5/*:1"},
         SESSION_NOT_STARTED_ERROR,
         "the link to the ENS was lost during the start: "},
        {"silent", {"--drop", "5/*"}, METHOD_PROCESSING_TIMEOUT_EXPIRED, "did not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.faults;
        options.push_back("--no-reconnect");
        startEmulator(options);
        EXPECT_EQ(start(1500), c.expected);
        const std::string text = getLastDebugString();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("Success"), std::string::npos) << text;
        EXPECT_TRUE(has(commands(), 5, 0));  // the device got the versions request
        int v[3] = {0, 0, 0};
        if (c.expected == SESSION_NOT_STARTED_ERROR) {
            EXPECT_EQ(getFirmwareVersion(&v[0], &v[1], &v[2]), SESSION_NOT_STARTED_ERROR);
        }
        EXPECT_EQ(stopEnsCommunicationSession(0), 0);
    }
}

// Without the resume: the sets that came before the loss are read, then the
// sample functions say the stream ended with its link; nothing is left to stop.
TEST_P(LinkLoss, ReadsOfALostStreamDeliverWhatCameThenSaySo) {
    startEmulator({"--no-reconnect"});
    ASSERT_EQ(start(), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(startStream());
    Sets sets;
    while (sets.tics.size() < 100) ASSERT_LE(read(sets, 200), 1);
    // Sets pile up unread, then the device goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctl().call("clear-commands");
    ctl().call("close");
    ASSERT_TRUE(waitFor([&] { return lossNoticed(); }, 5000));
    const std::size_t beforeLoss = sets.tics.size();
    int rc = 0;
    for (int i = 0; i < 100 && (rc == 0 || rc == 1); ++i) rc = read(sets, 200);
    EXPECT_EQ(rc, METHOD_ERROR_NOT_IN_STREAMING_MODE);
    const std::string text = getLastDebugString();
    EXPECT_EQ(text.rfind("The link to the ENS was lost: ", 0), 0u) << text;
    EXPECT_GE(sets.tics.size(), beforeLoss + 250);  // the 300 ms that waited were delivered
    EXPECT_TRUE(expectSeeded(sets).empty());
    unsigned tic = 0;
    short one[kChannels];
    EXPECT_EQ(getNextSample(kChannels, &tic, one), METHOD_ERROR_NOT_IN_STREAMING_MODE);
    EXPECT_EQ(std::string(getLastDebugString()), text);
    EXPECT_EQ(stopSensing(500), 0);
    EXPECT_FALSE(streamingOnDevice());    // its connection's loss stopped it
    EXPECT_FALSE(has(commands(), 3, 1));  // and the library had nothing to send
}

// With the resume: the device connects again (WiFi) or its bridge is opened
// again (USB), the same configuration and the stream start are sent, the reads
// go on (0 while waiting, never an error) and the gap is counted apart.
TEST_P(LinkLoss, WithTheResumeTheStreamGoesOnAfterTheDeviceIsBack) {
    resumeSetting(true);
    startEmulator({"--reconnect-delay", "300"});
    ASSERT_EQ(start(), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(startStream());
    const auto configured = commands();
    Sets sets;
    while (sets.tics.size() < 200) ASSERT_LE(read(sets, 200), 1);
    ctl().call("clear-commands");
    ctl().call("close");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::size_t afterGap = 0;
    while (Clock::now() < deadline && afterGap < 200) {
        const std::size_t had = sets.tics.size();
        ASSERT_LE(read(sets, 100), 1) << getLastDebugString();
        for (std::size_t i = std::max<std::size_t>(had, 1); i < sets.tics.size(); ++i)
            if (afterGap || sets.tics[i] != sets.tics[i - 1] + 1) ++afterGap;
    }
    ASSERT_GE(afterGap, 200u);
    const auto jumps = expectSeeded(sets);
    ASSERT_EQ(jumps.size(), 1u);
    unsigned gaps = 0, missed = 0;
    ASSERT_EQ(kest_getStreamGapCounts(&gaps, &missed), 0);
    EXPECT_EQ(gaps, 1u);
    EXPECT_EQ(missed, jumps[0]);
    EXPECT_EQ(t_getDroppedSampleCount(), 0);

    // What the device executed on its new link: the configuration as last
    // sent, then the stream start.
    const auto resumed = commands();
    for (const auto& [main, sub] : {std::pair{2, 3}, std::pair{2, 5}, std::pair{2, 8}})
        EXPECT_EQ(lastPayload(resumed, main, sub), lastPayload(configured, main, sub))
            << main << "/" << sub;
    EXPECT_TRUE(has(resumed, 3, 0));
    EXPECT_TRUE(streamingOnDevice());
    EXPECT_EQ(stopSensing(500), 0);
    EXPECT_FALSE(streamingOnDevice());
}

// A stop while the stream waits for the device gives the resume up: the next
// link gets no stream start, the reads say the link was lost, and a new
// start works on the new link.
TEST_F(WifiLinkLoss, AStopDuringTheGapGivesTheResumeUp) {
    resumeSetting(true);
    startEmulator({"--no-reconnect"});
    ASSERT_EQ(start(), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(startStream());
    Sets sets;
    while (sets.tics.size() < 50) ASSERT_LE(read(sets, 200), 1);
    ctl().call("close");
    ASSERT_TRUE(waitFor([&] { return lossNoticed(); }, 5000));
    for (int i = 0; i < 20; ++i) ASSERT_LE(read(sets, 0), 1);  // the gap reads on
    EXPECT_EQ(stopSensing(500), 0);
    ctl().call("clear-commands");
    ctl().call("reconnect");
    ASSERT_TRUE(waitFor([&] { return !lossNoticed(); }, 10000));  // the new link's versions
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(has(commands(), 3, 0));
    int rc = 0;
    for (int i = 0; i < 100 && rc != METHOD_ERROR_NOT_IN_STREAMING_MODE; ++i) rc = read(sets, 0);
    EXPECT_EQ(rc, METHOD_ERROR_NOT_IN_STREAMING_MODE);
    EXPECT_EQ(std::string(getLastDebugString()).rfind("The link to the ENS was lost: ", 0), 0u);
    ASSERT_EQ(startSensing(3000), 0);
    EXPECT_TRUE(streamingOnDevice());
    Sets fresh;
    while (fresh.tics.size() < 50) ASSERT_LE(read(fresh, 200), 1);
    EXPECT_TRUE(expectSeeded(fresh).empty());
    EXPECT_EQ(stopSensing(500), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkLoss, ::testing::Values(false, true), paramName);
