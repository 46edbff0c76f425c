// Sensing through the exported functions, with kest-ens-sim as the device: its
// seeded source predicts every value, its control socket reports what it sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/ConfigFileBuilder.h"
#include "kestlib.h"
#include "sim/SyntheticSource.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Clock = std::chrono::steady_clock;
// Goes to the emulator as --seed and into the expected values. The two must be the same number for
// the comparisons to hold.
constexpr std::uint64_t kSeed = 4711;

// Parallel vectors: tics[i] and values[i] belong to the same set, and values[i] holds one sample
// per channel asked for.
struct Sets {
    std::vector<std::uint32_t> tics;
    std::vector<std::vector<short>> values;
};

// Matches the text form in which the emulator reports its multiplexer: the bytes 32, 0, 33 become
// 20-00-21.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Opens a session with a seeded emulator but loads no configuration; the tests do that themselves,
// as one of them checks what happens before it. A sample depends on seed, channel and tic alone,
// so a test can work out the expected value of any set it receives.
class Sensing : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", control().c_str(), 1);
        // Parallel tests each get their own shared-memory objects.
        suffix = ".sensing-test-" + std::to_string(::getpid());
        ::setenv("KEST_SHM_NAME_SUFFIX", suffix.c_str(), 1);
        const int port = kesttest::freePort();
        // The library must be told the port before the session starts; the emulator gets the same
        // number as its last argument.
        ASSERT_EQ(configureEnsPortNumber(port), 0);
        std::vector<std::string> args = {"--control", control(), "--quiet", "--seed",
                                         std::to_string(kSeed)};
        args.insert(args.end(), extraOptions.begin(), extraOptions.end());
        args.insert(args.end(), {"false", "50", "true", "4", std::to_string(port)});
        sim = std::make_unique<kesttest::SimProcess>(kesttest::SimLaunch{args, {}, "", 15000});
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000),
                  UNCONFIRMED_SESSION_STARTED_SUCCESS);
    }
    void TearDown() override {
        // A test may leave the stream and the session running or stopped, so both stops are tried
        // and their results ignored. The emulator goes last, when the library no longer needs it.
        stopSensing(500);
        stopEnsCommunicationSession(0);
        sim.reset();
    }
    std::string control() const { return dir.file("sim.sock"); }
    kesttest::SimControl& ctl() {
        if (!ctlClient) ctlClient = std::make_unique<kesttest::SimControl>(control());
        return *ctlClient;
    }
    // Asks the emulator at each call, which is what lets the polling loops below see a change.
    kesttest::Json sense() { return ctl().call("state")["sense"]; }

    // A configuration file with 256 sense channels: contact i % 40 + 1, and
    // reference 0 (none) for every third channel, else contact 34.
    std::string write256ChannelFile() {
        kesttest::ConfigSpec spec = kesttest::exampleSpec();
        spec.senseChannels.clear();
        for (std::uint16_t i = 0; i < 256; ++i) {
            const std::string n = std::to_string(i);
            spec.senseChannels.push_back({"C" + n, "S" + n, static_cast<std::uint16_t>(i % 40 + 1),
                                          static_cast<std::uint16_t>(i % 3 == 0 ? 0 : 34), "LFP",
                                          "channel " + n});
        }
        dir.write("256.kcfg", kesttest::buildConfigFile(spec));
        return dir.file("256.kcfg");
    }

    // Reads sets until `wanted` came (bounded by a deadline).
    Sets collect(int channels, std::size_t wanted, unsigned blockMs = 200) {
        Sets s;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Room for 1000 sets, twice the most that one call below asks for.
        std::vector<unsigned> tics(1000);
        std::vector<short> values(1000 * static_cast<std::size_t>(channels));
        while (s.tics.size() < wanted && Clock::now() < deadline) {
            // In and out: the number asked for, then the number received. Asking for no more than
            // is still missing keeps the result from exceeding `wanted` and leaves later sets for
            // the next read.
            unsigned n = static_cast<unsigned>(std::min<std::size_t>(wanted - s.tics.size(), 500));
            const int rc = getNextSampleSet(channels, &n, tics.data(), values.data(), blockMs);
            // Both 0 and 1 are successes. Another code ends the read early, and the caller then
            // notices it by the number of sets.
            EXPECT_TRUE(rc == 0 || rc == 1) << rc;
            if (rc != 0 && rc != 1) break;
            for (unsigned i = 0; i < n; ++i) {
                s.tics.push_back(tics[i]);
                // Samples are packed set by set: with 4 channels, set 2 occupies elements 8 to 11.
                s.values.emplace_back(values.begin() + i * channels,
                                      values.begin() + (i + 1) * channels);
            }
        }
        return s;
    }

    // The sets of `s` follow each other at `increment` and carry the values of
    // the seeded source.
    static void expectSeededSource(const Sets& s, unsigned increment = 1) {
        // The first tic is accepted as it comes and only the steps after it are checked. A failed
        // ASSERT leaves this helper, not the test that called it.
        for (std::size_t i = 0; i < s.tics.size(); ++i) {
            if (i) {
                ASSERT_EQ(s.tics[i], s.tics[i - 1] + increment) << i;
            }
            for (std::size_t ch = 0; ch < s.values[i].size(); ++ch)
                ASSERT_EQ(s.values[i][ch], kestsim::SyntheticSource::value(
                                               kSeed, static_cast<unsigned>(ch), s.tics[i]))
                    << "set " << i << " channel " << ch;
        }
    }

    // Must outlive the emulator and the control client, which use the socket inside it; members
    // are destroyed in reverse order.
    kesttest::TempDir dir;
    std::vector<std::string> extraOptions;
    std::string suffix;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctlClient;
};

