#pragma once
// The virtual bridge backend (KEST_USB_BACKEND=virtual): the device list is the
// *.sock files of the virtual USB folder (transport/usb/VirtualUsbDir.h), each shown
// with the FT245R's identity and its file stem as serial number; OpenEx connects
// to the socket. Used with the device emulator, which serves those sockets.

#include <string>

#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class VirtualD2xxDriver final : public D2xxDriver {
  public:
    std::string backendName() const override { return "virtual"; }
    FT_STATUS CreateDeviceInfoList(std::uint32_t& numDevs) override;
    FT_STATUS GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) override;
    FT_STATUS GetLibraryVersion(std::uint32_t& version) override;
    FT_STATUS OpenEx(const std::string& serialNumber, std::uint32_t flags,
                     std::shared_ptr<D2xxDevice>& device) override;
    FT_STATUS Reload(std::uint16_t vendorId, std::uint16_t productId) override;

    // Serial numbers longer than this do not fit the list's field and are not listed.
    static constexpr std::size_t MAX_SERIAL_LENGTH = 15;

  private:
    DeviceInfoList list_;
};

}  // namespace ServerModel
