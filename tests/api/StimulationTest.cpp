// Stimulation through the exported functions, with kest-ens-sim as the device:
// its command log and slot state are the witnesses of what the device got.
//
// The example configuration's StimB is one pair (cathode contact 3, anode
// contact 1: electrodes 2 and 0); StimA has three pairs over electrodes 0 to 2.
// The example waveform (1000 uA, 100 us, 130000 mHz, 4 pulses, 6301 mHz) is
// amplitude index 20, period index 77, gap 1279 (hand-computed).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;

// One entry of the emulator's command log. The main and sub codes together name a command, index
// is its position in the log's numbering, and the payload is hexadecimal text with a dash between
// bytes.
struct Logged {
    int index = 0, main = 0, sub = 0, seq = 0, txSeq = 0;
    std::string payload;
};

// The expected 46-byte payload of command 21 for the example waveform in slot 0. Bytes 12 and 13
// hold the amplitude index, high byte first: 00-14 is 20. The 4D further on is the period index
// 77.
const std::string kImage =
    "00-00-01-00-02-00-09-00-24-00-00-81-00-14-00-20-00-00-00-21-00-4D-00-80-00-04-00-20-00-04-"
    "00-21-00-FF-00-81-00-00-00-80-00-00-00-00-00-00";

// Polls every 10 ms and asks once more after the deadline, so a condition that comes true during
// the last sleep still counts. Under EXPECT_FALSE it runs for the whole time-out, which is how a
// test shows that something does not happen.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Reads two hex digits and skips the dash, hence the step of 3. "00-28" gives 0 and 40, and an
// empty payload gives an empty vector. Text that is not hexadecimal makes std::stoi throw.
std::vector<std::uint8_t> bytesOf(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives each test its own emulator process, control socket and session, with the example
// configuration loaded. Tests act through the exported functions and read the outcome back through
// the control socket.
class Stimulation : public ::testing::Test {
  protected:
    // The order matters: the library must know the port and the emulator must be ready before the
    // session is started. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", control().c_str(), 1);
        // The same number goes to the library and, as the last argument, to the emulator, so the
        // two meet on this port.
        const int port = kesttest::freePort();
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{
            {"--control", control(), "--quiet", "false", "50", "true", "4", std::to_string(port)},
            {},
            "",
            15000});
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000),
                  UNCONFIRMED_SESSION_STARTED_SUCCESS);
        const std::string example =
            std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
        ASSERT_EQ(configureExperiment(example.c_str()), 0);
        // Drops whatever the session start and the configuration left in the log, so a test can
        // count commands from zero.
        ctl().call("clear-commands");
    }
    void TearDown() override {
        // The session ends while the emulator is still there to answer; the process goes
        // afterwards.
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string control() const { return dir.file("sim.sock"); }
    kesttest::SimControl& ctl() {
        // Created on first use, which is in SetUp after the emulator has reported ready, so the
        // socket exists by then.
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(control());
        return *ctlClient;
    }
    // The exported function takes pointers. Passing the addresses of these by-value parameters
    // allows literals in the tests, but anything written through the pointers is lost to the
    // caller.
    int define(const char* name, int amp = 1000, int pw = 100, int f = 130000, int n = 4,
               int b = 6301) {
        return setWaveformName(name, &amp, &pw, &f, &n, &b);
    }
    // The stimulation commands the device got since the log was last cleared.
    std::vector<Logged> stimCommands() {
        std::vector<Logged> out;
        const auto reply = ctl().call("commands");
        for (const auto& c : reply["commands"].items()) {
            // Main code 1 is stimulation. The emergency stop has main code 6 and is therefore not
            // in this list; a test that looks for it must read the raw log.
            if (c["main"].asInt() != 1) continue;
            out.push_back({static_cast<int>(c["index"].asInt()), 1,
                           static_cast<int>(c["sub"].asInt()), static_cast<int>(c["seq"].asInt()),
                           static_cast<int>(c["tx_seq"].asInt()), c["payload"].asString()});
        }
        return out;
    }
    std::vector<std::string> describe(const std::vector<Logged>& commands) {
        std::vector<std::string> out;
        // Sequence numbers are left out, so the expected texts depend on nothing but the command
        // and its payload.
        for (const auto& c : commands) out.push_back(std::to_string(c.sub) + ": " + c.payload);
        return out;
    }
    // Waits until the device has got `count` stimulation commands.
    std::vector<Logged> awaitStimCommands(std::size_t count) {
        std::vector<Logged> got;
        // The predicate also stores the latest log, so the caller gets the list that ended the
        // wait. It may be longer than asked for, or shorter after 3 s, so callers must check the
        // size before indexing.
        waitFor([&] { return (got = stimCommands()).size() >= count; }, 3000);
        return got;
    }
    // Each call takes a new snapshot; values from two calls can belong to different moments.
    kesttest::Json stimState() { return ctl().call("state")["stim"]; }
    // Bit n stands for slot n: 3 means slots 0 and 1 run, 15 means all four do.
    int deviceBusyBits() { return static_cast<int>(stimState()["busy"].asInt()); }
    int libraryBusy(const char* channel) {
        // Starts at -1 so that an output left unwritten can pass for neither free nor busy.
        int busy = -1;
        EXPECT_EQ(isBusy(channel, &busy), 0);
        return busy;
    }

    // Declared first and so destroyed last: the directory holding the socket outlives the emulator
    // and the control client.
    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};
}  // namespace

