#pragma once
// The in-memory device of the fake USB backend: every call first asks the
// shared script for its status, then behaves like a bridge whose received bytes
// are what a test injects. Writes are recorded and passed to the driver's write
// handler, through which a test can answer like the ENS.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/FtCallScript.h"
#include "transport/usb/QueuedD2xxDevice.h"

namespace ServerModel {

class FakeD2xxDevice final : public QueuedD2xxDevice {
  public:
    using WriteHandler = std::function<void(FakeD2xxDevice&, std::span<const std::uint8_t>)>;

    FakeD2xxDevice(std::shared_ptr<FtCallScript> script, WriteHandler onWrite);

    // Bytes "received" from the device; signals the registered event.
    void inject(std::span<const std::uint8_t> bytes);
    // The device goes away: once the queue is read, queries answer FT_IO_ERROR.
    void unplug();
    std::vector<std::uint8_t> written() const;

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
    FT_STATUS Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) override;
    FT_STATUS ResetPort() override;
    FT_STATUS CyclePort() override;
    FT_STATUS Close() override;

  private:
    void closeTransport() override {}

    std::shared_ptr<FtCallScript> script_;
    WriteHandler onWrite_;
    mutable std::mutex writtenMutex_;
    std::vector<std::uint8_t> written_;
};

}  // namespace ServerModel
