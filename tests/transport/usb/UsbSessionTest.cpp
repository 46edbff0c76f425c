/*
 * Runs SessionManager's USB side against a scripted fake driver, from listing and opening a bridge
 * to the receive loop, its error handling, stop and restart. A test first shapes the driver
 * (devices, failing calls, an observer) and then calls startSession, which opens the bridge and
 * leaves the rest to a receive thread. Since that thread works on its own, a test waits for an
 * output line, a handshake or a transaction, or joins the thread, before it checks what the thread
 * did. The backend tests at the end check the status names and driver selection through
 * makeD2xxDriver instead of the fake.
 */
#include <gtest/gtest.h>
#include <kestlib.h>

#include "../TransportTestSupport.h"
#include "base/Failure.h"
#include "support/FakeD2xxDriver.h"
#include "transport/SessionManager.h"

using namespace kesttest;
using namespace ServerModel;

namespace {

// The manager is declared last and so destroyed first, while the host, protocol, driver and log
// that its receive thread uses still exist.
class UsbSession : public ::testing::Test {
  protected:
    // Runs after the test body has returned, so its locals are gone by then. An observer that
    // refers to such locals needs the session stopped inside the body. The pointer is null when a
    // test never called manager().
    void TearDown() override {
        if (manager_) manager_->stopSession();
        manager_.reset();
    }
    // Built on the first call and kept afterwards, so repeated starts in one test act on the same
    // manager and its state.
    SessionManager& manager() {
        if (!manager_) manager_ = std::make_unique<SessionManager>(host, protocol, driver);
        return *manager_;
    }
    // Bytes the bridge "receives" while the receive thread sets the driver up.
    void injectDuringSetUp(Bytes bytes) {
        // The bytes are captured by value because the observer fires long after this function has
        // returned. The device is looked up inside the lambda, since none has been opened yet when
        // the observer is installed.
        driver->script().setObserver([this, bytes](FtCall call) {
            if (call == FtCall::SetEventNotification) driver->lastOpened()->inject(bytes);
        });
    }
    // startSession can return 0 before the receive thread has finished its set-up, so checks on
    // that set-up must wait for this line.
    bool waitForBeginReceive() {
        return host.recorder().waitForOutput("USB connection: BeginReceive");
    }

    LogCapture log;
    FakeProtocol protocol;
    TestHost host;
    std::shared_ptr<FakeD2xxDriver> driver = std::make_shared<FakeD2xxDriver>();

