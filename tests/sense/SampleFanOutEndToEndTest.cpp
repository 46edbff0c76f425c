// A sample consumer registered with the application object's sensing, with
// kest-ens-sim as the device: 256 channels at 1000 Hz for two seconds. The
// emulator's seeded source predicts every value and its control socket says
// how many sets it sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include "SenseTestSupport.h"
#include "core/FirmwareAcceptance.h"
#include "core/SensingService.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "protocol/CommandManager.h"
#include "sim/SyntheticSource.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"

using kesttest::RecordingConsumer;
using ServerModel::SampleEventKind;

TEST(SampleFanOutEndToEnd, ACountingConsumerGetsEverySetTheEmulatorSent) {
    // The emulator and the check below share this seed, which lets each value be computed again
    // instead of being recorded.
    constexpr std::uint64_t kSeed = 4711;
    kesttest::TempDir dir;
    ::setenv("KEST_SHM_NAME_SUFFIX", (".fanout-test-" + std::to_string(::getpid())).c_str(), 1);
    ServerModel::ServerApplication app;
    const int port = kesttest::freePort();
    // The application must have the port before the session starts, and the emulator is given the
    // same one.
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    kesttest::SimProcess sim(
        {{"--control", dir.file("c.sock"), "--quiet", "--seed", std::to_string(kSeed), "false",
          "50", "true", "4", std::to_string(port)},
         {},
         "",
         15000});
    ASSERT_TRUE(sim.ready());
    ServerModel::SensingService& sensing = app.sensing();
    // The ring is set up and switched on before sensing starts, because the end of the test reads
    // the number of stored sets from it.
    sensing.setupIpcProducer();
    sensing.setUseIPC(true);
    ASSERT_EQ(app.sessions().startSession(false, 10000), SESSION_STARTED_OK);
    ASSERT_EQ(sensing.configureDefaultSensing(false, 5000), 0);  // 256 channels, 1000 Hz

    auto consumer = std::make_shared<RecordingConsumer>();
    // Registered before sensing starts, so the consumer sees the stream from its first set; one
    // that joins later misses what came before.
    const auto id = sensing.registerSampleConsumer(consumer, {"counting"});
    ASSERT_EQ(sensing.startSensing(5000), 0);
    // A lower bound only: more sets may arrive before the stop takes effect, so the exact number
    // is taken from the emulator afterwards.
    ASSERT_TRUE(consumer->waitForSets(2000));
    ASSERT_EQ(sensing.stopSensing(5000), 0);
    // The stop event comes behind the last batch, so once it is here the consumer's items are
    // complete.
    ASSERT_TRUE(consumer->waitForEvent(SampleEventKind::StreamStopped));

    kesttest::SimControl ctl(dir.file("c.sock"));
    const auto sense = ctl.call("state")["sense"];
    EXPECT_FALSE(sense["streaming"].asBool());
    EXPECT_EQ(sense["dropped_stream_messages"].asInt(), 0);
    const auto sent = static_cast<std::size_t>(sense["sample_sets"].asInt());

    std::size_t sets = 0;
    std::uint32_t firstTic = 0;
    for (const auto& item : consumer->items()) {
        if (!item.isBatch) {
            // The start event precedes the batches, so firstTic is set before the first comparison
            // uses it.
            if (item.event.kind == SampleEventKind::StreamStarted)
                firstTic = item.event.stream.firstTic;
            continue;
        }
        ASSERT_EQ(item.channels, 256);
        for (std::size_t s = 0; s < item.tics.size(); ++s, ++sets) {
            // The counter runs on across batches, so a missing, repeated or reordered set fails at
            // the first place it shows.
            ASSERT_EQ(item.sequence[s], sets);
            ASSERT_EQ(item.tics64[s], std::uint64_t{firstTic} + sets);
            for (unsigned ch = 0; ch < 256; ++ch)
                ASSERT_EQ(item.values[s * 256 + ch],
                          kestsim::SyntheticSource::value(kSeed, ch, item.tics[s]))
                    << "set " << sets << " channel " << ch;
        }
    }
    EXPECT_EQ(sets, sent);
    // Read while the consumer is still registered, since the fan-out has no statistics for an id
    // once it is unregistered and the dereference needs a value.
    const auto stats = *sensing.fanOut().stats(id);
    EXPECT_EQ(stats.droppedBatches, 0u);
    EXPECT_EQ(stats.sets, sent);
    // The ring, read by the sample exports, has every set as well.
    EXPECT_EQ(static_cast<std::size_t>(sensing.getNumSamplesAvailable()), sent);
    EXPECT_TRUE(sensing.unregisterSampleConsumer(id));
    app.sessions().stopSession();
    ::unsetenv("KEST_SHM_NAME_SUFFIX");
}