TEST_F(Stimulation, ATimedStartArrivesAsTheHandComputedCommandsAndBusyFollowsTheDevice) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 500, 100), 0);
    const auto got = awaitStimCommands(5);
    // Mode, electrodes and image come before the two delayed commands, so the slot is loaded when
    // its start falls due. Times are in ms, low byte first: 100 is 64-00, and the stop at 100 +
    // 500 = 600 is 0x0258, sent as 58-02.
    EXPECT_EQ(describe(got), (std::vector<std::string>{
                                 "23: 03-00-00-00", "16: 00-00-02-00-02-C0-00-40", "21: " + kImage,
                                 "33: 64-00-00-80-01-01-01-00",  // start in 100 ms, repeating
                                 "33: 58-02-00-80-01-00-00-00",  // stop in 600 ms
                             }));
    const auto slot = stimState()["slots"][0];
    EXPECT_EQ(slot["mode"].asInt(), 3);
    EXPECT_EQ(slot["image"]["amplitude_index"].asInt(), 20);
    EXPECT_EQ(slot["image"]["period_index"].asInt(), 77);
    EXPECT_EQ(slot["image"]["pulses"].asInt(), 4);
    EXPECT_EQ(slot["image"]["gap"].asInt(), 1279);
    EXPECT_EQ(slot["cs"].size(), 2u);
    // Fractions are signed bytes in 64ths: 0x40 is +64 on the anode, electrode 0, and 0xC0 is 192
    // - 256 = -64 on the cathode, electrode 2.
    EXPECT_EQ(slot["cs"]["0"].asInt(), 0x40);
    EXPECT_EQ(slot["cs"]["2"].asInt(), 0xC0);

    // Busy while the device runs the slot; free after the device reports the stop.
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 1; }, 2000));
    EXPECT_EQ(libraryBusy("StimB"), 1);
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 0; }, 2000));
    // The library learns of the end from the device's report, which can arrive after the
    // emulator's own state has changed, so this needs a wait of its own.
    EXPECT_TRUE(waitFor([&] { return libraryBusy("StimB") == 0; }, 2000));
    int available = 0;
    EXPECT_EQ(numWaveformsAvailable(&available), 0);
    EXPECT_EQ(available, 4);

    // The same waveform again in the same slot: no mode, no image.
    ctl().call("clear-commands");
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    const auto again = awaitStimCommands(2);
    for (const auto& c : again) {
        EXPECT_NE(c.sub, 21) << "image sent again";
        EXPECT_NE(c.sub, 23) << "mode sent again";
    }
    ASSERT_FALSE(again.empty());
    // Without a delay or a duration the start is the immediate command 22, and no delayed stop
    // follows it.
    EXPECT_EQ(again.back().sub, 22);
    EXPECT_EQ(again.back().payload, "01-01-01-00");

    // A change while it runs sends only what changed.
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 1; }, 2000));
    // Cleared once the slot runs, so the start's own commands cannot be taken for those of the
    // change.
    ctl().call("clear-commands");
    // A value of -1 leaves that parameter as it is.
    int amp = 2000, pw = -1, f = -1, n = -1, b = -1;
    ASSERT_EQ(changeWaveform("w", &amp, &pw, &f, &n, &b), 0);
    // Slot 0, then the new amplitude index: 2000 uA in steps of 50 uA is 40, or 0x28.
    EXPECT_EQ(describe(awaitStimCommands(1)), (std::vector<std::string>{"27: 00-28-00-00"}));
    EXPECT_TRUE(waitFor(
        [&] { return stimState()["slots"][0]["image"]["amplitude_index"].asInt() == 40; }, 2000));
    ASSERT_EQ(stopAllStim(2000), 0);
    // No wait is needed: the stop returned 0, so its answer had already come.
    EXPECT_EQ(deviceBusyBits(), 0);
}