  private:
    std::unique_ptr<SessionManager> manager_;
};

// One way for startSession to fail before a session exists. The text is expected twice, as the
// message of the box and in the error log line.
struct OpenFailure {
    const char* name;
    std::function<void(FakeD2xxDriver&)> arrange;
    const char* text;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os) {
    *os << c.name;
}

class UsbOpenFailure : public UsbSession, public ::testing::WithParamInterface<OpenFailure> {};

// Works on its own copy and changes the description alone, so a refused device differs from a
// matching one in just that field.
FtDeviceInfo withDescription(FtDeviceInfo info, const char* description) {
    FtDeviceInfo::setField(info.description, description);
    return info;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbOpenFailure,
    ::testing::Values(
        OpenFailure{"NoDevice", [](FakeD2xxDriver&) {}, "Failed to find Kest USB device"},
        OpenFailure{"NoMatchingDevice",
                    [](FakeD2xxDriver& d) {
                        // Three near misses, each wrong in one property: A1 in its description, A2
                        // in its chip type, A3 in its ID. If one of these filters were dropped,
                        // that device would be opened and the expected text would not appear.
                        d.addDevice(
                            withDescription(FakeD2xxDriver::kestBridge("A1"), "FT232R USB UART"));
                        FtDeviceInfo oldChip = FakeD2xxDriver::kestBridge("A2");
                        oldChip.type = FT_DEVICE_BM;
                        d.addDevice(oldChip);
                        FtDeviceInfo otherId = FakeD2xxDriver::kestBridge("A3");
                        otherId.id = 0x04036014;
                        d.addDevice(otherId);
                    },
                    "Failed to find Kest USB device"},
        OpenFailure{"MatchingDeviceFailsToOpen",
                    [](FakeD2xxDriver& d) {
                        // The only matching bridge refuses to open, so there is no other to fall
                        // back on and the text names its serial number and status.
                        d.addDevice(FakeD2xxDriver::kestBridge("KEST01"));
                        d.script().failAlways(FtCall::OpenEx, FT_DEVICE_NOT_OPENED);
                    },
                    "Failed to open Kest USB device (Serial: KEST01, error FT_DEVICE_NOT_OPENED)"},
        OpenFailure{"LineSettingFails",
                    [](FakeD2xxDriver& d) {
                        // Here the open itself succeeds and a later line setting fails, so the row
                        // also covers closing a device that was already open.
                        d.addDevice(FakeD2xxDriver::kestBridge("KEST01"));
                        d.script().failAlways(FtCall::SetBaudRate, FT_INVALID_BAUD_RATE);
                    },
                    "Failed to open Kest USB device (Serial: KEST01, error FT_INVALID_BAUD_RATE)"},
        OpenFailure{
            "ListCallFails",
            [](FakeD2xxDriver& d) {
                // A good bridge is present, which shows that the failed list call is reported as
                // such and not as a missing device.
                d.addDevice(FakeD2xxDriver::kestBridge("KEST01"));
                d.script().failAlways(FtCall::CreateDeviceInfoList, FT_IO_ERROR);
            },
            "Call into the D2XX library failed: FT_CreateDeviceInfoList (error FT_IO_ERROR)"}),
    [](const auto& info) { return std::string(info.param.name); });

// These failures come back from startSession itself, before any receive thread matters, so the
// checks need no waiting.
TEST_P(UsbOpenFailure, ShowsTheTextInTheUsbOpenFailedBox) {
    GetParam().arrange(*driver);
    EXPECT_EQ(manager().startSession(true), SESSION_USB_DEVICE_NOT_FOUND_ERROR);
    const auto boxes = host.recorder().boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "USB Open Failed");
    EXPECT_EQ(boxes[0].message, GetParam().text);
    EXPECT_TRUE(boxes[0].errorIcon);
    EXPECT_TRUE(log.has(std::string("ERROR ServerModel.SessionManager - ") + GetParam().text));
    EXPECT_FALSE(manager().isSessionStarted());
    EXPECT_FALSE(manager().isUsbConnection());
    // There is no device to check in rows where nothing was opened. Where one was, a failed start
    // must not leave its handle open.
    if (auto device = driver->lastOpened()) {
        EXPECT_FALSE(device->isOpen());
    }
}

