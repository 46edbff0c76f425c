#pragma once
// SerialPortDevice: the DTR and RTS lines of one host serial port as trigger
// outputs for external measuring equipment (nothing to do with the ENS link).
// It opens a port by name (setPort), drives the lines (triggerDTR, triggerRTS)
// and leaves both low when it lets the port go (releasePort). All operations
// return result codes.
//
// A trigger without an open port (none was ever opened, the last name was not
// usable, or the port was released) returns SERIAL_PORT_OBJECT_NOT_CREATED; a
// line change the driver refuses returns METHOD_EXECUTION_EXCEPTION. Both are
// logged at error.
//
// Threads: the engineering functions run on any thread; every operation holds
// the device's lock, so line changes never overlap an open or a release.

#include <memory>
#include <mutex>
#include <string>

#include "engineering/SerialPort.h"

namespace ServerModel {

class SerialPortDevice {
  public:
    // The service must outlive the device.
    explicit SerialPortDevice(SerialPortService& ports);
    ~SerialPortDevice();
    SerialPortDevice(const SerialPortDevice&) = delete;
    SerialPortDevice& operator=(const SerialPortDevice&) = delete;

    // Opens portNameToOpen (empty or "Closed": the last port the host lists)
    // and hands back the name opened, or "Error" with SERIAL_PORT_NAME_NOT_USABLE.
    // A port still open is released first.
    int setPort(std::string& portNameToOpen);
    // Both lines low, then the port closed: 0, SERIAL_PORT_CANNOT_CLOSE when no
    // port was ever opened, SERIAL_PORT_CLOSE_ERROR when the close failed.
    int releasePort();
    int triggerDTR(bool triggerValue);
    int triggerRTS(bool triggerValue);
    bool isOpen() const;

  private:
    enum class Line { Dtr, Rts };
    int trigger(Line line, bool value);
    int releaseLocked();

    SerialPortService& ports_;
    mutable std::mutex mutex_;
    std::unique_ptr<SerialPort> port_;  // the open port, or none
    bool everOpened_ = false;
};

}  // namespace ServerModel