// A plain TEST without the fixture, so there is no emulator and no session. The start has to time
// out and say why.
TEST(SensingWithoutSession, AStreamThatCannotStartIsNotReportedAsStarted) {
    kesttest::TempDir dir;
    // A null path is accepted without a file, even before a session exists.
    ASSERT_EQ(configureExperiment(nullptr), 0);
    EXPECT_EQ(startSensing(100), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    const std::string text = getLastDebugString();
    EXPECT_NE(text.find("startSensing() failed"), std::string::npos) << text;
    EXPECT_NE(text.find("is the session started?"), std::string::npos) << text;
    EXPECT_EQ(stopSensing(100), 0);  // nothing to stop
    EXPECT_STREQ(getLastDebugString(), "stopSensing() Success!!");
}

TEST_F(Sensing, StreamsTheSeededSourceInOrderAndStops) {
    ASSERT_EQ(configureExperiment(write256ChannelFile().c_str()), 0);
    // The multiplexer the device got from the file: channel i's negative input
    // (reference - 1, or 32 for none) and positive input (contact - 1).
    std::vector<std::uint8_t> mux;
    // Channel 41, for example, has contact 2 and reference 34 in the file, which gives the bytes
    // 33 and 1.
    for (int i = 0; i < 256; ++i) {
        mux.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 32 : 33));
        mux.push_back(static_cast<std::uint8_t>(i % 40));
    }
    EXPECT_EQ(sense()["mux"].asString(), hexOf(mux));

    // The first argument is the number of sets per message, the second the rate index; the
    // device's state must show both below.
    ASSERT_EQ(configureSense(2, 2), 0);
    ASSERT_EQ(startSensing(3000), 0);
    EXPECT_STREQ(getLastDebugString(), "startSensing() Success!!");
    // At 500 sets a call this takes at least three reads, so the joins between reads are checked
    // for gaps too.
    const Sets sets = collect(256, 1500);
    ASSERT_EQ(sets.tics.size(), 1500u);
    expectSeededSource(sets);
    EXPECT_EQ(t_getDroppedSampleCount(), 0);
    EXPECT_EQ(t_getDuplicatedSampleCount(), 0);
    const auto state = sense();
    EXPECT_EQ(state["channels"].asInt(), 256);
    EXPECT_EQ(state["samples_per_packet"].asInt(), 2);
    EXPECT_EQ(state["rate_index"].asInt(), 2);

    ASSERT_EQ(stopSensing(1000), 0);
    EXPECT_FALSE(sense()["streaming"].asBool());
    // The flag alone would not show that the device went quiet, so its message count must also
    // stand still for 150 ms.
    const auto messages = sense()["messages"].asInt();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(sense()["messages"].asInt(), messages);
    // Count and channels are valid here, so the refusal can only come from the stopped stream.
    unsigned n = 10;
    std::vector<unsigned> tics(10);
    std::vector<short> values(10 * 256);
    EXPECT_EQ(getNextSampleSet(256, &n, tics.data(), values.data(), 0),
              METHOD_ERROR_NOT_IN_STREAMING_MODE);
}

