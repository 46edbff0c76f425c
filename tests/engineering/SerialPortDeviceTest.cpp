// The trigger lines of a serial port: line changes as an injected port records
// them, the choice and refusal of names, and the Linux ports on a
// pseudo-terminal (which has no modem lines) and on files that are no serial
// device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engineering/PosixSerialPorts.h"
#include "engineering/SerialPortDevice.h"
#include "kestlib.h"
#include "support/FakeSerialPorts.h"
#include "support/TempDir.h"

using ServerModel::SerialPortDevice;
using Events = std::vector<std::string>;

// The injected ports note opens, line changes and closes in one list, so comparing the whole list
// checks the order of the steps and not just the return codes.
TEST(SerialPortDevice, SetsAndClearsTheLinesAndLeavesBothLowWhenReleased) {
    kesttest::FakeSerialPorts ports({"/dev/ttyUSB0"});
    SerialPortDevice device(ports);
    std::string name = "/dev/ttyUSB0";
    ASSERT_EQ(device.setPort(name), 0);
    // setPort takes the name by reference and writes back the port it opened; a usable name comes
    // back unchanged.
    EXPECT_EQ(name, "/dev/ttyUSB0");
    EXPECT_EQ(device.triggerDTR(true), 0);
    EXPECT_EQ(device.triggerRTS(true), 0);
    EXPECT_EQ(device.triggerDTR(false), 0);
    EXPECT_EQ(device.triggerDTR(true), 0);
    EXPECT_EQ(device.releasePort(), 0);
    // One open, four triggers, two resets and one close make eight events. The resets must precede
    // the close, since a closed port can no longer be driven.
    EXPECT_EQ(ports.events(),
              (Events{"open /dev/ttyUSB0", "/dev/ttyUSB0 DTR 1", "/dev/ttyUSB0 RTS 1",
                      "/dev/ttyUSB0 DTR 0", "/dev/ttyUSB0 DTR 1", "/dev/ttyUSB0 DTR 0",
                      "/dev/ttyUSB0 RTS 0", "close /dev/ttyUSB0"}));
    // Released: the lines are not driven any more, and a second release is harmless.
    EXPECT_EQ(device.triggerRTS(true), SERIAL_PORT_OBJECT_NOT_CREATED);
    // The result is 0 because this device once had a port; a device that never opened one returns
    // SERIAL_PORT_CANNOT_CLOSE.
    EXPECT_EQ(device.releasePort(), 0);
    EXPECT_EQ(ports.events().size(), 8u);
}

TEST(SerialPortDevice, EmptyOrClosedNameOpensTheLastListedPortAndHandsItBack) {
    for (const std::string asked : {"", "Closed"}) {
        kesttest::FakeSerialPorts ports({"/dev/ttyS0", "/dev/ttyUSB1"});
        SerialPortDevice device(ports);
        // setPort overwrites its argument, so the asked name stays separate for the failure
        // message.
        std::string name = asked;
        ASSERT_EQ(device.setPort(name), 0) << asked;
        EXPECT_EQ(name, "/dev/ttyUSB1");
        // Opening by itself drives no line, and the port that was not chosen is left alone.
        EXPECT_EQ(ports.events(), (Events{"open /dev/ttyUSB1"}));
    }
}

TEST(SerialPortDevice, UnusableNamesAreRefusedAndTriggersThenFailWithAnError) {
    kesttest::FakeSerialPorts ports({"/dev/ttyUSB0"});
    SerialPortDevice device(ports);
    EXPECT_EQ(device.releasePort(), SERIAL_PORT_CANNOT_CLOSE);
    EXPECT_EQ(device.triggerDTR(true), SERIAL_PORT_OBJECT_NOT_CREATED);
    std::string name = "/dev/ttyUSB7";
    EXPECT_EQ(device.setPort(name), SERIAL_PORT_NAME_NOT_USABLE);
    // A refusal overwrites the caller's variable too, so the asked name has to be set again before
    // another try.
    EXPECT_EQ(name, "Error");
    EXPECT_EQ(device.triggerDTR(true), SERIAL_PORT_OBJECT_NOT_CREATED);
    EXPECT_EQ(device.triggerRTS(false), SERIAL_PORT_OBJECT_NOT_CREATED);
    EXPECT_EQ(device.releasePort(), SERIAL_PORT_CANNOT_CLOSE);

    kesttest::FakeSerialPorts none({});
    SerialPortDevice nothingToChoose(none);
    // The variable still holds "Error" from the refusal above; without clearing it, this would
    // test an unknown name instead of the choice from an empty list.
    name.clear();
    EXPECT_EQ(nothingToChoose.setPort(name), SERIAL_PORT_NAME_NOT_USABLE);
    EXPECT_EQ(name, "Error");
}

