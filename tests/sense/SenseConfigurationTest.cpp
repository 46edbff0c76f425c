// Sense configuration: the commands' payloads byte by byte (the expected bytes
// are written out by hand from the command layouts), what is queued, awaited
// or written directly, the refusals while streaming, and the filter codes.
#include <gtest/gtest.h>

#include "SenseTestSupport.h"
#include "config/ConfigFileBuilder.h"
#include "core/ConfigFileSnapshot.h"
#include "core/SensingService.h"
#include "protocol/wire/MessageIds.h"
#include "sense/SenseCommands.h"
#include "support/TempDir.h"

using namespace kesttest;
using namespace KestLib;
namespace SC = ServerModel::SenseCommands;

namespace {
// Runs the real service on fakes: senseHost records what would be sent, in sent and transactions,
// and returns awaitedResult for awaited sends. Members are built in declaration order, so service
// has to stay last because its constructor is given the others. Each test makes its own rig, which
// starts with 4 channels in the data queue and no stream running.
struct ServiceRig {
    FakeSenseHost senseHost;
    FakeHost protocolHost;
    KestLib::ManualTimerService timers;
    ServerModel::SM_Utility ring{"/unused", false};
    ServerModel::ConfigFileSnapshot config;
    ServerModel::SensingService service{senseHost, protocolHost, config, "", ring, timers};
};

// The parentheses matter: with braces the two arguments would be read as a list of two bytes
// instead of a count and a value.
Bytes repeat(std::size_t n, std::uint8_t b) {
    return Bytes(n, b);
}
}  // namespace

TEST(SenseCommands, PayloadsByteByByte) {
    // One mask bit per channel: 256 channels fill 32 bytes, all ones. The samples per packet and
    // the rate code follow as one byte each.
    Bytes channel = repeat(32, 0xFF);
    channel.push_back(0x02);
    channel.push_back(0x01);
    EXPECT_EQ(SC::channelForm(SC::allChannelsMask(), 2, 1), channel);
    // The channel count takes two bytes, low byte first: 256 is 0x0100 and goes out as 00 01.
    EXPECT_EQ(SC::countForm(256, 4, 0), (Bytes{0x00, 0x01, 0x04, 0x00}));
    EXPECT_EQ(SC::countForm(0x1234, 8, 2), (Bytes{0x34, 0x12, 0x08, 0x02}));
    // The two lists are interleaved, negative input first, so channel i sits at bytes 2i and 2i +
    // 1.
    EXPECT_EQ(SC::muxPayload(Bytes{1, 2}, Bytes{3, 4}), (Bytes{1, 3, 2, 4}));

    // Two bytes for each of 256 channels make 512. The negative input stays at 32 while the
    // positive one is the channel number modulo 32, so channel 255 ends the payload with 31.
    const auto def = SC::defaultMux(false);
    const Bytes mux = SC::muxPayload(def.negative, def.positive);
    ASSERT_EQ(mux.size(), 512u);
    EXPECT_EQ(Bytes(mux.begin(), mux.begin() + 6), (Bytes{32, 0, 32, 1, 32, 2}));
    EXPECT_EQ(mux[62], 32);
    EXPECT_EQ(mux[63], 31);
    EXPECT_EQ(mux[64], 32);  // channel 32 starts again at contact index 0
    EXPECT_EQ(mux[65], 0);
    EXPECT_EQ(mux[511], 31);
    // Reversing swaps the roles: the negative input now counts through the contacts and the
    // positive one stays at 32.
    const auto rev = SC::defaultMux(true);
    const Bytes revMux = SC::muxPayload(rev.negative, rev.positive);
    EXPECT_EQ(Bytes(revMux.begin(), revMux.begin() + 4), (Bytes{0, 32, 1, 32}));
}