TEST_F(Sensing, ASessionStopEndsStreamingSoTheNextSessionCanStream) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    ASSERT_EQ(startSensing(3000), 0);
    // Stopped without stopSensing: the device's reset ends its stream.
    ASSERT_EQ(stopEnsCommunicationSession(0), 0);
    unsigned n = 1;
    unsigned tic = 0;
    short values[256];
    EXPECT_EQ(getNextSampleSet(256, &n, &tic, values, 0), METHOD_ERROR_NOT_IN_STREAMING_MODE);
    ASSERT_EQ(startEnsCommunicationSession(0, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS);
    ASSERT_EQ(configureExperiment(nullptr), 0);
    // t_startSensing, because startSensing returns 0 even while a stream runs and would hide one
    // left over from the old session.
    EXPECT_EQ(t_startSensing(3000), 0);  // not refused as if the old stream still ran
    // collect returns at most the 200 sets asked for, so this demands all of them.
    EXPECT_GT(collect(256, 200).tics.size(), 199u);
}

TEST_F(Sensing, LossCountsEqualWhatTheEmulatorSkippedAndRepeated) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    ASSERT_EQ(configureSense(1, 2), 0);  // one set per message: a repeat is a duplicated tic
    ASSERT_EQ(startSensing(3000), 0);
    // The number before the colon is how many sets are left out: 7 here and 3 below make the 10
    // that skipped_sets must show.
    ctl().call("fault skip-samples 7:20");
    ctl().call("fault repeat-samples 40");
    ctl().call("fault skip-samples 3:60");
    // Must reach past the last fault, or the gaps counted below would not add up to 10.
    Sets sets = collect(4, 400);
    ASSERT_EQ(sets.tics.size(), 400u);
    const auto counters = ctl().call("faults")["counters"];
    const auto skipped = sense()["skipped_sets"].asInt();
    // Fatal: the expectations below hold only if all the faults took place.
    ASSERT_EQ(skipped, 10);
    ASSERT_EQ(counters["repeats"].asInt(), 1);
    // With 10 sets skipped and 1 repeated, the dropped count checked next comes to 9.
    EXPECT_EQ(t_getDuplicatedSampleCount(), 1);
    // Each duplicate takes one off the dropped count.
    EXPECT_EQ(t_getDroppedSampleCount(), skipped - 1);
    // The device's sets reach the caller as sent: the gaps, and the repeat.
    int gaps = 0, repeats = 0;
    for (std::size_t i = 1; i < sets.tics.size(); ++i) {
        // A step of 1 is the normal case, 0 a repeat, and 8 a gap of 7 sets, hence d - 1 below.
        // The subtraction is unsigned, so it stays right if the tic wraps around.
        const std::uint32_t d = sets.tics[i] - sets.tics[i - 1];
        if (d == 0) ++repeats;
        if (d > 1) gaps += static_cast<int>(d - 1);
        for (int ch = 0; ch < 4; ++ch)
            ASSERT_EQ(sets.values[i][ch], kestsim::SyntheticSource::value(kSeed, ch, sets.tics[i]));
    }
    EXPECT_EQ(gaps, 10);
    EXPECT_EQ(repeats, 1);
}

// The counterpart without a repeat: nothing is taken off the dropped count, which must be the full
// 5 + 12 = 17.
TEST_F(Sensing, DroppedSampleCountEqualsTheSetsTheEmulatorSkipped) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    ASSERT_EQ(configureSense(1, 2), 0);
    ASSERT_EQ(startSensing(3000), 0);
    ctl().call("fault skip-samples 5:10");
    ctl().call("fault skip-samples 12:50");
    const Sets sets = collect(4, 300);
    ASSERT_EQ(sets.tics.size(), 300u);
    const auto skipped = sense()["skipped_sets"].asInt();
    ASSERT_EQ(skipped, 17);
    EXPECT_EQ(t_getDroppedSampleCount(), skipped);
    EXPECT_EQ(t_getDuplicatedSampleCount(), 0);
}

