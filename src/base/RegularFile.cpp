#include "base/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace KestLib {
namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void requireRegular(const struct stat& st, std::size_t maxBytes) {
    if (!S_ISREG(st.st_mode))
        throw FileRefused(fmt::format("not a regular file but {}", fileKindName(st.st_mode)));
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw FileRefused(fmt::format("larger than {} bytes", maxBytes));
}

}  // namespace

const char* fileKindName(unsigned mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    // Looked at before it is opened (opening some devices has effects of its
    // own), and again once open, in case it was replaced in between. O_NONBLOCK
    // keeps the open itself from waiting for a FIFO's writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileRefused(std::strerror(errno));
    }
    requireRegular(st, maxBytes);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileRefused(std::strerror(errno));
    }
    if (::fstat(fd.get(), &st) != 0) throw FileRefused(std::strerror(errno));
    requireRegular(st, maxBytes);

    // Read to the end rather than trusting the size: the file may grow meanwhile.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() > maxBytes)
                throw FileRefused(fmt::format("larger than {} bytes", maxBytes));
            bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileRefused(std::strerror(errno));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > maxBytes) throw FileRefused(fmt::format("larger than {} bytes", maxBytes));
    bytes.resize(total);
    return bytes;
}

}  // namespace KestLib
