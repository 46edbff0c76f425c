#include "base/DataFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace KestLib {

std::string dataFilePrefix() {
    std::string dir;
    if (const char* d = std::getenv("KEST_DATA_DIR"); d && *d) {
        dir = d;
    } else {
        if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
            dir = x;
        } else {
            const char* home = std::getenv("HOME");
            dir = std::string(home && *home ? home : ".") + "/.local/share";
        }
        dir += "/KestWiFiServer";
    }
    if (dir.back() != '/') dir.push_back('/');
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows when a file is opened
    return dir;
}

std::string dataFilePath(const std::string& name) {
    return dataFilePrefix() + name;
}

}  // namespace KestLib