// Each of the 20 rounds sends the flash read in both raw forms, as a single command and as a whole
// transaction, first with too little room for the answer and then with enough. The stream runs on
// meanwhile, so a mixed-up reply would show in the fields checked.
TEST_F(Sensing, RawExchangesGetTheirOwnAnswersWhileTheEmulatorStreams) {
    ASSERT_EQ(configureExperiment(write256ChannelFile().c_str()), 0);
    ASSERT_EQ(configureSense(2, 2), 0);
    ASSERT_EQ(startSensing(3000), 0);
    ASSERT_EQ(collect(256, 200).tics.size(), 200u);  // the stream runs
    // SPI_FLASH_READ of the 12-byte SSID item, and the same with VER_STATUS_PROTOCOL
    // as a whole transaction (header sequence number replaced when sent).
    const unsigned char readSsid[] = {0xFF, 0x1F, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0};
    const std::string ssid = "KEST-ENS-SIM";
    // Fields are 16 bits, low byte first. The 8-byte transaction header has the number of messages
    // at offset 2 and the length at offset 6. Each message begins with main id, sub id, sequence
    // number and payload length: here 4, 3, 40 and 12.
    std::vector<std::uint8_t> image = {0xFF, 0x3A, 2, 0, 0, 0, 0, 0, 4, 0, 3, 0, 40, 0, 12, 0};
    image.insert(image.end(), std::begin(readSsid), std::end(readSsid));
    image.insert(image.end(), {5, 0, 2, 0, 41, 0, 0, 0});
    // The length leaves out the 8-byte header: 16 + 12 + 8 = 36 bytes in all give 28.
    image[6] = static_cast<std::uint8_t>(image.size() - 8);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        unsigned char buffer[16];
        // A known filling shows whether the refused call touched the buffer: all 16 bytes must
        // still hold it afterwards.
        std::fill(std::begin(buffer), std::end(buffer), 0xCC);
        // Two bytes short of the item. The call must refuse rather than cut the answer, and leave
        // size as it was.
        int size = 10;
        ASSERT_EQ(t_sendRawEnsCommand(4, 3, readSsid, 12, buffer, &size, 2000),
                  RAW_CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH);
        EXPECT_EQ(size, 10);
        EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), 0xCC), 16);
        size = sizeof buffer;
        ASSERT_EQ(t_sendRawEnsCommand(4, 3, readSsid, 12, buffer, &size, 2000), 0);
        ASSERT_EQ(size, 12);
        EXPECT_EQ(std::string(buffer, buffer + 12), ssid);

        unsigned char answer[256];
        // Too small again: the header and the SSID response alone take 8 + 8 + 12 = 28 bytes.
        int answerSize = 20;
        ASSERT_EQ(t_sendRawEnsCommandBytes(image.data(), static_cast<int>(image.size()), answer,
                                           &answerSize, 2000),
                  RAW_CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH);
        EXPECT_EQ(answerSize, 20);
        answerSize = sizeof answer;
        ASSERT_EQ(t_sendRawEnsCommandBytes(image.data(), static_cast<int>(image.size()), answer,
                                           &answerSize, 2000),
                  0);
        // The answering transaction, not a stream transaction received meanwhile:
        // its messages are the two responses (after a status block, if any).
        ASSERT_GE(answerSize, 8);
        // Joins two bytes, low one first: 0xFF and 0x3A give 0x3AFF.
        const auto u16 = [&](int at) { return answer[at] | answer[at + 1] << 8; };
        // The two top bits are masked out because they may differ from what was sent; bit 15 is
        // used on its own below.
        EXPECT_EQ(u16(0) & 0x3FFF, 0x3AFF);
        EXPECT_EQ(u16(2), 2);
        EXPECT_EQ(8 + u16(6), answerSize);
        // Bit 15 announces a 16-byte status block after the header, which moves the first response
        // from offset 8 to 24.
        const int first = (u16(0) & 0x8000) ? 24 : 8;
        EXPECT_EQ(u16(first), 4);
        EXPECT_EQ(u16(first + 4), 40);
        // The text follows the 8-byte message header and is 12 bytes long, so the second response
        // starts at first + 20.
        EXPECT_EQ(std::string(answer + first + 8, answer + first + 20), ssid);
        EXPECT_EQ(u16(first + 20), 5);
        EXPECT_EQ(u16(first + 24), 41);
    }
    EXPECT_TRUE(sense()["streaming"].asBool());
}

