#pragma once
// Finds and opens the ENS's USB bridge: the first device of the driver's list
// with type FT_DEVICE_232R, id 0x04036001 and description "FT245R USB FIFO",
// opened by serial number and set to 8N1, no flow control, 9600 baud. Runs on
// the caller of startSession. A failure is logged and shown in a message box
// captioned "USB Open Failed".

#include <memory>

#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class LinkContext;

class UsbDeviceFinder {
  public:
    // quiet: a search that may fail many times (the bridge taken back after a
    // loss): failures are logged at debug, without a message box.
    UsbDeviceFinder(D2xxDriver& driver, LinkContext& context, bool quiet = false)
        : driver_(driver), context_(context), quiet_(quiet) {}

    // The open device (and sessionStarted set), or nullptr.
    std::shared_ptr<D2xxDevice> open();

  private:
    std::shared_ptr<D2xxDevice> fail(const std::string& text);

    D2xxDriver& driver_;
    LinkContext& context_;
    bool quiet_;
};

}  // namespace ServerModel
