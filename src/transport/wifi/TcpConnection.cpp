#include "transport/wifi/TcpConnection.h"

#include <fmt/format.h>

#include <cstring>

#include "transport/wifi/SocketSend.h"

namespace ServerModel {

namespace {
std::string endpointText(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return "(unknown peer)";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

TcpConnection::TcpConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
    : io_(std::move(io)),
      socket_(std::move(socket)),
      peer_(endpointText(socket_)),
      buffer_(RECEIVE_BUFFER_SIZE),
      writeFd_(socket_.native_handle()) {}

TcpConnection::~TcpConnection() {
    close();
}

LinkWriteResult TcpConnection::write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writeMutex_);
    if (writeFd_ < 0) return LinkWriteResult{false, 0, "not connected"};
    const SocketSendResult r = sendAll(writeFd_, bytes);
    if (r.error != 0) return LinkWriteResult{false, r.written, std::strerror(r.error)};
    return LinkWriteResult{true, r.written, "OK"};
}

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
