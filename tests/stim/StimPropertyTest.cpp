// Safety properties over seeded random sequences of waveform definitions and
// changes, pulse widths, safety limits, step markers, starts and stops:
//  - no amplitude held or produced exceeds the safety limit in force, of the
//    waveform or of the channel it runs on;
//  - every value written back is on the device grid or a marker;
//  - a refused change leaves the waveforms and the device as they were;
//  - no command sent carries a value outside the device's ranges, and a busy
//    slot produces exactly the amplitude of its waveform.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>

#include <fmt/format.h>

#include "FakeStimHost.h"
#include "config/KestConfigFile.h"
#include "kestlib.h"
#include "stim/StimConfigManager.h"

using namespace KestLib::Types;
using kesttest::FakeStimHost;
using kesttest::SentCommand;

namespace {

bool onGrid(const std::vector<int>& grid, int v) {
    return std::binary_search(grid.begin(), grid.end(), v);
}
bool isMarker(int v) {
    return v == -10 || v == -11;
}

// What the device would hold after the commands: per slot its CS registers and
// the amplitude index of its image or last amplitude change.
struct DeviceModel {
    std::array<std::array<std::uint8_t, 256>, 4> cs{};
    std::array<int, 4> amplitudeIndex{};

    // Checks one command against the device's ranges and applies it; "" or why it fails.
    std::string apply(const SentCommand& c) {
        const auto& p = c.payload;
        auto fail = [&](const char* why) { return fmt::format("{}/{}: {}", c.main, c.sub, why); };
        if (c.main == 2) {  // the sense blanking value of a pulse width
            if (c.sub != 7 || p.size() != 1 || p[0] < 16 || p[0] > 254) return fail("blanking");
            return "";
        }
        if (c.main != 1) return fail("not a stimulation command");
        const auto be16 = [&](std::size_t at) { return p[at] << 8 | p[at + 1]; };
        switch (c.sub) {
            case 23:  // modes
                if (p.size() != 4) return fail("mode length");
                for (auto m : p)
                    if (m > 3) return fail("mode value");
                return "";
            case 16: {  // CS registers
                if (p.size() < 4 || p[0] > 3 || p[1] != 0) return fail("CS header");
                const std::size_t count = p[2] | p[3] << 8;
                if (p.size() != 4 + 2 * count) return fail("CS length");
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint8_t v = p[4 + 2 * i + 1];
                    if (!(v <= 64 || v >= 0xC0)) return fail("CS value");
                    cs[p[0]][p[4 + 2 * i]] = v;
                }
                return "";
            }
            case 21: {  // image
                if (p.size() != 46 || p[0] > 3 || p[1] != 0) return fail("image header");
                const int amp = be16(12), period = be16(16) << 8 | be16(20), pulses = be16(24);
                const int gap = be16(28) << 8 | be16(32);
                if (amp < 1 || amp > 255) return fail("image amplitude");
                if (period < 10) return fail("image period");
                if (pulses < 1 || pulses > 511) return fail("image pulse count");
                if (gap < 20) return fail("image gap");
                if (be16(36) != 0) return fail("current in the gap");
                amplitudeIndex[p[0]] = amp;
                return "";
            }
            case 27:
            case 10:
                if (p.size() != 4 || p[0] > 3 || p[1] < 1) return fail("amplitude change");
                amplitudeIndex[p[0]] = p[1];
                return "";
            case 29:
            case 14:
                if (p.size() != 3 || p[0] > 3 || (p[1] << 8 | p[2]) < 10)
                    return fail("frequency change");
                return "";
            case 12:
                if (p.size() != 4 || p[0] > 3 || p[1] < 3 || p[1] > 122) return fail("pulse width");
                return "";
            case 22:
            case 5:
            case 6:
                if (p.size() != 4 || (p[0] & 0xF0) || (p[1] & 0xF0) || (p[2] & 0xF0))
                    return fail("on/off");
                return "";
            case 33:
            case 8:
            case 9: {
                if (p.size() != 8 || !(p[3] & 0x80)) return fail("delayed on/off");
                const std::uint32_t delay = (p[0] | p[1] << 8 | p[2] << 16 | (p[3] & 0x7F) << 24);
                if (delay == 0 || delay > 70000) return fail("delay");
                return "";
            }
            default:
                return fail("unexpected sub id");
        }
    }
    // The amplitude (uA) a slot drives through its electrodes: one value, or -1
    // when its electrodes disagree.
    int producedAmplitude(int slot) const {
        int produced = 0;
        for (const std::uint8_t v : cs[static_cast<std::size_t>(slot)]) {
            if (v == 0) continue;
            const int fraction = v <= 64 ? v : 256 - v;
            const int uA =
                (amplitudeIndex[static_cast<std::size_t>(slot)] * 50 * fraction + 32) / 64;
            if (produced != 0 && produced != uA) return -1;
            produced = uA;
        }
        return produced;
    }
};

