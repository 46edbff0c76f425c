/*
 * Gives a test a running stimulation session and lets it compare the library's answers with what
 * the emulated device reports on its control socket. Constructing a SafetySession starts the
 * emulator, opens the session, loads a generated configuration and clears the command log, in that
 * order. The device readers keep nothing between calls: each asks the emulator again, so two calls
 * can show different moments, and waitFor can poll them until a change arrives. Slots are tied to
 * channels by their electrodes, which works because no two channels of the configuration share a
 * contact.
 */
#pragma once
// A session with kest-ens-sim for the stimulation safety tests: a configuration
// of three channels on 2.0 mm2 contacts, the emulator's control socket, and
// readers of what the device executed (its running slots, their electrodes
// and amplitude) and of the commands it received.
//
// Channels (cathode, anode as electrode indexes, contact number - 1):
// StimB (2, 0), StimC (4, 3), StimD (5, 1). Waveform "w": 1000 uA, 100 us,
// 130000 mHz, 4 pulses, 6301 mHz (amplitude index 20).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigFileBuilder.h"
#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace safety {

using Clock = std::chrono::steady_clock;

// Calls done() about every 5 ms and once more after the deadline, so a condition that came true
// during the last sleep still counts and a time-out of 0 still checks once. As done() may run many
// times, it should not change what it tests.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

inline void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The electrodes of each channel of the configuration.
inline const std::map<std::string, std::set<int>>& channelElectrodes() {
    // Must stay in step with writeConfiguration: StimB uses contacts 1 and 3 there, which are
    // electrodes 0 and 2 here.
    static const std::map<std::string, std::set<int>> m = {
        {"StimB", {2, 0}}, {"StimC", {4, 3}}, {"StimD", {5, 1}}};
    return m;
}

// A copy of one slot as the device reported it; it does not follow later changes.
struct DeviceSlot {
    bool running = false;
    int mode = 0;
    std::set<int> electrodes;  // with a non-zero CS value
    // In steps of 50 uA, which microAmps() scales by maxFraction / 64 and rounds: index 20 is 1000
    // uA at 64, and (20 * 50 * 32 + 32) / 64 = 500 uA at 32.
    int amplitudeIndex = 0;
    int maxFraction = 0;  // the largest CS fraction of its electrodes (64ths)
    int starts = 0;
    // The channel whose electrodes these are exactly, or "" (none or a mix).
    std::string channel() const {
        for (const auto& [name, e] : channelElectrodes())
            if (e == electrodes) return name;
        return "";
    }
    // The current it drives, uA.
    int microAmps() const { return (amplitudeIndex * 50 * maxFraction + 32) / 64; }
};

// One message the device received. The messages of one transaction share txSeq, while seq is the
// message's own number.
struct Logged {
    std::int64_t index = 0;
    int txSeq = 0, main = 0, sub = 0, seq = 0;
    std::string payload;
};

