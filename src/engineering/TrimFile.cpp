#include "engineering/TrimFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/RegularFile.h"
#include "kestlib_codes.h"
#include "protocol/wire/Wire.h"

namespace KestLib {
namespace {

// Reads up to `count` bytes (fewer only at the end of the file).
std::size_t readUpTo(int fd, std::uint8_t* out, std::size_t count) {
    std::size_t got = 0;
    // One read may deliver less than asked for, so the loop goes on until count is reached or read
    // returns 0 at the end of the file.
    while (got < count) {
        const ssize_t n = ::read(fd, out + got, count - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KestError(std::string("reading the trim file failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Continues after a partial write from the first unwritten byte, and retries when a signal
// interrupts the call.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KestError(std::string("writing the trim file failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// True when the folder that holds `file` may be written by its group or by others.
bool writableByOthers(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path();
    struct stat st {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &st) != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Closes its descriptor on scope exit, with -1 meaning nothing to close. Do not copy one: both
// copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int TrimFile::load(const std::string& path, Table& table, const std::string& logger) {
    Logger& log = KestLogger::getLogger(logger);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            throw KestError("cannot open the trim file " + path + ": " + std::strerror(errno));
        log.error("Cannot find the trim file {}, please check the file name provided.", path);
        return TRIM_FILE_NOT_FOUND;
    }
    // There, but nothing to read a table from (a FIFO would block the reader,
    // a device never ends): said as it is, not as a missing file.
    const auto refuse = [&](unsigned mode) {
        log.error(
            "The trim file {} is not a regular file but {}, please check the file name provided.",
            path, fileKindName(mode));
        return TRIM_FILE_NOT_FOUND;
    };
    if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
    // O_NONBLOCK: a FIFO put in its place meanwhile does not hold the open.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0)
        throw KestError("cannot open the trim file " + path + ": " + std::strerror(errno));
    if (::fstat(file.fd, &st) != 0)
        throw KestError("cannot open the trim file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
    const std::size_t n = readUpTo(file.fd, table.data(), TABLE_SIZE);
    if (n < TABLE_SIZE) {
        log.error(
            "The trim file {} does not have the required {} bytes, it only has {} bytes.  Please "
            "check the file name provided.",
            path, TABLE_SIZE, n);
        return TRIM_FILE_NOT_CORRECT_SIZE;
    }
    std::uint8_t extra[100];
    const std::size_t m = readUpTo(file.fd, extra, sizeof extra);
    if (m > 0) {
        log.error(
            "The trim file {} does not have the required {} bytes, it has {}{} bytes.  Please "
            "check the file name provided.",
            path, TABLE_SIZE, TABLE_SIZE + m, m == sizeof extra ? " (or more)" : "");
        return TRIM_FILE_NOT_CORRECT_SIZE;
    }
    if (Wire::readU16(table.data()) != TABLE_MAJOR_VERSION ||
        Wire::readU16(table.data() + 2) != TABLE_MINOR_VERSION) {
        log.error(
            "The trim file {} is not the correct Table Version of 0x01-0x03, please check the "
            "file name provided.",
            path);
        return TRIM_FILE_NOT_CORRECT_TABLE_VERSION;
    }
    return METHOD_SUCCESS;
}

void TrimFile::store(const std::string& path, std::span<const std::uint8_t, TABLE_SIZE> table) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // In a folder others may write, a link there may have been put by them,
        // to make this write replace a file of their choice: never followed.
        if (writableByOthers(target))
            throw KestError("the trim file " + path +
                            " is a symbolic link in a folder that others may write; it is not "
                            "followed");
        // In the owner's own folder: to the file it names, as writing in place would.
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::vector<std::uint8_t> content(table.begin(), table.end());
    mode_t mode = 0;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            throw KestError("the trim file " + path + " is not a regular file but " +
                            fileKindName(st.st_mode));
        Fd old{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
        if (old.fd < 0)
            throw KestError("cannot read the trim file " + path + ": " + std::strerror(errno));
        if (::fstat(old.fd, &st) != 0 || !S_ISREG(st.st_mode))
            throw KestError("the trim file " + path + " is not a regular file");
        mode = st.st_mode & 07777;
        std::uint8_t head[TABLE_SIZE];
        if (readUpTo(old.fd, head, TABLE_SIZE) == TABLE_SIZE) {
            std::uint8_t chunk[4096];
            for (std::size_t n; (n = readUpTo(old.fd, chunk, sizeof chunk)) > 0;)
                content.insert(content.end(), chunk, chunk + n);
        }
    }

    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temporary = target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
        // O_EXCL|O_NOFOLLOW: never a file or link someone put there before.
        out.fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0)
        throw KestError("cannot create the trim file " + path + ": " + std::strerror(errno));
    try {
        writeAll(out.fd, content);
        if (mode != 0 && ::fchmod(out.fd, mode) != 0)
            throw KestError("cannot keep the permissions of " + path + ": " + std::strerror(errno));
        if (::fsync(out.fd) != 0)
            throw KestError("writing the trim file failed: " + std::string(std::strerror(errno)));
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            throw KestError("writing the trim file failed: " + std::string(std::strerror(errno)));
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw KestError("cannot replace the trim file " + path + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace KestLib
