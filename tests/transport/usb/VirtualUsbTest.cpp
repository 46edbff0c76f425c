/*
 * Runs SessionManager on VirtualD2xxDriver, where each Unix socket in a temporary folder stands
 * for a bridge and its file name gives the serial number. The fixture points the driver to the
 * folder through an environment variable. In the session tests a second thread plays the emulator
 * at the other end of the socket. It must be joined before its results are read or threads are
 * counted.
 */
#include <gtest/gtest.h>
#include <kestlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "../SocketPeer.h"
#include "../TransportTestSupport.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"
#include "transport/usb/VirtualD2xxDriver.h"

using namespace kesttest;
using namespace ServerModel;

namespace {

class VirtualUsb : public ::testing::Test {
  protected:
    // The members, the driver among them, are built before this body runs, so the driver has to
    // look the folder up later, when it is used.
    VirtualUsb() { ::setenv("KEST_VIRTUAL_USB_DIR", dir.path().c_str(), 1); }
    // Keeps later tests in the process from being sent to a folder that belonged to this one.
    ~VirtualUsb() override { ::unsetenv("KEST_VIRTUAL_USB_DIR"); }
    std::string socketPath(const std::string& serial) const { return dir.file(serial + ".sock"); }

    LogCapture log;
    TempDir dir{false};
    FakeProtocol protocol;
    TestHost host;
    std::shared_ptr<VirtualD2xxDriver> driver = std::make_shared<VirtualD2xxDriver>();
};

TEST_F(VirtualUsb, ListsTheFolderSocketsAsFt245rBridges) {
    // Created out of order, while the list is expected sorted by serial number. The 16-character
    // serial is left out, as are the plain file C3.sock and notes.txt, so two of five entries
    // remain.
    UnixListener b(socketPath("B2")), a(socketPath("A1")), tooLong(socketPath("SERIAL0123456789"));
    ASSERT_TRUE(a.ok() && b.ok() && tooLong.ok());
    dir.write("C3.sock", "not a socket");
    dir.write("notes.txt", "");
    std::uint32_t count = 0;
    ASSERT_EQ(driver->CreateDeviceInfoList(count), FT_OK);
    ASSERT_EQ(count, 2u);
    const std::vector<std::string> serials = {"A1", "B2"};
    for (std::uint32_t i = 0; i < count; ++i) {
        FtDeviceInfo info;
        ASSERT_EQ(driver->GetDeviceInfoDetail(i, info), FT_OK);
        EXPECT_EQ(info.serial(), serials[i]);
        EXPECT_EQ(info.type, FT_DEVICE_232R);
        EXPECT_EQ(info.id, 0x04036001u);
        EXPECT_EQ(info.descriptionText(), "FT245R USB FIFO");
    }
    FtDeviceInfo none;
    // Indexes run from 0 to 1, so 2 is the first one past the end.
    EXPECT_EQ(driver->GetDeviceInfoDetail(2, none), FT_DEVICE_NOT_FOUND);
    std::shared_ptr<D2xxDevice> device;
    EXPECT_EQ(driver->OpenEx("ZZ", FT_OPEN_BY_SERIAL_NUMBER, device), FT_DEVICE_NOT_FOUND);
    // A serial that contains a path gets the same answer as an unknown one.
    EXPECT_EQ(driver->OpenEx("../A1", FT_OPEN_BY_SERIAL_NUMBER, device), FT_DEVICE_NOT_FOUND);
}

TEST_F(VirtualUsb, SessionExchangesAVersionsRequestOverTheBridge) {
    UnixListener bridge(socketPath("KEST42"));
    ASSERT_TRUE(bridge.ok());
    Bytes requestSeen;
    bool closedByLibrary = false;
    // Taken before the emulator thread starts, so that thread must be joined before the count is
    // compared with it.
    const int baseline = baselineThreadCount();
    std::thread emulator([&] {
        SocketPeer peer = bridge.accept();
        requestSeen = peer.receive(16);
        peer.send(versionsResponse(4));
        // Holds the emulator until the library closes its end, so the join below also waits for
        // that.
        closedByLibrary = peer.seesEndOfStream();
    });
    {
        SessionManager manager(host, protocol, driver);
        ASSERT_EQ(manager.startSession(true), 0);
        ASSERT_TRUE(host.recorder().waitForOutput("USB connection: BeginReceive"));
        EXPECT_TRUE(manager.currentLink()->write(versionsRequest(4)).ok);
        ASSERT_TRUE(protocol.waitForTransactions(1));
        EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{versionsResponse(4)}));
        manager.stopSession();
        emulator.join();                     // it ends when the library closes the bridge
        EXPECT_EQ(threadCount(), baseline);  // receive thread and bridge reader ended
    }
    // The emulator thread writes this and closedByLibrary, so they may be read only after the
    // join.
    EXPECT_EQ(requestSeen, versionsRequest(4));
    EXPECT_TRUE(closedByLibrary);
}

TEST_F(VirtualUsb, EmulatorGoingAwayEndsTheReceiveThread) {
    UnixListener bridge(socketPath("KEST42"));
    ASSERT_TRUE(bridge.ok());
    KestLib::AutoResetEvent sessionUp;
    std::thread emulator([&] {
        SocketPeer peer = bridge.accept();
        // Keeps the connection up until the receive thread is ready, so the loss hits a running
        // loop and not the start.
        sessionUp.waitFor(kSafetyNet);
        peer.close();  // the emulator quits
    });
    SessionManager manager(host, protocol, driver);
    // A failed ASSERT would return here and destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_EQ(manager.startSession(true), 0);
    EXPECT_TRUE(host.recorder().waitForOutput("USB connection: BeginReceive"));
    sessionUp.set();
    manager.joinUsbReceiveThread();
    emulator.join();
    // 22 counted; one more when the loss woke the thread between its two queries.
    EXPECT_GE(log.count("Failed to read bytes available (error FT_IO_ERROR)"), 22);
    EXPECT_LE(log.count("Failed to read bytes available (error FT_IO_ERROR)"), 23);
    EXPECT_TRUE(log.has("USB Receive Thread ending after 22 driver errors!!"));
}

TEST_F(VirtualUsb, RefusesAFolderOthersCanReach) {
    // Mode 0755 lets group and others in. A usable socket is there as well, so only the folder can
    // be the reason for the refusal.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    UnixListener bridge(socketPath("KEST42"));
    SessionManager manager(host, protocol, driver);
    EXPECT_EQ(manager.startSession(true), SESSION_USB_DEVICE_NOT_FOUND_ERROR);
    ASSERT_EQ(host.recorder().boxes().size(), 1u);
    EXPECT_EQ(host.recorder().boxes()[0].message,
              "Call into the D2XX library failed: FT_CreateDeviceInfoList (error FT_OTHER_ERROR)");
    // The box shows just the failed call and its status; the actual reason is found in the log.
    EXPECT_TRUE(log.has("is accessible by group or others"));
}

}  // namespace