TEST_F(Stimulation, BurstsEndByThemselves) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(stimulateForNumBursts("StimB", 3, 0), 0);
    const auto got = awaitStimCommands(5);
    // Fatal on purpose, as the next line indexes the fifth command.
    ASSERT_EQ(got.size(), 5u);
    // At 6301 mHz a burst period is 158.7 ms, and four pulses at 130 Hz take 30.8 ms; both are
    // rounded up. Three bursts need two whole periods and the pulses of the third. 350 is 0x015E,
    // sent low byte first.
    EXPECT_EQ(got[4].payload, "5E-01-00-80-01-00-00-00");  // 2 x 159 + 31 + 1 = 350 ms
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 1; }, 2000));
    EXPECT_TRUE(waitFor([&] { return deviceBusyBits() == 0; }, 2000));
    EXPECT_TRUE(waitFor([&] { return libraryBusy("StimB") == 0; }, 2000));
}

TEST_F(Stimulation, StopsLeaveEverySlotOff) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimA"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(stimulateForDuration("StimA", 0, 0), 0);
    // Slots are taken in the order of the starts: StimB has slot 0 (bit value 1) and StimA slot 1
    // (bit value 2). Stopping StimB must therefore leave 2.
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 3; }, 2000));
    EXPECT_EQ(stopStim("StimB", 2000), 0);
    EXPECT_EQ(deviceBusyBits(), 2);
    EXPECT_EQ(libraryBusy("StimB"), 0);
    EXPECT_EQ(stopStim("StimB", 2000), 0);  // nothing runs there: nothing is sent
    EXPECT_EQ(stopAllStim(2000), 0);
    EXPECT_EQ(deviceBusyBits(), 0);
    EXPECT_EQ(libraryBusy("StimA"), 0);
}

TEST_F(Stimulation, ASynchronisedStopIsReleasedOnlyByItsOwnAnswer) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 1; }, 2000));
    // The stop's answer comes late: the call gives up, and the slot stays busy
    // until the answer confirms the stop.
    ctl().call("fault delay 1/22:1500:1");
    const auto t0 = Clock::now();
    // The answer is held back for 1500 ms, so a wait of 800 ms ends before it.
    EXPECT_EQ(stopStim("StimB", 800), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Shows that the call really waited; 50 ms are allowed for timer tolerance.
    EXPECT_GE(ms, 750);
    EXPECT_EQ(libraryBusy("StimB"), 1);
    EXPECT_TRUE(waitFor([&] { return deviceBusyBits() == 0; }, 2000));
    EXPECT_TRUE(waitFor([&] { return libraryBusy("StimB") == 0; }, 2000));
}

// A helper thread sits in stopStim while the test's own thread calls the emergency stop. The
// second call must get through without waiting for the first one's answer.
TEST_F(Stimulation, EmergencyStopFromASecondThreadWhileTheApiThreadWaits) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimA"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_EQ(stimulateForDuration("StimA", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 3; }, 2000));
    ctl().call("fault delay 1/22:1500:1");  // the API thread's stop waits for its answer
    std::atomic<bool> apiThreadInside{false};
    // Starts at 1 so that a result never written cannot look like success.
    std::atomic<int> stopResult{1};
    std::thread api([&] {
        apiThreadInside = true;
        stopResult = stopStim("StimB", 3000);
    });
    while (!apiThreadInside) std::this_thread::yield();
    // The flag is set just before stopStim is entered, so this pause gives the helper time to send
    // its stop and begin waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = Clock::now();
    EXPECT_EQ(performEmergencyStop(1000), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Below both the call's own time-out and the 1500 ms for which the other answer is held back,
    // so the emergency stop cannot have waited for that answer.
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(deviceBusyBits(), 0);  // both slots, while the other call still waits
    api.join();
    // The delayed answer still arrives within the helper's 3000 ms, so its stop succeeds as well.
    EXPECT_EQ(stopResult.load(), 0);
    bool emergency = false;
    const auto log = ctl().call("commands");
    for (const auto& c : log["commands"].items())
        if (c["main"].asInt() == 6) emergency = true;
    EXPECT_TRUE(emergency);
}

