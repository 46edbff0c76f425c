// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "UsbSocketServer.h"

#include <poll.h>
#include <unistd.h>

#include "PrivateSocket.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "transport/usb/VirtualUsbDir.h"

namespace kestsim {

namespace {
KestLib::Logger& log() {
    return KestLib::KestLogger::getLogger("kestsim.UsbSocketServer");
}
}  // namespace

// io_ keeps the context as well as handing it to the base, because start() needs it to build the
// probe socket.
UsbSocketServer::UsbSocketServer(asio::io_context& io, std::string serial, LinkListener& listener)
    : StreamLink(io, listener, "kestsim.UsbSocketServer", "the host closed the bridge"),
      io_(io),
      serial_(std::move(serial)),
      acceptor_(io) {}

UsbSocketServer::~UsbSocketServer() {
    // The file is removed only while bound_ is set. A server whose start() threw because another
    // emulator answered has not bound anything, so that emulator's socket file stays in place.
    if (bound_) ::unlink(path_.c_str());
}

void UsbSocketServer::start() {
    const std::string dir = KestLib::virtualUsbDir();
    path_ = dir + "/" + serial_ + ".sock";
    {
        // A socket file that still answers belongs to a running emulator.
        Socket probe(io_);
        asio::error_code ec;
        // The error_code overload makes a refused or missing socket an ordinary result: any error
        // means nobody answers at this path, and start() goes on to bind it.
        probe.connect(asio::local::stream_protocol::endpoint(path_), ec);
        if (!ec) throw KestLib::KestError("the virtual USB bridge " + path_ + " is already served");
    }
    listenPrivately(acceptor_, path_, bound_);
    log().info("serving {}", describe());
    accept();
}

void UsbSocketServer::accept() {
    // Each accepted peer, served or refused, ends in a new accept(), so one accept is pending at a
    // time. An error ends this chain.
    acceptor_.async_accept([this](const asio::error_code& ec, Socket peer) {
        if (stopped_) return;
        if (ec) {
            if (ec != asio::error::operation_aborted)
                listener_.linkFailed("accept failed: " + ec.message(), 4);
            return;
        }
        // This must come before the up_ test below, which would otherwise refuse a returning host
        // as a second one while its old connection still counts as up.
        if (up_ && hungUp()) lost("the host closed the bridge");
        if (!peerIsOwner(peer)) {
            log().warn("a process of another user tried to open {}; refused", describe());
            asio::error_code ignored;
            peer.close(ignored);
        } else if (up_) {
            log().warn("a second host tried to open {}; refused", describe());
            asio::error_code ignored;
            peer.close(ignored);
        } else {
            // The socket is in place and marked up before the listener hears of the link, and
            // reading starts only after linkUp() has returned.
            socket_ = std::move(peer);
            markUp();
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
    // With a timeout of 0 the poll never blocks. Unread data alone does not count as a hang-up,
    // since POLLIN is not requested; POLLHUP and POLLERR are reported without being asked for.
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void UsbSocketServer::closeNow() {
    asio::error_code ignored;
    if (!resetOnClose_) socket_.shutdown(Socket::shutdown_both, ignored);
    lost(resetOnClose_ ? "bridge reset on request" : "bridge closed on request");
}

void UsbSocketServer::shutdown() {
    // Set before the acceptor closes, so an accept handler that still runs afterwards returns at
    // once and does not accept again.
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    discardConnection();
    if (bound_) {
        ::unlink(path_.c_str());
        // Cleared so that the destructor does not unlink the path a second time, when another
        // server may already have bound it.
        bound_ = false;
    }
}

}  // namespace kestsim