TEST(SerialPortDevice, LineChangesTheDriverRefusesAreErrors) {
    kesttest::FakeSerialPorts ports({"/dev/ttyUSB0", "/dev/pts/9"});
    // Both ports make a trigger fail with the same code; the difference shows at release, where a
    // refused reset is an error and missing lines are not.
    ports.failingLines("/dev/ttyUSB0");
    ports.withoutModemLines("/dev/pts/9");
    SerialPortDevice device(ports);
    std::string name = "/dev/ttyUSB0";
    ASSERT_EQ(device.setPort(name), 0);
    EXPECT_EQ(device.triggerDTR(true), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(device.triggerRTS(true), METHOD_EXECUTION_EXCEPTION);
    // The lines could not be reset: the port is closed all the same.
    EXPECT_EQ(device.releasePort(), SERIAL_PORT_CLOSE_ERROR);
    EXPECT_FALSE(device.isOpen());

    // A device without modem lines: driving one is an error, having none to
    // reset at release is not.
    name = "/dev/pts/9";
    // The failed release did not spoil the device: the same object opens another port.
    ASSERT_EQ(device.setPort(name), 0);
    EXPECT_EQ(device.triggerDTR(true), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(device.releasePort(), 0);
}

TEST(SerialPortDevice, OpeningAnotherPortReleasesTheFirstWithItsLinesLow) {
    kesttest::FakeSerialPorts ports({"/dev/ttyUSB0", "/dev/ttyUSB1"});
    SerialPortDevice device(ports);
    std::string name = "/dev/ttyUSB0";
    ASSERT_EQ(device.setPort(name), 0);
    // Only RTS is raised, yet the release lowers DTR as well: it resets both lines whatever was
    // set before.
    ASSERT_EQ(device.triggerRTS(true), 0);
    name = "/dev/ttyUSB1";
    ASSERT_EQ(device.setPort(name), 0);
    // The first port is reset and closed before the second is opened, so the device does not hold
    // two at once.
    EXPECT_EQ(ports.events(),
              (Events{"open /dev/ttyUSB0", "/dev/ttyUSB0 RTS 1", "/dev/ttyUSB0 DTR 0",
                      "/dev/ttyUSB0 RTS 0", "close /dev/ttyUSB0", "open /dev/ttyUSB1"}));
}

TEST(PosixSerialPorts, PseudoTerminalOpensAndClosesButHasNoModemLines) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side cannot be opened until grantpt and unlockpt have run on the master.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to static storage that a later call may overwrite, hence the copy.
    const std::string slave = ::ptsname(master);

    ServerModel::PosixSerialPorts ports;
    std::error_code failure;
    auto port = ports.open(slave, failure);
    ASSERT_TRUE(port) << failure.message();
    EXPECT_TRUE(ServerModel::isNoModemLines(port->setDtr(true)));
    EXPECT_FALSE(port->close());

    SerialPortDevice device(ports);
    std::string name = slave;
    ASSERT_EQ(device.setPort(name), 0);
    EXPECT_EQ(name, slave);
    EXPECT_EQ(device.triggerDTR(true), METHOD_EXECUTION_EXCEPTION);
    // Lowering a line on request fails here as raising does; only the release tolerates that there
    // are no lines.
    EXPECT_EQ(device.triggerRTS(false), METHOD_EXECUTION_EXCEPTION);
    EXPECT_EQ(device.releasePort(), 0);
    ::close(master);
}

TEST(PosixSerialPorts, NamesThatAreNoSerialDeviceAreRefused) {
    kesttest::TempDir dir(false);
    dir.write("plain", "not a port");
    // A plain open of a FIFO can block until the other end is opened, so a refusal must not wait
    // for that.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ServerModel::PosixSerialPorts ports;
    for (const std::string& name : {dir.file("plain"), dir.file("fifo"), dir.file("missing"),
                                    dir.path(), std::string("/dev/null")}) {
        std::error_code failure;
        // The names cover a regular file, a FIFO, a missing path, a folder and a character device
        // that is no terminal; each must give no port and a set error code.
        EXPECT_FALSE(ports.open(name, failure)) << name;
        EXPECT_TRUE(failure) << name;
    }
    EXPECT_EQ(dir.read("plain"), "not a port");
}

TEST(PosixSerialPorts, ListsTheSerialDeviceNamesInCountingOrder) {
    kesttest::TempDir dev(false);
    // Plain files stand in for the devices, so the listing is shown to go by name; tty0 and null
    // must be left out.
    for (const char* n : {"ttyS10", "ttyS2", "ttyUSB0", "ttyACM0", "tty0", "null"})
        dev.write(n, "");
    std::filesystem::create_directories(dev.file("serial/by-id"));
    dev.write("serial/by-id/usb-FTDI_FT232R-if00-port0", "");
    ServerModel::PosixSerialPorts ports(dev.path());
    const auto d = dev.path() + "/";
    // Numbers compare by value: ttyS2 comes before ttyS10, which plain text order would reverse.
    // The by-id names follow the direct ones.
    EXPECT_EQ(ports.portNames(), (Events{d + "ttyS2", d + "ttyS10", d + "ttyACM0", d + "ttyUSB0",
                                         d + "serial/by-id/usb-FTDI_FT232R-if00-port0"}));
}

TEST(PosixSerialPorts, OnlyTerminalDevicesCountAsSerialPorts) {
    kesttest::TempDir sys(false);
    // Builds dev/char/<major:minor>/subsystem as a link whose last component names the class. The
    // class folders are not created, so the links dangle and the answer has to come from the link
    // text.
    const auto classLink = [&](const char* device, const char* cls) {
        std::filesystem::create_directories(sys.file(std::string("dev/char/") + device));
        std::filesystem::create_symlink(std::string("../../../class/") + cls,
                                        sys.file(std::string("dev/char/") + device + "/subsystem"));
    };
    classLink("4:64", "tty");         // ttyS0
    classLink("188:0", "tty");        // ttyUSB0
    classLink("10:130", "watchdog");  // opening it arms the watchdog
    classLink("1:3", "mem");          // /dev/null
    // 136:3 and 143:0 have no entry in the tree yet count as terminals: majors 136 to 143 are the
    // Linux pseudo-terminal slaves. 144:0 lies just past that range and, like 7:0, has no entry,
    // so it is refused.
    const struct Case {
        unsigned major, minor;
        bool terminal;
    } cases[] = {{4, 64, true},    {188, 0, true}, {136, 3, true}, {143, 0, true},
                 {10, 130, false}, {1, 3, false},  {7, 0, false},  {144, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(ServerModel::isTerminalDevice(makedev(c.major, c.minor), sys.path()), c.terminal)
            << c.major << ":" << c.minor;
}
