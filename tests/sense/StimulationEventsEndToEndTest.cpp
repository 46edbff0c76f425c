// Stimulation as a consumer of the sample stream sees it: with kest-ens-sim as
// the device and a stream running, a start, a change, a stop and an emergency
// stop reach a registered consumer as events among its batches, in that order,
// with the values the emulator's slot then ran.
#include <gtest/gtest.h>

#include <unistd.h>

#include "SenseTestSupport.h"
#include "config/ConfigFileBuilder.h"
#include "core/ConfigurationService.h"
#include "core/SensingService.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "core/StimulationService.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"

using kesttest::RecordingConsumer;
using ServerModel::SampleEventKind;
using ServerModel::StimulationAction;

namespace {
// Snapshot of one stimulation slot as the emulator reports it, taken so that it can later be
// compared with the event the consumer got. The slot is a position in the reported list, counted
// from 0, and -1 until filled in.
struct RunningSlot {
    int slot = -1;
    int amplitudeIndex = 0;
    std::set<int> electrodes;  // with a non-zero CS value
};

// Asks the emulator for its state over the control socket and gives the first slot marked as
// running. With no slot running it gives nullopt, so has_value() on the result answers whether the
// device is stimulating at all.
std::optional<RunningSlot> runningSlot(kesttest::SimControl& ctl) {
    int i = 0;
    // Held by value because the reply is a temporary that is gone after this statement.
    const auto stim = ctl.call("state")["stim"];
    for (const auto& s : stim["slots"].items()) {
        if (s["running"].asBool()) {
            RunningSlot r{i, static_cast<int>(s["amplitude_index"].asInt()), {}};
            // The member names are electrode numbers written as text. They become integers so that
            // they compare directly with contact numbers minus one.
            for (const auto& [e, v] : s["cs"].members()) r.electrodes.insert(std::stoi(e));
            return r;
        }
        ++i;
    }
    return std::nullopt;
}

// Polls up to 1000 times with 5 ms between tries, so a condition that never holds costs at least 5
// seconds. The condition runs once more for the return value: it must stay true once it is true,
// and whatever it assigns to captured variables comes from that last call.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

std::vector<ServerModel::StimulationEvent> stimulationEvents(const RecordingConsumer& c) {
    std::vector<ServerModel::StimulationEvent> out;
    for (const auto& item : c.items())
        if (!item.isBatch && item.event.kind == SampleEventKind::Stimulation)
            out.push_back(item.event.stimulation);
    return out;
}
}  // namespace