TEST(SenseCommands, TheFileMultiplexerUsesContactNumbersMinusOne) {
    // The third field supplies the positive contact and the fourth the negative one. Contact 0
    // stands for the reference, and the last entry has values above one byte to show that just the
    // low byte counts.
    std::vector<SenseChannel> channels = {{"C3", "S0", 3, 0, "", ""},
                                          {"C1", "S1", 1, 5, "", ""},
                                          {"C", "S2", 0x0102, 0x0100, "", ""}};
    const auto pos = SC::getSenseSettings(true, channels);
    const auto neg = SC::getSenseSettings(false, channels);
    ASSERT_TRUE(pos && neg);
    const Bytes mux = SC::muxPayload(*neg, *pos);
    // channel 0: reference 0 -> 32, contact 3 -> 2; channel 1: 5 -> 4, 1 -> 0;
    // channel 2: low bytes 0x00 -> 32 and 0x02 -> 1; beyond: 63, 63.
    EXPECT_EQ(Bytes(mux.begin(), mux.begin() + 8), (Bytes{32, 2, 4, 0, 32, 1, 63, 63}));
    // The payload keeps its full 512 bytes however few channels the file lists; the unused ones
    // are filled with 63.
    EXPECT_EQ(mux[511], 63);
    // One channel more than the 256 that the payload can hold gives an empty result instead of a
    // truncated list.
    channels.resize(257);
    EXPECT_FALSE(SC::getSenseSettings(true, channels));
}

TEST(SenseCommands, FileNamesAreSentAsUtf16WithoutTerminator) {
    // Ten characters at two bytes each; a terminator or a byte order mark would make it 22.
    EXPECT_EQ(SC::utf16le("samples.ns").size(), 20u);
    // Two and three UTF-8 bytes each become one 16-bit unit, low byte first: U+00E9 gives E9 00
    // and U+20AC gives AC 20.
    EXPECT_EQ(SC::utf16le("a\xC3\xA9\xE2\x82\xAC"), (Bytes{0x61, 0, 0xE9, 0, 0xAC, 0x20}));
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(SC::utf16le("\xF0\x9F\x98\x80"),
              (Bytes{0x3D, 0xD8, 0x00, 0xDE}));  // a surrogate pair
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD; the conversion does
    // not fail.
    EXPECT_EQ(SC::utf16le("\xFF"), (Bytes{0xFD, 0xFF}));
}

TEST(SensingService, ConfiguringFromTheExportQueuesTheChannelFormAndSetsTheQueue) {
    ServiceRig rig;
    EXPECT_EQ(rig.service.configureSenseForExport(true, 4, 1), 0);
    ASSERT_EQ(rig.senseHost.sent.size(), 1u);
    const SentCommand& c = rig.senseHost.sent[0];
    EXPECT_EQ(c.way, "queued");
    EXPECT_EQ(c.label, "configureSenseFromExport");
    EXPECT_EQ(c.mainId, SENSE);
    EXPECT_EQ(c.subId, SENSE_WRITE_SENSE_CH_CFG);
    Bytes expected = repeat(32, 0xFF);
    expected.push_back(4);
    expected.push_back(1);
    EXPECT_EQ(c.payload, expected);
    // The local queue changes together with the command: the full mask makes it 256 channels, the
    // second argument sets 4 samples per packet, and rate code 1 gives a count increment of 2.
    auto& q = rig.service.getSenseDataQueue();
    EXPECT_EQ(q.getNumChannels(), 256);
    EXPECT_EQ(q.getSamplesPerPacket(), 4);
    EXPECT_EQ(q.getSampleCountIncrement(), 2);
}

