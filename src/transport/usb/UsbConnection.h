#pragma once
// The connection record of a USB session: the open bridge. Writing is FT_Write
// on the caller's thread, bounded by the driver's write time-out (set by the
// receive thread at set-up); the record counts as connected while the handle is
// valid and no write has given it up.
//
// A write that the driver does not take whole within its write time-out, or
// that fails, gives the link up (writeFailure() says why): a half-written
// transaction leaves the byte stream out of step with the device, and a device
// that takes nothing for that long does not read. The record then wakes the
// receive thread, which ends and reports the loss, and every later write fails
// at once with noLink, as does any write once the handle is closed.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/AutoResetEvent.h"
#include "protocol/Link.h"
#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class UsbConnection final : public Link {
  public:
    // `wake` is the receive thread's event (may be null).
    explicit UsbConnection(std::shared_ptr<D2xxDevice> device,
                           std::shared_ptr<KestLib::AutoResetEvent> wake = nullptr)
        : device_(std::move(device)), wake_(std::move(wake)) {}

    bool isUsb() const override { return true; }
    bool isConnected() const override { return device_->isOpen() && !givenUp_.load(); }
    // ok only when FT_Write answered FT_OK and took every byte; status is the
    // FT_STATUS name. The bound is the driver's write time-out (FT_SetTimeouts).
    LinkWriteResult write(std::span<const std::uint8_t> bytes,
                          std::chrono::milliseconds bound) override;
    using Link::write;

    bool givenUp() const { return givenUp_.load(); }
    std::string writeFailure() const;

    D2xxDevice& device() { return *device_; }
    const std::shared_ptr<D2xxDevice>& devicePtr() const { return device_; }

  private:
    std::shared_ptr<D2xxDevice> device_;
    std::shared_ptr<KestLib::AutoResetEvent> wake_;
    std::atomic<bool> givenUp_{false};
    mutable std::mutex mutex_;
    std::string writeFailure_;
};

}  // namespace ServerModel
