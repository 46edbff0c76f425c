/*
 * Chooses, creates and checks the folder that holds the virtual bridge sockets. virtualUsbDir
 * takes the path from virtualUsbDirPath, makes the folder if needed and passes it through
 * checkVirtualUsbDir, whether it was just made or already there.
 */
#include "transport/usb/VirtualUsbDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Failure.h"

namespace KestLib {

namespace {
// A variable set to an empty string counts as unset.
std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}
}  // namespace

std::string virtualUsbDirPath() {
    std::string dir = envOrEmpty("KEST_VIRTUAL_USB_DIR");
    if (dir.empty()) {
        const std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
        dir =
            runtime.empty() ? "/tmp/kest-usb-" + std::to_string(::getuid()) : runtime + "/kest-usb";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string checkVirtualUsbDir(const std::string& path) {
    struct stat st {};
    // lstat examines a symbolic link itself, so a link to a directory fails the next test. This
    // relies on the path having no trailing '/', which would make the link be followed.
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != ::geteuid()) return path + " belongs to another user";
    // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
    if ((st.st_mode & 077) != 0) return path + " is accessible by group or others";
    return {};
}

std::string virtualUsbDir() {
    const std::string dir = virtualUsbDirPath();
    const std::filesystem::path p(dir);
    std::error_code ec;
    // An error here is not checked, because the mkdir below then fails and reports it.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw KestError("cannot create the virtual USB folder " + dir + ": " +
                        std::strerror(errno));
    }
    if (const std::string reason = checkVirtualUsbDir(dir); !reason.empty()) {
        throw KestError("unsafe virtual USB folder: " + reason);
    }
    return dir;
}

}  // namespace KestLib
