/*
 * Passes each write straight to the bridge and turns the driver's status and byte count into a
 * link result. The first failed or short write stores its reason and sets the give-up flag, so
 * later calls return that reason without touching the device. A closed handle is answered with
 * noLink and does not set the flag.
 */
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
    if (status == FT_INVALID_HANDLE) return LinkWriteResult{false, 0, ftStatusName(status), true};
    if (status != FT_OK || written < bytes.size()) {
        {
            std::lock_guard lock(mutex_);
            writeFailure_ =
                status != FT_OK
                    ? fmt::format("a write of {} bytes failed ({})", bytes.size(),
                                  ftStatusName(status))
                    : fmt::format(
                          "a write of {} bytes did not finish within the driver's write time-out "
                          "({} written): the ENS does not read",
                          bytes.size(), written);
        }
        // Set only after the reason is stored, so a thread that sees the flag finds the text. The
        // wake comes last, so the receive thread finds the flag set.
        givenUp_ = true;
        if (wake_) wake_->set();
        return LinkWriteResult{false, written, ftStatusName(status), false};
    }
    return LinkWriteResult{true, written, ftStatusName(status), false};
}

}  // namespace ServerModel