TEST_F(Stimulation, AChangeTheDeviceRefusesIsReported) {
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    ASSERT_EQ(stimulateForDuration("StimB", 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return deviceBusyBits() == 1; }, 2000));
    ctl().call("fault error 1/22:0xFEEEEE1D:1");
    // The device's code comes back unchanged as the return value. It exceeds the positive range of
    // int, hence the cast. The two calls are given different codes, so an answer credited to the
    // wrong call would show.
    EXPECT_EQ(stopStim("StimB", 2000), static_cast<int>(0xFEEEEE1Du));
    ctl().call("fault error 6/0:0xFEEEEE1C:1");
    EXPECT_EQ(performEmergencyStop(2000), static_cast<int>(0xFEEEEE1Cu));
    // The fault was set for one answer, so the repeated emergency stop succeeds.
    EXPECT_EQ(performEmergencyStop(2000), 0);
}

// Runs a random mix of changes, limits, starts and stops, then replays the device's log. Each
// amplitude received is turned into the current per electrode and held against the limit in force
// at that command.
TEST_F(Stimulation, ASeededRunRecordsNoAmplitudeAboveTheLimitAndNoValueOffTheGrid) {
    // Must be in ascending order for the binary search below.
    std::vector<int> grid(VALID_VALUE_AMPLITUDE_ARRAY_SIZE);
    ASSERT_EQ(getValidAmplitudeValues(static_cast<int>(grid.size()), grid.data()), 0);
    ASSERT_EQ(define("w"), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    // The limit in force from each command index on (limits only come down here).
    std::vector<std::pair<std::int64_t, int>> limits;
    // Takes the device's command count as final when two readings 30 ms apart agree, and gives up
    // after 100 rounds. The result serves as a position in the log, so the count and the log's
    // index must number commands alike.
    auto settled = [&] {  // everything sent so far has reached the device
        std::int64_t total = -1, now = ctl().call("status")["commands"].asInt();
        for (int i = 0; i < 100 && now != total; ++i) {
            total = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            now = ctl().call("status")["commands"].asInt();
        }
        return now;
    };
    int limit = 2000;
    ASSERT_EQ(setSafetyMaxAmplitudeLimit("StimB", &limit), 0);
    // The position is taken after the call, so commands sent by a lowering itself are judged by
    // the previous, higher limit. The check can thus be lenient there but does not raise a false
    // alarm.
    limits.emplace_back(settled(), limit);
    // A fixed seed makes a failure repeatable with the same standard library; the distribution's
    // mapping may differ between implementations.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int i = 0; i < 120; ++i) {
        // Three of the seven outcomes change the waveform; the other four have one each.
        switch (pick(7)) {
            case 0:
            case 1:
            case 2: {
                // Mixes negative inputs, both ends of the grid (4 and 12750), values beside a grid
                // value (249, 1999, 2001) and one far above the grid.
                const int choices[] = {-1,  -2,   -3,   4,    100,   249,
                                       250, 1999, 2000, 2001, 12750, 20000};
                int amp = choices[pick(12)], pw = -1, f = -1, n = -1, b = -1;
                if (pick(3) == 0) f = 100000 + pick(200000);
                // The result is ignored because a refusal is legitimate here; what counts is what
                // reaches the device.
                changeWaveform("w", &amp, &pw, &f, &n, &b);
                break;
            }
            case 3: {
                int lower = limit - pick(400);
                const int rc = setSafetyMaxAmplitudeLimit("StimB", &lower);
                // The warning also means that the limit was taken, so it is recorded like a
                // success. On any other result the old limit stays in force. Repeated lowering may
                // ask for a value below zero, which is why the result must be checked.
                if (rc == 0 || rc == AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING) {
                    limit = lower;
                    limits.emplace_back(settled(), limit);
                }
                break;
            }
            case 4:
                // About half the starts run without an end, the others for 300 ms.
                stimulateForDuration("StimB", pick(2) ? 0 : 300, 0);
                break;
            case 5:
                stopStim("StimB", 0);
                break;
            default: {
                int pw = 30 + 10 * pick(50);
                setPulseWidth(&pw);
                break;
            }
        }
    }
    stopAllStim(2000);
    // The log must be complete before it is replayed.
    settled();
    // Every amplitude the device got, with the CS fraction in force for it.
    std::array<std::array<int, 256>, 4> cs{};
    int checked = 0;
    for (const auto& c : stimCommands()) {
        const auto p = bytesOf(c.payload);
        if (c.sub == 16 && p.size() >= 4) {
            // Electrode and fraction pairs start at byte 4: 02-C0-00-40 sets electrode 2 to 0xC0
            // and electrode 0 to 0x40. Entries not named keep their earlier value, so the replay
            // must follow the log's order.
            for (std::size_t i = 4; i + 1 < p.size(); i += 2) cs[p[0] & 3][p[i]] = p[i + 1];
            continue;
        }
        int slot = -1, index = -1;
        // The full image carries the index in two bytes, high byte first; the short commands 27
        // and 10 carry it in byte 1. Any other command leaves the slot at -1 and is skipped.
        if (c.sub == 21 && p.size() == 46) slot = p[0], index = p[12] << 8 | p[13];
        if ((c.sub == 27 || c.sub == 10) && p.size() == 4) slot = p[0], index = p[1];
        if (slot < 0) continue;
        // Entries are in ascending order of position, so the last one at or before this command
        // wins.
        int inForce = limits.front().second;
        for (const auto& [from, l] : limits)
            if (c.index >= from) inForce = l;
        for (const int v : cs[static_cast<std::size_t>(slot & 3)]) {
            if (v == 0) continue;
            // Takes the magnitude of the signed fraction: 0xC0 is 192, and 256 - 192 = 64.
            const int fraction = v <= 64 ? v : 256 - v;
            // One index step is 50 uA, and adding 32 rounds to the nearest uA. Index 20 at 64/64
            // gives 64032 / 64 = 1000; index 5 at 1/64 gives 282 / 64 = 4, the lowest grid value.
            const int uA = (index * 50 * fraction + 32) / 64;
            EXPECT_LE(uA, inForce) << "command " << c.index;
            EXPECT_TRUE(std::binary_search(grid.begin(), grid.end(), uA))
                << uA << " at " << c.index;
            ++checked;
        }
    }
    // Without these two checks the test would pass if nothing had been sent or hardly any limit
    // had been accepted.
    EXPECT_GT(checked, 0);
    EXPECT_GT(limits.size(), 2u);
}

