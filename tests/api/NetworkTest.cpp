// The network stream through the exported functions of kestlib_ext.h, with
// kest-ens-sim as the device: a subscriber on loopback receives every set the
// emulator's control socket says it sent, with the seeded source's values,
// and the markers; the settings and the environment turn publishing on; an
// endpoint that leaves the host is refused without keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "kestlib_ext.h"
#include "net/NetTestSupport.h"
#include "sim/SyntheticSource.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
// Goes to the emulator's command line and into the expected values below, so both sides compute
// the same samples. The two uses must stay equal.
constexpr std::uint64_t kSeed = 4711;

// Reads eight bytes as a little-endian number, starting from the highest byte: 01 02 followed by
// six zeros gives 0x0201, or 513. There is no bounds check, so at + 8 must not exceed the size of
// b.
std::uint64_t u64At(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}
// The same byte order for two bytes: 00 01 gives 256, the channel count expected below.
unsigned u16At(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<unsigned>(b[at] | (b[at + 1] << 8));
}
// Steady clock time has an arbitrary starting point, so it can be compared with other readings of
// that clock but not with a date.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::string endpointOn(int port) {
    return "tcp://127.0.0.1:" + std::to_string(port);
}
}  // namespace

TEST(NetworkStream, ASubscriberGetsEverySetTheEmulatorSentWithTheMarkersAndTheHostClock) {
    kesttest::TempDir dir;
    ::setenv("KEST_CERT_DIR", dir.file("certs").c_str(), 1);
    ::setenv("KEST_SHM_NAME_SUFFIX", (".net-test-" + std::to_string(::getpid())).c_str(), 1);
    const int port = kesttest::freePort();
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    kesttest::SimProcess sim(
        {{"--control", dir.file("c.sock"), "--quiet", "--seed", std::to_string(kSeed), "false",
          "50", "true", "4", std::to_string(port)},
         {},
         "",
         15000});
    ASSERT_TRUE(sim.ready());
    long long hostNs = 0;
    // Without a stream no tic has a host time yet, so the call reports that instead of a made-up
    // value.
    EXPECT_EQ(kest_host_time_for_tic(0, &hostNs), METHOD_ERROR_NOT_IN_STREAMING_MODE);

    const std::string endpoint = endpointOn(kesttest::freePortPair());
    ASSERT_EQ(kest_publish_start(endpoint.c_str()), 0) << getLastDebugString();
    // A second start on the running endpoint is answered with its own code and does not disturb
    // the publisher, as the messages received afterwards show.
    EXPECT_EQ(kest_publish_start(endpoint.c_str()), SESSION_ALREADY_STARTED_OK);
    zmq::context_t context{1};
    kesttest::TestSubscriber sub(context, endpoint);
    // Waiting for a first message proves the subscription is in place before sensing starts.
    // ZeroMQ drops what is published before a subscriber has joined, and the index checks below
    // must begin at 0.
    ASSERT_FALSE(sub.until("meta", 5000).empty());

    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_EQ(configureExperiment(nullptr), 0);  // 256 channels
    ASSERT_EQ(configureSense(4, 2), 0);
    ASSERT_EQ(startSensing(3000), 0);
    std::vector<unsigned> tics(500);
    std::vector<short> values(500 * 256);
    unsigned read = 0;
    for (int i = 0; i < 100 && read < 1500; ++i) {
        // n carries the buffer's capacity in and the number of sets out, so it is set again for
        // each read. Otherwise one short read would limit the reads after it.
        unsigned n = 500;
        ASSERT_LE(getNextSampleSet(256, &n, tics.data(), values.data(), 100), 1);
        read += n;
    }
    // The two escaped bytes are one accented letter in UTF-8; the marker must reach the subscriber
    // with them unchanged. It is placed while the stream still runs.
    ASSERT_EQ(kest_marker("stimulus \xC3\xA9", 0), 0);
    ASSERT_EQ(stopSensing(3000), 0);
    const long long lastTic = tics[0];  // a tic of the stream, a while ago
    // The lookup still works after the stream has stopped. The two bounds accept a time that lies
    // in the past, but by less than 10 seconds.
    ASSERT_EQ(kest_host_time_for_tic(static_cast<unsigned>(lastTic), &hostNs), 0);
    EXPECT_LT(hostNs, steadyNs());
    EXPECT_GT(hostNs, steadyNs() - 10'000'000'000);

    kesttest::SimControl ctl(dir.file("c.sock"));
    // Read after stopSensing, so the count is final. It is the reference for both the subscriber's
    // total and the publisher's own counters.
    const auto sent = static_cast<std::uint64_t>(ctl.call("state")["sense"]["sample_sets"].asInt());
    std::uint64_t nextIndex = 0, batches = 0;
    bool marker = false, stopped = false;
    // Ends at the streamStopped event, or after 400 waits of up to 50 ms, about 20 seconds if
    // nothing arrives. Samples that came after that event would not be counted.
    for (int i = 0; i < 400 && !stopped; ++i) {
        const auto m = sub.next(50);
        if (!m) continue;
        if (m->topic == "events") {
            const std::string json = kesttest::jsonOf(*m);
            marker |= json.find("\"text\":\"stimulus \xC3\xA9\"") != std::string::npos;
            stopped = json.find("streamStopped") != std::string::npos;
        }
        if (m->topic != "samples") continue;
        // Sequence and set index must both continue from 0 without a gap, so a lost, repeated or
        // reordered batch fails at once, and batches ends up as the number received.
        ASSERT_EQ(u64At(m->body, 16), batches++);  // batch sequence
        ASSERT_EQ(u64At(m->body, 40), nextIndex);  // first set's index
        const std::uint64_t firstTic = u64At(m->body, 48);
        const unsigned channels = u16At(m->body, 60), sets = u16At(m->body, 62);
        ASSERT_EQ(channels, 256u);
        for (unsigned s = 0; s < sets; ++s)
            for (unsigned c = 0; c < channels; ++c) {
                // Values start at byte 72 and are stored set by set, two bytes each: with 256
                // channels, set 1 channel 2 is at 72 + 2 * 258 = 588. The cast restores the sign,
                // so 0xFFFF reads as -1.
                const auto v =
                    static_cast<std::int16_t>(u16At(m->body, 72 + 2 * (s * channels + c)));
                ASSERT_EQ(v, kestsim::SyntheticSource::value(
                                 kSeed, c, static_cast<std::uint32_t>(firstTic + s)))
                    << "set " << nextIndex + s << " channel " << c;
            }
        nextIndex += sets;
    }
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(marker);
    // The checks in the loop rule out gaps between batches; this one also rules out sets missing
    // at the end.
    EXPECT_EQ(nextIndex, sent);

    KestPublishStatus status{};
    ASSERT_EQ(kest_publish_status(&status), 0);
    EXPECT_EQ(status.publishing, 1);
    EXPECT_EQ(status.curve, 0);
    EXPECT_EQ(status.setsPublished, sent);
    EXPECT_EQ(status.batchesPublished, batches);
    EXPECT_EQ(status.fanOutDroppedBatches, 0u);
    EXPECT_EQ(status.queueDroppedBatches, 0u);
    // Publishing stops independently of the session, which is still open here.
    EXPECT_EQ(kest_publish_stop(), 0);
    ASSERT_EQ(kest_publish_status(&status), 0);
    EXPECT_EQ(status.publishing, 0);
    stopEnsCommunicationSession(0);
}

TEST(NetworkStream, TheEnvironmentVariableWinsOverTheSettingAndPublishesFromTheStart) {
    kesttest::TempDir dir;
    // Two different ports, so the one that answers tells which of the two settings was used.
    const int settingPort = kesttest::freePortPair(), variablePort = kesttest::freePortPair();
    dir.write("TestKestLib.ini",
              "[KestLibSettings]\nPublishEndpoint=" + endpointOn(settingPort) + "\n");
    ::setenv("KEST_PUBLISH_ENDPOINT", endpointOn(variablePort).c_str(), 1);
    KestPublishStatus status{};
    // The variable and the settings file have to be in place before this call, since it is the one
    // that starts the library.
    ASSERT_EQ(kest_publish_status(&status), 0);  // the library starts: it publishes
    EXPECT_EQ(status.publishing, 1);
    zmq::context_t context{1};
    kesttest::TestSubscriber sub(context, endpointOn(variablePort));
    // The status does not show which endpoint is in use; a message arriving on the variable's port
    // does.
    EXPECT_FALSE(sub.until("meta", 5000).empty());
    ::unsetenv("KEST_PUBLISH_ENDPOINT");
}

TEST(NetworkStream, RefusalsSayWhy) {
    kesttest::TempDir dir;
    ::setenv("KEST_CERT_DIR", dir.file("certs").c_str(), 1);
    // The asterisk binds all network interfaces, so the stream would be reachable from other
    // machines. The new directory holds no keys, and the refusal must name the missing file by its
    // full path.
    const std::string anywhere = "tcp://*:" + std::to_string(kesttest::freePort());
    EXPECT_EQ(kest_publish_start(anywhere.c_str()), SESSION_SECURITY_API_PRIVATE_KEY_ERROR);
    const std::string text = getLastDebugString();
    EXPECT_NE(text.find("missing file " + dir.file("certs") + "/stream/server.secret"),
              std::string::npos)
        << text;
    // An address without a port is refused with a different code from the one for missing keys.
    EXPECT_EQ(kest_publish_start("tcp://127.0.0.1"), METHOD_EXECUTION_EXCEPTION);
    KestPublishStatus status{};
    ASSERT_EQ(kest_publish_status(&status), 0);
    // Neither refused start may leave a publisher running.
    EXPECT_EQ(status.publishing, 0);
    EXPECT_EQ(kest_publish_status(nullptr), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(kest_marker(nullptr, 0), 0);  // NULL reads as ""
    EXPECT_EQ(kest_host_time_for_tic(0, nullptr), METHOD_EXECUTION_EXCEPTION);
}

TEST(NetworkStream, AStartWithoutAnEndpointPublishesOnLoopback) {
    kesttest::TempDir dir;
    // With NULL and no configured endpoint the library falls back to a fixed loopback address,
    // which the debug text names whether or not the start succeeds.
    const int rc = kest_publish_start(nullptr);  // nothing configured
    const std::string text = getLastDebugString();
    // 5555 may be taken on a busy machine: then the refusal names it.
    EXPECT_TRUE(rc == 0 || rc == METHOD_EXECUTION_EXCEPTION) << rc;
    EXPECT_NE(text.find("tcp://127.0.0.1:5555"), std::string::npos) << text;
    // Stopping returns 0 in both cases, also when the start was refused and there is nothing to
    // stop.
    EXPECT_EQ(kest_publish_stop(), 0);
}
