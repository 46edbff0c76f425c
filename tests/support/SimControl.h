#pragma once
// Client of the emulator's control socket (kest-ens-sim --control PATH): one
// request line out, one JSON line back. Header-only; throws std::runtime_error
// when the socket fails or no reply comes within the time-out.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "SimJson.h"

namespace kesttest {

class SimControl {
  public:
    explicit SimControl(const std::string& path, int timeoutMs = 5000) : timeoutMs_(timeoutMs) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path)
            throw std::runtime_error("bad control socket path");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("cannot connect to " + path + ": " + why);
        }
    }
    ~SimControl() { ::close(fd_); }
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    // The raw reply line (without its line break).
    std::string request(const std::string& line) {
        const std::string out = line + "\n";
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("control socket write failed");
            sent += static_cast<std::size_t>(n);
        }
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string reply = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return reply;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs_) <= 0)
                throw std::runtime_error("no control reply to '" + line + "'");
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) throw std::runtime_error("control socket closed");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The reply parsed; throws when it is not {"ok":true,...}.
    Json call(const std::string& line) {
        const std::string text = request(line);
        Json reply = Json::parse(text);
        if (!reply["ok"].asBool())
            throw std::runtime_error("control request '" + line + "' failed: " + text);
        return reply;
    }

  private:
    int fd_ = -1;
    int timeoutMs_;
    std::string buffer_;
};

}  // namespace kesttest
