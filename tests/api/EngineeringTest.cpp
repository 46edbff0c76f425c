// The engineering functions through the exports, with kest-ens-sim as the
// device and its control socket as the witness: registers, raw commands and
// transactions with the caller's buffers, trim tables and the test mode left
// behind, the serial trigger lines, and the diagnostics functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestlib.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Reads two bytes with the low one first: FF 3A gives 0x3AFF. The checked access throws if the
// answer is too short, where plain indexing would read past its end.
std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// Gives upper-case pairs joined by dashes, the form in which the simulator reports its trims:
// bytes 1, 0, 3 become "01-00-03". The loop variable is unsigned so that bytes from 0x80 up do not
// become negative indexes.
std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if (!out.empty()) out += '-';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A trim table of version 1.3.
std::string trimTable(unsigned char seed) {
    std::string t(196, '\0');
    t[0] = 1;
    t[2] = 3;
    // Keeps the low byte of the product: with seed 7, index 40 gives 280, stored as 24. Different
    // seeds therefore give tables that can be told apart.
    for (std::size_t i = 4; i < t.size(); ++i) t[i] = static_cast<char>(seed * i);
    return t;
}

// A command transaction image (header sequence number 0).
Bytes transactionImage(const std::vector<std::pair<std::uint16_t, Bytes>>& commands) {
    // The 8-byte header holds the command count at offset 2 and the payload length at offset 6.
    // Each is written as one byte here, so this helper suits only small transactions with fewer
    // than 256 payload bytes.
    Bytes out = {0xFF, 0x3A, static_cast<std::uint8_t>(commands.size()), 0, 0, 0, 0, 0};
    std::uint16_t seq = 40;
    for (const auto& [ids, payload] : commands) {
        // Each command has its own 8-byte header: main ID, sub ID, sequence number and payload
        // size, each in two bytes with the low one first. The pair 0x0403 is split into main 4 and
        // sub 3, and the sequence numbers run from 40.
        const std::uint8_t header[8] = {
            static_cast<std::uint8_t>(ids >> 8), 0, static_cast<std::uint8_t>(ids & 0xFF),     0,
            static_cast<std::uint8_t>(seq++),    0, static_cast<std::uint8_t>(payload.size()), 0};
        out.insert(out.end(), header, header + 8);
        out.insert(out.end(), payload.begin(), payload.end());
    }
    // The length is known only once the commands are appended, and it leaves out the header
    // itself. A command with 12 payload bytes and one with none give 8 + 12 + 8 = 28.
    out[6] = static_cast<std::uint8_t>(out.size() - 8);
    return out;
}
// Packs the main ID into the high byte, so 4 and 3 become 0x0403, which transactionImage takes
// apart again.
constexpr std::uint16_t ids(int main, int sub) {
    return static_cast<std::uint16_t>(main << 8 | sub);
}

// SPI_FLASH_READ of the SSID flash item, 12 bytes: "KEST-ENS-SIM".
const Bytes kReadSsid = {0xFF, 0x1F, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0};
const std::string kSsid = "KEST-ENS-SIM";

// Each test gets a fresh folder, session and simulator. The order in SetUp matters: the socket
// path goes into the environment before the session starts, and the control connection is opened
// on that path only afterwards.
class Engineering : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KEST_SIM_CONTROL", dir.file("sim.sock").c_str(), 1);
        ASSERT_EQ(configureEnsPortNumber(0), 0);
        ASSERT_EQ(startEnsCommunicationSession(1, 0, 0, 10000), UNCONFIRMED_SESSION_STARTED_SUCCESS)
            << getLastDebugString();
        ctl = std::make_unique<kesttest::SimControl>(dir.file("sim.sock"));
    }
    // Runs even when SetUp stopped at a failed assertion, so ctl may still be null and the results
    // of the stop calls are not checked. The control connection goes first, then the session, then
    // the simulator.
    void TearDown() override {
        ctl.reset();
        stopEnsCommunicationSession(0);
        stopEnsSimulator();
    }
    // Returns a snapshot. A result kept from before a call does not show what that call changed,
    // so tests must ask again.
    kesttest::Json state() { return ctl->call("state"); }
    // A rule names a command by main and sub ID, and its last number says how many answers it
    // affects. A failed ASSERT here leaves only this helper, and the test goes on.
    void fault(const std::string& rule) { ASSERT_TRUE(ctl->call("fault " + rule)["ok"].asBool()); }

    kesttest::TempDir dir;
    std::unique_ptr<kesttest::SimControl> ctl;
};
}  // namespace

