#pragma once
// The virtual USB bridge: the raw FIFO byte stream served on the UNIX-domain
// stream socket <virtual USB folder>/<serial>.sock (transport/usb/VirtualUsbDir.h).
// One host at a time: a second one is closed at once, like a bridge another
// process holds open. After the host closes, the next one is served.

#include <asio.hpp>

#include <array>
#include <optional>

#include "SimLink.h"
#include "WriteQueue.h"

namespace kestsim {

class UsbSocketServer final : public SimLink {
  public:
    UsbSocketServer(asio::io_context& io, std::string serial, LinkListener& listener);
    ~UsbSocketServer() override;

    // Creates and checks the folder, binds the socket; throws KestError when the
    // folder is unsafe or the serial is served by another emulator.
    void start() override;
    void write(Bytes bytes) override;
    void close(bool reset) override;
    void reconnect() override { close(false); }
    void shutdown() override;
    void setReading(bool reading) override;
    bool isUp() const override { return up_; }
    std::size_t queuedBytes() const override { return writes_.queuedBytes(); }
    std::string describe() const override { return "virtual USB " + path_; }
    const std::string& socketPath() const { return path_; }

  private:
    using Socket = asio::local::stream_protocol::socket;
    void accept();
    void read();
    bool hungUp();
    void lost(const std::string& why);
    void closeNow();

    asio::io_context& io_;
    std::string serial_;
    LinkListener& listener_;
    std::string path_;
    asio::local::stream_protocol::acceptor acceptor_;
    Socket socket_;
    std::array<std::uint8_t, 65536> buffer_{};
    WriteQueue<Socket> writes_;
    bool up_ = false;
    bool reading_ = true;
    bool readPaused_ = false;  // no read outstanding because reading is off
    bool stopped_ = false;
    bool bound_ = false;
    bool resetOnClose_ = false;
    unsigned generation_ = 0;
};

}  // namespace kestsim
