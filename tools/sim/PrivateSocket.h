#pragma once
// The emulator's UNIX-domain sockets (the virtual USB bridge, the control
// socket) are for their owner only.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>

#include <cerrno>
#include <string>
#include <system_error>

namespace kestsim {

// Binds `acceptor` to `path` (a file left there before is removed), makes the
// socket file mode 0600 and listens. The mode is set on the socket before the
// bind, so the file never exists with a wider mode (whatever the umask).
// `bound` turns true once the file exists, so the caller removes it again even
// when listening fails. Throws asio::system_error when the socket cannot be
// opened, bound, restricted or listened on.
inline void listenPrivately(asio::local::stream_protocol::acceptor& acceptor,
                            const std::string& path, bool& bound) {
    ::unlink(path.c_str());
    asio::local::stream_protocol::endpoint ep(path);
    acceptor.open(ep.protocol());
    if (::fchmod(acceptor.native_handle(), 0600) != 0)
        throw asio::system_error(std::error_code(errno, std::system_category()), "fchmod");
    acceptor.bind(ep);
    bound = true;
    if (::chmod(path.c_str(), 0600) != 0)
        throw asio::system_error(std::error_code(errno, std::system_category()), "chmod " + path);
    acceptor.listen();
}

// Whether the process at the other end of an accepted connection runs as this
// process's user (its credentials as the kernel recorded them at connect).
inline bool peerIsOwner(asio::local::stream_protocol::socket& peer) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return false;
    return cred.uid == ::geteuid();
}

}  // namespace kestsim
