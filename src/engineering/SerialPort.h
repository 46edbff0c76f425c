#pragma once
// The host's serial ports, as far as the trigger outputs need them: names to
// choose from, opening one by name, and its DTR and RTS modem-control lines.
// No data is sent or received.
//
// Contract: called on the thread of the engineering function that drives the
// lines, one call at a time per port (SerialPortDevice serialises them). Calls
// do not block beyond the driver's ioctl. Failures are returned as error codes
// (errno values in the system category); nothing throws.
//
// PosixSerialPorts (PosixSerialPorts.h) is the Linux implementation;
// tests/support/FakeSerialPorts.h records line changes for tests.

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ServerModel {

class SerialPort {
  public:
    virtual ~SerialPort() = default;
    // Asserts (true) or clears (false) the line. A device without modem lines
    // (a pseudo-terminal) refuses with ENOTTY or EINVAL.
    virtual std::error_code setDtr(bool asserted) = 0;
    virtual std::error_code setRts(bool asserted) = 0;
    // Closes the port; later line changes fail with EBADF.
    virtual std::error_code close() = 0;
    virtual const std::string& name() const = 0;
};

class SerialPortService {
  public:
    virtual ~SerialPortService() = default;
    // The serial port names of the host, in a stable order.
    virtual std::vector<std::string> portNames() const = 0;
    // Opens the named port with the platform's default line settings. Refuses
    // (ENOTTY, ENODEV, ...) a name that is not a serial device, without opening
    // anything that is not a character device.
    virtual std::unique_ptr<SerialPort> open(const std::string& name, std::error_code& failure) = 0;
};

// True for the codes a device without modem-control lines answers with.
inline bool isNoModemLines(const std::error_code& e) {
    return e == std::errc::inappropriate_io_control_operation || e == std::errc::invalid_argument;
}

}  // namespace ServerModel
