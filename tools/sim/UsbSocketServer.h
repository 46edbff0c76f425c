#pragma once
// The virtual USB bridge: the raw FIFO byte stream served on the UNIX-domain
// stream socket <virtual USB folder>/<serial>.sock (transport/usb/VirtualUsbDir.h).
// One host at a time: a second one is closed at once, like a bridge another
// process holds open. After the host closes, the next one is served.

#include <asio.hpp>

#include "StreamLink.h"

namespace kestsim {

class UsbSocketServer final : public StreamLink<asio::local::stream_protocol::socket> {
  public:
    UsbSocketServer(asio::io_context& io, std::string serial, LinkListener& listener);
    ~UsbSocketServer() override;

    // Creates and checks the folder, binds the socket; throws KestError when the
    // folder is unsafe or the serial is served by another emulator.
    void start() override;
    void reconnect() override { close(false); }
    void shutdown() override;
    std::string describe() const override { return "virtual USB " + path_; }
    const std::string& socketPath() const { return path_; }

  private:
    using Socket = asio::local::stream_protocol::socket;
    void accept();
    bool hungUp();
    void closeNow() override;

    asio::io_context& io_;
    std::string serial_;
    std::string path_;
    asio::local::stream_protocol::acceptor acceptor_;
    bool bound_ = false;
};

}  // namespace kestsim
