#pragma once
// The connection record of a WiFi session: one accepted TCP connection with its
// receive buffer and carry-over. Receiving and closing happen on the socket io
// thread (WifiServer); write() sends on the caller's thread, on the descriptor
// directly, so it never touches the Asio socket object that the io thread uses.
//
// Writes are bounded: a write that cannot hand all its bytes to the socket
// within its bound (the ENS stopped reading and the buffers are full) fails,
// and the connection is given up at once: a half-written transaction leaves
// the byte stream out of step. Giving up shuts the socket down, which ends the
// io thread's receive, so the loss is reported from there (writeFailure() has
// the reason); every later write fails at once with noLink. close() shuts the
// socket down first, which wakes a blocked writer, then waits for it before the
// descriptor is released.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Link.h"

namespace ServerModel {

class TcpConnection final : public Link {
  public:
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 512000;

    // `io` is the context that serves `socket`; the record keeps it alive, as a
    // writer may hold the record after the server has gone.
    TcpConnection(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket);
    ~TcpConnection() override;

    bool isUsb() const override { return false; }
    bool isConnected() const override { return connected_.load(); }
    LinkWriteResult write(std::span<const std::uint8_t> bytes,
                          std::chrono::milliseconds bound) override;
    using Link::write;

    // "address:port" of the peer.
    const std::string& peer() const { return peer_; }
    // Why a write gave the connection up; empty while none did.
    std::string writeFailure() const;

    // io thread only.
    asio::ip::tcp::socket& socket() { return socket_; }
    std::vector<std::uint8_t>& buffer() { return buffer_; }
    std::size_t carry = 0;  // bytes at the buffer's start kept from the previous receive
    void close();

  private:
    std::shared_ptr<asio::io_context> io_;
    asio::ip::tcp::socket socket_;
    std::string peer_;
    std::vector<std::uint8_t> buffer_;
    std::atomic<bool> connected_{true};
    mutable std::mutex writeMutex_;
    int writeFd_;               // guarded by writeMutex_; -1 once closed
    std::string writeFailure_;  // guarded by writeMutex_
};

}  // namespace ServerModel
