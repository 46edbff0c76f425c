#pragma once
// The serial ports of a Linux host (SerialPort.h): names from /dev/ttyS*,
// /dev/ttyACM*, /dev/ttyUSB* and /dev/serial/by-id/, opened without becoming
// the controlling terminal and without waiting for carrier; DTR and RTS through
// the TIOCMBIS and TIOCMBIC modem-control ioctls.
//
// A name is accepted only when it is a character device on which the terminal
// attributes can be read (a pseudo-terminal qualifies): it is checked with
// stat before it is opened, so no other kind of file (a FIFO, a regular file)
// is ever opened, and checked again on the open descriptor.

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "transport/SerialPort.h"

namespace ServerModel {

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
