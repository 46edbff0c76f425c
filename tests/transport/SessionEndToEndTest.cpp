// A session with the real command manager and the DEVELOPMENT handshake, over
// each link: the fake USB backend, an in-test device on loopback TCP, and the
// device emulator over TCP and over its virtual USB bridge.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "SocketPeer.h"
#include "TransportTestSupport.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/ProtocolHost.h"
#include "protocol/wire/MessageIds.h"
#include "support/FakeD2xxDriver.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"
#include "transport/usb/VirtualD2xxDriver.h"
#include "trust/TrustHost.h"
#include "trust/TrustManager.h"

using namespace kesttest;
using namespace ServerModel;

namespace {

// Takes the versions callback and drops it; the tests read the versions from the trust manager or
// from the response bytes instead.
class NullKestCallback final : public KestCallbackInterface {
  public:
    void getVersionsResponse(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                             std::uint32_t) override {}
};

// The application object's part: both hosts, the command manager, the session
// manager and the trust manager created at each link-up.
class TestApplication final : public SessionHost, public ProtocolHost, public TrustHost {
  public:
    // The session manager is handed the command manager, and the command manager needs a link
    // provider, which is the session manager. The circle is closed in the body, once both exist.
    explicit TestApplication(std::shared_ptr<D2xxDriver> driver)
        : commandManager(*this, timers), sessionManager(*this, commandManager, std::move(driver)) {
        commandManager.setLinkProvider(&sessionManager);
        sessionManager.setListenAddress("127.0.0.1");
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The same
        // name without an argument gives the number back after startSession, which the TCP tests
        // use to connect.
        sessionManager.ServerSocketPortNumber(0);
    }
    // The session is stopped before the trust manager goes, since a link coming up in between
    // would call startHandshake and create another one.
    ~TestApplication() override {
        sessionManager.stopSession();
        std::lock_guard lock(trustMutex);
        trust.reset();
    }

    ViewInterface& view() override { return recorder; }
    KestCallbackInterface& kestCallback() override { return kest; }
    void sendPorAndWait(int) override {}
    bool isNewFirmwareVersion() const override { return false; }
    bool isKeepAliveDefaultVersion() const override { return false; }
    void setSessionStartedErrorCode(int code) override { errorCode = code; }
    void signalSessionStarted() override { sessionStarted.set(); }
    std::optional<std::string> configFileSubjectId() override { return std::nullopt; }
    // Called at each link-up. An earlier trust manager is told that it is superseded and then
    // destroyed. The explicit reset matters: with the assignment alone, the new object would be
    // built while the old one still existed.
    void startHandshake() override {
        std::lock_guard lock(trustMutex);
        if (trust) trust->supersede();
        trust.reset();
        trust =
            std::make_unique<TrustManager>(commandManager, *this, sessionManager.isUsbConnection());
    }
    // Valid only after startHandshake has run, as the pointer is null until then. The lock covers
    // fetching the reference, not its use, so a further link-up would leave a reference held by
    // the caller dangling.
    TrustManager& trustManager() {
        std::lock_guard lock(trustMutex);
        return *trust;
    }

    RecordingView recorder;
    NullKestCallback kest;
    std::atomic<int> errorCode{0};
    KestLib::AutoResetEvent sessionStarted;
    // Members are built in the order declared here: the command manager takes the timers, and the
    // session manager takes the command manager. Destruction runs the other way, so each outlives
    // what was built on it.
    KestLib::ThreadTimerService timers;
    CommandManager commandManager;
    SessionManager sessionManager;
    std::mutex trustMutex;
    std::unique_ptr<TrustManager> trust;
};

using StatusBlock = std::array<std::uint8_t, 16>;

// The device's answer to one request transaction: the versions, a fault list,
// or an empty answer, each with the given status block.
Bytes answer(std::span<const std::uint8_t> request, const StatusBlock& status) {
    // A request has no status block, so its first message header starts right behind the 8-byte
    // transaction header. Only that first message is looked at; its ids and both sequence numbers
    // are echoed in the answer.
    const auto th = KestLib::Wire::TransactionHeader::read(request.data());
    const auto mh = KestLib::Wire::MessageHeader::read(request.data() + 8);
    Bytes payload;
    if (mh.commandId == KestLib::VER_STATUS) {
        payload.assign(24, 0);
        payload[0] = 2;
        payload[2] = 160;
        payload[10] = 0x05;
    } else if (mh.commandId == KestLib::SPI_FLASH) {
        payload = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};  // two faults and the end word
    }
    // The first field 0xBAFF has the bit 0x8000 set, which makes the builder reserve 16 bytes at
    // offset 8. The copy below replaces their filler with the caller's status, so a StatusBlock
    // has to be exactly that long.
    Bytes t = transaction(
        th.sequenceNum, {message(mh.commandId, mh.subCommandId, mh.sequenceNum, payload)}, 0xBAFF);
    std::copy(status.begin(), status.end(), t.begin() + 8);
    return t;
}

