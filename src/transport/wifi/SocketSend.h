#pragma once
// Sends a whole buffer on a stream socket, whether the descriptor is in
// blocking mode or not (Asio puts the sockets it serves in non-blocking mode):
// waits in poll() while the socket's send buffer is full, at most timeoutMs in
// all. Never raises SIGPIPE. A shutdown() of the socket by another thread wakes
// a waiting sender at once.

#include <cstddef>
#include <cstdint>
#include <span>

namespace ServerModel {

struct SocketSendResult {
    std::size_t written = 0;
    int error = 0;  // errno of the failure, ETIMEDOUT when the time-out passed, 0 on success
};

// timeoutMs 0 waits without limit.
SocketSendResult sendAll(int fd, std::span<const std::uint8_t> bytes, int timeoutMs = 0);

}  // namespace ServerModel
