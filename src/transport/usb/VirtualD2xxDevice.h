#pragma once
// One open virtual bridge: a connected UNIX-domain stream socket to the device
// emulator, carrying the bridge's raw FIFO bytes both ways. A reader thread
// blocks in recv() and queues what arrives; Write sends on the caller's thread.

#include <mutex>
#include <thread>

#include "transport/usb/QueuedD2xxDevice.h"

namespace ServerModel {

class VirtualD2xxDevice final : public QueuedD2xxDevice {
  public:
    // Takes ownership of the connected socket.
    explicit VirtualD2xxDevice(int fd);
    ~VirtualD2xxDevice() override;

    FT_STATUS Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) override;

  private:
    void closeTransport() override;
    void readLoop();

    std::mutex writeMutex_;  // one writer at a time; Close waits for it before closing fd_
    int fd_;
    std::jthread reader_;
};

}  // namespace ServerModel
