/*
 * Walks the driver's device list in order and returns the first Kest bridge that opens and accepts
 * its line settings. A matching bridge that fails to open does not end the search: its error is
 * kept and reported only if no later match succeeds. An entry whose details cannot be read does
 * end it. The quiet flag decides whether fail() logs at debug or logs an error and shows a message
 * box.
 */
#include "transport/usb/UsbDeviceFinder.h"

#include <fmt/format.h>

#include <optional>

#include "base/KestLogger.h"
#include "base/ViewInterface.h"
#include "transport/LinkContext.h"

namespace ServerModel {

namespace {
// The vendor and product ids are shared by other FTDI parts, so the type and the description must
// match as well.
bool isKestBridge(const FtDeviceInfo& info) {
    return info.type == FT_DEVICE_232R && info.id == KEST_USB_DEVICE_ID &&
           info.descriptionText() == KEST_USB_DESCRIPTION;
}

// Open by serial and apply the line settings; FT_OK and the device, or the
// first failing status (the handle is closed again).
FT_STATUS openAndConfigure(D2xxDriver& driver, const std::string& serial,
                           std::shared_ptr<D2xxDevice>& device) {
    FT_STATUS status = driver.OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, device);
    // FT_OK without a device becomes FT_DEVICE_NOT_OPENED, so the caller can rely on the pointer
    // whenever the status is FT_OK.
    if (status != FT_OK || !device) return status == FT_OK ? FT_DEVICE_NOT_OPENED : status;
    status = device->SetDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    // Each setting is tried only if the one before succeeded, so status keeps the first failure.
    // The XON and XOFF characters have no effect with FT_FLOW_NONE.
    if (status == FT_OK) status = device->SetFlowControl(FT_FLOW_NONE, 0x11, 0x13);
    if (status == FT_OK) status = device->SetBaudRate(9600);
    if (status != FT_OK) {
        device->Close();
        device.reset();
    }
    return status;
}
}  // namespace

std::shared_ptr<D2xxDevice> UsbDeviceFinder::fail(const std::string& text) {
    if (quiet_) {
        context_.logger().debug("{}", text);
        return nullptr;
    }
    context_.logger().error("{}", text);
    context_.view().displayMessageBox("USB Open Failed", text, true);
    return nullptr;
}

std::shared_ptr<D2xxDevice> UsbDeviceFinder::open() {
    KestLib::Logger& log = context_.logger();
    std::uint32_t count = 0;
    if (const FT_STATUS status = driver_.CreateDeviceInfoList(count); status != FT_OK) {
        return fail(
            fmt::format("Call into the D2XX library failed: FT_CreateDeviceInfoList (error {})",
                        ftStatusName(status)));
    }
    std::uint32_t version = 0;
    // The status is ignored because the version is only logged.
    driver_.GetLibraryVersion(version);
    log.debug("D2XX Library Version: 0x{:08x} ({} backend)", version, driver_.backendName());
    log.debug("Number of USB devices: {}", count);
    if (count == 0) return fail("Failed to find Kest USB device");

    std::optional<std::string> openFailure;
    for (std::uint32_t index = 0; index < count; ++index) {
        FtDeviceInfo info;
        if (const FT_STATUS status = driver_.GetDeviceInfoDetail(index, info); status != FT_OK) {
            // No message box for a list that cannot be read, but not silently either.
            log.error("FT_GetDeviceInfoDetail failed for device index {} (error {})", index,
                      ftStatusName(status));
            return nullptr;
        }
        const std::string serial = info.serial();
        log.debug("Device Index: {}", index);
        log.debug("Flags: 0x{:x}", info.flags);
        log.debug("Type: {}", info.type);
        log.debug("ID: 0x{:x}", info.id);
        log.debug("Location ID: 0x{:x}", info.locId);
        log.debug("Serial Number: {}", serial);
        log.debug("Description: {}", info.descriptionText());
        if (!isKestBridge(info)) continue;

        std::shared_ptr<D2xxDevice> device;
        const FT_STATUS status = openAndConfigure(driver_, serial, device);
        if (status == FT_OK) {
            context_.sessionStarted = true;
            return device;
        }
        // If several matching bridges fail, the last failure replaces the earlier ones.
        openFailure = fmt::format("Failed to open Kest USB device (Serial: {}, error {})", serial,
                                  ftStatusName(status));
    }
    return fail(openFailure.value_or("Failed to find Kest USB device"));
}

}  // namespace ServerModel
