#pragma once
// The libftdi1 backend (KEST_USB_BACKEND=ftdi, the default): a real FT245R USB
// FIFO (vendor 0x0403, product 0x6001) on the host's USB bus. The device list
// holds every device with those ids; type FT_DEVICE_232R is reported for the R
// series (bcdDevice 0x0600).

#include <string>

#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class FtdiD2xxDriver final : public D2xxDriver {
  public:
    std::string backendName() const override { return "ftdi"; }
    FT_STATUS CreateDeviceInfoList(std::uint32_t& numDevs) override;
    FT_STATUS GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) override;
    FT_STATUS GetLibraryVersion(std::uint32_t& version) override;
    FT_STATUS OpenEx(const std::string& serialNumber, std::uint32_t flags,
                     std::shared_ptr<D2xxDevice>& device) override;
    FT_STATUS Reload(std::uint16_t vendorId, std::uint16_t productId) override;

    // Bounds the time Close waits for the reader's bulk read.
    static constexpr int READ_TIMEOUT_MS = 250;
    static constexpr int WRITE_TIMEOUT_MS = 1000;

  private:
    DeviceInfoList list_;
};

}  // namespace ServerModel