TEST_F(Engineering, RegistersWrittenAreReadBackAndHeldByTheDevice) {
    EXPECT_EQ(t_writeSenseRegister(1, 2, 0x0010, 0x5A, 2000), 0);
    EXPECT_EQ(t_writeStimRegister(3, 0x0120, 0xA5, 2000), 0);
    unsigned char value = 0;
    EXPECT_EQ(t_readSenseRegister(1, 2, 0x0010, &value, 2000), 0);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(t_readStimRegister(3, 0x0120, &value, 2000), 0);
    EXPECT_EQ(value, 0xA5);
    const auto registers = state()["registers"];
    // The keys spell the addresses in decimal: 0x0010 is 16, and 0x0120 below is 288.
    EXPECT_EQ(registers["sense"]["1/2/16"].asInt(), 0x5A);
    EXPECT_EQ(registers["stim"]["3/288"].asInt(), 0xA5);

    // The device's refusal comes back as its code; no register value then.
    EXPECT_EQ(t_readSenseRegister(9, 0, 1, &value, 2000), static_cast<int>(0xFEEEEE1Fu));
    // The failed read overwrote the 0xA5 left by the previous one, so a caller cannot mistake an
    // old value for a new one.
    EXPECT_EQ(value, 255);
    EXPECT_EQ(t_readSenseRegister(0, 0, 1, nullptr, 2000), METHOD_EXECUTION_EXCEPTION);
}

