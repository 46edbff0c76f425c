// The real program end to end: kest-ens-sim started as a child process, driven
// over a TCP listener on 127.0.0.1 or its virtual USB socket, and inspected
// through its control socket.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "HostHandshake.h"
#include "protocol/wire/MessageIds.h"
#include "sim/SampleFiles.h"
#include "sim/SyntheticSource.h"
#include "sim/WaveformImage.h"
#include "support/SimControl.h"
#include "support/SimPeer.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"

using namespace KestLib;
using namespace KestLib::COM_PROC;
using kesttest::Bytes;
using kesttest::PeerMessage;
using kesttest::PeerTransaction;
using simtest::le16;
using simtest::le32;

namespace {
// Appends the parts in the order given. Taking an initializer list lets one call mix braced byte
// literals with the results of le16 and le32.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Builds the payload for STIM_DW_LOAD_IMAGE: five little-endian words, eight address/value pairs
// and a closing 32-bit zero, so 10 + 32 + 4 = 46 bytes. The addresses come from the kestsim
// helpers for the slot, so the image follows the emulator's own register layout.
Bytes dwImage(int slot) {
    Bytes b = join({le16(static_cast<std::uint16_t>(slot)), le16(1), le16(2), le16(9), le16(36)});
    const std::uint16_t a = kestsim::amplitudeAddress(slot), hi = kestsim::rateHighAddress(slot),
                        lo = kestsim::rateLowAddress(slot);
    const std::uint16_t pairs[][2] = {{a, 20}, {hi, 0},    {lo, 77}, {0x80, 4},
                                      {hi, 4}, {lo, 0xFF}, {a, 0},   {0x80, 0}};
    for (const auto& p : pairs) {
        for (const std::uint16_t v : p) {
            // The pairs go high byte first, unlike the little-endian words before and after them:
            // 0x80 becomes 00 80 here but 80 00 through le16. Using le16 for the pairs would swap
            // every address and value.
            b.push_back(static_cast<std::uint8_t>(v >> 8));
            b.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return join({b, le32(0)});
}
// Waits (bounded) until the control state satisfies `done`.
template <class F>
bool eventually(kesttest::SimControl& control, F done, int timeoutMs = 5000) {
    // Counts the 10 ms sleeps and not the time spent in the control calls, so the default allows
    // 500 polls and can last somewhat longer than 5 seconds. The state is asked for afresh on each
    // pass.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done(control.call("state"))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

// Fixture that owns one emulator process and both ways to reach it: `peer` plays the host on the
// data link, `ctl` looks inside through the control socket. A test calls launch first, as ctl and
// peer are empty until then. It is used directly by tests that connect over TCP or USB, and
// extended by the handshake cases.
class EndToEnd : public ::testing::Test {
  protected:
    // Starts the emulator with `options` and the five library arguments; over
    // TCP the test accepts its connection.
    void launch(std::vector<std::string> options, bool usb = false) {
        // The test's own flags come first and the five positional arguments last, ending in the
        // port the listener holds. The USB tests pass them too, although no TCP connection is
        // accepted there.
        options.insert(options.end(), {"--control", control(), "--quiet", "false", "50", "true",
                                       "4", std::to_string(listener.port())});
        sim = std::make_unique<kesttest::SimProcess>(
            kesttest::SimLaunch{options, {{"KEST_VIRTUAL_USB_DIR", usbDir()}}, "", 15000});
        // Readiness is asserted before the control socket is opened, so a failed start is reported
        // here and not as a control error. The ASSERT macros return from the function without a
        // value, which is why launch and accept return void.
        ASSERT_TRUE(sim->ready());
        ctl = std::make_unique<kesttest::SimControl>(control());
        // With USB the roles are reversed: the test connects to the emulator's socket, so there is
        // nothing to accept and the test sets `peer` itself.
        if (!usb) accept();
    }
    // Also called again after the emulator reconnects. The assignment then destroys the previous
    // peer and later requests use the new connection.
    void accept() {
        const int fd = listener.accept();
        ASSERT_GE(fd, 0) << "the emulator did not connect";
        peer = std::make_unique<kesttest::SimPeer>(fd);
    }
    // Sends one message and waits for its answer. It has to return a value, so a missing answer is
    // recorded with EXPECT and an empty message is returned for the caller to continue with.
    PeerMessage request(std::uint16_t main, std::uint16_t sub, Bytes payload = {}) {
        auto m = peer->request(main, sub, std::move(payload));
        EXPECT_TRUE(m.has_value()) << "no answer to " << main << "/" << sub;
        return m.value_or(PeerMessage{});
    }
    // Reduces an answer to its error code, where 0 means that the header did not mark an error.
    // Tests that need the payload or the status bytes use request or response instead.
    std::uint32_t errorOf(std::uint16_t main, std::uint16_t sub, Bytes payload = {}) {
        const auto m = request(main, sub, std::move(payload));
        return m.header.isError() ? m.errorCode() : 0;
    }
    std::string control() const { return tmp.file("control.sock"); }
    std::string usbDir() const { return tmp.file("usb"); }

    kesttest::TempDir tmp;  // also the data folder of the emulator
    // Members are destroyed in reverse order, so the peer, the control connection and the process
    // object go before the listener and the temporary folder they depend on. Keep this order when
    // adding members.
    kesttest::PeerListener listener;
    std::unique_ptr<kesttest::SimProcess> sim;
    std::unique_ptr<kesttest::SimControl> ctl;
    std::unique_ptr<kesttest::SimPeer> peer;
};

TEST_F(EndToEnd, AnswersVersionsAndRegistersOverTcp) {
    launch({"--fw-version", "2.158"});
    // Uses send and response directly because the status belongs to the whole transaction, which
    // request does not return.
    const auto t = peer->response(peer->send({{VER_STATUS, VER_STATUS_VERSIONS, {}}}));
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->status.has_value());  // the first answer after the connect
    ASSERT_EQ(t->messages.at(0).payload.size(), 24u);
    // The version given as 2.158 comes back as two 16-bit numbers, 2 and then 158.
    EXPECT_EQ(Wire::readU16(t->messages[0].payload.data()), 2);
    EXPECT_EQ(Wire::readU16(t->messages[0].payload.data() + 2), 158);
    // The register address is little-endian, so 0x34, 0x12 means 0x1234, and the value 0x5A
    // follows it. Reading back with the same four leading bytes gives the value as two bytes, 5A
    // 00.
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_REG, {1, 2, 0x34, 0x12, 0x5A}), 0u);
    EXPECT_EQ(request(SENSE, SENSE_READ_REG, {1, 2, 0x34, 0x12}).payload, (Bytes{0x5A, 0}));
    EXPECT_EQ(errorOf(STIM, STIM_WRITE_REG, {0, 0, 0x10, 0x00, 0xC3}), 0u);
    EXPECT_EQ(request(STIM, STIM_READ_REG, {0, 0, 0x10, 0x00}).payload, (Bytes{0xC3, 0}));
    const auto state = ctl->call("state");
    // The control state names registers in decimal: 0x1234 is 4660. This checks the write through
    // a second path, independent of the read command.
    EXPECT_EQ(state["registers"]["sense"]["1/2/4660"].asInt(), 0x5A);
    EXPECT_EQ(state["connection_count"].asInt(), 1);
    EXPECT_EQ(sim->stop(), 0);  // SIGTERM: a clean exit
}

TEST_F(EndToEnd, ServesTheVirtualUsbBridgeToOneHostAtATime) {
    launch({"--usb", "SIM42"}, true);
    const std::string path = usbDir() + "/SIM42.sock";
    struct stat st {};
    ASSERT_EQ(::stat(usbDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    peer = std::make_unique<kesttest::SimPeer>(kesttest::SimPeer::connectUnix(path));
    // No --fw-version is given here, so this is the default: the second version number is 160.
    EXPECT_EQ(Wire::readU16(request(VER_STATUS, VER_STATUS_VERSIONS).payload.data() + 2), 160);
    {
        // The first peer is still open at this point, which is what makes the emulator turn this
        // one away. The block closes the second peer before the test goes on with the first.
        kesttest::SimPeer second(kesttest::SimPeer::connectUnix(path));
        EXPECT_TRUE(second.waitClosed());  // refused while the first is served
    }
    EXPECT_EQ(errorOf(USB_WIFI_MODE, USB_WIFI_GO2_USB), COM_ERR_ALREADY_USING_USB);
    // The reset has to be a step of its own. Assigning straight away would connect the new peer
    // before the old one was destroyed, and the emulator would refuse it as a second host.
    peer.reset();  // the host closes; the next one is served
    peer = std::make_unique<kesttest::SimPeer>(kesttest::SimPeer::connectUnix(path));
    const auto t = peer->response(peer->send({{PING, PING_ONLY, {}}}));
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->status.has_value());
    EXPECT_EQ((*t->status)[0] & 0x30, 0x30);  // USB link, connected
    // Two hosts were served; the refused connection is not counted.
    EXPECT_EQ(ctl->call("status")["connection_count"].asInt(), 2);
    EXPECT_EQ(sim->stop(), 0);
    // A normal stop also removes the socket file from the folder.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EndToEnd, ItsSocketFilesAreForItsOwnerWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the modes checked below must come from the
    // emulator itself. The child takes its copy when it starts, so the old value can be put back
    // right after launch and the rest of the test program keeps its usual mask.
    const mode_t before = ::umask(0);  // inherited by the emulator
    launch({"--usb", "SIM43"}, true);
    ::umask(before);
    for (const std::string& path : {control(), usbDir() + "/SIM43.sock"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(EndToEnd, RefusesAVirtualUsbFolderOpenToOthers) {
    // The folder is made beforehand and then given mode 0755 explicitly, because the mode from
    // create_directory depends on the umask.
    std::filesystem::create_directory(usbDir());
    ::chmod(usbDir().c_str(), 0755);
    // Started without launch, which asserts that the emulator becomes ready. Here it must never
    // get ready and must exit with code 4.
    kesttest::SimProcess p(kesttest::SimLaunch{
        {"--usb", "X1", "--quiet"}, {{"KEST_VIRTUAL_USB_DIR", usbDir()}}, "", 15000});
    EXPECT_FALSE(p.ready());
    EXPECT_EQ(p.waitExit(10000), 4);
}

TEST_F(EndToEnd, GivesUpWhenNoServerAcceptsInTime) {
    // The last argument is port 1 and not the listener's port, so the fixture's listener plays no
    // part. The process does become ready, then gives up and exits with 3, a different code from
    // the refused folder's 4.
    kesttest::SimProcess p(kesttest::SimLaunch{
        {"--quiet", "--connect-timeout", "200", "false", "50", "true", "4", "1"}, {}, "", 15000});
    EXPECT_TRUE(p.ready());
    EXPECT_EQ(p.waitExit(10000), 3);
}

TEST_F(EndToEnd, RunsAWaveformAndReportsItsDelayedStop) {
    launch({});
    ASSERT_EQ(errorOf(STIM, STIM_WRITE_MODE, {3, 0, 0, 0}), 0u);
    ASSERT_EQ(errorOf(STIM, STIM_DW_LOAD_IMAGE, dwImage(0)), 0u);
    // Must be read before sending. The transaction below carries two messages, so the delayed
    // stop, being the second, gets the next number plus one. The cast keeps the sum within 16 bits
    // if the counter wraps.
    const std::uint16_t stopSeq = static_cast<std::uint16_t>(peer->nextMessageSeq() + 1);
    const auto start = peer->response(
        peer->send({{STIM, STIM_DW_ON_OFF, {1, 1, 1, 0}},
                    {STIM, STIM_DW_ON_OFF_ON_MS, join({le32(0x80000000u | 200), {1, 0, 0, 0}})}}));
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->status.has_value());
    EXPECT_EQ((*start->status)[9], 0x01);  // busy
    // The delayed stop reports later in a transaction of its own. It carries the command and
    // sequence number of the message that asked for it, which is how a host matches the two.
    const auto report = peer->nextPended(5000);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->messages.size(), 1u);
    const auto& m = report->messages[0];
    EXPECT_EQ(m.header.commandId, STIM);
    EXPECT_EQ(m.header.subCommandId, STIM_DW_ON_OFF_ON_MS);
    EXPECT_EQ(m.header.sequenceNum, stopSeq);
    ASSERT_TRUE(report->status.has_value());
    EXPECT_EQ((*report->status)[9], 0);  // cleared
    // Due 200 ms after the command arrived; run at that tic or after it.
    const auto commands = ctl->call("commands")["commands"].items();
    // The stop was the last command sent, so the last entry of the command log holds its arrival
    // tic.
    const auto arrival = static_cast<std::uint32_t>(commands.back()["tic"].asInt());
    // The report holds the due tic and then the tic at which the stop ran. For an arrival at 1000
    // the first must be exactly 1200, while the second may be 1200 or later, since the emulator
    // can wake up late.
    EXPECT_EQ(Wire::readU32(m.payload.data()), arrival + 200);
    EXPECT_GE(Wire::readU32(m.payload.data() + 4), arrival + 200);
}

TEST_F(EndToEnd, StopsStimulationWhenKeepAlivePingsStop) {
    launch({"--keepalive-ms", "100"});
    request(STIM, STIM_WRITE_MODE, {3, 0, 0, 0});
    request(STIM, STIM_DW_LOAD_IMAGE, dwImage(0));
    ASSERT_EQ(errorOf(STIM, STIM_DW_ON_OFF, {1, 1, 1, 0}), 0u);
    // No keep-alive ping is sent after the start, so the limit of 100 ms runs out. Polling goes
    // through the control socket and puts no traffic on the host link.
    ASSERT_TRUE(eventually(
        *ctl, [](const kesttest::Json& s) { return s["stim"]["keep_alive_failure"].asBool(); }));
    const auto t = peer->response(peer->send({{PING, PING_STIM_KEEP_ALIVE, {}}}));
    ASSERT_TRUE(t.has_value() && t->status.has_value());
    // The failure bit is still set in the answer to a fresh keep-alive ping, so the ping that
    // arrives too late does not hide it.
    EXPECT_EQ((*t->status)[1] & 0x40, 0x40);  // keep-alive failure
    EXPECT_EQ((*t->status)[9], 0);            // nothing runs any more
}

TEST_F(EndToEnd, StreamsAt1000HzWithExactCountersAndSeededValues) {
    launch({"--seed", "5"});
    // 32 bytes of 0xFF are 256 set bits, matching the 256 channels in each set. With two sets a
    // message and two bytes a sample, a payload is 2 * 256 * 2 = 1024 bytes.
    Bytes cfg(32, 0xFF);
    cfg.push_back(2);
    cfg.push_back(2);
    ASSERT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, cfg), 0u);
    ASSERT_EQ(errorOf(STREAM, STREAM_START), 0u);
    std::vector<std::uint32_t> tics;
    while (tics.size() < 1000) {
        const auto t = peer->nextStream(5000);
        ASSERT_TRUE(t.has_value()) << "stream ended after " << tics.size() << " sets";
        for (const auto& m : t->messages) {
            ASSERT_EQ(m.payload.size(), 2u * 256 * 2);
            for (std::uint32_t k = 0; k < 2; ++k) {
                // A message carries the tic of its first set; set k belongs to tic + k.
                const std::uint32_t tic = m.tic + k;
                // A step of 51 checks six channels, 0, 51, 102, 153, 204 and 255, so both ends are
                // covered without comparing all 256 in every set.
                for (unsigned ch = 0; ch < 256; ch += 51) {
                    // The expected sample is computed from seed, channel and tic alone, so the
                    // test need not know at which tic the stream began.
                    ASSERT_EQ(m.sample(k * 256 + ch), kestsim::SyntheticSource::value(5, ch, tic))
                        << tic;
                }
                tics.push_back(tic);
            }
        }
    }
    // Each tic must follow the one before by exactly 1, so a lost, repeated or reordered set fails
    // here.
    for (std::size_t i = 1; i < tics.size(); ++i) ASSERT_EQ(tics[i], tics[i - 1] + 1);
    EXPECT_EQ(errorOf(STREAM, STREAM_STOP), 0u);
}

TEST_F(EndToEnd, PlaysTheSampleCsvValueForValue) {
    // The environment variable takes precedence over the path compiled in, so the test can also
    // run where the source tree has moved.
    const char* src = std::getenv("KEST_TEST_SOURCE_DIR");
    std::filesystem::copy_file(std::string(src ? src : KEST_TEST_SOURCE_DIR) +
                                   "/tools/sim/samples/" + kestsim::kSampleCsvName,
                               tmp.file(kestsim::kSampleCsvName));
    launch({});
    // The file name is sent as 16-bit characters, low byte first: 'a' becomes 61 00. This works
    // for ASCII names, and no terminator is added.
    Bytes name;
    for (const char c : std::string(kestsim::kSampleCsvName))
        name.insert(name.end(), {static_cast<std::uint8_t>(c), 0});
    ASSERT_EQ(errorOf(SIMULATION_SET, SIMULATE_ENS_DATA_FROM_FILE, name), 0u);
    ASSERT_EQ(errorOf(SENSE, SENSE_WRITE_SENSE_CH_CFG, {8, 0, 4, 2}),
              0u);  // 8 channels, 4 sets a message
    ASSERT_EQ(errorOf(STREAM, STREAM_START), 0u);
    unsigned row = 0;
    // 130 rows go past the 64-row table twice: rows 64 and 128 must equal row 0 again, so the step
    // from the last row back to the first is tested. The count starts at 0, so playback has to
    // begin with the first row of the file.
    while (row < 130) {
        const auto t = peer->nextStream(5000);
        ASSERT_TRUE(t.has_value());
        for (const auto& m : t->messages) {
            // One row is 8 channels of 2 bytes, hence 16. The row number runs on across messages
            // and transactions.
            for (std::size_t k = 0; k < m.payload.size() / 16; ++k, ++row) {
                for (unsigned ch = 0; ch < 8; ++ch) {
                    ASSERT_EQ(m.sample(k * 8 + ch), kestsim::sampleValue(ch, row % 64)) << row;
                }
            }
        }
    }
}

TEST_F(EndToEnd, WritesAndReadsBackATrimTableInTestMode) {
    launch({});
    Bytes table = join({le16(1), le16(3)});
    // After the 4 version bytes come 192 falling values, from 251 down to 60, which makes the
    // table 196 bytes long.
    for (int i = 4; i < 196; ++i) table.push_back(static_cast<std::uint8_t>(255 - i));
    const auto w =
        peer->response(peer->send({{TEST, TEST_MASTER_EN, le16(1)},
                                   {SPI_FLASH, SPI_FLASH_WRITE_ENABLE, le16(1)},
                                   {SPI_FLASH, SPI_FLASH_ERASE_SUBSECTOR, le16(0x1FFE)},
                                   {SPI_FLASH, SPI_FLASH_WRITE_TRIMS, join({le16(196), table})},
                                   {SPI_FLASH, SPI_FLASH_CALL_TRIM_INIT, {}}}));
    ASSERT_TRUE(w.has_value());
    for (const auto& m : w->messages) EXPECT_FALSE(m.header.isError()) << m.header.subCommandId;
    // Leaves in the reverse order, write enable first, and waits for the answer before going on.
    peer->response(peer->send(
        {{SPI_FLASH, SPI_FLASH_WRITE_ENABLE, le16(0)}, {TEST, TEST_MASTER_EN, le16(0)}}));
    // Reading the trims needs test mode as well, so it is switched on again, this time without
    // write enable.
    ASSERT_EQ(errorOf(TEST, TEST_MASTER_EN, le16(1)), 0u);
    const auto r = request(SPI_FLASH, SPI_FLASH_READ_TRIMS, le32(0));
    // The 196 payload bytes plus an 8-byte header.
    EXPECT_EQ(r.header.totalSize(), 204u);
    EXPECT_EQ(r.payload, table);
    EXPECT_EQ(errorOf(TEST, TEST_MASTER_EN, le16(0)), 0u);
    EXPECT_FALSE(ctl->call("state")["test_mode"].asBool());
}

// One row of the handshake table. An option can be set while failingStep is null: a bad signature
// from the emulator makes no step return an error and shows in the host's own check.
struct HandshakeCase {
    const char* name;
    const char* option;  // a failure option, or nullptr
    // Key into the error map returned by runHostHandshake, so it must match a step name used there
    // exactly.
    const char* failingStep;
    std::uint32_t code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HandshakeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class EndToEndHandshake : public EndToEnd, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(EndToEndHandshake, AnswersTheHostsCertificateExchange) {
    const auto& c = GetParam();
    // The certificates must exist before launch, since the options refer to them.
    kesttest::TestPki pki(tmp.path());
    std::vector<std::string> options = {"--ens-cert-key", pki.signingKeyPem(), "--trust-root",
                                        pki.rootPem(),    "--signing-cert",    pki.signingPem()};
    if (c.option) options.push_back(c.option);
    launch(options);
    const auto r = simtest::runHostHandshake(
        [this](std::uint16_t m, std::uint16_t s, Bytes p) { return request(m, s, std::move(p)); },
        pki, pki.apiDer());
    EXPECT_EQ(r.errors.at("ens cert"), 0u);
    // When a step is meant to fail, its code alone is compared, as the steps after it may fail
    // too. Otherwise every step must return 0.
    if (c.failingStep) {
        EXPECT_EQ(r.errors.at(c.failingStep), c.code);
    } else {
        for (const auto& [step, code] : r.errors) EXPECT_EQ(code, 0u) << step;
    }
    // Depends on the case name: renaming BadEnsSignature in the table below changes what is
    // expected here.
    EXPECT_EQ(r.ensSignatureValid, std::string(c.name) != "BadEnsSignature");
    const auto trust = ctl->call("state")["trust"];
    // A usage level is set exactly when no step failed. It is therefore set for BadEnsSignature
    // too, where the emulator accepted the host and spoiled just its own signature.
    EXPECT_EQ(trust["usage_level"].isNull(), c.failingStep != nullptr);
}

// The last argument uses the case names as test names, so they must be unique and contain just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EndToEndHandshake,
                         ::testing::Values(HandshakeCase{"Trusted", nullptr, nullptr, 0},
                                           HandshakeCase{"UntrustedApiCert", "--fail-api-cert",
                                                         "api cert", COM_ERR_API_CERT_FAIL},
                                           HandshakeCase{"WrongAnswer", "--fail-challenge",
                                                         "answer", COM_ERR_AUTH_CHALLENGE},
                                           HandshakeCase{"BadEnsSignature", "--fail-ens-signature",
                                                         nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ResponseFaultsOnRequestAreSeenByTheHost) {
    launch({"--seed", "3"});
    // Dropped: no answer, the next is answered.
    ctl->call("fault drop 0/0:1");
    // The short limit of 300 ms keeps the wait for an answer that never comes brief. The rule's
    // count of 1 is then used up, so the same ping succeeds next.
    EXPECT_FALSE(peer->response(peer->send({{PING, PING_ONLY, {}}}), 300).has_value());
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    // Late: it still comes, after the answer to a later command.
    ctl->call("fault delay 5/0:150:1");
    const auto lateSeq = peer->send({{VER_STATUS, VER_STATUS_VERSIONS, {}}});
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    // The ping has already been answered by now, so answers are matched by sequence number and not
    // by order of arrival.
    EXPECT_TRUE(peer->response(lateSeq).has_value());
    // A chosen device error, and a transaction error.
    ctl->call("fault error 2/1:0xFEEEEE80:1");
    EXPECT_EQ(errorOf(SENSE, SENSE_WRITE_REG, {0, 0, 1, 0, 1}), 0xFEEEEE80u);
    ctl->call("fault tx-error 0/0:0xFFEEEE01:1");
    const auto tx = request(PING, PING_ONLY);
    // A transaction error does not echo the request: the command ID is 0xBBEE in place of PING.
    EXPECT_EQ(tx.header.commandId, 0xBBEE);
    EXPECT_EQ(tx.errorCode(), COM_ERR_BAD_TRANSACTION_CODE);
    // Garbage before a transaction is skipped by the host's rules.
    ctl->call("fault garbage 7:1");
    // The peer's counter covers the whole connection, so the difference is compared.
    const auto skipped = peer->skippedBytes();
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    EXPECT_EQ(peer->skippedBytes() - skipped, 7u);
    // One byte per write: the host joins the pieces.
    ctl->call("fault split 1");
    EXPECT_EQ(Wire::readU16(request(VER_STATUS, VER_STATUS_VERSIONS).payload.data()), 2);
    ctl->call("fault clear");
    // Clearing the rules leaves the counters as they were, so they can still be read here.
    const auto counters = ctl->call("faults")["counters"];
    EXPECT_EQ(counters["dropped"].asInt(), 1);
    EXPECT_EQ(counters["delayed"].asInt(), 1);
    EXPECT_EQ(counters["garbage_bytes"].asInt(), 7);
    // The version answer alone is an 8-byte header plus 24 bytes of payload, and one byte per
    // write makes that at least 32 writes.
    EXPECT_GE(counters["split_writes"].asInt(), 32);
}

TEST_F(EndToEnd, StreamFaultsShowInTheCounters) {
    launch({});
    request(SENSE, SENSE_WRITE_SENSE_CH_CFG, {1, 0, 1, 2});  // one channel, one set a message
    // Both rules are set before the stream starts, because they count sets from its beginning.
    ctl->call("fault skip-samples 5:3");
    ctl->call("fault repeat-samples 6");
    request(STREAM, STREAM_START);
    std::vector<std::uint32_t> tics;
    while (tics.size() < 12) {
        const auto t = peer->nextStream(5000);
        ASSERT_TRUE(t.has_value());
        for (const auto& m : t->messages) tics.push_back(m.tic);
    }
    request(STREAM, STREAM_STOP);
    // The last transaction may bring more sets than needed; the extra ones are cut off before
    // comparing.
    tics.resize(12);
    const std::uint32_t t0 = tics[0];
    // After 3 sets, 5 tics are left out, so t0 + 2 is followed by t0 + 8. After 6 sets the next
    // one, t0 + 11, is sent twice, and the counter then continues normally.
    const std::vector<std::uint32_t> expected = {t0,      t0 + 1,  t0 + 2,  t0 + 8,
                                                 t0 + 9,  t0 + 10, t0 + 11, t0 + 11,
                                                 t0 + 12, t0 + 13, t0 + 14, t0 + 15};
    EXPECT_EQ(tics, expected);
}

TEST_F(EndToEnd, ClosesResetsAndReconnectsOnRequest) {
    launch({});  // the default reconnect schedule
    ctl->call("close");
    ASSERT_TRUE(peer->waitClosed());
    EXPECT_EQ(peer->closeErrno(), 0);
    accept();
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    ctl->call("fault reset-after 0/0:1");
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);  // answered, then reset
    ASSERT_TRUE(peer->waitClosed());
    EXPECT_EQ(peer->closeErrno(), ECONNRESET);
    accept();
    // A session stop: SIMULATE_DISCONNECT, then the host's POR still arrives
    // before the host closes; the emulator then connects to the next session.
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_DISCONNECT), 0u);
    EXPECT_EQ(errorOf(POR, POR_POR), 0u);
    peer.reset();
    accept();
    // A later session start: SIMULATE_RECONNECT over the new connection keeps it.
    EXPECT_EQ(errorOf(SIMULATION_SET, SIMULATE_RECONNECT), 0u);
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    const auto state = ctl->call("state");
    EXPECT_EQ(state["connection_count"].asInt(), 4);
    EXPECT_EQ(state["por_count"].asInt(), 1);
    const auto commands = ctl->call("commands")["commands"].items();
    EXPECT_EQ(commands.back()["main"].asInt(), PING);
}