TEST(SensingService, TheExportChecksComeBeforeAnythingIsSent) {
    struct Case {
        bool configured;
        int channels, spp, rate, result;
    };
    // The packet size counts the channels the queue holds now.
    for (const Case& c : {Case{false, 256, 2, 2, SENSE_CONFIG_NOT_SET_ERROR},
                          Case{true, 256, 5, 2, SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR},
                          Case{true, 4, 257, 2, SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR},
                          Case{true, 256, 2, 3, SENSE_CONFIG_INVALID_DATA_RATE_ERROR},
                          Case{true, 256, 2, -1, SENSE_CONFIG_INVALID_DATA_RATE_ERROR}}) {
        ServiceRig rig;
        // Has to come before the call, since the size check reads this count and a new queue holds
        // just 4 channels.
        rig.service.getSenseDataQueue().setNumChannels(c.channels);
        EXPECT_EQ(rig.service.configureSenseForExport(c.configured, c.spp, c.rate), c.result);
        EXPECT_TRUE(rig.senseHost.sent.empty());
    }
    ServiceRig rig;  // 4 channels x 2 bytes x 256 sets = 2048 bytes: accepted
    EXPECT_EQ(rig.service.configureSenseForExport(true, 256, 2), 0);
}

TEST(SensingService, DefaultSensingIsOneAwaitedTransactionOfTwoCommands) {
    ServiceRig rig;
    // With a timeout the channel form and the multiplexer travel as one transaction and the caller
    // gets its result; the overload without one queues them separately.
    EXPECT_EQ(rig.service.configureDefaultSensing(false, 700), 0);
    ASSERT_EQ(rig.senseHost.transactions.size(), 1u);
    const auto& t = rig.senseHost.transactions[0];
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].way, "awaited");
    EXPECT_EQ(t[0].label, "configureDefaultSensing");
    // The defaults are 2 samples per packet and rate code 2, behind the full channel mask.
    Bytes channel = repeat(32, 0xFF);
    channel.push_back(2);
    channel.push_back(2);
    EXPECT_EQ(t[0].payload, channel);
    EXPECT_EQ(t[1].subId, SENSE_WRITE_SENSE_MUX_CFG);
    EXPECT_EQ(t[1].payload.size(), 512u);
    EXPECT_EQ(rig.senseHost.lastTimeout, 700);
    // Behind whatever was queued before it.
    EXPECT_TRUE(rig.senseHost.queuedSynch.at(0));
    EXPECT_EQ(rig.service.getSenseDataQueue().getNumChannels(), 256);
}

TEST(SensingService, DefaultSensingWithoutAFileQueuesTwoTransactions) {
    ServiceRig rig;
    EXPECT_EQ(rig.service.configureDefaultSensing(true), 0);
    // Here each command is a transaction of its own, the channel form ahead of the multiplexer.
    ASSERT_EQ(rig.senseHost.transactions.size(), 2u);
    EXPECT_EQ(rig.senseHost.transactions[0][0].label, "configureSense2");
    EXPECT_EQ(rig.senseHost.transactions[1][0].label, "ConfigureMux Command");
    EXPECT_EQ(rig.senseHost.transactions[1][0].way, "queued");
    // The argument true selects the reversed multiplexer, so the counting contact comes first in
    // each pair.
    EXPECT_EQ(Bytes(rig.senseHost.transactions[1][0].payload.begin(),
                    rig.senseHost.transactions[1][0].payload.begin() + 4),
              (Bytes{0, 32, 1, 32}));
}

TEST(SensingService, TheFilesSenseChannelsBecomeTheMultiplexerAwaited) {
    ServiceRig rig;
    ConfigSpec spec = exampleSpec();
    spec.senseChannels = {{"Contact3", "S", 3, 0, "LFP", ""}};
    TempDir dir;
    dir.write("one.kcfg", buildConfigFile(spec));
    auto file = std::make_shared<KestConfigFile>(dir.file("one.kcfg"));
    ASSERT_EQ(file->readFile(), 0);
    // The service takes the file from the published snapshot, together with the result of reading
    // it; 0 marks the file as usable.
    rig.config.publish(file, 0);
    EXPECT_EQ(rig.service.applySenseDataFromConfigFile(true), 0);
    ASSERT_EQ(rig.senseHost.sent.size(), 1u);
    EXPECT_EQ(rig.senseHost.sent[0].way, "awaited");
    const Bytes& mux = rig.senseHost.sent[0].payload;
    // Contact 3 becomes 2 and reference 0 becomes 32, negative first; the second channel is not in
    // the file and gets 63, 63.
    EXPECT_EQ(Bytes(mux.begin(), mux.begin() + 4), (Bytes{32, 2, 63, 63}));
    EXPECT_EQ(rig.service.getSenseDataQueue().getNumChannels(), 4);  // not touched
    // The same readable file, now published with an error: that code is handed back unchanged and
    // nothing more is sent, so the count below stays at 1.
    rig.config.publish(file, static_cast<int>(CFILE_EOF_NOT_DETECTED_ERROR));
    EXPECT_EQ(rig.service.applySenseDataFromConfigFile(true),
              static_cast<int>(CFILE_EOF_NOT_DETECTED_ERROR));
    EXPECT_EQ(rig.senseHost.sent.size(), 1u);
}

