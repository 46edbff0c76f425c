/*
 * Lists serial ports from the device folder and opens one as an object that switches its DTR and
 * RTS lines. Listing goes by file names alone, so a listed name may still be refused on opening.
 * Opening first checks by device number that the name is a terminal, then checks the descriptor it
 * got, and only then hands it to the port object, which closes it. Failures come back as error
 * codes, taken from errno where a system call failed.
 */
#include "engineering/PosixSerialPorts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

namespace ServerModel {
namespace {

// Call this directly after the failing call, because a later system call may overwrite errno.
std::error_code lastError() {
    return {errno, std::system_category()};
}

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143 and no
// entry under /sys/dev/char.
constexpr unsigned kFirstPtyMajor = 136;
constexpr unsigned kLastPtyMajor = 143;

class PosixSerialPort final : public SerialPort {
  public:
    PosixSerialPort(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    ~PosixSerialPort() override { close(); }

    std::error_code setDtr(bool asserted) override { return setLine(TIOCM_DTR, asserted); }
    std::error_code setRts(bool asserted) override { return setLine(TIOCM_RTS, asserted); }
    std::error_code close() override {
        if (fd_ < 0) return {};
        // The member is cleared before closing, so a second close, or the destructor after an
        // explicit one, returns success without touching a descriptor number that may since have
        // been reused.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : lastError();
    }
    const std::string& name() const override { return name_; }

  private:
    std::error_code setLine(int line, bool asserted) {
        if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
        // TIOCMBIS and TIOCMBIC set or clear only the bits in the mask, so switching DTR leaves
        // RTS as it was and the reverse.
        return ::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) == 0 ? std::error_code{}
                                                                        : lastError();
    }

    std::string name_;
    int fd_;
};

// Names in `folder` beginning with `prefix`, ordered as people count: ttyS2
// before ttyS10.
std::vector<std::string> namesIn(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as empty, so the listing goes on with the other
    // places.
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n.compare(0, prefix.size(), prefix) != 0) continue;
        names.push_back(n);
    }
    ::closedir(dir);
    const auto key = [](const std::string& n) {
        std::size_t digits = n.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(n[digits - 1]))) --digits;
        // The key is the text before the trailing digits and the number of those digits: ttyS2
        // gives (ttyS, 1) and ttyS10 gives (ttyS, 2).
        return std::make_pair(n.substr(0, digits), n.size() - digits);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;  // shorter number first, then by text
        return a < b;
    });
    return names;
}

}  // namespace

// Other devices are judged by the last component of their sysfs subsystem link; for 4:64 the link
// read is /sys/dev/char/4:64/subsystem when sysRoot is /sys. An unreadable link means no terminal.
bool isTerminalDevice(dev_t device, const std::string& sysRoot) {
    const unsigned maj = major(device), min = minor(device);
    if (maj >= kFirstPtyMajor && maj <= kLastPtyMajor) return true;
    std::error_code ec;
    const std::filesystem::path subsystem = std::filesystem::read_symlink(
        sysRoot + "/dev/char/" + std::to_string(maj) + ":" + std::to_string(min) + "/subsystem",
        ec);
    return !ec && subsystem.filename() == "tty";
}

std::vector<std::string> PosixSerialPorts::portNames() const {
    std::vector<std::string> out;
    for (const char* prefix : {"ttyS", "ttyACM", "ttyUSB"})
        for (const auto& n : namesIn(devRoot_, prefix)) out.push_back(devRoot_ + "/" + n);
    // The empty prefix matches every name except the two dot entries.
    for (const auto& n : namesIn(devRoot_ + "/serial/by-id", ""))
        out.push_back(devRoot_ + "/serial/by-id/" + n);
    return out;
}

std::unique_ptr<SerialPort> PosixSerialPorts::open(const std::string& name,
                                                   std::error_code& failure) {
    failure.clear();
    struct stat before {};
    if (name.empty()) {
        failure = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    if (::stat(name.c_str(), &before) != 0) {
        failure = lastError();
        return nullptr;
    }
    // Opening some other character devices has effects of its own (a watchdog
    // starts, a latency request is made): only terminals are opened.
    if (!S_ISCHR(before.st_mode) || !isTerminalDevice(before.st_rdev)) {
        failure = std::make_error_code(std::errc::inappropriate_io_control_operation);
        return nullptr;
    }
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming the process's controlling terminal.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = lastError();
        return nullptr;
    }
    // The name may have been replaced between the check and the open.
    struct stat opened {};
    termios attributes{};
    if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != before.st_rdev) {
        failure = std::make_error_code(std::errc::inappropriate_io_control_operation);
        ::close(fd);
        return nullptr;
    }
    if (::tcgetattr(fd, &attributes) != 0) {
        // The error is read before the descriptor is closed, since closing may change errno.
        failure = lastError();
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<PosixSerialPort>(name, fd);
}

}  // namespace ServerModel