TEST(StimulationEventsEndToEnd, AConsumerSeesWhatTheDeviceRanAmongItsBatches) {
    // Declared first so that it is destroyed last: the emulator's control socket and the
    // configuration file live in this directory.
    kesttest::TempDir dir;
    ::setenv("KEST_SHM_NAME_SUFFIX", (".stim-events-" + std::to_string(::getpid())).c_str(), 1);
    kesttest::ConfigSpec spec = kesttest::exampleSpec();
    spec.contacts.clear();
    for (std::uint16_t i = 1; i <= 6; ++i)
        spec.contacts.push_back({"Contact" + std::to_string(i), i, 1, 2.0f, "contact"});
    // Anode contact 1 and cathode contact 3, which the emulator is expected to show as electrodes
    // 0 and 2.
    spec.stimChannels = {{"StimB", "Bipolar", "B", {1}, {3}}};
    dir.write("events.kcfg", kesttest::buildConfigFile(spec));

    ServerModel::ServerApplication app;
    // The same port goes to the session manager and to the emulator's arguments; otherwise the two
    // would not meet.
    const int port = kesttest::freePort();
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    kesttest::SimProcess sim({{"--control", dir.file("c.sock"), "--quiet", "false", "50", "true",
                               "4", std::to_string(port)},
                              {},
                              "",
                              15000});
    ASSERT_TRUE(sim.ready());
    kesttest::SimControl ctl(dir.file("c.sock"));
    ServerModel::SensingService& sensing = app.sensing();
    ServerModel::StimulationService& stim = app.stimulation();
    sensing.setupIpcProducer();
    ASSERT_EQ(app.sessions().startSession(false, 10000), SESSION_STARTED_OK);
    ASSERT_EQ(sensing.configureDefaultSensing(false, 5000), 0);  // 256 channels, 1000 Hz
    ASSERT_EQ(app.configuration().configureExperiment(dir.file("events.kcfg")), 0);

    // A waveform's pulse width is set before the stream runs.
    int amp = 1000, pw = 100, freq = 130000, pulses = 4, burst = 6301;
    ASSERT_EQ(stim.setWaveformName("w", amp, pw, freq, pulses, burst), 0);
    ASSERT_EQ(stim.assignWaveformToChannel("w", "StimB"), 0);
    auto consumer = std::make_shared<RecordingConsumer>();
    // Registered before the stream starts, so that the record covers the stream from its
    // beginning. The id is needed to unregister at the end.
    const auto id = sensing.registerSampleConsumer(consumer, {"stimulation"});
    ASSERT_EQ(sensing.startSensing(5000), 0);
    // Samples must already be flowing before the first start, or its event could not lie among
    // batches.
    ASSERT_TRUE(consumer->waitForSets(50));

    // 20 seconds keeps the timed end well away from the change and the stop that follow, and is
    // the duration both events must report.
    ASSERT_EQ(stim.stimulateForDuration("StimB", 20000, 0), 0);
    std::optional<RunningSlot> started;
    // The assignment inside the condition keeps the snapshot that ended the wait, for the
    // comparison with the events below.
    ASSERT_TRUE(eventually([&] { return (started = runningSlot(ctl)).has_value(); }));
    // This counts recorded items, batches and events alike. The wait after it holds the change
    // back until the consumer has received at least one more.
    const std::size_t setsAtStart = consumer->items().size();
    ASSERT_TRUE(consumer->waitUntil([&](const auto& items) { return items.size() > setsAtStart; }));

    int newAmp = 2000, keep = KEST_KEEP_PREVIOUS_VALUE;
    int keepPw = keep, keepFreq = keep, keepPulses = keep, keepBurst = keep;
    // Only the amplitude is given a new value. The other four carry the keep marker, so the change
    // event must still report a pulse width of 100.
    ASSERT_EQ(stim.changeWaveform("w", newAmp, keepPw, keepFreq, keepPulses, keepBurst), 0);
    std::optional<RunningSlot> changed;
    // The change has reached the device once the amplitude index moves, here from 20 (1000 uA at
    // 50 uA a step) to 40 (2000 uA). The test for an empty snapshot comes first, as there may be
    // no running slot to look at.
    ASSERT_TRUE(eventually([&] {
        changed = runningSlot(ctl);
        return changed && changed->amplitudeIndex != started->amplitudeIndex;
    }));
    ASSERT_EQ(stim.stopStim("StimB", 2000), 0);
    // Checked without polling, unlike a start: when the stop call returns 0 the slot must already
    // be idle.
    EXPECT_FALSE(runningSlot(ctl).has_value());
    ASSERT_EQ(stim.stimulateForDuration("StimB", 20000, 0), 0);
    ASSERT_TRUE(eventually([&] { return runningSlot(ctl).has_value(); }));
    ASSERT_EQ(stim.performEmergencyStop(2000), 0);
    EXPECT_FALSE(runningSlot(ctl).has_value());
    // A timed run that its delayed stop ends: no stop was asked for, the end is told.
    ASSERT_EQ(stim.stimulateForDuration("StimB", 300, 0), 0);
    ASSERT_TRUE(consumer->waitUntil([](const auto& items) {
        return std::any_of(items.begin(), items.end(), [](const RecordingConsumer::Item& i) {
            return !i.isBatch && i.event.kind == SampleEventKind::Stimulation &&
                   i.event.stimulation.action == StimulationAction::End;
        });
    }));
    EXPECT_FALSE(runningSlot(ctl).has_value());
    ASSERT_EQ(sensing.stopSensing(5000), 0);
    // The stream's own end event is awaited before the record is read, so that what was delivered
    // ahead of it is in there.
    ASSERT_TRUE(consumer->waitForEvent(SampleEventKind::StreamStopped));

    const auto events = stimulationEvents(*consumer);
    std::vector<StimulationAction> actions;
    for (const auto& e : events) actions.push_back(e.action);
    // Fatal on a mismatch, because the checks below index events 0 to 6.
    ASSERT_EQ(actions,
              (std::vector<StimulationAction>{StimulationAction::Start, StimulationAction::Change,
                                              StimulationAction::Stop, StimulationAction::Start,
                                              StimulationAction::EmergencyStop,
                                              StimulationAction::Start, StimulationAction::End}));
    // Each start, change and stop names the transaction that carried it.
    for (const std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u}) EXPECT_GE(events[i].sequenceNumber, 0);
    // The timed end was not asked for by a call, so it carries -1 instead of a transaction number,
    // but it still names the slot of the start it belongs to.
    EXPECT_EQ(events[6].sequenceNumber, -1);
    EXPECT_EQ(events[6].slot, events[5].slot);
    // What the start and the change sent is what the emulator's slot ran:
    // its slot, its electrodes (contact numbers - 1) and its amplitude
    // (50 uA a step at a full CS fraction).
    for (const auto& [event, device] :
         {std::pair{events[0], *started}, std::pair{events[1], *changed}}) {
        EXPECT_EQ(event.slot, device.slot);
        EXPECT_EQ(event.channelName, "StimB");
        // Fatal, because the electrode check below reads the first element of both lists.
        ASSERT_EQ(event.anodes, (std::vector<std::uint16_t>{1}));
        ASSERT_EQ(event.cathodes, (std::vector<std::uint16_t>{3}));
        EXPECT_EQ(device.electrodes, (std::set<int>{event.anodes[0] - 1, event.cathodes[0] - 1}));
        EXPECT_EQ(event.amplitudeUa, device.amplitudeIndex * 50);
        EXPECT_EQ(event.pulseWidthUs, 100);
        EXPECT_EQ(event.durationMs, 20000);
    }
    EXPECT_EQ(events[0].amplitudeUa, amp);
    EXPECT_EQ(events[1].amplitudeUa, newAmp);
    EXPECT_EQ(events[2].slot, started->slot);
    // An emergency stop names no single slot, whereas the plain stop above names the one it ended.
    EXPECT_EQ(events[4].slot, -1);

    // One order for batches and events: batches came between the start and
    // the stop, and everything lies inside the stream.
    const auto items = consumer->items();
    // Finds the first item with the given action, or the end of the record. Start occurs three
    // times, so this gives the earliest.
    auto at = [&](StimulationAction a) {
        return std::find_if(items.begin(), items.end(), [&](const RecordingConsumer::Item& i) {
            return !i.isBatch && i.event.kind == SampleEventKind::Stimulation &&
                   i.event.stimulation.action == a;
        });
    };
    // A valid range only because the order of actions asserted above puts the first start ahead of
    // the stop.
    EXPECT_TRUE(std::any_of(at(StimulationAction::Start), at(StimulationAction::Stop),
                            [](const RecordingConsumer::Item& i) { return i.isBatch; }));
    const auto streamStopped =
        std::find_if(items.begin(), items.end(), [](const RecordingConsumer::Item& i) {
            return !i.isBatch && i.event.kind == SampleEventKind::StreamStopped;
        });
    EXPECT_LT(at(StimulationAction::EmergencyStop) - items.begin(), streamStopped - items.begin());

    EXPECT_TRUE(sensing.unregisterSampleConsumer(id));
    app.sessions().stopSession();
    ::unsetenv("KEST_SHM_NAME_SUFFIX");
}