TEST(StimulationExports, ValidValueListsAndArgumentChecks) {
    kesttest::TempDir dir;
    // The -7 marks elements the call did not write, as opposed to the zeros it fills in.
    std::vector<int> buffer(400, -7);
    ASSERT_EQ(getValidAmplitudeValues(400, buffer.data()), 0);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[9], 39);
    EXPECT_EQ(buffer[313], 12750);
    // The list has 314 values, and the other 400 - 314 = 86 elements are set to zero.
    EXPECT_EQ(std::count(buffer.begin() + 314, buffer.end(), 0), 86);
    std::fill(buffer.begin(), buffer.end(), -7);
    ASSERT_EQ(getValidAmplitudeValues(10, buffer.data()), 0);
    EXPECT_EQ(buffer[9], 39);
    // A shorter buffer gets the first values of the list and nothing is written past its stated
    // size.
    EXPECT_EQ(buffer[10], -7);
    std::vector<int> pulses(515, -7);
    ASSERT_EQ(getValidNumPulseValues(515, pulses.data()), 0);
    EXPECT_EQ(pulses[510], 511);
    EXPECT_EQ(std::count(pulses.begin() + 511, pulses.end(), 0), 4);
    std::vector<int> widths(120);
    ASSERT_EQ(getValidPulseWidthValues(120, widths.data()), 0);
    EXPECT_EQ(widths.back(), 1220);
    std::vector<int> freqs(VALID_VALUE_PULSE_FREQUENCY_ARRAY_SIZE);
    ASSERT_EQ(getValidPulseFrequencyValues(static_cast<int>(freqs.size()), freqs.data()), 0);
    EXPECT_EQ(freqs.front(), 153);
    EXPECT_EQ(freqs.back(), 1000000);
    EXPECT_EQ(getValidAmplitudeValues(0, buffer.data()), 0);
    EXPECT_EQ(getValidAmplitudeValues(10, nullptr), METHOD_EXECUTION_EXCEPTION);

    int busy = 5;
    EXPECT_EQ(isBusy("Nope", &busy), STIM_CHANNEL_NOT_FOUND_ERROR);
    // The output is reset even for an unknown channel; the 5 it held before would show otherwise.
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(isBusy("Nope", nullptr), METHOD_EXECUTION_EXCEPTION);
    int amp = 1000;
    EXPECT_EQ(setWaveformName("w", &amp, nullptr, &amp, &amp, &amp), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(configureElectrodes("ab", 3), 2);
    EXPECT_STREQ(getLastDebugString(), "ConfigureElectrodes called, name = ab, electrodeNum = 3");
    EXPECT_EQ(stimulateForDuration("StimB", 100, 0), WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
    EXPECT_EQ(stopAllStim(0), 0);

    // Without a link the emergency stop fails at once.
    const auto t0 = Clock::now();
    EXPECT_EQ(performEmergencyStop(500), SESSION_STARTED_TIMEOUT);
    // Less than half the time-out given, so the call cannot have waited for it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              250);

    // The thread rule of the API-thread functions.
    int result = 0;
    // The helper thread is joined before the result is read, so the plain int is not shared
    // between running threads.
    std::thread other([&] { result = numWaveformsAvailable(&busy); });
    other.join();
    EXPECT_EQ(result, METHOD_SECOND_THREAD_ERROR);
    // stopAllStim is not bound to the API thread, so the same setup succeeds.
    std::thread any([&] { result = stopAllStim(0); });
    any.join();
    EXPECT_EQ(result, 0);
}

// A start asked for before any session was asked for then: the first session's
// link must not deliver it later.
TEST(StimulationExports, AStartQueuedBeforeTheFirstSessionNeverReachesTheDevice) {
    kesttest::TempDir dir;
    const std::string control = dir.file("sim.sock");
    ::setenv("KEST_SIM_CONTROL", control.c_str(), 1);
    const std::string example = std::string(KEST_TEST_SOURCE_DIR) + "/examples/example_config.kcfg";
    ASSERT_EQ(configureExperiment(example.c_str()), 0);
    int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(setWaveformName("w", &amp, &pw, &f, &n, &b), 0);
    ASSERT_EQ(assignWaveformToChannel("w", "StimB"), 0);
    // The result is not checked: accepted or refused, the start must not reach the device later.
    stimulateForDuration("StimB", 0, 0);  // no link yet

    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    kesttest::SimProcess sim(kesttest::SimLaunch{
        {"--control", control, "--quiet", "false", "50", "true", "4", std::to_string(port)},
        {},
        "",
        15000});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    kesttest::SimControl ctl(control);
    // Half a second after the link is up is the time given for a leftover start to show itself.
    EXPECT_FALSE(waitFor([&] { return ctl.call("state")["stim"]["busy"].asInt() != 0; }, 500));
    int stimCommands = 0;
    // The log is not cleared in this test, so the count covers everything since the emulator
    // started.
    const auto log = ctl.call("commands");
    for (const auto& c : log["commands"].items())
        if (c["main"].asInt() == 1) ++stimCommands;
    EXPECT_EQ(stimCommands, 0);
    // Nor does it hold a slot: all four are free.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stimulateForDuration("StimB", 0, 0), 0) << i;
    EXPECT_EQ(stimulateForDuration("StimB", 0, 0), WAVEFORM_NOT_AVAILABLE_ERROR);
    EXPECT_TRUE(waitFor([&] { return ctl.call("state")["stim"]["busy"].asInt() == 15; }, 2000));
    EXPECT_EQ(stopAllStim(2000), 0);
    // There is no fixture here, so the session is ended by hand before the emulator is destroyed
    // at the end of the scope.
    stopEnsCommunicationSession(0);
}
