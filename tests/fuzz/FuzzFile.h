#pragma once
// For parsers that read only from a path: each input is written to a file in a
// private folder on a memory file system (/dev/shm when there is one), made
// once per fuzzing process and removed at its exit.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kestfuzz {

class ScratchFolder {
  public:
    ScratchFolder() {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/kest-fuzz-XXXXXX";
        path_ = ::mkdtemp(tmpl.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Replaces `name` with exactly these bytes.
    std::string write(const std::string& name, std::span<const std::uint8_t> bytes,
                      mode_t mode = 0600) const {
        const std::string p = file(name);
        ::unlink(p.c_str());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) __builtin_trap();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) __builtin_trap();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return p;
    }

  private:
    std::string path_;
};

// One per process: destroyed (and removed) at exit.
inline ScratchFolder& scratch() {
    static ScratchFolder folder;
    return folder;
}

}  // namespace kestfuzz