// OTHER is passed over for its description, KEST01 matches but fails to open, and KEST02 is used.
// This shows that one failed open moves the search on to the next match instead of ending it.
TEST_F(UsbSession, OpensTheFirstMatchingBridgeAndSetsUpTheDriver) {
    driver->addDevice(withDescription(FakeD2xxDriver::kestBridge("OTHER"), "USB Serial"));
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST02"));
    // Holds a single status, so it is used up by KEST01 and the next OpenEx call, for KEST02,
    // succeeds.
    driver->script().script(FtCall::OpenEx, {FT_DEVICE_NOT_OPENED});
    // The second flow-control call is the receive thread's; its failures only warn.
    driver->script().script(FtCall::SetFlowControl, {FT_OK, FT_IO_ERROR});
    // Each of these three calls fails once. The session must come up all the same, with one
    // warning for each.
    driver->script().failTimes(FtCall::SetTimeouts, 1, FT_IO_ERROR);
    driver->script().failTimes(FtCall::SetLatencyTimer, 1, FT_INVALID_PARAMETER);
    driver->script().failTimes(FtCall::Purge, 1, FT_OTHER_ERROR);

    ASSERT_EQ(manager().startSession(true), 0);
    EXPECT_TRUE(manager().isSessionStarted());
    EXPECT_TRUE(manager().isUsbConnection());
    // The warnings checked below are written before this output line, so reading the log earlier
    // would race with the receive thread.
    ASSERT_TRUE(waitForBeginReceive());

    // KEST01 and KEST02 make two calls. A third would mean that OTHER had been tried as well.
    EXPECT_EQ(driver->script().count(FtCall::OpenEx), 2);
    EXPECT_TRUE(log.has("Serial Number: KEST02"));
    EXPECT_TRUE(log.has("ID: 0x4036001"));
    for (const char* warning : {"Failed to set USB flow control (error FT_IO_ERROR)",
                                "Failed to set USB read/write timeouts (error FT_IO_ERROR)",
                                "Failed to set USB latency timeout (error FT_INVALID_PARAMETER)",
                                "Failed to purge USB Tx/Rx buffers (error FT_OTHER_ERROR)"}) {
        EXPECT_TRUE(log.has(std::string("WARN  ServerModel.SessionManager - ") + warning))
            << warning;
    }
    EXPECT_TRUE(log.has("[USB Receive "));
    // Compares the whole list in order, so an additional or reordered output line fails the test
    // too.
    EXPECT_EQ(
        host.recorder().outputs(),
        (std::vector<std::string>{"Updating Connection Count", "Constructing the TrustManager...",
                                  "USB connection: BeginReceive"}));
    EXPECT_EQ(host.recorder().counts(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(host.recorder().modes(), (std::vector<std::string>{"Command"}));
    EXPECT_TRUE(host.recorder().boxes().empty());
    EXPECT_EQ(protocol.managerStarts(), 1);
    EXPECT_EQ(host.handshakes(), 1);
    auto link = manager().currentLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isUsb());
    EXPECT_TRUE(link->isConnected());
}

// The first read ends in the middle of the ping. Its 10 bytes must be kept and joined with the
// rest, so that the protocol gets the ping once and whole.
TEST_F(UsbSession, ExchangesTransactionsAndCarriesASplitOneOver) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    const Bytes response = versionsResponse(7);
    const Bytes ping = transaction(8, {message(0, 1, 8, {1, 2, 3, 4})});
    // The device answers the request with the response and the first 10 bytes
    // of the next transaction.
    driver->onWrite([&](FakeD2xxDevice& device, std::span<const std::uint8_t>) {
        device.inject(concat({response, Bytes(ping.begin(), ping.begin() + 10)}));
    });
    ASSERT_EQ(manager().startSession(true), 0);
    ASSERT_TRUE(waitForBeginReceive());

    const Bytes request = versionsRequest(7);
    const LinkWriteResult written = manager().currentLink()->write(request);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.written, request.size());
    EXPECT_EQ(written.status, "FT_OK");
    // The rest of the ping must not be sent before this point. Otherwise the loop could find all
    // its bytes in one read and the carry-over would not be exercised.
    ASSERT_TRUE(protocol.waitForTransactions(1));
    driver->lastOpened()->inject(Bytes(ping.begin() + 10, ping.end()));
    ASSERT_TRUE(protocol.waitForTransactions(2));

    EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{response, ping}));
    EXPECT_EQ(driver->lastOpened()->written(), request);
    EXPECT_EQ(log.count("Falling behind... USB bytes available: 10"), 1);
}

// Only an incomplete transaction as long as the whole receive buffer can leave
// no room for the next read: it is thrown away with the driver's queue, and the
// splitter starts afresh on the bytes that come next.
TEST_F(UsbSession, CarryOverThatFillsTheBufferIsPurged) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    // With 16 bytes of buffer the first read takes 16 of the 40 injected bytes. That is an
    // incomplete transaction as long as the buffer, which forces the purge.
    manager().setUsbReceiveBufferSize(16);
    KestLib::AutoResetEvent purgedInLoop;
    driver->script().setObserver([&](FtCall call) {
        if (call == FtCall::SetEventNotification) {
            driver->lastOpened()->inject(
                transaction(1, {message(0, 1, 1, Bytes(24, 7))}));  // 40 bytes
        }
        // The first byte count after the loop's purge: the purge is done.
        if (call == FtCall::GetQueueStatus && driver->script().count(FtCall::Purge) == 2) {
            purgedInLoop.set();
        }
    });
    ASSERT_EQ(manager().startSession(true), 0);
    // A ping injected before the purge would be thrown away with the rest of the queue, and the
    // wait for it below would fail.
    ASSERT_TRUE(purgedInLoop.waitFor(kSafetyNet));
    const Bytes ping = transaction(2, {message(0, 1, 2)});
    driver->lastOpened()->inject(ping);
    ASSERT_TRUE(protocol.waitForTransactions(1));
    // The ping is the only transaction delivered: nothing of the oversized one reaches the
    // protocol, and its leftovers do not shift the start of the next.
    EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{ping}));
    EXPECT_EQ(
        log.count("ERROR ServerModel.SessionManager - USB PURGE CALLED HERE (NOT A GOOD THING!!)"),
        1);
    manager().stopSession();  // before purgedInLoop goes: the observer signals it
}

