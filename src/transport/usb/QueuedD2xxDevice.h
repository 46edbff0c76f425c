#pragma once
// The common half of the USB backends: received bytes wait in a queue that the
// backend's reader thread fills (deliver) and the USB receive thread drains
// (GetQueueStatus, Read); each delivery signals the registered event. The queue
// is bounded: a reader that gets ahead of the receive thread waits, so the link
// pushes back instead of growing without limit.
//
// Subclasses supply Write and closeTransport (wake and end their reader thread,
// release the transport). Close runs closeTransport once; afterwards every call
// answers FT_INVALID_HANDLE. A backend whose link broke (the device or the
// emulator went away) calls markLinkLost: once the queued bytes are read, the
// queries answer FT_IO_ERROR, as the driver does for a device that was unplugged.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "transport/usb/D2xxDriver.h"

namespace ServerModel {

class QueuedD2xxDevice : public D2xxDevice {
  public:
    static constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;

    ~QueuedD2xxDevice() override = default;

    bool isOpen() const override;
    FT_STATUS SetDataCharacteristics(std::uint8_t wordLength, std::uint8_t stopBits,
                                     std::uint8_t parity) override;
    FT_STATUS SetFlowControl(std::uint16_t flowControl, std::uint8_t xon,
                             std::uint8_t xoff) override;
    FT_STATUS SetBaudRate(std::uint32_t baudRate) override;
    FT_STATUS SetUSBParameters(std::uint32_t inTransferSize,
                               std::uint32_t outTransferSize) override;
    FT_STATUS SetTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) override;
    FT_STATUS SetLatencyTimer(std::uint8_t latencyMs) override;
    FT_STATUS Purge(std::uint32_t mask) override;
    FT_STATUS SetEventNotification(std::uint32_t mask,
                                   std::shared_ptr<KestLib::AutoResetEvent> event) override;
    FT_STATUS GetQueueStatus(std::uint32_t& rxBytes) override;
    FT_STATUS Read(std::span<std::uint8_t> buffer, std::uint32_t& bytesReturned) override;
    FT_STATUS ResetPort() override;
    FT_STATUS CyclePort() override;
    FT_STATUS Close() override;

  protected:
    // Queues received bytes and signals the event; waits while the queue is full.
    // False once the device is closed (the reader should end).
    bool deliver(std::span<const std::uint8_t> bytes);
    // The link broke: no more bytes will come.
    void markLinkLost();
    bool linkLost() const;
    std::uint32_t writeTimeoutMs() const;
    // FT_OK while open and the link is up, else the status a call should answer.
    FT_STATUS usableStatus() const;
    virtual void closeTransport() = 0;

  private:
    std::size_t queuedLocked() const { return rx_.size() - head_; }
    void signalLocked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> rx_;
    std::size_t head_ = 0;  // bytes of rx_ before head_ were read already
    bool open_ = true;
    bool linkLost_ = false;
    std::uint32_t eventMask_ = 0;
    std::shared_ptr<KestLib::AutoResetEvent> event_;
    std::uint32_t readTimeoutMs_ = 0;  // 0: wait until the bytes are there
    std::uint32_t writeTimeoutMs_ = 0;
};

}  // namespace ServerModel