TEST_F(EndToEnd, StopsReadingOnRequestAndReadsEverythingWhenAskedAgain) {
    launch({});
    EXPECT_EQ(errorOf(PING, PING_ONLY), 0u);
    ctl->call("reading off");
    // Taken after reading is off, so the pings sent below are the sole source of any increase.
    const auto before = ctl->call("status")["commands"].asInt();
    // The host's transactions pile up until the socket buffers take no more.
    int sent = 0;
    // The loop normally ends when the socket stays unwritable for 100 ms. The limit of 100000
    // stops it if the emulator goes on reading, and the assertion below then fails. The 1000-byte
    // payloads fill the buffers sooner.
    for (; sent < 100000 && peer->writable(100); ++sent)
        peer->send({{PING, PING_ONLY, Bytes(1000, 0)}});
    ASSERT_LT(sent, 100000);
    EXPECT_LT(ctl->call("status")["commands"].asInt() - before, sent);
    ctl->call("reading on");
    EXPECT_TRUE(eventually(
        *ctl,
        [&](const kesttest::Json&) {
            // Ignores the state it is handed and reads the count from "status". Equality shows
            // that no queued command was lost or counted twice.
            return ctl->call("status")["commands"].asInt() == before + sent;
        },
        10000));
    // The raw reply is checked as text: position 1 puts the field directly after the opening
    // brace.
    EXPECT_EQ(ctl->request("reading sideways").find("\"ok\":false"), 1u);
}
