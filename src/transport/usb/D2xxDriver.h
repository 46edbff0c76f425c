#pragma once
// The USB driver seam: the calls of FTDI's D2XX driver that the USB link needs,
// with their D2XX names and status codes, behind an interface so the link runs
// unchanged over a real FT245R (libftdi1), over the emulator's virtual bridge
// (a UNIX-domain socket) or over an in-memory fake in tests (docs/transport.md).
//
// Contract:
// - D2xxDriver (the library's entry points without a handle: enumeration, open,
//   reload) is called by SessionManager::startSession on the API thread and by
//   the USB receive thread's failure path (Reload). Enumeration is a snapshot:
//   CreateDeviceInfoList builds it, GetDeviceInfoDetail reads it.
// - D2xxDevice is one open handle, shared by the USB receive thread (settings,
//   GetQueueStatus, Read, Purge, ResetPort, CyclePort), the writers (Write: the
//   transaction manager thread and caller threads) and stopSession (Close).
//   Every call is safe from any thread at any time, also after or during Close:
//   a closed handle answers FT_INVALID_HANDLE and never blocks.
// - Blocking: Read waits at most the read time-out of SetTimeouts for the bytes
//   asked for and returns what it has; the receive thread only asks for what
//   GetQueueStatus reported, so it never waits there. Write blocks until every
//   byte is handed over (or the write time-out passes). Close wakes and ends the
//   backend's own reader thread before it returns. No other call blocks.
// - Received bytes are queued by the backend (its reader thread blocks in the
//   kernel; there is no polling loop); the event given to SetEventNotification
//   is signalled whenever bytes arrive, so the receive thread sleeps on it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/AutoResetEvent.h"

namespace ServerModel {

using FT_STATUS = std::uint32_t;
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED_FOR_ERASE = 8;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED_FOR_WRITE = 9;
inline constexpr FT_STATUS FT_FAILED_TO_WRITE_DEVICE = 10;
inline constexpr FT_STATUS FT_EEPROM_READ_FAILED = 11;
inline constexpr FT_STATUS FT_EEPROM_WRITE_FAILED = 12;
inline constexpr FT_STATUS FT_EEPROM_ERASE_FAILED = 13;
inline constexpr FT_STATUS FT_EEPROM_NOT_PRESENT = 14;
inline constexpr FT_STATUS FT_EEPROM_NOT_PROGRAMMED = 15;
inline constexpr FT_STATUS FT_INVALID_ARGS = 16;
inline constexpr FT_STATUS FT_NOT_SUPPORTED = 17;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;
inline constexpr FT_STATUS FT_DEVICE_LIST_NOT_READY = 19;

// The D2XX name of a status ("FT_IO_ERROR"); "FT_STATUS({n})" for other values.
std::string ftStatusName(FT_STATUS status);

// Device types, flags and argument values as D2XX defines them.
inline constexpr std::uint32_t FT_DEVICE_BM = 0;
inline constexpr std::uint32_t FT_DEVICE_AM = 1;
inline constexpr std::uint32_t FT_DEVICE_UNKNOWN = 3;
inline constexpr std::uint32_t FT_DEVICE_232R = 5;
inline constexpr std::uint32_t FT_FLAGS_OPENED = 1;
inline constexpr std::uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;
inline constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
inline constexpr std::uint32_t FT_PURGE_RX = 1;
inline constexpr std::uint32_t FT_PURGE_TX = 2;
inline constexpr std::uint32_t FT_EVENT_RXCHAR = 1;

// The ENS's bridge: an FT245R USB FIFO.
inline constexpr std::uint16_t KEST_USB_VENDOR_ID = 0x0403;
inline constexpr std::uint16_t KEST_USB_PRODUCT_ID = 0x6001;
inline constexpr std::uint32_t KEST_USB_DEVICE_ID = 0x04036001;  // vendor << 16 | product
inline constexpr std::string_view KEST_USB_DESCRIPTION = "FT245R USB FIFO";

// One entry of the device list (FT_GetDeviceInfoDetail): the serial number and
// description are NUL-padded fixed fields, as D2XX fills them.
struct FtDeviceInfo {
    std::uint32_t flags = 0;
    std::uint32_t type = FT_DEVICE_UNKNOWN;
    std::uint32_t id = 0;
    std::uint32_t locId = 0;
    std::array<char, 16> serialNumber{};
    std::array<char, 64> description{};

