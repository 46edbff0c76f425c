#include "transport/usb/UsbConnection.h"

namespace ServerModel {

LinkWriteResult UsbConnection::write(std::span<const std::uint8_t> bytes) {
    std::uint32_t written = 0;
    const FT_STATUS status = device_->Write(bytes, written);
    return LinkWriteResult{status == FT_OK && written == bytes.size(), written,
                           ftStatusName(status)};
}

}  // namespace ServerModel