TEST(SensingService, WhileStreamingConfigurationIsRefusedAndNothingIsSent) {
    ServiceRig rig;
    // Sets the mode on the stream itself, without a start command, so anything found in sent later
    // could come only from the calls below.
    rig.service.stream().setStreamingMode(true);
    const int refused = METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS;
    EXPECT_EQ(rig.service.configureSensing(2, 2, 100), refused);
    EXPECT_EQ(rig.service.configureDefaultSensing(false, 100), refused);
    EXPECT_EQ(rig.service.configureDefaultSensing(false), refused);
    EXPECT_EQ(rig.service.configureSenseFromExport(2, 2), refused);
    EXPECT_EQ(rig.service.startSensing(100), refused);
    EXPECT_EQ(rig.service.configureSenseSimFile("x"), refused);
    EXPECT_TRUE(rig.senseHost.sent.empty());
    // Still the initial 4: the refusal comes before the queue is changed, so a running stream
    // keeps the layout it is being read with.
    EXPECT_EQ(rig.service.getSenseDataQueue().getNumChannels(), 4);
}

TEST(SensingService, StartAndStopSendTheStreamCommandsAndSwitchTheMode) {
    ServiceRig rig;
    EXPECT_EQ(rig.service.stopSensing(100), 0);  // not streaming: nothing sent
    EXPECT_TRUE(rig.senseHost.sent.empty());
    // A start that the device refuses must leave streaming mode again, otherwise later
    // configuration calls would be refused with no stream running.
    rig.senseHost.awaitedResult = static_cast<int>(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT);
    EXPECT_EQ(rig.service.startSensing(50), static_cast<int>(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT));
    EXPECT_FALSE(rig.service.isStreamingMode());
    rig.senseHost.awaitedResult = 0;
    // No stream message comes: the start times out but stays in streaming mode.
    EXPECT_EQ(rig.service.startSensing(5), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    EXPECT_TRUE(rig.service.isStreamingMode());
    EXPECT_EQ(rig.senseHost.sent.back().mainId, STREAM);
    EXPECT_EQ(rig.senseHost.sent.back().subId, STREAM_START);
    // Even a stop that gets no answer ends the mode, so the caller is not locked out of
    // configuring.
    rig.senseHost.awaitedResult = static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED);
    EXPECT_EQ(rig.service.stopSensing(50), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    EXPECT_FALSE(rig.service.isStreamingMode());  // left whatever the result
    // The start without waiting also has to set the mode, since stopSensing sends nothing when no
    // stream is on.
    rig.service.startStreaming(0);
    EXPECT_EQ(rig.senseHost.sent.back().way, "direct");
    // Timeout 0 writes without waiting: awaitedResult still holds the timeout error, yet the call
    // returns 0.
    EXPECT_EQ(rig.service.stopSensing(0), 0);
    EXPECT_EQ(rig.senseHost.sent.back().way, "direct");
    EXPECT_EQ(rig.senseHost.sent.back().subId, STREAM_STOP);
    EXPECT_FALSE(rig.service.isStreamingMode());
}

TEST(SensingService, CountFormAndBlankingAreWrittenDirectly) {
    ServiceRig rig;
    // 300 is 0x012C, so the payload begins 2C 01. Unlike the channel form, this one leaves the
    // queue's channel count alone, as the last check shows.
    rig.service.configureSense(300, 1, 0);
    rig.service.senseWriteBlankingValue(0x01020304);
    ASSERT_EQ(rig.senseHost.sent.size(), 2u);
    EXPECT_EQ(rig.senseHost.sent[0].way, "direct");
    EXPECT_EQ(rig.senseHost.sent[0].payload, (Bytes{0x2C, 0x01, 0x01, 0x00}));
    EXPECT_EQ(rig.senseHost.sent[1].subId, SENSE_WRITE_SENSE_BLANK_VAL);
    // The blanking value is a 32-bit number sent low byte first.
    EXPECT_EQ(rig.senseHost.sent[1].payload, (Bytes{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(rig.service.getSenseDataQueue().getNumChannels(), 4);
}

TEST(SensingService, FilterCodesMapToFirmwareValues) {
    ServiceRig rig;
    // The code -4 asks for the default. The arguments are references, and the code actually chosen
    // is written back into them: 6, 9 and 1, each of which maps to firmware value 0.
    int a = -4, b = -4, c = -4;
    ASSERT_EQ(rig.service.setFilterValues(a, b, c), 0);
    EXPECT_EQ(std::tie(a, b, c), std::make_tuple(6, 9, 1));
    ASSERT_EQ(rig.senseHost.transactions.size(), 1u);
    const auto& t = rig.senseHost.transactions[0];
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].subId, SENSE_WRITE_INPUT_LPF);
    EXPECT_EQ(t[1].subId, SENSE_WRITE_OUTPUT_LPF);
    EXPECT_EQ(t[2].subId, SENSE_WRITE_HPF);
    for (const auto& cmd : t) EXPECT_EQ(cmd.payload, (Bytes{9, 0}));
    EXPECT_EQ(t[0].label, "setFilterValues");

    struct Case {
        int code;
        int fw;
    };
    // For the first low pass the firmware value falls as the code rises: 4, 5, 6 give 2, 1, 0.
    for (const Case& k : {Case{4, 2}, Case{5, 1}, Case{6, 0}}) {
        // The code -1 keeps a filter as it is and sends no command for it, so the last command
        // sent belongs to the filter under test.
        int x = k.code, y = -1, z = -1;
        ASSERT_EQ(rig.service.setFilterValues(x, y, z), 0);
        EXPECT_EQ(rig.senseHost.sent.back().payload, (Bytes{9, static_cast<std::uint8_t>(k.fw)}));
    }
    // The second low pass is not a plain countdown: 7, 8, 9 give 3, 1, 0, with 2 left out.
    for (const Case& k : {Case{7, 3}, Case{8, 1}, Case{9, 0}}) {
        int x = -1, y = k.code, z = -1;
        ASSERT_EQ(rig.service.setFilterValues(x, y, z), 0);
        EXPECT_EQ(rig.senseHost.sent.back().payload, (Bytes{9, static_cast<std::uint8_t>(k.fw)}));
    }
    // All kept: an empty transaction is still queued.
    const std::size_t before = rig.senseHost.transactions.size();
    // The loops ended on codes 6 and 9 and the high pass was never changed, so keeping all three
    // writes back 6, 9, 1.
    a = b = c = -1;
    ASSERT_EQ(rig.service.setFilterValues(a, b, c), 0);
    EXPECT_EQ(std::tie(a, b, c), std::make_tuple(6, 9, 1));
    EXPECT_EQ(rig.senseHost.transactions.size(), before + 1);
    EXPECT_EQ(rig.senseHost.transactions.back()[0].mainId, 0);  // no command
}

TEST(SensingService, AWrongFilterCodeSendsNothingAndRestoresTheStore) {
    ServiceRig rig;
    // Codes other than the defaults, so a store that fell back to its defaults would not pass for
    // a restored one.
    int a = 4, b = 8, c = 1;
    ASSERT_EQ(rig.service.setFilterValues(a, b, c), 0);
    const std::size_t sent = rig.senseHost.transactions.size();
    // The e fields are what the arguments hold after the call: the wrong one is replaced by its
    // own error code and the others keep what was passed in.
    struct Case {
        int a, b, c;
        int ea, eb, ec;
    };
    for (const Case& k : {Case{2, 9, 1, SENSE_LOW_PASS_FILTER1_VALUE_ERROR, 9, 1},
                          Case{5, 10, 1, 5, SENSE_LOW_PASS_FILTER2_VALUE_ERROR, 1},
                          Case{5, 7, 2, 5, 7, SENSE_HIGH_PASS_FILTER_VALUE_ERROR}}) {
        int x = k.a, y = k.b, z = k.c;
        EXPECT_EQ(rig.service.setFilterValues(x, y, z), SENSE_SET_FILTER_METHOD_ERROR);
        EXPECT_EQ(std::tie(x, y, z), std::tie(k.ea, k.eb, k.ec));
        int ga, gb, gc;
        rig.service.getFilterValues(ga, gb, gc);
        // In the second row 5 is a valid first code, but 10 fails after it; the store must still
        // read 4, 8, 1, so no part of a refused set is kept.
        EXPECT_EQ(std::make_tuple(ga, gb, gc), std::make_tuple(4, 8, 1));
    }
    EXPECT_EQ(rig.senseHost.transactions.size(), sent);
}

TEST(SensingService, TheSimulatorFileIsLookedUpAsGivenAndInTheDataFolder) {
    ServiceRig rig;
    TempDir dir;  // the data folder
    EXPECT_EQ(rig.service.configureSenseSimFile("absent.ns2"),
              static_cast<int>(SESSION_ENS_SIM_DATA_FILE_NOT_FOUND));
    EXPECT_TRUE(rig.senseHost.sent.empty());
    // The rig was built before this folder existed, so the folder has to be looked up at the call
    // and not when the service is constructed.
    dir.write("rec01.ns2x", "x");  // 10 characters, only in the data folder
    ASSERT_EQ(rig.service.configureSenseSimFile("rec01.ns2x"), 0);
    ASSERT_EQ(rig.senseHost.sent.size(), 1u);
    const SentCommand& c = rig.senseHost.sent[0];
    EXPECT_EQ(c.way, "queued");
    EXPECT_EQ(c.mainId, SIMULATION_SET);
    EXPECT_EQ(c.subId, SIMULATE_ENS_DATA_FROM_FILE);
    EXPECT_EQ(c.payload.size(), 20u);
    EXPECT_EQ(c.payload, SC::utf16le("rec01.ns2x"));  // the bare name, not the joined path
}

TEST(SensingService, AwaitedSendsWithoutALinkFailAtOnce) {
    ServiceRig rig;
    rig.senseHost.linkUp = false;
    // The result is the same code as for an expired wait, so the caller cannot tell the two apart
    // by it; the long timeout would make a real wait noticeable.
    EXPECT_EQ(rig.service.startSensing(10000), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    EXPECT_TRUE(rig.senseHost.sent.empty());
}

// The resume after a link loss sends the sense configuration as last sent (one
// command per kind, in the order last sent), awaited, then the stream start.
TEST(SensingService, AResumeSendsTheConfigurationAsLastSentThenTheStreamStart) {
    ServiceRig rig;
    ASSERT_EQ(rig.service.configureDefaultSensing(false, 100), 0);  // channels (2, 2) and mux
    // Replaces the remembered channel form (2, 2) and moves it behind the multiplexer, which is
    // now the older of the two.
    ASSERT_EQ(rig.service.configureSenseFromExport(4, 1), 0);       // channels again
    int lpf1 = LPF1_100_HZ_SETTING, lpf2 = KEST_KEEP_PREVIOUS_VALUE, hpf = KEST_KEEP_PREVIOUS_VALUE;
    ASSERT_EQ(rig.service.setFilterValues(lpf1, lpf2, hpf), 0);
    rig.service.senseWriteBlankingValue(7);
    rig.service.sessionSettings(true);
    // The timed-out start leaves streaming mode on, which gives the link loss below a stream to
    // interrupt.
    ASSERT_EQ(rig.service.startSensing(5), static_cast<int>(METHOD_PROCESSING_TIMEOUT_EXPIRED));
    rig.service.stream().linkLost("the ENS closed the connection");
    EXPECT_FALSE(rig.service.isStreamingMode());
    auto gate = rig.service.sampleReadGate();
    EXPECT_TRUE(gate.read);  // the gap reads on
    // Leaves the list empty, so that it later holds just what the resume sends.
    rig.senseHost.sent.clear();

    rig.senseHost.linkUp = false;  // the link went again before the resume
    // A resume without a link fails before sending anything and does not use up the pending
    // resume: the next call succeeds.
    EXPECT_EQ(rig.service.resumeStream(), static_cast<int>(SESSION_NOT_STARTED_ERROR));
    EXPECT_TRUE(rig.senseHost.sent.empty());
    rig.senseHost.linkUp = true;
    ASSERT_EQ(rig.service.resumeStream(), 0);
    struct Expected {
        std::uint16_t mainId, subId;
        Bytes payload;
    };
    const auto def = SC::defaultMux(false);
    // The multiplexer leads because the channel form was sent again after it. The filters that
    // were kept never produced a command, so just the input low pass is repeated.
    const std::vector<Expected> expected = {
        {SENSE, SENSE_WRITE_SENSE_MUX_CFG, SC::muxPayload(def.negative, def.positive)},
        {SENSE, SENSE_WRITE_SENSE_CH_CFG, SC::channelForm(SC::allChannelsMask(), 4, 1)},
        {SENSE, SENSE_WRITE_INPUT_LPF, Bytes{9, 1}},
        {SENSE, SENSE_WRITE_SENSE_BLANK_VAL, Bytes{7, 0, 0, 0}},
        {STREAM, STREAM_START, {}}};
    ASSERT_EQ(rig.senseHost.sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& sent = rig.senseHost.sent[i];
        // Awaited even for the blanking value, which was first written directly, so a refusal by
        // the device can stop the resume.
        EXPECT_EQ(sent.way, "awaited") << i;
        EXPECT_EQ(sent.mainId, expected[i].mainId) << i;
        EXPECT_EQ(sent.subId, expected[i].subId) << i;
        EXPECT_EQ(sent.payload, expected[i].payload) << i;
    }
    EXPECT_TRUE(rig.service.isStreamingMode());
    // A successful resume clears the loss text, so readers see no error from the gap.
    EXPECT_EQ(rig.service.sampleReadGate().lostText, "");

    // A device that refuses the resumed start: the stream stays ended, and
    // the reads say why once the sets from before are read.
    rig.service.stream().linkLost("the ENS reset the connection");
    rig.senseHost.awaitedResult = static_cast<int>(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT);
    EXPECT_EQ(rig.service.resumeStream(), static_cast<int>(COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT));
    // A refusal by the device ends the attempt for good, unlike the missing link above, after
    // which the resume could be tried again.
    EXPECT_FALSE(rig.service.stream().resumePending());
    gate = rig.service.sampleReadGate();
    EXPECT_TRUE(gate.read);
    // With no resume to wait for, a reader must not block: it takes the sets still held and then
    // gets the loss text, which carries the reason given to linkLost.
    EXPECT_FALSE(gate.block);
    EXPECT_EQ(gate.lostText, "The link to the ENS was lost: the ENS reset the connection");
    // Stopping the session closes the gate, including for sets left from before the loss.
    rig.service.sessionStopped();
    EXPECT_FALSE(rig.service.sampleReadGate().read);
}