// Streams twice, once for each way of recording, and compares the file line by line with the sets
// the library returned.
TEST_F(Sensing, RecordingReadBackMatchesTheSamplesReturned) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    for (const bool useRam : {false, true}) {
        SCOPED_TRACE(useRam ? "RAM recording" : "direct recording");
        const std::string name = useRam ? "ram.csv" : "direct.csv";
        // Armed before the start, so the file can hold the stream from its first set.
        ASSERT_EQ(t_setDataFileNames(name.c_str(), "stim.txt", useRam), 0);
        ASSERT_EQ(startSensing(3000), 0);
        const Sets sets = collect(256, 300);
        ASSERT_EQ(sets.tics.size(), 300u);
        ASSERT_EQ(stopSensing(1000), 0);
        // Every set streamed since the recording was armed is in the file, in
        // order. (Sets the first round streamed but nobody read come first in
        // the second round's reads.)
        std::istringstream file(dir.read(name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        // stoul stops at the comma and so reads just the tic.
        const auto firstTic = static_cast<std::uint32_t>(std::stoul(lines[0]));
        std::size_t j = 0;
        while (j < sets.tics.size() && sets.tics[j] != firstTic) ++j;
        // Also guards the comparison below: if the tic was not found, j is 300 and the loop would
        // compare nothing.
        ASSERT_LT(j, 100u) << "the recording's first set was not returned";
        std::size_t compared = 0;
        for (std::size_t i = 0; j + i < sets.tics.size(); ++i, ++compared) {
            ASSERT_LT(i, lines.size());
            // A line is the tic and the 256 values, each followed by a comma, and then CR LF.
            // getline took away the LF, so the CR is still there to compare.
            std::string expected = std::to_string(sets.tics[j + i]) + ",";
            for (short v : sets.values[j + i]) expected += std::to_string(v) + ",";
            ASSERT_EQ(lines[i], expected + "\r") << "line " << i;
        }
        // j is at most 99, so a loop that runs to its end compares at least 201 of the 300 sets.
        EXPECT_GE(compared, 200u);
        // No stimulation ran, so the stimulation file must exist in content as an empty text.
        EXPECT_EQ(dir.read("stim.txt"), "");
    }
}

TEST_F(Sensing, EmulatorPlaysTheSampleFileNamedForIt) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    EXPECT_EQ(configureSenseSimulationDataFromNs2File("missing.csv", 0),
              SESSION_ENS_SIM_DATA_FILE_NOT_FOUND);
    std::filesystem::copy_file(
        std::string(KEST_TEST_SOURCE_DIR) + "/tools/sim/samples/sample-8ch.csv",
        dir.file("sample-8ch.csv"));
    // Only in the data folder: the check passes, the emulator finds it there too.
    ASSERT_EQ(configureSenseSimulationDataFromNs2File("sample-8ch.csv", 0), 0);
    // The emulator may take up the file a little after the call returns, so its state is polled
    // for about 1 s.
    for (int i = 0; i < 100 && sense()["recording"].asString().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sense()["recording"].asString(), dir.file("sample-8ch.csv"));
    ASSERT_EQ(startSensing(3000), 0);
    // One channel more than the file has columns, to see what the device sends for it.
    const Sets sets = collect(9, 150);
    ASSERT_EQ(sets.tics.size(), 150u);
    for (std::size_t k = 0; k < sets.tics.size(); ++k) {
        ASSERT_EQ(sets.tics[k], sets.tics[0] + k);
        // The file's 64 rows start at the first set and repeat, so set 64 is row 0 again. The sign
        // changes every 16 rows: row 20, channel 2 gives -(2000 + 140 - 300) = -1840.
        const int row = static_cast<int>(k % 64);
        const int sign = (row / 16) % 2 ? -1 : 1;
        for (int c = 0; c < 8; ++c) ASSERT_EQ(sets.values[k][c], sign * (c * 1000 + row * 7 - 300));
        ASSERT_EQ(sets.values[k][8], 0);  // beyond the file's columns
    }
}

