/*
 * Lists and opens FTDI bridges, each time through a new libftdi context. Enumeration turns what it
 * finds into FtDeviceInfo records and keeps them in list_, so details are answered from that
 * snapshot. Opening sets its context up while no other thread knows it and hands it to an
 * FtdiD2xxDevice, which owns it from then on. Until that handover a unique_ptr frees the context
 * on the early returns.
 */
#include "transport/usb/FtdiD2xxDriver.h"

#include <ftdi.h>
#include <libusb.h>

#include <array>
#include <memory>

#include "base/KestLogger.h"
#include "transport/usb/FtdiD2xxDevice.h"

namespace ServerModel {

namespace {
KestLib::Logger& logger() {
    return KestLib::KestLogger::getLogger("ServerModel.SessionManager");
}

struct ContextDeleter {
    void operator()(ftdi_context* c) const { ftdi_free(c); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// UsbDeviceFinder accepts FT_DEVICE_232R only, so a bridge with a release number other than 0x0600
// is listed but not opened by it.
std::uint32_t deviceType(libusb_device* dev) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) return FT_DEVICE_UNKNOWN;
    switch (desc.bcdDevice) {
        case 0x0600:
            return FT_DEVICE_232R;
        case 0x0400:
            return FT_DEVICE_BM;
        case 0x0200:
            return FT_DEVICE_AM;
        default:
            return FT_DEVICE_UNKNOWN;
    }
}
}  // namespace

// On failure numDevs is 0 and list_ keeps the earlier snapshot, as it is replaced only at the end.
FT_STATUS FtdiD2xxDriver::CreateDeviceInfoList(std::uint32_t& numDevs) {
    numDevs = 0;
    Context ctx(ftdi_new());
    if (!ctx) return FT_INSUFFICIENT_RESOURCES;
    ftdi_device_list* devices = nullptr;
    const int found =
        ftdi_usb_find_all(ctx.get(), &devices, KEST_USB_VENDOR_ID, KEST_USB_PRODUCT_ID);
    if (found < 0) {
        logger().debug("ftdi_usb_find_all failed: {}", ftdi_get_error_string(ctx.get()));
        return FT_IO_ERROR;
    }
    std::vector<FtDeviceInfo> list;
    for (ftdi_device_list* d = devices; d != nullptr; d = d->next) {
        FtDeviceInfo info;
        info.type = deviceType(d->dev);
        info.id = KEST_USB_DEVICE_ID;
        // Bus 3, port 2 gives (3 << 4) | 2 = 0x32.
        info.locId = (static_cast<std::uint32_t>(libusb_get_bus_number(d->dev)) << 4) |
                     libusb_get_port_number(d->dev);
        std::array<char, 64> description{};
        std::array<char, 16> serial{};
        // Reading the strings needs the device: one in use elsewhere shows as opened.
        if (ftdi_usb_get_strings(ctx.get(), d->dev, nullptr, 0, description.data(),
                                 static_cast<int>(description.size()), serial.data(),
                                 static_cast<int>(serial.size())) < 0) {
            info.flags = FT_FLAGS_OPENED;
            logger().debug("ftdi_usb_get_strings failed: {}", ftdi_get_error_string(ctx.get()));
        }
        FtDeviceInfo::setField(info.serialNumber, serial.data());
        FtDeviceInfo::setField(info.description, description.data());
        list.push_back(info);
    }
    // Has to happen while ctx lives, since the listed devices belong to its libusb context.
    ftdi_list_free(&devices);
    numDevs = list_.replace(std::move(list));
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) {
    return list_.detail(index, info);
}

FT_STATUS FtdiD2xxDriver::GetLibraryVersion(std::uint32_t& version) {
    const ftdi_version_info v = ftdi_get_library_version();
    // Packs the parts a byte apart: major 2, minor 3, micro 4 becomes 0x00020304.
    version = (static_cast<std::uint32_t>(v.major) << 16) |
              (static_cast<std::uint32_t>(v.minor) << 8) | static_cast<std::uint32_t>(v.micro);
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::OpenEx(const std::string& serialNumber, std::uint32_t flags,
                                 std::shared_ptr<D2xxDevice>& device) {
    device.reset();
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
    Context ctx(ftdi_new());
    if (!ctx) return FT_INSUFFICIENT_RESOURCES;
    const int rc = ftdi_usb_open_desc(ctx.get(), KEST_USB_VENDOR_ID, KEST_USB_PRODUCT_ID, nullptr,
                                      serialNumber.c_str());
    if (rc < 0) {
        logger().debug("ftdi_usb_open_desc({}) failed: {}", serialNumber,
                       ftdi_get_error_string(ctx.get()));
        // -3 is libftdi's code for no device matching the ids and the serial number; other codes,
        // such as the one for an interface that could not be claimed, become FT_DEVICE_NOT_OPENED.
        return rc == -3 ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    ctx->usb_read_timeout = READ_TIMEOUT_MS;
    ctx->usb_write_timeout = WRITE_TIMEOUT_MS;
    // Plain FIFO mode and a read chunk big enough for a streaming burst; both
    // are set before the reader thread starts.
    if (ftdi_set_bitmode(ctx.get(), 0, BITMODE_RESET) < 0 ||
        ftdi_read_data_set_chunksize(ctx.get(), 64 * 1024) < 0) {
        ftdi_usb_close(ctx.get());
        return FT_IO_ERROR;
    }
    // release() ends the unique_ptr's ownership. The reader thread starts inside the constructor,
    // so the context must be fully set up by now.
    device = std::make_shared<FtdiD2xxDevice>(ctx.release());
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Reload(std::uint16_t, std::uint16_t) {
    return FT_OK;  // libusb has no vendor driver to reload
}

}  // namespace ServerModel
