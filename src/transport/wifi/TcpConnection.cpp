/*
 * Keeps one accepted TCP connection and lets other threads write to it while the io thread
 * receives. write() and close() meet at writeMutex_, which guards the descriptor copy and the
 * failure text. The first failed write stores its reason and shuts the socket down, and later
 * writes return that same reason.
 */
#include "transport/wifi/TcpConnection.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/wifi/SocketSend.h"

namespace ServerModel {

namespace {
// The error code form is used because the peer may already be gone, which must not make
// construction throw.
std::string endpointText(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "(unknown peer)";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

// socket_ is declared before peer_ and writeFd_, so it is already initialized when they read from
// it.
TcpConnection::TcpConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
    : io_(std::move(io)),
      socket_(std::move(socket)),
      peer_(endpointText(socket_)),
      buffer_(RECEIVE_BUFFER_SIZE),
      writeFd_(socket_.native_handle()) {}

TcpConnection::~TcpConnection() {
    close();
}

std::string TcpConnection::writeFailure() const {
    std::lock_guard lock(writeMutex_);
    return writeFailure_;
}

LinkWriteResult TcpConnection::write(std::span<const std::uint8_t> bytes,
                                     std::chrono::milliseconds bound) {
    // Held for the whole send, so the bytes of two writers never mix; writeFailure() waits for it
    // as well.
    std::lock_guard lock(writeMutex_);
    if (!writeFailure_.empty()) return LinkWriteResult{false, 0, writeFailure_, true};
    if (writeFd_ < 0 || !connected_.load()) return LinkWriteResult{false, 0, "not connected", true};
    // sendAll takes 0 as no limit, so a bound of zero or less becomes 1 ms.
    const int boundMs = static_cast<int>(std::max<std::int64_t>(1, bound.count()));
    const SocketSendResult r = sendAll(writeFd_, bytes, boundMs);
    if (r.error == 0) return LinkWriteResult{true, r.written, "OK", false};
    writeFailure_ =
        r.error == ETIMEDOUT
            ? fmt::format(
                  "a write of {} bytes did not finish within {} ms ({} written): the ENS does not "
                  "read",
                  bytes.size(), boundMs, r.written)
            : fmt::format("a write of {} bytes failed after {}: {}", bytes.size(), r.written,
                          std::strerror(r.error));
    // Given up: the io thread's receive ends on the shutdown and reports the loss.
    connected_ = false;
    ::shutdown(writeFd_, SHUT_RDWR);
    return LinkWriteResult{false, r.written, writeFailure_, false};
}

// The shutdown comes before taking the lock, since a blocked writer holds it and would otherwise
// keep close() waiting for up to its bound. Clearing writeFd_ before the descriptor is released
// keeps a later write from reaching a reused number. A repeated call, such as the destructor's,
// returns at once.
void TcpConnection::close() {
    if (!socket_.is_open()) return;
    connected_ = false;
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    {
        std::lock_guard lock(writeMutex_);
        writeFd_ = -1;
    }
    socket_.close(ec);
}

}  // namespace ServerModel