// Plays the ENS on a TCP connection until the library closes it.
void serveTcp(SocketPeer peer, StatusBlock status) {
    for (;;) {
        // TCP keeps no message boundaries, so the fixed header is read first and its length field
        // tells how many more bytes belong to the transaction. That length does not count the
        // header itself.
        Bytes header = peer.receive(8);
        if (header.size() < 8) return;
        const auto th = KestLib::Wire::TransactionHeader::read(header.data());
        const Bytes body = peer.receive(th.transactionLen);
        if (body.size() < th.transactionLen) return;
        if (!peer.send(answer(concat({header, body}), status))) return;
    }
}

// Waits in two stages. The session start shows that a link came up and its trust manager exists,
// and only then can that object be fetched and waited on until the handshake has finished.
void expectDevelopmentHandshake(TestApplication& app) {
    ASSERT_TRUE(app.sessionStarted.waitFor(kSafetyNet));
    TrustManager& trust = app.trustManager();
    trust.waitForCompletion();
    EXPECT_EQ(trust.EnsTrustLevel(), ENSTrustLevel::DEVELOPMENT);
    EXPECT_EQ(trust.EnsUsageLevel(), UsageLevel::DEVELOPMENT);
    EXPECT_EQ(trust.ApiTrustLevel(), APITrustLevel::DEVELOPMENT);
    EXPECT_EQ(trust.ApiUsageLevel(), UsageLevel::DEVELOPMENT);
    EXPECT_FALSE(trust.KestSessionAuthenticated());
    EXPECT_EQ(trust.LastErrorCode(), 0u);
    // The first four payload bytes of the versions answer, unchanged: 2 and 160, each as a 16-bit
    // value with the low byte first.
    EXPECT_EQ(trust.EnsFwVersion(), (Bytes{2, 0, 160, 0}));
}

TEST(SessionEndToEnd, DevelopmentHandshakeOverTheFakeBridge) {
    LogCapture log;
    auto driver = std::make_shared<FakeD2xxDriver>();
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    StatusBlock status{};
    status[3] = 0x02;  // fault detected: the handshake reads the fault list too
    // The answer is injected from inside the write call, with each write taken as one complete
    // transaction. The callback refers to the local status, which is declared before the
    // application and therefore outlives it.
    driver->onWrite([&](FakeD2xxDevice& device, std::span<const std::uint8_t> bytes) {
        device.inject(answer(bytes, status));
    });
    TestApplication app(driver);
    ASSERT_EQ(app.sessionManager.startSession(true), 0);
    expectDevelopmentHandshake(app);
    EXPECT_TRUE(app.trustManager().usbConnection());
    // Three 4-byte words: the faults 1 and 2 and the zero end word, which is kept in the bytes.
    // The log lines count from 0 and stop before the end word, hence Fault[1] but no Fault[2].
    EXPECT_EQ(app.trustManager().EnsFaults().size(), 12u);
    EXPECT_TRUE(log.has("TrustMgr TransactionList creation. TrustMode = DEVELOPMENT"));
    EXPECT_TRUE(log.has("[TrustMgr connection "));
    EXPECT_TRUE(log.has("   Fault[1] = 0x2"));
    EXPECT_FALSE(log.has("Fault[2]"));
    // The versions request and the fault read, nothing else.
    const Bytes written = driver->lastOpened()->written();
    // Two requests of 16 bytes, each an 8-byte transaction header and a message header without
    // payload. The message headers are therefore at offsets 8 and 16 + 8 = 24.
    ASSERT_EQ(written.size(), 32u);
    EXPECT_EQ(KestLib::Wire::MessageHeader::read(written.data() + 8).commandId,
              KestLib::VER_STATUS);
    EXPECT_EQ(KestLib::Wire::MessageHeader::read(written.data() + 24).subCommandId,
              KestLib::SPI_FLASH_READ_FAULT);
}