// The sets are read here first and then once more by each reader process, whose printed text must
// equal the one built from the library's answers.
TEST_F(Sensing, ReadersInAnotherProcessPrintTheSameRecordsInOrder) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    ASSERT_EQ(startSensing(3000), 0);
    // Reading the sets here must not take them from the readers, which have to print the same 400
    // from the first on.
    const Sets sets = collect(256, 400);
    ASSERT_EQ(sets.tics.size(), 400u);
    std::ostringstream expected;
    // Default sensing names no channel: they are numbered from 1.
    expected << "# tic";
    for (int c = 1; c <= 12; ++c) expected << " ch" << c;
    expected << '\n';
    for (std::size_t i = 0; i < sets.tics.size(); ++i) {
        expected << sets.tics[i];
        for (int c = 0; c < 12; ++c) expected << ' ' << sets.values[i][c];
        expected << '\n';
    }
    const std::string reader = std::string(KEST_TEST_BIN_DIR) + "/kest-ring-reader";
    const std::string script =
        std::string(KEST_TEST_SOURCE_DIR) + "/tools/ring-reader/kest_ring_reader.py";
    struct Case {
        const char* what;
        std::string command;
    };
    std::vector<Case> cases = {{"C reader", "'" + reader + "'"}};
    // sys.exit(False) is status 0, so the command succeeds from Python 3.8 on. With an older or
    // absent python3 just the C reader is tested.
    if (std::system("python3 -c 'import sys; sys.exit(sys.version_info < (3, 8))' 2>/dev/null") ==
        0)
        cases.push_back({"Python reader", "python3 '" + script + "'"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.file("reader.txt");
        // Channel and set counts must match the expected text. The output path is quoted for the
        // shell, and stderr stays out of the compared file.
        const std::string cmd =
            c.command + " --channels 12 --count 400 --idle-ms 3000 > '" + out + "' 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(dir.read("reader.txt"), expected.str());
    }
}

