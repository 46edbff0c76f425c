// Seeded random runs of stimulation calls against kest-ens-sim with its
// faults (late and lost answers, refusals, transaction errors, link loss) and an
// emergency-stop thread. After every step what the device executed is compared
// with what the library shows and what the calls accepted:
//  - a slot the device runs drives exactly the electrodes of one channel, and
//    the library shows that channel busy (never free or stopped);
//  - its current is on the amplitude grid and within the channel's limit;
//  - a stop (stopStim, stopAllStim) that returned 0 was done: the device runs
//    nothing of it;
//  - a confirmed emergency stop leaves nothing running that was asked for
//    before it began;
//  - no transaction that starts or changes stimulation reaches the device twice.
// KEST_STIM_PROPERTY_SEEDS and KEST_STIM_PROPERTY_STEPS make longer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "SafetyFixture.h"

using safety::Clock;
using safety::SafetySession;
using safety::sleepMs;
using safety::waitFor;

namespace {

const char* const kChannels[] = {"StimB", "StimC", "StimD"};

int envOr(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// What the main thread asked for, for the emergency-stop thread's check.
struct Asked {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> lastStartReturned;
    std::map<std::string, bool> startInFlight;
};

class PropertyRun {
  public:
    PropertyRun(std::uint64_t seed, bool ignoreRepeats)
        : rng_(seed), session_(ignoreRepeats, {"--no-reconnect"}) {
        std::vector<int> grid(VALID_VALUE_AMPLITUDE_ARRAY_SIZE);
        getValidAmplitudeValues(static_cast<int>(grid.size()), grid.data());
        grid_.assign(grid.begin(), grid.end());
        for (int i = 0; i < 3; ++i) {
            const std::string w = "w" + std::to_string(i);
            EXPECT_EQ(SafetySession::define(w.c_str(), 500 + 500 * i), 0);
            EXPECT_EQ(assignWaveformToChannel(w.c_str(), kChannels[i]), 0);
        }
    }

    void run(int steps) {
        std::atomic<bool> done{false};
        const auto emergencySeed = static_cast<std::uint32_t>(rng_());
        std::thread emergency([&] { emergencyThread(done, emergencySeed); });
        for (step_ = 0; step_ < steps && !::testing::Test::HasFailure(); ++step_) {
            oneStep();
            check();
        }
        if (::testing::Test::HasFailure()) dump();
        done = true;
        emergency.join();
        session_.ctl().call("fault clear");
        if (linkUp_) {
            EXPECT_EQ(stopAllStim(2000), 0);
            EXPECT_TRUE(waitFor([&] { return session_.deviceBusyBits() == 0; }, 3000));
        }
        EXPECT_EQ(startOrChangeRepeats(), 0);
    }

  private:
    // What led to a failure: the steps, the device's commands, the journal.
    void dump() {
        std::string text = "steps:\n";
        for (const auto& t : trace_) text += "  " + t + "\n";
        text += "device commands (main/sub seq tx: payload):\n";
        for (const auto& c : session_.commands())
            text += "  " + std::to_string(c.main) + "/" + std::to_string(c.sub) + " " +
                    std::to_string(c.seq) + " tx " + std::to_string(c.txSeq) + ": " + c.payload +
                    "\n";
        std::ifstream journal(session_.dir().file("StimulationJournal.txt"));
        text += "journal:\n";
        for (std::string line; std::getline(journal, line);) text += "  " + line + "\n";
        ADD_FAILURE() << text;
    }
    void note(std::string what) {
        std::lock_guard lock(asked_.mutex);
        trace_.push_back("step " + std::to_string(step_) + ": " + std::move(what));
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    const char* channel() { return kChannels[pick(3)]; }

    void oneStep() {
        switch (pick(20)) {
            case 0:
            case 1:
                injectFault();
                break;
            case 2:
                session_.ctl().call("fault clear");
                note("fault clear");
                break;
            case 3:
            case 4:
            case 5:
            case 6:
                start();
                break;
            case 7:
            case 8:
            case 9: {
                const char* c = channel();
                const int timeout = pick(2) ? 0 : range(200, 800);
                const int rc = stopStim(c, timeout);
                note(std::string("stopStim ") + c + " " + std::to_string(timeout) + " -> " +
                     std::to_string(rc));
                // Done: the device runs the channel no more, unless another slot
                // drives it too (a waveform reassigned while it ran), which the
                // library then shows busy.
                if (timeout > 0 && rc == 0 && session_.runningOn(c) != 0) {
                    EXPECT_EQ(session_.libraryBusy(c), 1)
                        << "stopStim(" << c << ") returned 0 at step " << step_;
                }
                break;
            }
            case 10: {
                const int timeout = pick(2) ? 0 : range(200, 800);
                const int rc = stopAllStim(timeout);
                note("stopAllStim " + std::to_string(timeout) + " -> " + std::to_string(rc));
                if (rc == 0 && timeout > 0) {
                    EXPECT_EQ(session_.deviceBusyBits(), 0)
                        << "stopAllStim returned 0 at step " << step_;
                }
                break;
            }
            case 11:
            case 12: {
                const std::string w = "w" + std::to_string(pick(3));
                int amp = range(4, 3000), pw = pick(3) ? -1 : 30 + 10 * pick(20), f = -1, n = -1,
                    b = -1;
                const int rc = changeWaveform(w.c_str(), &amp, &pw, &f, &n, &b);
                note("changeWaveform " + w + " amp " + std::to_string(amp) + " pw " +
                     std::to_string(pw) + " -> " + std::to_string(rc));
                break;
            }
            case 13: {
                const char* c = channel();
                int limit = range(100, 3000);
                const int rc = setSafetyMaxAmplitudeLimit(c, &limit);
                note(std::string("limit ") + c + " " + std::to_string(limit) + " -> " +
                     std::to_string(rc));
                if (rc == 0 || rc == AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING)
                    limits_[c].push_back({Clock::now(), limit});
                break;
            }
            case 14: {
                const std::string w = "w" + std::to_string(pick(3));
                const char* c = channel();
                note("assign " + w + " " + c + " -> " +
                     std::to_string(changeWaveformAssignment(w.c_str(), c)));
            } break;
            case 15:
                if (pick(4) == 0) loseTheLink();
                break;
            default:
                sleepMs(range(0, 60));
                break;
        }
    }

    void fault(const std::string& rule) {
        session_.fault(rule);
        note("fault " + rule);
    }
    void injectFault() {
        const char* codes[] = {"0xFEEEEE1D", "0xFEEEEE0A"};
        const char* subs[] = {"22", "33", "27", "16", "21", "23"};
        switch (pick(6)) {
            case 0:
                fault("delay 1/*:" + std::to_string(range(5, 80)) + ":" +
                      std::to_string(range(1, 6)));
                break;
            case 1:
                fault(std::string("drop 1/") + subs[pick(6)] + ":1");
                break;
            case 2:
                fault(std::string("error 1/") + subs[pick(6)] + ":" + codes[pick(2)] + ":1");
                break;
            case 3:
                fault(std::string("tx-error 1/") + subs[pick(6)] + ":0xFFEEEE02:1");
                break;
            case 4:
                fault("drop 6/0:1");  // an emergency stop without answer
                break;
            default:
                fault("delay 0/*:" + std::to_string(range(5, 60)) + ":2");
                break;
        }
    }

    void start() {
        const char* c = channel();
        if (session_.libraryBusy(c) != 0) return;  // one run per channel at a time
        {
            std::lock_guard lock(asked_.mutex);
            asked_.startInFlight[c] = true;
        }
        int rc;
        const int delay = pick(3) ? 0 : range(1, 400);
        if (pick(4) == 0) {
            const int bursts = range(0, 8);
            note(std::string("bursts ") + c + " " + std::to_string(bursts) + " delay " +
                 std::to_string(delay));
            rc = stimulateForNumBursts(c, bursts, delay);
        } else {
            const int duration = pick(2) ? 0 : range(100, 1500);
            note(std::string("duration ") + c + " " + std::to_string(duration) + " delay " +
                 std::to_string(delay));
            rc = stimulateForDuration(c, duration, delay);
        }
        note(std::string("start ") + c + " -> " + std::to_string(rc));
        std::lock_guard lock(asked_.mutex);
        asked_.startInFlight[c] = false;
        asked_.lastStartReturned[c] = Clock::now();
    }

    void loseTheLink() {
        note("link lost");
        session_.ctl().call("close");
        sleepMs(50);
        linkUp_ = false;
        check();  // busy slots stay busy while the link is gone
        stopEnsCommunicationSession(0);
        check();
        session_.ctl().call("reconnect");
        linkUp_ =
            startEnsCommunicationSession(0, 0, 0, 10000) == UNCONFIRMED_SESSION_STARTED_SUCCESS;
        EXPECT_TRUE(linkUp_) << "no new session at step " << step_;
    }

    // The limit a running slot is held to: the one set last before its change
    // could have reached the device (or the slot been stopped after the change's
    // time-out), or any set since, whichever is higher.
    int limitInForce(const std::string& c) const {
        const auto it = limits_.find(c);
        if (it == limits_.end()) return 12750;
        const auto settled = Clock::now() - std::chrono::milliseconds(3500);
        int limit = 12750;
        int recent = 0;
        for (const auto& [when, value] : it->second) {
            if (when <= settled)
                limit = value;
            else
                recent = std::max(recent, value);
        }
        return std::max(limit, recent);
    }

    void check() {
        std::map<std::string, int> shown;
        for (const char* c : kChannels) shown[c] = session_.libraryBusy(c);
        const auto slots = session_.slots();
        // A transaction the device ran in part (one command refused) may leave a
        // slot running a mix of old and new values until the library, told by
        // the answer, has stopped it.
        const auto counters = session_.ctl().call("faults")["counters"];
        const std::int64_t refusals = counters["errors"].asInt() + counters["tx_errors"].asInt();
        if (refusals != refusals_) lastRefusal_ = Clock::now();
        refusals_ = refusals;
        const bool settled = Clock::now() - lastRefusal_ > std::chrono::milliseconds(1000);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto& s = slots[i];
            if (!s.running) continue;
            const std::string c = s.channel();
            ASSERT_FALSE(c.empty())
                << "slot " << i << " drives a mix of electrodes at step " << step_;
            EXPECT_EQ(shown[c], 1) << "the device runs " << c << " in slot " << i
                                   << " but the library shows it free, step " << step_;
            if (!settled) continue;
            EXPECT_TRUE(std::binary_search(grid_.begin(), grid_.end(), s.microAmps()))
                << s.microAmps() << " uA off the grid, step " << step_;
            EXPECT_LE(s.microAmps(), limitInForce(c)) << c << " at step " << step_;
        }
    }

    void emergencyThread(const std::atomic<bool>& done, std::uint32_t seed) {
        std::mt19937 rng(seed);
        kesttest::SimControl ctl(session_.control());
        while (!done.load()) {
            sleepMs(std::uniform_int_distribution<int>(150, 500)(rng));
            if (done.load()) break;
            const auto began = Clock::now();
            const int rc = performEmergencyStop(500);
            note("emergency stop -> " + std::to_string(rc));
            if (rc != 0) continue;
            const auto stim = ctl.call("state")["stim"];
            std::lock_guard lock(asked_.mutex);
            for (const auto& s : stim["slots"].items()) {
                if (!s["running"].asBool()) continue;
                safety::DeviceSlot d;
                for (const auto& [e, v] : s["cs"].members()) d.electrodes.insert(std::stoi(e));
                const std::string c = d.channel();
                const bool askedBefore = !asked_.startInFlight[c] &&
                                         asked_.lastStartReturned.count(c) &&
                                         asked_.lastStartReturned[c] < began;
                EXPECT_FALSE(askedBefore)
                    << c << " runs after a confirmed emergency stop, asked for before it";
            }
        }
    }

    // Transactions that start or change stimulation received more than once.
    int startOrChangeRepeats() {
        std::vector<std::pair<int, std::string>> groups;
        std::vector<bool> startsOrChanges;
        for (const auto& c : session_.commands()) {
            const std::string id =
                std::to_string(c.main) + "/" + std::to_string(c.sub) + "#" + std::to_string(c.seq);
            if (groups.empty() || groups.back().first != c.txSeq) {
                groups.emplace_back(c.txSeq, id);
                startsOrChanges.push_back(false);
            } else {
                groups.back().second += "," + id;
            }
            const bool stopOnly = (c.sub == 22 && c.payload.substr(6, 2) == "00") ||
                                  (c.sub == 5 && c.payload.substr(3, 2) == "00") || c.sub == 23;
            if (c.main == 1 && !stopOnly) startsOrChanges.back() = true;
        }
        std::map<std::pair<int, std::string>, int> n;
        int repeats = 0;
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (startsOrChanges[i] && ++n[groups[i]] == 2) ++repeats;
        return repeats;
    }

    std::mt19937_64 rng_;
    SafetySession session_;
    std::vector<int> grid_;
    std::map<std::string, std::vector<std::pair<Clock::time_point, int>>> limits_;
    Asked asked_;
    std::vector<std::string> trace_;  // guarded by asked_.mutex
    bool linkUp_ = true;
    std::int64_t refusals_ = 0;
    Clock::time_point lastRefusal_{};
    std::atomic<int> step_{0};
};

}  // namespace

class StimSafetyProperty : public ::testing::TestWithParam<int> {};

// Even seeds run against a device that ignores repeated transactions.
TEST_P(StimSafetyProperty, TheDeviceNeverRunsWhatTheLibraryShowsStoppedUnderFaults) {
    const int seed = GetParam();
    PropertyRun(static_cast<std::uint64_t>(seed), seed % 2 == 0)
        .run(envOr("KEST_STIM_PROPERTY_STEPS", 60));
}

INSTANTIATE_TEST_SUITE_P(Seeds, StimSafetyProperty,
                         ::testing::Range(1, envOr("KEST_STIM_PROPERTY_SEEDS", 3) + 1));