class SafetySession {
  public:
    // A constructor cannot use gtest's fatal assertions, so a failed step is recorded and the
    // following steps still run.
    explicit SafetySession(bool ignoreRepeats, std::vector<std::string> extraArgs = {}) {
        ::setenv("KEST_SIM_CONTROL", control().c_str(), 1);
        port_ = kesttest::freePort();
        EXPECT_EQ(configureEnsPortNumber(port_), 0);
        std::vector<std::string> args{"--control", control(), "--quiet"};
        if (ignoreRepeats) args.push_back("--ignore-repeated-seq");
        // Options have to go in before the positional values, which end with the port.
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        for (const char* a : {"false", "50", "true", "4"}) args.emplace_back(a);
        args.push_back(std::to_string(port_));
        sim_ = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{args, {}, "", 15000});
        EXPECT_TRUE(sim_->ready());
        EXPECT_EQ(startEnsCommunicationSession(0, 0, 0, 10000),
                  UNCONFIRMED_SESSION_STARTED_SUCCESS);
        writeConfiguration(dir_);
        const std::string file = dir_.file("safety.kcfg");
        EXPECT_EQ(configureExperiment(file.c_str()), 0);
        ctl().call("clear-commands");
    }
    ~SafetySession() {
        // The session closes while the emulator is still there to take the library's last
        // commands.
        stopEnsCommunicationSession(0);
        sim_.reset();
    }

    static void writeConfiguration(const kesttest::TempDir& dir) {
        // Contacts and stimulation channels are replaced; the rest stays as in the example
        // specification.
        kesttest::ConfigSpec s = kesttest::exampleSpec();
        s.contacts.clear();
        for (std::uint16_t i = 1; i <= 6; ++i)
            s.contacts.push_back({"Contact" + std::to_string(i), i, 1, 2.0f, "contact"});
        // The two lists are anode, then cathode, as contact numbers: StimB's 1 and 3 become the
        // pair (2, 0) of the header comment, which names the cathode first.
        s.stimChannels = {{"StimB", "Bipolar", "B", {1}, {3}},
                          {"StimC", "Bipolar", "C", {4}, {5}},
                          {"StimD", "Bipolar", "D", {2}, {6}}};
        dir.write("safety.kcfg", kesttest::buildConfigFile(s));
    }

    std::string control() const { return dir_.file("sim.sock"); }
    const kesttest::TempDir& dir() const { return dir_; }
    kesttest::SimControl& ctl() {
        if (!ctl_) ctl_ = std::make_unique<kesttest::SimControl>(control());
        return *ctl_;
    }
    void fault(const std::string& rule) { ctl().call("fault " + rule); }

    std::vector<DeviceSlot> slots() {
        std::vector<DeviceSlot> out;
        // One reply fills the whole vector, so the slots belong to the same moment.
        const auto stim = ctl().call("state")["stim"];
        for (const auto& s : stim["slots"].items()) {
            DeviceSlot d;
            d.running = s["running"].asBool();
            d.mode = static_cast<int>(s["mode"].asInt());
            d.amplitudeIndex = static_cast<int>(s["amplitude_index"].asInt());
            d.starts = static_cast<int>(s["starts"].asInt());
            for (const auto& [e, v] : s["cs"].members()) {
                d.electrodes.insert(std::stoi(e));
                const int value = static_cast<int>(v.asInt());
                // Values above 64 are negative 8-bit numbers: 224 stands for -32, and 256 - 224
                // gives its size, 32. Cathodes and anodes thus compare by size alone.
                d.maxFraction = std::max(d.maxFraction, value <= 64 ? value : 256 - value);
            }
            out.push_back(std::move(d));
        }
        return out;
    }
    int deviceBusyBits() { return static_cast<int>(ctl().call("state")["stim"]["busy"].asInt()); }
    // The running slots that drive any electrode of the channel.
    int runningOn(const std::string& channel) {
        int n = 0;
        for (const auto& s : slots()) {
            if (!s.running) continue;
            // The break counts a slot once even if it drives both electrodes of the channel. A
            // slot with electrodes of two channels counts for either one. An unknown channel name
            // makes at() throw.
            for (int e : channelElectrodes().at(channel))
                if (s.electrodes.count(e)) {
                    ++n;
                    break;
                }
        }
        return n;
    }
    int libraryBusy(const char* channel) {
        // Starts at -1, so an answer that was not written cannot be taken for idle.
        int busy = -1;
        EXPECT_EQ(isBusy(channel, &busy), 0);
        return busy;
    }
    std::vector<Logged> commands() {
        std::vector<Logged> out;
        const auto reply = ctl().call("commands");
        for (const auto& c : reply["commands"].items())
            out.push_back({c["index"].asInt(), static_cast<int>(c["tx_seq"].asInt()),
                           static_cast<int>(c["main"].asInt()), static_cast<int>(c["sub"].asInt()),
                           static_cast<int>(c["seq"].asInt()), c["payload"].asString()});
        return out;
    }
    // The stimulation commands "sub: payload", in order.
    std::vector<std::string> stimCommands() {
        std::vector<std::string> out;
        for (const auto& c : commands())
            if (c.main == 1) out.push_back(std::to_string(c.sub) + ": " + c.payload);
        return out;
    }
    // How many commands of that id the device received.
    int received(int main, int sub) {
        int n = 0;
        for (const auto& c : commands())
            if (c.main == main && c.sub == sub) ++n;
        return n;
    }
    // Transactions the device received twice (same header number and messages).
    int repeatedTransactions() {
        std::map<int, std::vector<std::string>> seen;
        std::map<int, int> count;
        std::vector<std::pair<int, std::string>> order;
        for (const auto& c : commands())
            order.emplace_back(c.txSeq, std::to_string(c.main) + "/" + std::to_string(c.sub) + "#" +
                                            std::to_string(c.seq));
        // A transaction's messages arrive together: group consecutive entries.
        std::vector<std::pair<int, std::string>> groups;
        for (const auto& [tx, id] : order) {
            if (!groups.empty() && groups.back().first == tx)
                groups.back().second += "," + id;
            else
                groups.emplace_back(tx, id);
        }
        std::map<std::pair<int, std::string>, int> n;
        int repeats = 0;
        // Counts a group at its second appearance only, so three equal groups add one. The number
        // is part of the key: equal messages under another transaction number are no repeat.
        for (const auto& g : groups)
            if (++n[g] == 2) ++repeats;
        return repeats;
    }

    static int define(const char* name, int amp = 1000, int pw = 100, int f = 130000, int n = 4,
                      int b = 6301) {
        // The library gets the addresses of this function's own parameters, so whatever it writes
        // back is gone on return.
        return setWaveformName(name, &amp, &pw, &f, &n, &b);
    }
    static std::string debugText() { return getLastDebugString(); }

  private:
    // First of the members, because the constructor takes the socket path from it and the emulator
    // must be gone before it is destroyed.
    kesttest::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<kesttest::SimProcess> sim_;
    std::unique_ptr<kesttest::SimControl> ctl_;
};

}  // namespace safety