TEST_F(Sensing, SampleFunctionsCheckTheirArguments) {
    unsigned n = 0;
    unsigned tics[4] = {};
    short values[4 * 258] = {};
    // No configuration is loaded yet, which has to be refused before the arguments matter.
    EXPECT_EQ(configureSense(2, 2), SENSE_CONFIG_NOT_SET_ERROR);
    // One below and one above the accepted range of 1 to 1000. A refused call must leave n as it
    // was.
    for (unsigned bad : {0u, 1001u}) {
        n = bad;
        EXPECT_EQ(getNextSampleSet(4, &n, tics, values, 0),
                  SENSE_NUM_SAMPLES_OUT_OF_ACCEPTABLE_RANGE);
        EXPECT_EQ(n, bad);
    }
    n = 1;
    EXPECT_EQ(getNextSampleSet(257, &n, tics, values, 0),
              SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE);
    EXPECT_EQ(getNextSampleSet(0, &n, tics, values, 0), SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE);
    // Now that count and channels are valid the missing stream is reported. The calls above got
    // range errors without a stream too, so the arguments are checked first.
    EXPECT_EQ(getNextSampleSet(4, &n, tics, values, 0), METHOD_ERROR_NOT_IN_STREAMING_MODE);
    EXPECT_EQ(getNextSample(4, tics, values), METHOD_ERROR_NOT_IN_STREAMING_MODE);

    ASSERT_EQ(configureExperiment(write256ChannelFile().c_str()), 0);
    EXPECT_EQ(configureSense(2, 3), SENSE_CONFIG_INVALID_DATA_RATE_ERROR);
    // 4 sets of 256 two-byte samples are 2048 bytes, which still fits.
    ASSERT_EQ(configureSense(4, 2), 0);                                    // now 256 channels
    EXPECT_EQ(configureSense(5, 2), SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR);  // 2560 bytes
    ASSERT_EQ(startSensing(3000), 0);
    EXPECT_EQ(startSensing(3000), 0);  // the refusal is the core's, not passed on
    EXPECT_EQ(t_startSensing(3000), METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS);
    EXPECT_EQ(getNextSample(4, tics, values), SENSE_CHANNEL_COUNT_ERROR);  // the file has 256
    for (int bad : {0, -1, 259}) {
        // A marker value: a refused read must not write the tic.
        tics[0] = 7;
        EXPECT_EQ(getNextSample(bad, tics, values), SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE);
        EXPECT_EQ(tics[0], 7u);
    }
    std::vector<short> one(256);
    unsigned tic = 0;
    // Reads single sets until the answer is no longer 0, for about 1 s at most. The read after the
    // loop overwrites tic and samples, and it is that set which is checked.
    for (int i = 0; i < 200 && getNextSample(256, &tic, one.data()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(getNextSample(256, &tic, one.data()), METHOD_SUCCESS_MORE_SAMPLES_AVAIL);
    EXPECT_EQ(one[3], kestsim::SyntheticSource::value(kSeed, 3, tic));
}

TEST_F(Sensing, BlockingSetReadReturnsAsSoonAsEnoughArrived) {
    ASSERT_EQ(configureExperiment(nullptr), 0);
    ASSERT_EQ(startSensing(3000), 0);
    std::vector<unsigned> tics(1000);
    std::vector<short> values(1000 * 16);
    unsigned avail = 0;
    ASSERT_EQ(getNumSamplesAvail(&avail), 0);
    // 300 sets take about 300 ms to come; the wait may last 20 s.
    unsigned n = 300;
    const auto t0 = Clock::now();
    ASSERT_EQ(getNextSampleSet(16, &n, tics.data(), values.data(), 20000), 1);
    // The limit lies well between the 300 ms expected and the 20 s time-out: a read that sat out
    // its time-out fails, a slow machine passes.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(n, 300u);
    // A thousand cannot come within 50 ms: the wait ends at its time-out with fewer.
    n = 1000;
    // Running out of time is a success as well: the call returns 0 and sets n to what came, where
    // the full read above returned 1.
    ASSERT_EQ(getNextSampleSet(16, &n, tics.data(), values.data(), 50), 0);
    EXPECT_LT(n, 1000u);
    // A short read puts this mark behind its last tic. The element exists because n is below the
    // 1000 that the vector holds.
    EXPECT_EQ(tics[n], 0xFFFFFFFFu);
}

TEST_F(Sensing, FilterSettingsReachTheDevice) {
    // The arguments go both ways: the call replaces these values with the settings it applied.
    int a = -4, b = -4, c = -4;
    ASSERT_EQ(setFilterValues(&a, &b, &c), 0);
    EXPECT_EQ(a, LPF1_450_HZ_SETTING);
    EXPECT_EQ(b, LPF2_1700_HZ_SETTING);
    EXPECT_EQ(c, HPF_0_85_HZ_SETTING);
    // The kept value comes back as the setting in force, 0.85 Hz, and not as the placeholder
    // passed in.
    a = LPF1_50_HZ_SETTING, b = LPF2_100_HZ_SETTING, c = KEST_KEEP_PREVIOUS_VALUE;
    ASSERT_EQ(setFilterValues(&a, &b, &c), 0);
    EXPECT_EQ(c, HPF_0_85_HZ_SETTING);
    // The value 10 is not accepted for the second filter. The call marks that argument with an
    // error value and applies none of the three: the first filter stays at 50 Hz although 100 Hz
    // was valid.
    a = LPF1_100_HZ_SETTING, b = 10, c = 1;
    EXPECT_EQ(setFilterValues(&a, &b, &c), SENSE_SET_FILTER_METHOD_ERROR);
    EXPECT_EQ(b, SENSE_LOW_PASS_FILTER2_VALUE_ERROR);
    ASSERT_EQ(getFilterValues(&a, &b, &c), 0);
    EXPECT_EQ(a, LPF1_50_HZ_SETTING);
    EXPECT_EQ(b, LPF2_100_HZ_SETTING);
    EXPECT_EQ(c, HPF_0_85_HZ_SETTING);
    // Queued: the device has the second call's settings once it answered.
    for (int i = 0; i < 100 && sense()["filters"][0].asInt() != 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read again after the loop, which waited for the first filter only. The device reports
    // setting numbers, not hertz: 2, 3 and 0 are the 50, 100 and 0.85 Hz of the second call.
    const auto filters = sense()["filters"];
    EXPECT_EQ(filters[0].asInt(), 2);
    EXPECT_EQ(filters[1].asInt(), 3);
    EXPECT_EQ(filters[2].asInt(), 0);
}

}  // namespace
