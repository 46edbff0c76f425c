/*
 * Holds what the USB backends share and the choice between them. Status codes become names for
 * messages, device texts are converted to and from fixed NUL-padded fields, and a locked list
 * keeps one enumeration for later reads by index. The backend is chosen by name, with ftdi as the
 * fallback.
 */
#include "transport/usb/D2xxDriver.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/KestLogger.h"
#include "transport/usb/FtdiD2xxDriver.h"
#include "transport/usb/VirtualD2xxDriver.h"

namespace ServerModel {

// The status is the index, so the table must keep the order of the FT_ constants: 4 gives
// "FT_IO_ERROR", while 20, the first value beyond it, gives "FT_STATUS(20)".
std::string ftStatusName(FT_STATUS status) {
    static constexpr std::array<const char*, 20> names = {
        "FT_OK",
        "FT_INVALID_HANDLE",
        "FT_DEVICE_NOT_FOUND",
        "FT_DEVICE_NOT_OPENED",
        "FT_IO_ERROR",
        "FT_INSUFFICIENT_RESOURCES",
        "FT_INVALID_PARAMETER",
        "FT_INVALID_BAUD_RATE",
        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
        "FT_FAILED_TO_WRITE_DEVICE",
        "FT_EEPROM_READ_FAILED",
        "FT_EEPROM_WRITE_FAILED",
        "FT_EEPROM_ERASE_FAILED",
        "FT_EEPROM_NOT_PRESENT",
        "FT_EEPROM_NOT_PROGRAMMED",
        "FT_INVALID_ARGS",
        "FT_NOT_SUPPORTED",
        "FT_OTHER_ERROR",
        "FT_DEVICE_LIST_NOT_READY",
    };
    if (status < names.size()) return names[status];
    return "FT_STATUS(" + std::to_string(status) + ")";
}

namespace {
std::string upToNul(std::span<const char> field) {
    // Without a NUL, find returns the end and the whole field is taken, so nothing beyond it is
    // read.
    const auto end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}
}  // namespace

std::string FtDeviceInfo::serial() const {
    return upToNul(serialNumber);
}
std::string FtDeviceInfo::descriptionText() const {
    return upToNul(description);
}

// Clearing the whole field first removes the old text and supplies the padding. At most size - 1
// bytes are copied, so a 20-character serial number keeps 15 in its 16-byte field; an empty field
// returns before that subtraction could wrap.
void FtDeviceInfo::setField(std::span<char> field, std::string_view text) {
    std::fill(field.begin(), field.end(), '\0');
    if (field.empty()) return;
    const std::size_t n = std::min(text.size(), field.size() - 1);
    std::memcpy(field.data(), text.data(), n);
}

std::uint32_t DeviceInfoList::replace(std::vector<FtDeviceInfo> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
    return static_cast<std::uint32_t>(list_.size());
}

FT_STATUS DeviceInfoList::detail(std::uint32_t index, FtDeviceInfo& info) const {
    std::lock_guard lock(mutex_);
    if (index >= list_.size()) return FT_DEVICE_NOT_FOUND;
    // Copied out under the lock, so a later replace cannot change what the caller holds; on a bad
    // index info stays untouched.
    info = list_[index];
    return FT_OK;
}

std::shared_ptr<D2xxDriver> makeD2xxDriver(std::string_view name) {
    // The match is exact and case-sensitive: "Virtual" is logged as unknown and gives ftdi.
    if (name == "virtual") return std::make_shared<VirtualD2xxDriver>();
    if (!name.empty() && name != "ftdi") {
        KestLib::KestLogger::getLogger("ServerModel.SessionManager")
            .error(
                "Unknown USB backend \"{}\" (KEST_USB_BACKEND takes ftdi or virtual), using ftdi",
                name);
    }
    return std::make_shared<FtdiD2xxDriver>();
}

std::shared_ptr<D2xxDriver> makeD2xxDriverFromEnvironment() {
    const char* value = std::getenv("KEST_USB_BACKEND");
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    return makeD2xxDriver(value ? std::string_view(value) : std::string_view());
}

}  // namespace ServerModel