struct Snapshot {
    std::vector<std::string> text;
    bool operator==(const Snapshot&) const = default;
};

class Property {
  public:
    explicit Property(std::uint64_t seed) : rng_(seed) {
        KestLib::KestConfigFile file(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg");
        EXPECT_EQ(file.readFile(), 0);
        EXPECT_EQ(m_.applyConfigFileData(file), 0);
    }

    void run(int steps) {
        for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
            step_ = i;
            oneStep();
        }
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // A parameter: kept, stepped, a mode code, in range, at an edge or outside.
    int parameter(int lo, int hi) {
        switch (pick(10)) {
            case 0:
            case 1:
                return -1;
            case 2:
                return -2;
            case 3:
                return -3;
            case 4:
                return pick(2) ? lo : hi;
            case 5:
                return pick(2) ? lo - 1 : hi + 1;
            case 6:
                return range(-20, -4);
            default:
                return range(lo, hi);
        }
    }
    std::string waveformName() { return "w" + std::to_string(pick(3)); }
    std::string channelName() { return pick(2) ? "StimA" : "StimB"; }

    Snapshot snapshot() const {
        Snapshot s;
        for (int i = 0; i < 3; ++i) {
            const auto w = m_.getStimWaveform("w" + std::to_string(i));
            if (!w) {
                s.text.push_back("-");
                continue;
            }
            s.text.push_back(fmt::format(
                "{} {} {} {} {} {} {} {} {}", w->Amplitude().DeviceValue(),
                w->PulseWidth().DeviceValue(), w->PulseFrequency().DeviceValue(),
                w->NumPulses().DeviceValue(), w->BurstFrequency().DeviceValue(),
                w->StimPeriodBetweenPulsesIn100Us(), static_cast<int>(w->Mode()),
                w->Amplitude().MaxValueSafety(), w->Amplitude().MaxValueChargeDensity()));
        }
        for (int i = 0; i < 4; ++i) {
            const SlotView v = m_.getSlot(i);
            s.text.push_back(fmt::format("{} {} {}", v.busy, v.channel, v.waveform));
        }
        return s;
    }

    // A value the call processed comes back on the grid or as a marker; one it
    // did not process (kept, a mode code, or after an earlier refusal) comes
    // back as it went in.
    // unprocessed: the special values the call does not pass to the parameter
    // (-1 keep; -5 for the pulse frequency, -4 and -5 for the pulse count).
    void writtenBack(const std::vector<int>& grid, const char* what, int before, int after, int rc,
                     std::initializer_list<int> unprocessed) const {
        if (std::find(unprocessed.begin(), unprocessed.end(), before) != unprocessed.end()) {
            EXPECT_EQ(after, before) << what << " at step " << step_;
            return;
        }
        if (rc != 0 && after == before) return;
        EXPECT_TRUE(isMarker(after) || onGrid(grid, after))
            << what << " " << before << " -> " << after << " at step " << step_;
    }

    void oneStep() {
        const Snapshot before = snapshot();
        int rc = 0;
        bool refusalLeavesAll = false;
        switch (pick(12)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                int amp = parameter(4, 12750), pw = parameter(30, 1220),
                    f = parameter(153, 1000000), n = parameter(1, 511), b = parameter(100, 100000);
                const int in[] = {amp, pw, f, n, b};
                const std::string name = waveformName();
                rc = pick(2) ? m_.setWaveformName(name, amp, pw, f, n, b)
                             : m_.changeWaveform(name, amp, pw, f, n, b);
                writtenBack(AmplitudeType::getValidValues(), "amplitude", in[0], amp, rc, {-1});
                writtenBack(PulseWidthType::getValidValues(), "pulse width", in[1], pw, rc, {-1});
                writtenBack(PulseFrequencyType::getValidValues(), "pulse frequency", in[2], f, rc,
                            {-1, -5});
                writtenBack(NumPulsesType::getValidValues(), "pulses", in[3], n, rc, {-1, -4, -5});
                refusalLeavesAll = true;
                break;
            }
            case 4: {
                int pw = parameter(30, 1220);
                const int in = pw;
                rc = m_.setPulseWidth(pw);
                writtenBack(PulseWidthType::getValidValues(), "pulse width", in, pw, rc, {});
                refusalLeavesAll = true;
                break;
            }
            case 5:
            case 6: {
                const std::string channel = channelName();
                int limit = pick(4) ? range(4, 12750) : parameter(4, 12750);
                // Often right at the amplitude in force, so steps meet the limit.
                if (const auto assigned = m_.getAssignment(channel); assigned && pick(2)) {
                    if (const auto w = m_.getStimWaveform(*assigned);
                        w && !w->Amplitude().isInMarkerState())
                        limit = w->Amplitude().DeviceValue();
                }
                rc = m_.setSafetyMaxAmplitudeLimit(channel, limit);
                if (rc == 0 || rc == AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING) {
                    EXPECT_TRUE(onGrid(AmplitudeType::getValidValues(), limit));
                    limits_[*m_.getAssignment(channel)] = limit;
                    channelLimits_[channel] = limit;
                } else {
                    refusalLeavesAll = true;
                }
                break;
            }
            case 7: {
                const std::string channel = channelName(), name = waveformName();
                if (!m_.getAssignment(channel)) {
                    m_.assignWaveformToChannel(name, channel);
                } else if (m_.getStimWaveform(name)) {
                    m_.changeWaveformAssignment(name, channel);
                }
                break;
            }
            case 8:
            case 9:
                rc = pick(2) ? m_.stimulateForDuration(channelName(), range(0, 3000), range(0, 100))
                             : m_.stimulateForNumBursts(channelName(), range(0, 20), range(0, 100));
                break;
            case 10:
                m_.stopStim(channelName(), 0);
                break;
            default:
                if (pick(2)) {
                    // A status block: the device may have ended a stimulation by
                    // itself; it never starts one by itself.
                    for (int i = 0; i < 4; ++i)
                        m_.setWaveformBusy(i, m_.getSlot(i).busy && pick(3));
                } else {
                    m_.stopAllStim(0);
                }
                break;
        }
        const auto commands = host_.takeCommands();
        if (refusalLeavesAll && rc != 0 && rc != AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING) {
            EXPECT_TRUE(commands.empty()) << "a refusal sent commands at step " << step_;
            EXPECT_EQ(snapshot(), before) << "a refusal changed the model at step " << step_;
        }
        for (const auto& c : commands) {
            const std::string why = device_.apply(c);
            EXPECT_EQ(why, "") << "at step " << step_;
        }
        checkAmplitudes();
    }