    // The fields up to their first NUL.
    std::string serial() const;
    std::string descriptionText() const;
    // Fills a field, cutting the text to leave room for a NUL.
    static void setField(std::span<char> field, std::string_view text);
};

// An open device (FT_HANDLE).
class D2xxDevice {
  public:
    virtual ~D2xxDevice() = default;
    // The handle is valid: opened and not yet closed.
    virtual bool isOpen() const = 0;

    virtual FT_STATUS SetDataCharacteristics(std::uint8_t wordLength, std::uint8_t stopBits,
                                             std::uint8_t parity) = 0;
    virtual FT_STATUS SetFlowControl(std::uint16_t flowControl, std::uint8_t xon,
                                     std::uint8_t xoff) = 0;
    virtual FT_STATUS SetBaudRate(std::uint32_t baudRate) = 0;
    virtual FT_STATUS SetUSBParameters(std::uint32_t inTransferSize,
                                       std::uint32_t outTransferSize) = 0;
    virtual FT_STATUS SetTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) = 0;
    virtual FT_STATUS SetLatencyTimer(std::uint8_t latencyMs) = 0;
    // FT_PURGE_RX drops the bytes received and not yet read.
    virtual FT_STATUS Purge(std::uint32_t mask) = 0;
    // With FT_EVENT_RXCHAR in the mask, `event` is signalled whenever bytes arrive.
    virtual FT_STATUS SetEventNotification(std::uint32_t mask,
                                           std::shared_ptr<KestLib::AutoResetEvent> event) = 0;
    // Number of received bytes waiting to be read.
    virtual FT_STATUS GetQueueStatus(std::uint32_t& rxBytes) = 0;
    virtual FT_STATUS Read(std::span<std::uint8_t> buffer, std::uint32_t& bytesReturned) = 0;
    virtual FT_STATUS Write(std::span<const std::uint8_t> bytes, std::uint32_t& bytesWritten) = 0;
    virtual FT_STATUS ResetPort() = 0;
    virtual FT_STATUS CyclePort() = 0;
    virtual FT_STATUS Close() = 0;
};

class D2xxDriver {
  public:
    virtual ~D2xxDriver() = default;
    // Which backend this is: "ftdi", "virtual" or "fake".
    virtual std::string backendName() const = 0;

    virtual FT_STATUS CreateDeviceInfoList(std::uint32_t& numDevs) = 0;
    virtual FT_STATUS GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) = 0;
    // Version as D2XX reports it: 0x00MMmmbb (major, minor, build).
    virtual FT_STATUS GetLibraryVersion(std::uint32_t& version) = 0;
    // Only FT_OPEN_BY_SERIAL_NUMBER is supported.
    virtual FT_STATUS OpenEx(const std::string& serialNumber, std::uint32_t flags,
                             std::shared_ptr<D2xxDevice>& device) = 0;
    virtual FT_STATUS Reload(std::uint16_t vendorId, std::uint16_t productId) = 0;
};

// The snapshot a backend's CreateDeviceInfoList makes and its
// GetDeviceInfoDetail reads; safe from any thread.
class DeviceInfoList {
  public:
    // Replaces the snapshot; returns how many devices it holds.
    std::uint32_t replace(std::vector<FtDeviceInfo> list);
    // FT_DEVICE_NOT_FOUND for an index beyond the snapshot.
    FT_STATUS detail(std::uint32_t index, FtDeviceInfo& info) const;

  private:
    mutable std::mutex mutex_;
    std::vector<FtDeviceInfo> list_;
};

// The backend named by `name`: "ftdi" (a real FT245R through libftdi1) or
// "virtual" (the emulator's bridge sockets, see transport/usb/VirtualUsbDir.h).
// Empty means "ftdi"; an unknown name is logged and also gives "ftdi".
std::shared_ptr<D2xxDriver> makeD2xxDriver(std::string_view name);

// The backend named by the environment variable KEST_USB_BACKEND (default "ftdi";
// a bridge not found there is not looked for in another backend).
std::shared_ptr<D2xxDriver> makeD2xxDriverFromEnvironment();

}  // namespace ServerModel