// A driver failure that repeats until the receive loop gives up. Warnings and reads are counted
// separately because not every warning counts towards the limit and not every turn gets as far as
// a read.
struct ErrorCase {
    const char* name;
    std::function<void(UsbSession&, FakeD2xxDriver&)> arrange;
    const char* warning;
    int warnings;  // the warning's count when the loop has ended
    int reads;     // FT_Read calls
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes the protected helper public for the lambdas in the table. They take a UsbSession because
// this class is declared after ErrorCase, and the cast back holds since the test passes its own
// fixture.
class UsbErrorCounting : public UsbSession, public ::testing::WithParamInterface<ErrorCase> {
  public:
    using UsbSession::injectDuringSetUp;
};

// 21 counted errors are tolerated; the 22nd ends the loop.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbErrorCounting,
    ::testing::Values(ErrorCase{"ByteCountFails",
                                [](UsbSession&, FakeD2xxDriver& d) {
                                    // The turn fails at its first query, so FT_Read is never
                                    // reached: 22 warnings and no reads.
                                    d.script().failAlways(FtCall::GetQueueStatus, FT_IO_ERROR);
                                },
                                "Failed to read bytes available (error FT_IO_ERROR)", 22, 0},
                      ErrorCase{"ReadFails",
                                [](UsbSession& s, FakeD2xxDriver& d) {
                                    // Some bytes must be waiting, or the thread would go to sleep
                                    // on its event instead of calling FT_Read.
                                    static_cast<UsbErrorCounting&>(s).injectDuringSetUp({1, 2, 3});
                                    d.script().failAlways(FtCall::Read, FT_IO_ERROR);
                                },
                                "Failed to read bytes from USB (error FT_IO_ERROR)", 22, 22},
                      ErrorCase{"SecondByteCountFailuresAreNotCounted",
                                [](UsbSession& s, FakeD2xxDriver& d) {
                                    static_cast<UsbErrorCounting&>(s).injectDuringSetUp({1, 2, 3});
                                    // Each turn asks for the byte count twice. For 30 turns the
                                    // first query succeeds and the second fails, which warns and
                                    // skips the read but does not count. Once these 60 statuses
                                    // are used up, every query fails, and 22 counted errors end
                                    // the loop: 30 + 22 = 52 warnings.
                                    std::vector<FT_STATUS> turns;
                                    for (int i = 0; i < 30; ++i)
                                        turns.insert(turns.end(), {FT_OK, FT_IO_ERROR});
                                    d.script().script(FtCall::GetQueueStatus, turns, FT_IO_ERROR);
                                },
                                "Failed to read bytes available (error FT_IO_ERROR)", 30 + 22, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(UsbErrorCounting, EndsTheLoopOnTheTwentySecondCountedError) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    GetParam().arrange(*this, *driver);
    // Succeeds in all rows, because the errors first show up in the receive thread.
    ASSERT_EQ(manager().startSession(true), 0);
    manager().joinUsbReceiveThread();  // the loop ends by itself
    EXPECT_EQ(log.count(GetParam().warning), GetParam().warnings);
    // The port is reset once for each warning, also for failures that do not count towards the
    // limit, so the third row expects 52 resets.
    EXPECT_EQ(driver->script().count(FtCall::ResetPort), GetParam().warnings);
    EXPECT_EQ(driver->script().count(FtCall::Read), GetParam().reads);
    EXPECT_TRUE(log.has("USB Receive Thread ending after 22 driver errors!!"));
    EXPECT_TRUE(manager().isSessionStarted());  // driver errors do not stop the session
    EXPECT_TRUE(host.recorder().boxes().empty());
}

// An exception from processing is treated more harshly than driver errors: the loop ends at once,
// the port is cycled, the device closed and the link dropped.
TEST_F(UsbSession, FailureInsideTheLoopClosesTheDeviceAndReportsIt) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    // Must be in place before the start, since the receive thread calls it as soon as the injected
    // response has been read.
    protocol.onTransaction = [](const Bytes&) { throw KestLib::KestError("processing blew up"); };
    injectDuringSetUp(versionsResponse(3));
    ASSERT_EQ(manager().startSession(true), 0);
    // After the join the error code, the box and the closed device are final and can be checked
    // without waiting.
    manager().joinUsbReceiveThread();

    EXPECT_EQ(host.errorCode(), SESSION_USB_EXCEPTION_INSIDE_LOOP);
    const auto boxes = host.recorder().boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "USB Exception");
    EXPECT_EQ(boxes[0].message, "processing blew up");
    EXPECT_TRUE(host.recorder().hasOutput("USB exception... "));
    EXPECT_TRUE(log.has("USB Receive Thread Exception!! "));
    EXPECT_TRUE(log.has("processing blew up"));
    EXPECT_EQ(driver->script().count(FtCall::CyclePort), 1);
    EXPECT_EQ(driver->script().count(FtCall::Reload), 1);
    EXPECT_FALSE(driver->lastOpened()->isOpen());
    EXPECT_EQ(manager().currentLink(), nullptr);
}

