#pragma once
// The far end of a link in tests, over plain blocking sockets: a TCP client on
// 127.0.0.1 that plays the ENS, or a UNIX-socket listener that plays the
// emulator's virtual bridge.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesttest {

class SocketPeer {
  public:
    explicit SocketPeer(int fd = -1) : fd_(fd) {}
    ~SocketPeer() { close(); }
    SocketPeer(SocketPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SocketPeer& operator=(SocketPeer&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }

    // Connects to 127.0.0.1:port; check ok().
    static SocketPeer connectTcp(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            return SocketPeer(-1);
        }
        return SocketPeer(fd);
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the other side closed.
    std::vector<std::uint8_t> receive(std::size_t n) const {
        std::vector<std::uint8_t> out(n);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
        out.resize(done);
        return out;
    }
    // True when the other side has closed (a read sees the end of the stream).
    bool seesEndOfStream() const {
        std::uint8_t b;
        return ::recv(fd_, &b, 1, 0) <= 0;
    }
    void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly close.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A TCP listener on 127.0.0.1 with a port chosen by the system (holds the port).
class TcpPortHolder {
  public:
    TcpPortHolder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~TcpPortHolder() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// A listening UNIX-domain stream socket at `path`.
class UnixListener {
  public:
    explicit UnixListener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 4) == 0;
    }
    ~UnixListener() { ::close(fd_); }
    bool ok() const { return ok_; }
    SocketPeer accept() const { return SocketPeer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

  private:
    int fd_;
    bool ok_ = false;
};

}  // namespace kesttest
