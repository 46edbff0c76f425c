#pragma once
// One open FT245R through libftdi1. A reader thread does blocking bulk reads
// (libusb waits in the kernel; the bridge answers at least every latency period)
// and queues the bytes. Settings go to the chip as control transfers. Only the
// reader touches libftdi's read state, so nothing here changes the read chunk
// size or flushes libftdi's read buffer while it runs.

#include <mutex>
#include <stop_token>
#include <thread>

#include "transport/usb/QueuedD2xxDevice.h"

struct ftdi_context;

namespace ServerModel {

class FtdiD2xxDevice final : public QueuedD2xxDevice {
  public:
    // Takes ownership of an opened context.
    explicit FtdiD2xxDevice(ftdi_context* context);
    ~FtdiD2xxDevice() override;

    FT_STATUS SetDataCharacteristics(std::uint8_t wordLength, std::uint8_t stopBits,
                                     std::uint8_t parity) override;
    FT_STATUS SetFlowControl(std::uint16_t flowControl, std::uint8_t xon,
                             std::uint8_t xoff) override;
    FT_STATUS SetBaudRate(std::uint32_t baudRate) override;
    FT_STATUS SetLatencyTimer(std::uint8_t latencyMs) override;
    FT_STATUS Purge(std::uint32_t mask) override;
    FT_STATUS ResetPort() override;
    FT_STATUS CyclePort() override;
    FT_STATUS Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) override;

  private:
    void closeTransport() override;
    void readLoop(std::stop_token stop);
    // Runs a libftdi call for a setting: FT_OK when it returned 0 or more.
    template <class F>
    FT_STATUS control(F&& call);

    std::mutex controlMutex_;  // settings and writes; Close takes it before freeing
    ftdi_context* context_;
    std::jthread reader_;
};

}  // namespace ServerModel
