#include "transport/usb/UsbConnection.h"

#include <fmt/format.h>

namespace ServerModel {

std::string UsbConnection::writeFailure() const {
    std::lock_guard lock(mutex_);
    return writeFailure_;
}

LinkWriteResult UsbConnection::write(std::span<const std::uint8_t> bytes,
                                     std::chrono::milliseconds /*bound*/) {
    if (givenUp_.load()) return LinkWriteResult{false, 0, writeFailure(), true};
    std::uint32_t written = 0;
    const FT_STATUS status = device_->Write(bytes, written);
    if (status == FT_OK && written > 0 && written < bytes.size()) {
        {
            std::lock_guard lock(mutex_);
            writeFailure_ = fmt::format(
                "a write of {} bytes went out in part ({} written): the USB link is out of step",
                bytes.size(), written);
        }
        givenUp_ = true;
        if (wake_) wake_->set();
    }
    return LinkWriteResult{status == FT_OK && written == bytes.size(), written,
                           ftStatusName(status), false};
}

}  // namespace ServerModel
