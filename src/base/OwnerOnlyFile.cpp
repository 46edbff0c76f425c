/*
 * Creates a file with mode 0600 only when nothing is at the path, so that the caller's later open
 * finds it with its permissions set.
 */
#include "base/OwnerOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace KestLib {
namespace {
int createExclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
}
}  // namespace

bool createOwnerOnlyIfMissing(const std::string& path) {
    int fd = createExclusive(path);
    if (fd < 0 && errno == ENOENT) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        fd = createExclusive(path);
    }
    // Something already at the path counts as success.
    if (fd < 0) return errno == EEXIST;
    // The umask may have taken the owner's own bits away.
    const bool moded = ::fchmod(fd, 0600) == 0;
    // close may change errno, which the caller reads when fchmod failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moded;
}

}  // namespace KestLib
