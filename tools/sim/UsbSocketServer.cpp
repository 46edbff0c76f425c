// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "UsbSocketServer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "transport/usb/VirtualUsbDir.h"

namespace kestsim {

namespace {
KestLib::Logger& log() {
    return KestLib::KestLogger::getLogger("kestsim.UsbSocketServer");
}
}  // namespace

UsbSocketServer::UsbSocketServer(asio::io_context& io, std::string serial, LinkListener& listener)
    : io_(io),
      serial_(std::move(serial)),
      listener_(listener),
      acceptor_(io),
      socket_(io),
      writes_([this](const asio::error_code& ec) { lost("write failed: " + ec.message()); },
              [this] { closeNow(); }) {}

UsbSocketServer::~UsbSocketServer() {
    if (bound_) ::unlink(path_.c_str());
}

void UsbSocketServer::start() {
    const std::string dir = KestLib::virtualUsbDir();
    path_ = dir + "/" + serial_ + ".sock";
    {
        // A socket file that still answers belongs to a running emulator.
        Socket probe(io_);
        asio::error_code ec;
        probe.connect(asio::local::stream_protocol::endpoint(path_), ec);
        if (!ec) throw KestLib::KestError("the virtual USB bridge " + path_ + " is already served");
    }
    ::unlink(path_.c_str());
    asio::local::stream_protocol::endpoint ep(path_);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    bound_ = true;
    ::chmod(path_.c_str(), 0600);
    acceptor_.listen();
    log().info("serving {}", describe());
    accept();
}

void UsbSocketServer::accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, Socket peer) {
        if (stopped_) return;
        if (ec) {
            if (ec != asio::error::operation_aborted)
                listener_.linkFailed("accept failed: " + ec.message(), 4);
            return;
        }
        if (up_ && hungUp()) lost("the host closed the bridge");
        if (up_) {
            log().warn("a second host tried to open {}; refused", describe());
            asio::error_code ignored;
            peer.close(ignored);
        } else {
            socket_ = std::move(peer);
            up_ = true;
            resetOnClose_ = false;
            reading_ = true;
            readPaused_ = false;
            ++generation_;
            log().info("host connected to {}", describe());
            listener_.linkUp(true);
            read();
        }
        accept();
    });
}

// A host that closed and opens again at once may be seen before the close.
bool UsbSocketServer::hungUp() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void UsbSocketServer::read() {
    const auto gen = generation_;
    socket_.async_read_some(
        asio::buffer(buffer_), [this, gen](const asio::error_code& ec, std::size_t n) {
            if (stopped_ || gen != generation_ || !up_) return;
            if (ec) {
                lost(ec == asio::error::eof ? "the host closed the bridge" : ec.message());
                return;
            }
            listener_.linkBytes(std::span<const std::uint8_t>(buffer_.data(), n));
            if (up_ && gen == generation_) {
                if (reading_)
                    read();
                else
                    readPaused_ = true;
            }
        });
}

void UsbSocketServer::setReading(bool reading) {
    reading_ = reading;
    if (reading && readPaused_ && up_) {
        readPaused_ = false;
        read();
    }
}

void UsbSocketServer::write(Bytes bytes) {
    if (!up_) return;
    writes_.push(socket_, std::move(bytes));
}

void UsbSocketServer::close(bool reset) {
    if (!up_) return;
    resetOnClose_ = reset;
    writes_.closeWhenDrained();
}

void UsbSocketServer::closeNow() {
    asio::error_code ignored;
    if (!resetOnClose_) socket_.shutdown(Socket::shutdown_both, ignored);
    lost(resetOnClose_ ? "bridge reset on request" : "bridge closed on request");
}

void UsbSocketServer::lost(const std::string& why) {
    if (!up_) return;
    up_ = false;
    ++generation_;
    writes_.clear();
    asio::error_code ignored;
    socket_.close(ignored);
    log().info("link down: {}", why);
    listener_.linkDown(why);
}

void UsbSocketServer::shutdown() {
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    socket_.close(ignored);
    up_ = false;
    ++generation_;
    writes_.clear();
    if (bound_) {
        ::unlink(path_.c_str());
        bound_ = false;
    }
}

}  // namespace kestsim
