#pragma once
// The connection record of a USB session: the open bridge. Writing is FT_Write
// on the caller's thread; the record counts as connected while the handle is
// valid.

#include <memory>

#include "protocol/Link.h"
#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class UsbConnection final : public Link {
  public:
    explicit UsbConnection(std::shared_ptr<D2xxDevice> device) : device_(std::move(device)) {}

    bool isUsb() const override { return true; }
    bool isConnected() const override { return device_->isOpen(); }
    // ok only when FT_Write answered FT_OK and took every byte; status is the
    // FT_STATUS name.
    LinkWriteResult write(std::span<const std::uint8_t> bytes) override;

    D2xxDevice& device() { return *device_; }
    const std::shared_ptr<D2xxDevice>& devicePtr() const { return device_; }

  private:
    std::shared_ptr<D2xxDevice> device_;
};

}  // namespace ServerModel