// A failure on the receive thread before its loop begins. The host is passed along because the
// handshake fails there and not in the driver.
struct SetUpFailure {
    const char* name;
    std::function<void(UsbSession&, TestHost&, FakeD2xxDriver&)> arrange;
    const char* text;
};
void PrintTo(const SetUpFailure& c, std::ostream* os) {
    *os << c.name;
}

class UsbSetUpFailure : public UsbSession, public ::testing::WithParamInterface<SetUpFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Table, UsbSetUpFailure,
    ::testing::Values(SetUpFailure{"HandshakeFails",
                                   [](UsbSession&, TestHost& h, FakeD2xxDriver&) {
                                       // The exception is thrown on the receive thread, so it can
                                       // only surface through the error code, the box and the log.
                                       h.onHandshake = [] {
                                           throw KestLib::KestError("no trust today");
                                       };
                                   },
                                   "no trust today"},
                      SetUpFailure{"EventNotificationFails",
                                   [](UsbSession&, TestHost&, FakeD2xxDriver& d) {
                                       // Unlike flow control, timeouts, latency and purge, whose
                                       // failures only warn, this one is fatal: the thread sleeps
                                       // on that event and could not be woken by arriving bytes.
                                       d.script().failAlways(FtCall::SetEventNotification,
                                                             FT_IO_ERROR);
                                   },
                                   "Failed to set USB event notification (error FT_IO_ERROR)"}),
    [](const auto& info) { return std::string(info.param.name); });

// startSession still returns 0, as the bridge did open. The failure follows from the thread, with
// a different error code from one inside the loop.
TEST_P(UsbSetUpFailure, IsReportedAsOutsideTheLoop) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    GetParam().arrange(*this, host, *driver);
    ASSERT_EQ(manager().startSession(true), 0);
    manager().joinUsbReceiveThread();
    EXPECT_EQ(host.errorCode(), SESSION_USB_EXCEPTION_OUTSIDE_LOOP);
    const auto boxes = host.recorder().boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "USB Exception");
    EXPECT_EQ(boxes[0].message, GetParam().text);
    EXPECT_TRUE(host.recorder().hasOutput("USB exception..."));
    EXPECT_TRUE(log.has("USB Receive Thread Exception!! "));
}

// Two rounds on one manager show that a stopped session can be started again and that threads and
// handles do not pile up.
TEST_F(UsbSession, StopWakesTheBlockedReceiveThreadAndLeavesNoThreadBehind) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    KestLib::AutoResetEvent polled;
    driver->script().setObserver([&](FtCall call) {
        if (call == FtCall::GetQueueStatus) polled.set();
    });
    // Taken before the first start, so the one thread above it is the receive thread.
    const int baseline = baselineThreadCount();
    for (int session = 1; session <= 2; ++session) {
        ASSERT_EQ(manager().startSession(true), 0);
        // Nothing arrives: the thread asks once and goes to sleep on the event.
        ASSERT_TRUE(polled.waitFor(kSafetyNet));
        EXPECT_EQ(threadCount(), baseline + 1);
        // Keeps hold of this round's device, so that its state can still be checked after the
        // stop.
        auto device = driver->lastOpened();
        EXPECT_EQ(manager().stopSession(), 0);
        // Read right after stopSession without waiting, so the stop must not return until the
        // receive thread has ended.
        EXPECT_EQ(threadCount(), baseline);
        EXPECT_FALSE(device->isOpen());
        EXPECT_FALSE(manager().isSessionStarted());
        EXPECT_FALSE(manager().isUsbConnection());
        EXPECT_EQ(host.recorder().counts().back(), 0);
    }
    EXPECT_EQ(driver->script().count(FtCall::Close), 2);
    // Each stop logs the count before the link is removed, hence 1, while the last count given to
    // the host is 0.
    EXPECT_EQ(log.count("stopSession() method called, WiFi connections count = 1"), 2);
    EXPECT_EQ(protocol.stimFlags(), (std::vector<bool>{false, false}));
    EXPECT_FALSE(log.has("Failed to read bytes available"));  // never read a closed handle
}

