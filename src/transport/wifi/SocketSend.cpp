/*
 * Sends a buffer by alternating non-blocking send() calls with poll() waits until all bytes are
 * taken, an error occurs or the time runs out. The result's written count holds on failure too, so
 * a caller can tell how much left.
 */
#include "transport/wifi/SocketSend.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace ServerModel {

SocketSendResult sendAll(int fd, std::span<const std::uint8_t> bytes, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call: with 2000 ms, a first wait of 1500 leaves at most 500
    // for the next.
    const auto giveUpAt = Clock::now() + std::chrono::milliseconds(timeoutMs);
    SocketSendResult result;
    while (result.written < bytes.size()) {
        // Never blocking in send() itself, so the time-out holds on a blocking
        // descriptor too: waiting is poll()'s.
        const ssize_t n = ::send(fd, bytes.data() + result.written, bytes.size() - result.written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        // The socket may take only part of the bytes; the next turn continues after them.
        if (n >= 0) {
            result.written += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.error = errno;
            return result;
        }
        // poll() waits without limit on -1, which is kept when timeoutMs is 0.
        int waitMs = -1;
        if (timeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now());
            // The rest is cut to whole milliseconds, so 0.6 ms left counts as expired. A negative
            // rest must not reach poll(), where it would mean no limit.
            if (left.count() <= 0) {
                result.error = ETIMEDOUT;
                return result;
            }
            waitMs = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result.error = errno;
            return result;
        }
        if (ready == 0) {
            result.error = ETIMEDOUT;
            return result;
        }
        // POLLERR/POLLHUP: the next send reports the reason.
    }
    return result;
}

}  // namespace ServerModel
