#pragma once
// The serial ports of a Linux host (SerialPort.h): names from /dev/ttyS*,
// /dev/ttyACM*, /dev/ttyUSB* and /dev/serial/by-id/, opened without becoming
// the controlling terminal and without waiting for carrier; DTR and RTS through
// the TIOCMBIS and TIOCMBIC modem-control ioctls.
//
// A name is accepted only when it is a terminal device on which the terminal
// attributes can be read (a pseudo-terminal qualifies): it is checked with
// stat before it is opened, so no other kind of file (a FIFO, a regular file,
// a character device of another kind such as /dev/watchdog) is ever opened,
// and checked again on the open descriptor.

#include <sys/types.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engineering/SerialPort.h"

namespace ServerModel {

// Whether the character device `device` is a terminal: a pseudo-terminal
// slave, or a device of the tty class in sysfs (sysRoot: where sysfs is).
bool isTerminalDevice(dev_t device, const std::string& sysRoot = "/sys");

class PosixSerialPorts final : public SerialPortService {
  public:
    // devRoot: the folder the device names live in ("/dev"); tests may point it
    // elsewhere to list names.
    explicit PosixSerialPorts(std::string devRoot = "/dev") : devRoot_(std::move(devRoot)) {}
    std::vector<std::string> portNames() const override;
    std::unique_ptr<SerialPort> open(const std::string& name, std::error_code& failure) override;

  private:
    std::string devRoot_;
};

}  // namespace ServerModel