// Starts again without a stop in between. The old device must be closed and its thread ended, or
// two readers would share one bridge.
TEST_F(UsbSession, SecondStartReplacesTheReaderInsteadOfAddingOne) {
    driver->addDevice(FakeD2xxDriver::kestBridge("KEST01"));
    const int baseline = baselineThreadCount();
    ASSERT_EQ(manager().startSession(true), 0);
    // Lets the first receive thread get as far as its handshake, so the second start replaces a
    // running reader and not one still coming up.
    ASSERT_TRUE(host.waitForHandshakes(1));
    auto first = driver->lastOpened();
    ASSERT_EQ(manager().startSession(true), 0);
    ASSERT_TRUE(host.waitForHandshakes(2));
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(driver->lastOpened()->isOpen());
    EXPECT_NE(driver->lastOpened(), first);
    // One receive thread above the baseline; a leftover reader would make it two.
    EXPECT_EQ(threadCount(), baseline + 1);
}

TEST(UsbBackends, StatusNamesAndBackendSelection) {
    LogCapture log;
    // The last entry, 77, has no name in the table of statuses, so it comes out as its number.
    const std::vector<std::pair<FT_STATUS, const char*>> names = {
        {FT_OK, "FT_OK"},
        {FT_INVALID_HANDLE, "FT_INVALID_HANDLE"},
        {FT_DEVICE_NOT_FOUND, "FT_DEVICE_NOT_FOUND"},
        {FT_DEVICE_NOT_OPENED, "FT_DEVICE_NOT_OPENED"},
        {FT_IO_ERROR, "FT_IO_ERROR"},
        {FT_INSUFFICIENT_RESOURCES, "FT_INSUFFICIENT_RESOURCES"},
        {FT_INVALID_PARAMETER, "FT_INVALID_PARAMETER"},
        {FT_OTHER_ERROR, "FT_OTHER_ERROR"},
        {FT_DEVICE_LIST_NOT_READY, "FT_DEVICE_LIST_NOT_READY"},
        {77, "FT_STATUS(77)"}};
    for (const auto& [status, name] : names) EXPECT_EQ(ftStatusName(status), name);

    EXPECT_EQ(makeD2xxDriver("virtual")->backendName(), "virtual");
    EXPECT_EQ(makeD2xxDriver("ftdi")->backendName(), "ftdi");
    EXPECT_EQ(makeD2xxDriver("")->backendName(), "ftdi");
    // Has to come before the next call, because the log keeps its lines and that call adds this
    // very warning.
    EXPECT_FALSE(log.has("Unknown USB backend"));
    // An unknown name is not an error: it falls back to ftdi and leaves a warning that quotes the
    // name.
    EXPECT_EQ(makeD2xxDriver("serial")->backendName(), "ftdi");
    EXPECT_TRUE(log.has("Unknown USB backend \"serial\""));
}

TEST(UsbBackends, FtdiWithoutAttachedBridgeFindsNone) {
    LogCapture log;
    auto ftdi = makeD2xxDriver("ftdi");
    std::uint32_t count = 0;
    // The outcome depends on the hardware of the machine, so the test runs on only when the
    // library lists no device and is skipped otherwise.
    if (ftdi->CreateDeviceInfoList(count) != FT_OK || count != 0) {
        GTEST_SKIP() << "an FTDI device is attached";
    }
    FakeProtocol protocol;
    TestHost host;
    // Declared after the host and the protocol it refers to, so it is destroyed before them.
    SessionManager manager(host, protocol, ftdi);
    EXPECT_EQ(manager.startSession(true), SESSION_USB_DEVICE_NOT_FOUND_ERROR);
    ASSERT_EQ(host.recorder().boxes().size(), 1u);
    EXPECT_EQ(host.recorder().boxes()[0].message, "Failed to find Kest USB device");
}

}  // namespace
