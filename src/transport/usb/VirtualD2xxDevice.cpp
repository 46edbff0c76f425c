#include "transport/usb/VirtualD2xxDevice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "transport/wifi/SocketSend.h"

namespace ServerModel {

VirtualD2xxDevice::VirtualD2xxDevice(int fd) : fd_(fd) {
    reader_ = std::jthread([this] { readLoop(); });
}

VirtualD2xxDevice::~VirtualD2xxDevice() {
    Close();
}

void VirtualD2xxDevice::readLoop() {
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            if (!deliver(std::span(chunk.data(), static_cast<std::size_t>(n)))) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The emulator went away (or Close shut the socket down).
        markLinkLost();
        return;
    }
}

FT_STATUS VirtualD2xxDevice::Write(std::span<const std::uint8_t> bytes,
                                   std::uint32_t& bytesWritten) {
    bytesWritten = 0;
    std::lock_guard lock(writeMutex_);
    if (const FT_STATUS s = usableStatus(); s != FT_OK) return s;
    // Without a write time-out set yet, a write still never blocks without bound.
    const std::uint32_t timeout = writeTimeoutMs();
    const SocketSendResult r = sendAll(fd_, bytes, timeout > 0 ? static_cast<int>(timeout) : 2000);
    bytesWritten = static_cast<std::uint32_t>(r.written);
    // As the driver does, a write time-out is not an error: the count tells.
    if (r.error != 0 && r.error != ETIMEDOUT) return FT_IO_ERROR;
    return FT_OK;
}

void VirtualD2xxDevice::closeTransport() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the reader and a blocked writer
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(writeMutex_);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace ServerModel