    void checkAmplitudes() {
        for (int i = 0; i < 3; ++i) {
            const std::string name = "w" + std::to_string(i);
            const auto w = m_.getStimWaveform(name);
            if (!w || w->Amplitude().isInMarkerState()) continue;
            const int amp = w->Amplitude().DeviceValue();
            EXPECT_TRUE(onGrid(AmplitudeType::getValidValues(), amp)) << amp;
            if (limits_.count(name)) {
                EXPECT_LE(amp, limits_[name]) << name << " at step " << step_;
            }
            EXPECT_LE(amp, w->Amplitude().MaxValueChargeDensity());
        }
        // What a running slot drives through its electrodes is its waveform's amplitude.
        for (int i = 0; i < 4; ++i) {
            const SlotView v = m_.getSlot(i);
            if (!v.busy || v.channel.empty()) continue;
            const auto w = m_.getStimWaveform(v.waveform);
            ASSERT_TRUE(w) << v.waveform;
            EXPECT_EQ(device_.producedAmplitude(i), w->Amplitude().DeviceValue())
                << "slot " << i << " running " << v.waveform << " at step " << step_;
            if (limits_.count(v.waveform)) {
                EXPECT_LE(device_.producedAmplitude(i), limits_[v.waveform]);
            }
            // Whatever waveform a channel is given, its own limit holds there.
            if (channelLimits_.count(v.channel)) {
                EXPECT_LE(device_.producedAmplitude(i), channelLimits_[v.channel])
                    << v.channel << " at step " << step_;
            }
        }
    }

    std::mt19937_64 rng_;
    FakeStimHost host_;
    StimConfigManager m_{host_};
    DeviceModel device_;
    std::map<std::string, int> limits_;         // by waveform
    std::map<std::string, int> channelLimits_;  // by channel
    int step_ = 0;
};

}  // namespace

TEST(StimProperty, LimitsGridRefusalsAndDeviceRangesHoldOverRandomSequences) {
    for (std::uint64_t seed : {1u, 2u, 3u, 20240611u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Property p(seed);
        p.run(1500);
    }
}
