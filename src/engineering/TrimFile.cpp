/*
 * Loads a fixed-size trim table from a file and stores one back. load accepts only a regular file
 * of exactly TABLE_SIZE bytes that starts with the expected version, returning a code for each
 * such mismatch and throwing KestError when opening or reading fails. store assembles the new
 * content in memory, writes it to a temporary file beside the target and renames that over it, so
 * a failure before the rename leaves the old file untouched.
 */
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
#include "kestlib.h"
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
    // stat follows symbolic links, so a link to a regular file is accepted, while a directory is
    // reported as not found.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log.error("Cannot find the trim file {}, please check the file name provided.", path);
        return TRIM_FILE_NOT_FOUND;
    }
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        throw KestError("cannot open the trim file " + path + ": " + std::strerror(errno));
    // Reads straight into the caller's table, so its contents have changed even when a later check
    // refuses the file.
    const std::size_t n = readUpTo(file.fd, table.data(), TABLE_SIZE);
    if (n < TABLE_SIZE) {
        log.error(
            "The trim file {} does not have the required {} bytes, it only has {} bytes.  Please "
            "check the file name provided.",
            path, TABLE_SIZE, n);
        return TRIM_FILE_NOT_CORRECT_SIZE;
    }
    // Probes for bytes past the table. With 3 extra bytes the log gives TABLE_SIZE + 3; with a
    // full 100 the real size is unknown, hence "(or more)".
    std::uint8_t extra[100];
    const std::size_t m = readUpTo(file.fd, extra, sizeof extra);
    if (m > 0) {
        log.error(
            "The trim file {} does not have the required {} bytes, it has {}{} bytes.  Please "
            "check the file name provided.",
            path, TABLE_SIZE, TABLE_SIZE + m, m == sizeof extra ? " (or more)" : "");
        return TRIM_FILE_NOT_CORRECT_SIZE;
    }
    // The major version is in bytes 0 and 1, the minor in bytes 2 and 3.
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
    // Through a symbolic link to the file it names, as writing in place would.
    fs::path target = path;
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::vector<std::uint8_t> content(table.begin(), table.end());
    // Stays 0 when there is no file to replace, and the new file then keeps the mode it was
    // created with.
    mode_t mode = 0;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw KestError("the trim file " + path + " is not a file");
        mode = st.st_mode & 07777;
        Fd old{::open(target.c_str(), O_RDONLY | O_CLOEXEC)};
        if (old.fd < 0)
            throw KestError("cannot read the trim file " + path + ": " + std::strerror(errno));
        std::uint8_t head[TABLE_SIZE];
        // Reads past the old table and keeps what follows it: a file of TABLE_SIZE + 10 bytes
        // passes on its last 10. A shorter file adds nothing.
        if (readUpTo(old.fd, head, TABLE_SIZE) == TABLE_SIZE) {
            std::uint8_t chunk[4096];
            for (std::size_t n; (n = readUpTo(old.fd, chunk, sizeof chunk)) > 0;)
                content.insert(content.end(), chunk, chunk + n);
        }
    }

    // Together with the process id, keeps temporary names apart between threads and between
    // processes.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
        temporary = target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1));
        out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL refuses an existing name; only then is the next counter value worth trying. Other
        // errors end the loop with errno intact for the message.
        if (out.fd < 0 && errno != EEXIST) break;
    }
    if (out.fd < 0)
        throw KestError("cannot create the trim file " + path + ": " + std::strerror(errno));
    try {
        writeAll(out.fd, content);
        // Set explicitly because the mode given to open is reduced by the umask.
        if (mode != 0 && ::fchmod(out.fd, mode) != 0)
            throw KestError("cannot keep the permissions of " + path + ": " + std::strerror(errno));
        // Flushed before the rename, so the final name does not come to refer to data not yet
        // written out.
        if (::fsync(out.fd) != 0)
            throw KestError("writing the trim file failed: " + std::string(std::strerror(errno)));
        const int fd = out.fd;
        // Cleared before closing so that the destructor does not close the descriptor again;
        // closing by hand lets a close error be reported.
        out.fd = -1;
        if (::close(fd) != 0)
            throw KestError("writing the trim file failed: " + std::string(std::strerror(errno)));
        // The temporary file is in the target's directory, so the rename replaces the target in
        // one step.
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            throw KestError("cannot replace the trim file " + path + ": " + std::strerror(errno));
    } catch (...) {
        ::unlink(temporary.c_str());
        // The caller gets the original error; if the descriptor is still open, out closes it
        // during unwinding.
        throw;
    }
}

}  // namespace KestLib
