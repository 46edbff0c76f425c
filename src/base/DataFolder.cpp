#include "base/DataFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace KestLib {
namespace {

// Creates each missing folder of `dir` owner-only: the data folder holds the
// subject's recordings and the logs, which other users must not read. Folders
// that exist already keep their mode (a lab may share one on purpose). A
// failure shows when a file is opened.
void createOwnerOnly(const std::string& dir) {
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        const std::string prefix = dir.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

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
    createOwnerOnly(dir);
    return dir;
}

std::string dataFilePath(const std::string& name) {
    return dataFilePrefix() + name;
}

}  // namespace KestLib
