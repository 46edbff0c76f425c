/*
 * Presents the socket files of one folder as a list of USB bridges and opens them as devices.
 * CreateDeviceInfoList scans the folder and replaces the contents of list_, and
 * GetDeviceInfoDetail reads from that snapshot by index, so the list has to be created before
 * details are asked for. OpenEx does not consult the list: it builds the path from the serial
 * number and connects. Folder and socket failures come back as FT_STATUS codes, not as exceptions.
 */
#include "transport/usb/VirtualD2xxDriver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "base/KestLogger.h"
#include "transport/usb/VirtualD2xxDevice.h"
#include "transport/usb/VirtualUsbDir.h"

namespace ServerModel {

namespace {
KestLib::Logger& logger() {
    return KestLib::KestLogger::getLogger("ServerModel.SessionManager");
}
}  // namespace

// On the error returns numDevs is 0, while list_ still holds the result of the last successful
// scan.
FT_STATUS VirtualD2xxDriver::CreateDeviceInfoList(std::uint32_t& numDevs) {
    numDevs = 0;
    std::string dir;
    try {
        dir = KestLib::virtualUsbDir();
    } catch (const std::exception& e) {
        logger().error("Virtual USB folder refused: {}", e.what());
        return FT_OTHER_ERROR;
    }
    std::vector<std::string> serials;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // A separate error code, so an entry that vanishes before its type is read is skipped and
        // does not fail the scan through ec.
        std::error_code typeEc;
        if (entry.path().extension() != ".sock" || !entry.is_socket(typeEc)) continue;
        std::string stem = entry.path().stem().string();
        if (stem.empty() || stem.size() > MAX_SERIAL_LENGTH) {
            logger().debug("Virtual USB bridge {} skipped: serial number too long", stem);
            continue;
        }
        serials.push_back(std::move(stem));
    }
    if (ec) {
        logger().error("Cannot list the virtual USB folder {}: {}", dir, ec.message());
        return FT_IO_ERROR;
    }
    // Directory order is unspecified; sorting makes index and locId depend on the names alone.
    // With A.sock and B.sock, A gets index 0 and locId 1, B index 1 and locId 2.
    std::sort(serials.begin(), serials.end());
    std::vector<FtDeviceInfo> list;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        FtDeviceInfo info;
        info.type = FT_DEVICE_232R;
        info.id = KEST_USB_DEVICE_ID;
        info.locId = static_cast<std::uint32_t>(i + 1);
        FtDeviceInfo::setField(info.serialNumber, serials[i]);
        FtDeviceInfo::setField(info.description, KEST_USB_DESCRIPTION);
        list.push_back(info);
    }
    numDevs = list_.replace(std::move(list));
    return FT_OK;
}

FT_STATUS VirtualD2xxDriver::GetDeviceInfoDetail(std::uint32_t index, FtDeviceInfo& info) {
    return list_.detail(index, info);
}

FT_STATUS VirtualD2xxDriver::GetLibraryVersion(std::uint32_t& version) {
    version = 0x00010900;  // the library's own version: there is no vendor driver
    return FT_OK;
}

FT_STATUS VirtualD2xxDriver::OpenEx(const std::string& serialNumber, std::uint32_t flags,
                                    std::shared_ptr<D2xxDevice>& device) {
    device.reset();
    if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
    // A '/' would let the serial number name a socket outside the folder.
    if (serialNumber.empty() || serialNumber.find('/') != std::string::npos) {
        return FT_DEVICE_NOT_FOUND;
    }
    std::string path;
    try {
        path = KestLib::virtualUsbDir() + "/" + serialNumber + ".sock";
    } catch (const std::exception& e) {
        logger().error("Virtual USB folder refused: {}", e.what());
        return FT_OTHER_ERROR;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes; a path
    // exactly as long as sun_path is refused.
    if (path.size() >= sizeof(addr.sun_path)) return FT_INVALID_PARAMETER;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FT_INSUFFICIENT_RESOURCES;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Saved first, since close() and the logging may overwrite errno.
        const int err = errno;
        ::close(fd);
        logger().debug("Virtual USB bridge {}: connect failed: {}", path, std::strerror(err));
        // ENOENT means there is no such socket file. A file left behind with no listener gives
        // ECONNREFUSED and so FT_DEVICE_NOT_OPENED.
        return err == ENOENT ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    // From here the device owns fd and closes it.
    device = std::make_shared<VirtualD2xxDevice>(fd);
    return FT_OK;
}

FT_STATUS VirtualD2xxDriver::Reload(std::uint16_t, std::uint16_t) {
    return FT_OK;
}

}  // namespace ServerModel