TEST_F(Engineering, RegisterExchangesThatGetNoAnswerReportTheTimeout) {
    fault("drop 2/0:1");
    // Starts at 0 so that the 255 expected below must have been written by the call that timed
    // out.
    unsigned char value = 0;
    EXPECT_EQ(t_readSenseRegister(0, 0, 1, &value, 100), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    EXPECT_EQ(value, 255);
    fault("drop 1/1:1");
    EXPECT_EQ(t_writeStimRegister(0, 1, 7, 100), METHOD_PROCESSING_TIMEOUT_EXPIRED);
}

TEST_F(Engineering, ALateAnswerIsNeverTakenAsAnotherReadsValue) {
    // The two registers hold different values, so the value read shows which answer was taken.
    ASSERT_EQ(t_writeSenseRegister(0, 0, 1, 0x11, 2000), 0);
    ASSERT_EQ(t_writeSenseRegister(0, 0, 2, 0x22, 2000), 0);
    unsigned char value = 0;
    // The first read gives up after 50, while its answer is held back for 150. The second read
    // starts at about 50 and its own answer is held back for 200, so the old 0x11 arrives first
    // and has to be passed over.
    fault("delay 2/0:150:1");
    EXPECT_EQ(t_readSenseRegister(0, 0, 1, &value, 50), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    // The first read's answer (0x11) arrives while the second waits for its own.
    fault("delay 2/0:200:1");
    EXPECT_EQ(t_readSenseRegister(0, 0, 2, &value, 3000), 0);
    EXPECT_EQ(value, 0x22);
}

TEST_F(Engineering, RawCommandResponseComesBackWhenTheBufferIsLargeEnough) {
    unsigned char buffer[16];
    // The fill value makes any byte that the library writes visible.
    std::fill(std::begin(buffer), std::end(buffer), 0xCC);
    // The size goes in as the buffer's capacity and comes out as the length of the response. Ten
    // is too small for the 12 bytes, and on that failure it is left as it was.
    int size = 10;
    EXPECT_EQ(t_sendRawEnsCommand(4, 3, kReadSsid.data(), 12, buffer, &size, 2000),
              RAW_CMD_PROCESSING_INSUFFICIENT_CMD_RESPONSE_LENGTH);
    EXPECT_EQ(size, 10);
    // All 16 bytes are untouched: a response that does not fit is not copied in part.
    EXPECT_EQ(std::count(std::begin(buffer), std::end(buffer), 0xCC), 16);

    size = 16;
    EXPECT_EQ(t_sendRawEnsCommand(4, 3, kReadSsid.data(), 12, buffer, &size, 2000), 0);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(std::string(buffer, buffer + 12), kSsid);
    // The byte just after the response keeps its fill value, so exactly 12 were written.
    EXPECT_EQ(buffer[12], 0xCC);

    // The versions response payload: firmware 2.160 first.
    unsigned char versions[64];
    size = sizeof versions;
    EXPECT_EQ(t_sendRawEnsCommand(5, 0, nullptr, 0, versions, &size, 2000), 0);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(u16(Bytes(versions, versions + 4), 0), 2);
    EXPECT_EQ(u16(Bytes(versions, versions + 4), 2), 160);

    // POR is no raw command; the device never sees it.
    const auto before = ctl->call("status")["commands"].asInt();
    size = 16;
    // The device's command count is the same before and after, which shows that the refusal came
    // from the library.
    EXPECT_EQ(t_sendRawEnsCommand(11, 0, nullptr, 0, buffer, &size, 2000),
              RAW_CMD_PROCESSING_UNEXPECTED_SUB_CMD_ID);
    EXPECT_EQ(ctl->call("status")["commands"].asInt(), before);
    // A device error comes back as its code, with nothing copied.
    size = 16;
    EXPECT_EQ(t_sendRawEnsCommand(7, 1, nullptr, 0, buffer, &size, 2000),
              static_cast<int>(0xFEEEEE16u));  // COM_ERR_NO_MASTER_EN_FOR_TEST
    EXPECT_EQ(size, 16);
}

TEST_F(Engineering, RawTransactionComesBackWholeWhenTheBufferIsLargeEnough) {
    // The image is 36 bytes long: an 8-byte header, a flash read of 8 + 12 bytes and a protocol
    // query of 8 bytes without payload.
    const Bytes image =
        transactionImage({{ids(4, 3), kReadSsid}, {ids(5, 2), {}}});  // flash read, protocol
    unsigned char buffer[128];
    int size = 20;
    EXPECT_EQ(
        t_sendRawEnsCommandBytes(image.data(), static_cast<int>(image.size()), buffer, &size, 2000),
        RAW_CMD_PROCESSING_INSUFFICIENT_TRAN_RESPONSE_LENGTH);
    EXPECT_EQ(size, 20);

    size = sizeof buffer;
    ASSERT_EQ(
        t_sendRawEnsCommandBytes(image.data(), static_cast<int>(image.size()), buffer, &size, 2000),
        0);
    const Bytes answer(buffer, buffer + size);
    ASSERT_GE(answer.size(), 8u);
    // The mask drops the top two bits, which may differ in an answer. The other bits must be those
    // of the FF 3A that began the request.
    EXPECT_EQ(u16(answer, 0) & 0x3FFF, 0x3AFF);
    EXPECT_EQ(u16(answer, 2), 2);
    EXPECT_EQ(8u + u16(answer, 6), answer.size());
    // With the top bit set, 16 more bytes stand between the transaction header and the first
    // command, which then starts at 24 instead of 8.
    const std::size_t first = (u16(answer, 0) & 0x8000) ? 24 : 8;
    EXPECT_EQ(u16(answer, first), 4);       // SPI_FLASH
    EXPECT_EQ(u16(answer, first + 6), 12);  // its 12 bytes
    // The payload follows the command's 8-byte header, so it runs from first + 8 to first + 20,
    // where the next command header begins.
    EXPECT_EQ(std::string(answer.begin() + static_cast<long>(first) + 8,
                          answer.begin() + static_cast<long>(first) + 20),
              kSsid);
    EXPECT_EQ(u16(answer, first + 20), 5);  // VER_STATUS
    EXPECT_EQ(u16(answer, first + 22), 2);

    // A length field one too small: refused, and nothing reaches the device.
    Bytes shortField = image;
    // The field now says 27 while 28 bytes follow the header.
    shortField[6] -= 1;
    const auto before = ctl->call("status")["transactions"].asInt();
    size = sizeof buffer;
    EXPECT_EQ(t_sendRawEnsCommandBytes(shortField.data(), static_cast<int>(shortField.size()),
                                       buffer, &size, 2000),
              RAW_CMD_PROCESSING_INVALID_TRANSACTION_LEN);
    EXPECT_EQ(ctl->call("status")["transactions"].asInt(), before);
}

TEST_F(Engineering, TrimsWrittenAndReadBackAreByteIdenticalAndTestModeIsLeft) {
    const std::string table = trimTable(7);
    dir.write("trims.bin", table);
    ASSERT_EQ(t_writeTrimsFromFile("trims.bin", 2000), 0);
    auto s = state();
    // The simulator's own view is compared first, so that a write and a read that are wrong in the
    // same way cannot hide each other.
    EXPECT_EQ(s["flash"]["trims"].asString(), hexOf(table));
    // Writing trims needs the test mode and flash writes for a while. Both must be off again when
    // the call returns, and the same is checked after the read.
    EXPECT_FALSE(s["test_mode"].asBool());
    EXPECT_FALSE(s["flash"]["write_enable"].asBool());

    ASSERT_EQ(t_readTrimsToFile("back.bin", 0, 2000), 0);
    EXPECT_EQ(dir.read("back.bin"), table);
    s = state();
    EXPECT_FALSE(s["test_mode"].asBool());
    EXPECT_FALSE(s["flash"]["write_enable"].asBool());

    // An empty or null name is refused as unusable, which is a different code from a usable name
    // with no file behind it.
    EXPECT_EQ(t_readTrimsToFile("", 0, 2000), TRIM_FILE_NAME_NOT_USABLE);
    EXPECT_EQ(t_writeTrimsFromFile(nullptr, 2000), TRIM_FILE_NAME_NOT_USABLE);
    EXPECT_EQ(t_writeTrimsFromFile("missing.bin", 2000), TRIM_FILE_NOT_FOUND);
}

TEST_F(Engineering, TrimWriteThatTimesOutStillLeavesTestModeAndFlashWritesOff) {
    dir.write("trims.bin", trimTable(3));
    // Only the answer is lost; the device still carries out the write. A timeout therefore does
    // not mean that the flash is unchanged, as the last check of this test shows.
    fault("drop 4/5:1");
    EXPECT_EQ(t_writeTrimsFromFile("trims.bin", 200), METHOD_PROCESSING_TIMEOUT_EXPIRED);
    const auto s = state();
    EXPECT_FALSE(s["test_mode"].asBool());
    EXPECT_FALSE(s["flash"]["write_enable"].asBool());
    EXPECT_EQ(s["flash"]["trims"].asString(), hexOf(trimTable(3)));  // the write itself ran
}

TEST_F(Engineering, AChannelFileShutsTheConfigurationFileRoute) {
    dir.write("Left.Motor.stimcf", "header\nA-E5:A-E6\nEOF\n");
    // Registering one channel this way is enough to close the other route: the two ways of
    // configuring exclude each other, and the first one used wins.
    EXPECT_EQ(t_configureStimChannel("Left.Motor.stimcf"), 0);  // the first channel
    EXPECT_EQ(configureExperiment(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg"),
              CONFIG_FILE_MUTUAL_EXCLUSION_ERROR);
}

TEST_F(Engineering, AConfigurationFileShutsTheEngineeringRoute) {
    ASSERT_EQ(configureExperiment(KEST_TEST_SOURCE_DIR "/examples/example_config.kcfg"), 0);
    dir.write("Left.Motor.stimcf", "header\nA-E5:A-E6\nEOF\n");
    EXPECT_EQ(t_configureStimChannel("Left.Motor.stimcf"), CONFIG_FILE_MUTUAL_EXCLUSION_ERROR);
    EXPECT_EQ(t_configureDefaultSensing(0, 1000), CONFIG_FILE_MUTUAL_EXCLUSION_ERROR);
    int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(setWaveformName("W", &amp, &pw, &f, &n, &b), 0);
    // The refused file registered nothing, so the channel is unknown even though the waveform
    // itself could be defined.
    EXPECT_EQ(assignWaveformToChannel("W", "Left"), STIM_CHANNEL_NOT_FOUND_ERROR);
}

TEST(EngineeringExports, ChannelFilesAreReadOnlyAsRegularFiles) {
    kesttest::TempDir dir;
    EXPECT_EQ(t_configureStimChannel(nullptr), STIM_CONFIG_FILE_NOT_FOUND);
    EXPECT_EQ(t_configureStimChannel("missing.stimcf"), STIM_CONFIG_FILE_NOT_FOUND);
    // A FIFO in the file's place is refused at once, not waited on.
    ASSERT_EQ(::mkfifo(dir.file("Pipe.stimcf").c_str(), 0600), 0);
    EXPECT_EQ(t_configureStimChannel(dir.file("Pipe.stimcf").c_str()), -1);
    dir.write("Left.Motor.stimcf", "header\nA-E5:A-E6\nEOF\n");
    dir.write("Right.stimcf", "header\nA-E1:A-E2\n");  // no EOF line
    // A file without its closing EOF line is refused whole: the last check of this test finds no
    // channel of that name.
    EXPECT_EQ(t_configureStimChannel("Right.stimcf"), -1);
    EXPECT_EQ(t_configureStimChannel("Left.Motor.stimcf"), 0);  // found in the data folder
    // The full path leads to the file already registered by its bare name, and the second
    // registration is refused.
    EXPECT_EQ(t_configureStimChannel(dir.file("Left.Motor.stimcf").c_str()), -1);  // registered
    int amp = 1000, pw = 100, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(setWaveformName("W", &amp, &pw, &f, &n, &b), 0);
    // The channel is known by the part of the file name before the first dot: "Left" for
    // Left.Motor.stimcf.
    EXPECT_EQ(assignWaveformToChannel("W", "Left"), 0);
    EXPECT_EQ(assignWaveformToChannel("W", "Right"), STIM_CHANNEL_NOT_FOUND_ERROR);
}

TEST(EngineeringExports, WaveformDataAreTheRequestedValues) {
    kesttest::TempDir dir;
    int amp = 1001, pw = 35, f = 130000, n = 4, b = 6301;
    ASSERT_EQ(setWaveformName("W", &amp, &pw, &f, &n, &b), 0);
    // The values are written out again because setWaveformName gets pointers to the variables.
    // Index 0 to 4 follows the order of its arguments, and 5 is one past the end.
    const int expected[] = {1001, 35, 130000, 4, 6301};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t_getWaveformData("W", i), expected[i]) << i;
    EXPECT_EQ(t_getWaveformData("W", 5), WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR);
    EXPECT_EQ(t_getWaveformData("none", 0), WAVEFORM_NOT_FOUND_ERROR);
    EXPECT_EQ(t_getWaveformData(nullptr, 0), WAVEFORM_NOT_FOUND_ERROR);
}

TEST(EngineeringExports, StartSessionReportsTheStartAndSetsUpTheSampleProducer) {
    kesttest::TempDir dir;
    // The process ID keeps the shared memory names of test runs side by side apart. The suffix is
    // set before the session that creates the memory.
    const std::string suffix = ".t-start-session-" + std::to_string(::getpid());
    ::setenv("KEST_SHM_NAME_SUFFIX", suffix.c_str(), 1);
    const int port = kesttest::freePort();
    kesttest::SimProcess sim(
        {{"--quiet", "false", "50", "true", "4", std::to_string(port)}, {}, "", 15000});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(configureEnsPortNumber(port), 0);
    // A refused timeout leaves no session behind: the next call reports a fresh start, not one
    // already made.
    EXPECT_EQ(t_startSession(0, -2), METHOD_EXECUTION_EXCEPTION);
    // No confirmation override: a started session is SESSION_STARTED_OK.
    EXPECT_EQ(t_startSession(0, 10000), SESSION_STARTED_OK);
    EXPECT_EQ(t_startSession(0, 10000), SESSION_ALREADY_STARTED_OK);
    const std::string ring = "/!aaaSenseDataCircBuffer" + suffix;
    // Opened without O_CREAT, so this succeeds only if the library has already created the object.
    const int fd = ::shm_open(ring.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0) << ring;
    if (fd >= 0) ::close(fd);
    int major = 0, minor = 0, build = 0;
    EXPECT_EQ(getFirmwareVersion(&major, &minor, &build), 0);
    EXPECT_EQ(minor, 160);
    EXPECT_EQ(stopEnsCommunicationSession(0), 0);
}

TEST(EngineeringExports, SerialTriggerLines) {
    kesttest::TempDir dir;
    EXPECT_EQ(t_triggerDTR(1), SERIAL_PORT_OBJECT_NOT_CREATED);
    EXPECT_EQ(t_triggerRTS(0), SERIAL_PORT_OBJECT_NOT_CREATED);
    EXPECT_EQ(t_disableSerialDevice(), SERIAL_PORT_CANNOT_CLOSE);
    EXPECT_EQ(t_enableSerialDevice(dir.file("no-such-port").c_str()), SERIAL_PORT_NAME_NOT_USABLE);
    // The failed open above left no port object behind, so the trigger answers as it did at the
    // start.
    EXPECT_EQ(t_triggerDTR(1), SERIAL_PORT_OBJECT_NOT_CREATED);

    // The terminal's other end can be opened by name only after grantpt and unlockpt. O_NOCTTY
    // keeps it from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    ASSERT_EQ(t_enableSerialDevice(::ptsname(master)), 0);
    // A pseudo-terminal has no modem lines: the trigger fails, and says so.
    EXPECT_NE(t_triggerDTR(1), 0);
    EXPECT_NE(t_triggerRTS(1), 0);
    EXPECT_EQ(t_disableSerialDevice(), 0);
    ::close(master);
}

TEST(EngineeringExports, RetryTimeoutCommandDetailAndLogLevelsAreChecked) {
    kesttest::TempDir dir;
    // Both ends of the range 0 to 1000000 are accepted; one step beyond either is refused.
    EXPECT_EQ(t_setRetryTimeoutValue(0), 0);
    EXPECT_EQ(t_setRetryTimeoutValue(1000000), 0);
    EXPECT_EQ(t_setRetryTimeoutValue(-1), RETRY_TIMEOUT_INVALID_ERROR);
    EXPECT_EQ(t_setRetryTimeoutValue(1000001), RETRY_TIMEOUT_INVALID_ERROR);
    EXPECT_EQ(t_logCommandDetail(12, 0), COMMAND_ID_INVALID_ERROR);
    EXPECT_EQ(t_logCommandDetail(1, 38), SUBCOMMAND_ID_INVALID_ERROR);
    // The ID 99 is accepted although 12 is already out of range, so it is an exception to the
    // range check.
    EXPECT_EQ(t_logCommandDetail(99, 5), 0);

    ASSERT_EQ(configureDiagnosticOutput(2), 0);  // info
    EXPECT_EQ(t_logMessage(4, "never"), LOGGING_LEVEL_INVALID_ERROR);
    // A valid level above the configured one is no error: the call returns 0 and the line is left
    // out of the log.
    EXPECT_EQ(t_logMessage(3, "a debug line"), 0);
    EXPECT_EQ(t_logMessage(0, "an error line"), 0);
    std::string log;
    // Waits up to 200 times 10 ms, two seconds in all, for the line to reach the file, and stops
    // as soon as it is there.
    for (int i = 0; i < 200 && log.find("an error line") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = dir.read("KestLibDiagnositicOutput.txt");
    }
    EXPECT_NE(log.find("ERROR EXPORT - an error line"), std::string::npos) << log;
    EXPECT_NE(log.find("Export.t_logMessage(), unexpected level = 4"), std::string::npos);
    // The debug message was sent before the error line that the loop waited for, so its absence is
    // not a matter of timing.
    EXPECT_EQ(log.find("a debug line"), std::string::npos);
}
