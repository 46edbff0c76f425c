/*
 * Connects a blocking libftdi context to the queue of QueuedD2xxDevice. Received bytes go from the
 * reader thread's bulk read through deliver() into that queue, where Read picks them up; settings
 * and writes run on the caller's thread under controlMutex_ and ask usableStatus() before they
 * touch the context. Closing relies on an order: the device is marked closed, the reader is
 * joined, and only then is the context freed.
 */
#include "transport/usb/FtdiD2xxDevice.h"

#include <ftdi.h>
#include <libusb.h>

#include <array>

#include "base/KestLogger.h"
#include "base/ThreadName.h"

namespace ServerModel {

namespace {
KestLib::Logger& logger() {
    return KestLib::KestLogger::getLogger("ServerModel.SessionManager");
}

// libftdi's FTDI_DEVICE_OUT_REQTYPE, without mixing enumeration types.
constexpr std::uint8_t kVendorOut = static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                    static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE) |
                                    static_cast<std::uint8_t>(LIBUSB_ENDPOINT_OUT);
}  // namespace

FtdiD2xxDevice::FtdiD2xxDevice(ftdi_context* context) : context_(context) {
    reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

// Close has to run here: from the base destructor the call to closeTransport would no longer reach
// this class, and the reader would outlive the queue. After an earlier Close it just answers
// FT_INVALID_HANDLE.
FtdiD2xxDevice::~FtdiD2xxDevice() {
    Close();
}

void FtdiD2xxDevice::readLoop(std::stop_token stop) {
    KestLib::setCurrentThreadName("FT245R reader " + std::to_string(KestLib::currentThreadId()));
    std::array<std::uint8_t, 64 * 1024> chunk{};
    while (!stop.stop_requested()) {
        const int n = ftdi_read_data(context_, chunk.data(), static_cast<int>(chunk.size()));
        // Zero means that no payload arrived, and a time-out or an interruption is no failure
        // either; in these cases the loop only looks at the stop token again.
        if (n > 0) {
            if (!deliver(std::span(chunk.data(), static_cast<std::size_t>(n)))) return;
        } else if (n < 0 && n != LIBUSB_ERROR_TIMEOUT && n != LIBUSB_ERROR_INTERRUPTED) {
            logger().error("FT245R bulk read failed ({}), the device is gone",
                           ftdi_get_error_string(context_));
            markLinkLost();
            return;
        }
    }
}

template <class F>
FT_STATUS FtdiD2xxDevice::control(F&& call) {
    // usableStatus() takes the queue's mutex inside this one, so the lock order is controlMutex_
    // before mutex_. Holding controlMutex_ across the call keeps closeTransport from freeing the
    // context under it.
    std::lock_guard lock(controlMutex_);
    if (const FT_STATUS s = usableStatus(); s != FT_OK) return s;
    return call() >= 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FtdiD2xxDevice::SetDataCharacteristics(std::uint8_t wordLength, std::uint8_t stopBits,
                                                 std::uint8_t parity) {
    // libftdi can set 7 or 8 data bits. Stop bits other than FT_STOP_BITS_1 become two, and parity
    // is passed on by its number.
    if (wordLength != FT_BITS_8 && wordLength != 7) return FT_INVALID_PARAMETER;
    return control([&] {
        return ftdi_set_line_property(context_, wordLength == FT_BITS_8 ? BITS_8 : BITS_7,
                                      stopBits == FT_STOP_BITS_1 ? STOP_BIT_1 : STOP_BIT_2,
                                      static_cast<ftdi_parity_type>(parity));
    });
}

FT_STATUS FtdiD2xxDevice::SetFlowControl(std::uint16_t flowControl, std::uint8_t, std::uint8_t) {
    return control([&] {
        return ftdi_setflowctrl(
            context_, flowControl == FT_FLOW_RTS_CTS ? SIO_RTS_CTS_HS : SIO_DISABLE_FLOW_CTRL);
    });
}

FT_STATUS FtdiD2xxDevice::SetBaudRate(std::uint32_t baudRate) {
    return control([&] { return ftdi_set_baudrate(context_, static_cast<int>(baudRate)); });
}

FT_STATUS FtdiD2xxDevice::SetLatencyTimer(std::uint8_t latencyMs) {
    return control([&] { return ftdi_set_latency_timer(context_, latencyMs); });
}

FT_STATUS FtdiD2xxDevice::Purge(std::uint32_t mask) {
    // The reader moves everything the chip holds into the queue at once, so
    // dropping the queue empties the receive side; the chip's transmit FIFO is
    // flushed with a control transfer that leaves libftdi's read state alone.
    if (const FT_STATUS s = QueuedD2xxDevice::Purge(mask); s != FT_OK) return s;
    if (mask & FT_PURGE_TX) return control([&] { return ftdi_tcoflush(context_); });
    return FT_OK;
}

FT_STATUS FtdiD2xxDevice::ResetPort() {
    return control([&] {
        // Sent directly, because ftdi_usb_reset would also empty libftdi's read buffer, which
        // belongs to the reader thread.
        return libusb_control_transfer(context_->usb_dev, kVendorOut, SIO_RESET_REQUEST,
                                       SIO_RESET_SIO, static_cast<std::uint16_t>(context_->index),
                                       nullptr, 0, context_->usb_write_timeout);
    });
}

FT_STATUS FtdiD2xxDevice::CyclePort() {
    // A negative result, such as LIBUSB_ERROR_NOT_FOUND when the device has to be enumerated anew,
    // becomes FT_IO_ERROR.
    return control([&] { return libusb_reset_device(context_->usb_dev); });
}

FT_STATUS FtdiD2xxDevice::Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) {
    bytesWritten = 0;
    // Shares the mutex with the settings, so usb_write_timeout does not change during a control
    // transfer. With a time-out of 0 the value already in the context stays.
    std::lock_guard lock(controlMutex_);
    if (const FT_STATUS s = usableStatus(); s != FT_OK) return s;
    // The write time-out of FT_SetTimeouts bounds the bulk write, as with D2XX.
    if (const std::uint32_t timeout = writeTimeoutMs(); timeout > 0)
        context_->usb_write_timeout = static_cast<int>(timeout);
    const int n = ftdi_write_data(context_, bytes.data(), static_cast<int>(bytes.size()));
    if (n < 0) return FT_IO_ERROR;
    bytesWritten = static_cast<std::uint32_t>(n);
    return FT_OK;
}

void FtdiD2xxDevice::closeTransport() {
    // The reader's bulk read returns within the read time-out set at open.
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(controlMutex_);
    ftdi_usb_close(context_);
    ftdi_free(context_);
    context_ = nullptr;
}

}  // namespace ServerModel