TEST(SessionEndToEnd, DevelopmentHandshakeWithADeviceOnLoopbackTcp) {
    LogCapture log;
    // The fake driver has no devices; this session runs over TCP and needs none.
    TestApplication app(std::make_shared<FakeD2xxDriver>());
    ASSERT_EQ(app.sessionManager.startSession(false), 0);
    SocketPeer peer = SocketPeer::connectTcp(app.sessionManager.ServerSocketPortNumber());
    ASSERT_TRUE(peer.ok());
    // The all-zero status reports no fault, so the handshake does not read the fault list, and it
    // stays empty below.
    std::thread device(serveTcp, std::move(peer), StatusBlock{});
    expectDevelopmentHandshake(app);
    EXPECT_FALSE(app.trustManager().usbConnection());
    EXPECT_TRUE(app.trustManager().EnsFaults().empty());
    // Has to come before the join: the device thread sits in a blocking read until the connection
    // closes.
    app.sessionManager.stopSession();  // ends the device thread
    device.join();
}

// The device emulator (KEST_SIM_PATH), as the ENS over TCP or the virtual bridge.
class SessionWithEmulator : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!std::getenv("KEST_SIM_PATH")) GTEST_SKIP() << "KEST_SIM_PATH is not set";
    }
};

INSTANTIATE_TEST_SUITE_P(Links, SessionWithEmulator, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VirtualUsb" : "Tcp"; });

TEST_P(SessionWithEmulator, DevelopmentHandshakeAndAVersionsRequest) {
    LogCapture log;
    TempDir dir(false);
    const bool usb = GetParam();
    ::setenv("KEST_VIRTUAL_USB_DIR", dir.path().c_str(), 1);
    std::shared_ptr<D2xxDriver> driver = std::make_shared<VirtualD2xxDriver>();
    TestApplication app(driver);
    std::unique_ptr<SimProcess> sim;
    // The order of starting differs by link. The virtual bridge must be there before
    // startSession(true) looks for it. Over TCP the library is the listener, so it starts first
    // and its port number is passed to the emulator.
    if (usb) {
        sim = std::make_unique<SimProcess>(
            SimLaunch{{"--usb", "KEST42", "--quiet"}, {{"KEST_VIRTUAL_USB_DIR", dir.path()}}});
        ASSERT_TRUE(sim->ready());
        ASSERT_EQ(app.sessionManager.startSession(true), 0);
    } else {
        ASSERT_EQ(app.sessionManager.startSession(false), 0);
        sim = std::make_unique<SimProcess>(
            SimLaunch{{"--port", std::to_string(app.sessionManager.ServerSocketPortNumber()),
                       "--quiet", "--no-reconnect"},
                      {}});
        ASSERT_TRUE(sim->ready());
    }
    expectDevelopmentHandshake(app);
    EXPECT_EQ(app.trustManager().usbConnection(), usb);
    auto link = app.sessionManager.currentLink();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->isUsb(), usb);

    // An awaited versions request through the queue, answered by the emulator.
    auto t = std::make_shared<KestLib::Transaction>();
    t->addCommand(KestLib::Command(KestLib::VER_STATUS, KestLib::VER_STATUS_VERSIONS));
    t->HasQueuedSynchBehavior = true;
    t->TransactionTimeout = 10000;
    // The call waits for the answer, so the response can be read from the command right after it
    // returns true.
    EXPECT_TRUE(app.commandManager.sendTransaction(t, "versions", true));
    const auto response = t->getFirstCommand()->getResponseBytes();
    ASSERT_TRUE(response.has_value());
    ASSERT_GE(response->size(), 4u);
    EXPECT_EQ((*response)[0], 2);
    app.sessionManager.stopSession();
    // Only the TCP link binds a port, so only there is a second start worth checking.
    if (!usb) {
        // The emulator, a child of this process, holds nothing of ours: the port
        // can be bound again at once.
        ASSERT_EQ(app.sessionManager.startSession(false), 0);
        EXPECT_TRUE(app.sessionManager.isListening());
        app.sessionManager.stopSession();
    }
    ::unsetenv("KEST_VIRTUAL_USB_DIR");
}

}  // namespace
