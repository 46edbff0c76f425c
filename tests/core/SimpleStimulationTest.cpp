// Simple stimulation through the application object, with kest-ens-sim as the
// device and its control socket as the witness: a slot configured, switched on
// and switched off; the encoder's direct commands; the slot flags.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/Failure.h"
#include "core/FirmwareAcceptance.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "core/SimpleStimulationService.h"
#include "core/StimulationService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "stim/SimpleStimulationOperation.h"
#include "stim/SimpleStimulationParameters.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"

using ServerModel::ServerApplication;

namespace {
class SimpleStimulationE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const int port = kesttest::freePort();
        app.sessions().sessionManager().ServerSocketPortNumber(port);
        sim = std::make_unique<kesttest::SimProcess>(
            kesttest::SimLaunch{{"--control", dir.file("c.sock"), "--quiet", "false", "50", "true",
                                 "4", std::to_string(port)},
                                {},
                                "",
                                15000});
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(app.sessions().startSession(false, 10000), SESSION_STARTED_OK);
        ctl = std::make_unique<kesttest::SimControl>(dir.file("c.sock"));
    }
    void TearDown() override {
        ctl.reset();
        app.sessions().stopSession();
    }
    kesttest::Json slot(int i) { return ctl->call("state")["stim"]["slots"][i]; }
    // Polls the emulator's slot (queued commands go out on the transaction
    // thread) until `done` holds, for at most 5 s.
    kesttest::Json awaitSlot(int i, const std::function<bool(kesttest::Json&)>& done) {
        kesttest::Json s = slot(i);
        for (int n = 0; n < 500 && !done(s); ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s = slot(i);
        }
        return s;
    }

    // Members are destroyed in reverse order: the emulator goes before the application, and the
    // folder holding the control socket goes last.
    kesttest::TempDir dir;
    ServerApplication app;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctl;
};
}  // namespace

TEST_F(SimpleStimulationE2E, ConfiguredSlotRunsInSimpleStimulationAndStops) {
    auto& manager = app.stimulation().configManager();
    manager.setupServerAppTabs();
    app.simpleStimulation().configureAllWaveforms();
    // The device got slot 0's settings: 200 Hz, 1000 uA, 100 us and the pair of
    // SS_Chn-0 (cathode 2, anode 3).
    kesttest::Json s =
        awaitSlot(0, [](kesttest::Json& j) { return !j["simple"].asString().empty(); });
    EXPECT_EQ(s["simple"].asString().substr(0, 12 * 3 - 1), "00-32-14-0A-87-00-00-08-00-00-C0-40");
    EXPECT_EQ(s["cs"]["2"].asInt(), 0xC0);
    EXPECT_EQ(s["cs"]["3"].asInt(), 0x40);
    EXPECT_FALSE(s["running"].asBool());

    app.simpleStimulation().simpleStimOnOff(0, {});
    s = awaitSlot(0, [](kesttest::Json& j) { return j["running"].asBool(); });
    EXPECT_TRUE(s["running"].asBool());
    EXPECT_EQ(s["mode"].asInt(), 1);  // SIMPLE_STIM
    EXPECT_TRUE(manager.getSlot(0).busy);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(slot(i)["running"].asBool()) << i;

    manager.setSimpleStimSelected(0, false);
    app.simpleStimulation().simpleStimOnOff(0, {});
    s = awaitSlot(0, [](kesttest::Json& j) { return !j["running"].asBool(); });
    EXPECT_FALSE(s["running"].asBool());
    EXPECT_EQ(s["stops"].asInt(), 1);
    EXPECT_EQ(s["mode"].asInt(), 1);
    EXPECT_FALSE(manager.getSlot(0).busy);
}

TEST_F(SimpleStimulationE2E, EncoderCommandsReachTheDevice) {
    auto& op = app.simpleStimulation().getSimpleStimulationOperation();
    auto& p = app.simpleStimulation().getSimpleStimulationParameters(1);
    ASSERT_EQ(p.setRate("130"), "130");
    ASSERT_EQ(p.setAmplitude("1000"), "1000");
    ASSERT_EQ(p.setPulseWidth("100"), "100");
    p.setCSData(4, false);
    p.setCSData(5, true);
    op.encodeFullCommand(1, p, 32, 1);
    op.sendFullCommand(1);
    kesttest::Json s =
        awaitSlot(1, [](kesttest::Json& j) { return !j["simple"].asString().empty(); });
    EXPECT_EQ(s["period_index"].asInt(), 77);
    EXPECT_EQ(s["cs"]["5"].asInt(), 0xC0);

    using Mode = KestLib::Types::WaveformMode;
    op.simpleStimWriteMode({Mode::OFF, Mode::SIMPLE_STIM, Mode::OFF, Mode::OFF});
    s = awaitSlot(1, [](kesttest::Json& j) { return j["mode"].asInt() == 1; });
    EXPECT_EQ(s["mode"].asInt(), 1);
    // A direct amplitude change: 500 uA is index 10.
    ASSERT_EQ(p.setAmplitude("500"), "500");
    op.sendStimSetAmplCommand(1, p);
    s = awaitSlot(1, [](kesttest::Json& j) { return j["amplitude_index"].asInt() == 10; });
    EXPECT_EQ(s["amplitude_index"].asInt(), 10);
}

TEST(SimpleStimulationFlags, ActiveMaskFollowsTheSlotsDelay) {
    kesttest::TempDir dir;
    ServerApplication app;
    EXPECT_FALSE(app.simpleStimulation().isSomeWaveformEnabled());
    EXPECT_TRUE(app.simpleStimulation().isWaveformActiveMask(1, 0));
    app.simpleStimulation().getSimpleStimulationParameters(1).setWaveformDelay(20);
    EXPECT_FALSE(app.simpleStimulation().isWaveformActiveMask(1, 0));
    EXPECT_TRUE(app.simpleStimulation().isWaveformActiveMask(1, 20));
    app.simpleStimulation().setWaveformActiveMask(1, false);
    EXPECT_FALSE(app.simpleStimulation().isWaveformActiveMask(1, 20));
    app.simpleStimulation().setWaveformEnabled(3, true);
    EXPECT_TRUE(app.simpleStimulation().isWaveformEnabled(3));
    EXPECT_TRUE(app.simpleStimulation().isSomeWaveformEnabled());
    EXPECT_FALSE(app.simpleStimulation().isWaveformEnabled(4));
    EXPECT_THROW(app.simpleStimulation().getSimpleStimulationParameters(4), KestLib::KestError);
}
