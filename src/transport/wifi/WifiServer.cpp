// Asio's handler fences are not modelled by ThreadSanitizer, and g++ says so
// for every handler; the scheduler's mutex orders the handlers anyway.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/wifi/WifiServer.h"

#include <algorithm>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ThreadName.h"
#include "base/ViewInterface.h"
#include "transport/LinkContext.h"
#include "transport/wifi/TcpConnection.h"

namespace ServerModel {

using asio::ip::tcp;

namespace {
std::string endpointText(const tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}
}  // namespace

WifiServer::WifiServer(LinkContext& context)
    : context_(context),
      splitter_(context.protocol()),
      io_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(*io_)),
      acceptor_(*io_) {}

WifiServer::~WifiServer() {
    stop();
}

bool WifiServer::isIoThread() const {
    return ioThread_.get_id() == std::this_thread::get_id();
}

bool WifiServer::setUp(const std::string& listenAddress, int& port) {
    KestLib::Logger& log = context_.logger();
    ViewInterface& view = context_.view();
    const std::string shownAddress = listenAddress.empty() ? "0.0.0.0" : listenAddress;
    try {
        view.writeOutput("Resolving local machine information");
        log.debug("Resolving local machine information");
        // The result is not used. A host whose own name does not resolve (common
        // in containers) must still serve the ENS, so a failed lookup only warns.
        std::error_code ec;
        const std::string hostName = asio::ip::host_name(ec);
        if (!ec) {
            tcp::resolver resolver(*io_);
            resolver.resolve(hostName, "", ec);
        }
        if (ec)
            log.warn("Could not resolve the local host name \"{}\": {}", hostName, ec.message());

        if (port < 0 || port > 65535) {
            throw KestLib::KestError(fmt::format("Invalid server port number {}", port));
        }
        asio::ip::address_v4 address = asio::ip::address_v4::any();
        if (!listenAddress.empty()) {
            address = asio::ip::make_address_v4(listenAddress, ec);
            if (ec) {
                throw KestLib::KestError(
                    fmt::format("Invalid listen address \"{}\": {}", listenAddress, ec.message()));
            }
        }
        const tcp::endpoint myEndpoint(address, static_cast<unsigned short>(port));
        log.info("myEndpoint.Port = {}", myEndpoint.port());
        log.debug("myEndpoint = {}", endpointText(myEndpoint));
        view.updateLocalAddress(endpointText(myEndpoint));
        view.writeOutput("Creating Socket");

        // Close-on-exec from the start: a child process (the simulator the
        // application may launch) must not inherit the listening socket and keep
        // the port bound after the session has closed it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
        acceptor_.assign(myEndpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            throw std::system_error(ec, "socket");
        }
        // A new session after a stop must be able to bind the same port at once.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.set_option(asio::socket_base::receive_buffer_size(DRIVER_BUFFER_SIZE));
        const int on = 1;  // needs privileges on Linux; its failure is ignored
        ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_DEBUG, &on, sizeof(on));

        view.writeOutput("Binding Socket");
        acceptor_.bind(myEndpoint);
        const tcp::endpoint bound = acceptor_.local_endpoint();
        log.info("After binding, serverSocket.LocalEndpoint = {}", endpointText(bound));
        port = bound.port();

        view.writeOutput("Starting Listen");
        acceptor_.listen(asio::socket_base::max_listen_connections);
        tcp::no_delay noDelay;
        acceptor_.get_option(noDelay, ec);
        log.debug("Socket established:   serverSocket.NoDelay = {}",
                  KestLib::boolText(!ec && noDelay.value()));
        listening_ = true;
        return true;
    } catch (const std::exception& e) {
        setUpFailure_ = fmt::format("cannot listen on {}:{}: {}", shownAddress, port, e.what());
        log.error("Cannot listen for the ENS on {}:{}: {}", shownAddress, port, e.what());
        view.writeOutput(e.what());
        std::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
}

void WifiServer::startAccepting() {
    ViewInterface& view = context_.view();
    context_.logger().debug("asyncServerClick() method called");
    view.writeOutput("Socket setup, starting Asynchronous accepts");
    view.writeOutput("Starting Asynchronous Accept");
    try {
        acceptor_.non_blocking(true);
        waitForClient();
    } catch (const std::exception& e) {
        view.writeOutput(e.what());
    }
    ioThread_ = std::jthread([this] { runIo(); });
}

void WifiServer::waitForClient() {
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [this](const std::error_code& ec) { onClientWaiting(ec); });
}

// The accept itself is done here with accept4, so the connection is close-on-exec
// from its first moment, like the listening socket.
void WifiServer::onClientWaiting(const std::error_code& ec) {
    if (ec) {
        onAccept(ec, tcp::socket(*io_));
        return;
    }
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
            waitForClient();  // the client went away before it was taken
            return;
        }
        onAccept(std::error_code(err, std::system_category()), tcp::socket(*io_));
        return;
    }
    tcp::socket socket(*io_);
    std::error_code assignEc;
    socket.assign(tcp::v4(), fd, assignEc);
    if (assignEc) {
        ::close(fd);
    } else {
        // Commands are small and must leave at once (an emergency stop behind
        // an unanswered write would otherwise wait for the peer's delayed ACK).
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    onAccept(assignEc, std::move(socket));
}

void WifiServer::runIo() {
    KestLib::KestLogger::setThreadWaitsForOutputs(false);  // never waits on the disk
    for (;;) {
        try {
            io_->run();
            return;
        } catch (const std::exception& e) {
            // Handlers catch their own failures; this keeps the thread alive anyway.
            context_.logger().error("Socket io thread exception!! {}", e.what());
        }
    }
}

void WifiServer::stop() {
    if (!stopped_.exchange(true)) {
        if (ioThread_.joinable()) {
            asio::post(*io_, [this] { closeAll(); });
        } else {
            closeAll();
        }
        work_.reset();
    }
    if (ioThread_.joinable() && !isIoThread()) ioThread_.join();
}

void WifiServer::closeListening() {
    listening_ = false;
    std::error_code ec;
    if (acceptor_.is_open()) acceptor_.close(ec);
}

void WifiServer::closeAll() {
    closeListening();
    for (const ConnectionPtr& connection : connectedSockets_) {
        if (connection->isConnected()) connection->close();
    }
}

void WifiServer::onAccept(const std::error_code& ec, tcp::socket socket) {
    KestLib::Logger& log = context_.logger();
    ViewInterface& view = context_.view();
    if (!KestLib::currentThreadHasName()) {
        const std::string name = fmt::format("ServerSocketAccept{}", KestLib::currentThreadId());
        KestLib::setCurrentThreadName(name);
        log.info("AsyncAcceptCallback:  Naming thread = {}", name);
    }
    try {
        if (ec == asio::error::operation_aborted || (!ec && stopped_)) {
            // A client that arrived as the session stopped is not served either.
            const std::error_code closed = asio::error::operation_aborted;
            const std::string text = "Socket closed... " + closed.message();
            log.debug("{}", text);
            view.writeOutput(text);
            closeListening();
            return;
        }
        if (ec) throw std::system_error(ec);
        acceptConnection(std::move(socket));
    } catch (const std::exception& e) {
        const std::string text = std::string("Other exception... ") + e.what();
        log.debug("{}", text);
        try {
            view.writeOutput(text);
        } catch (...) {
        }
        closeListening();
    }
}

void WifiServer::acceptConnection(tcp::socket socket) {
    KestLib::Logger& log = context_.logger();
    ViewInterface& view = context_.view();
    auto connection = std::make_shared<TcpConnection>(io_, std::move(socket));
    // Whoever connects first is served as the ENS: leave a trace of who it was.
    log.info("Accepted the ENS connection from {}", connection->peer());
    context_.sessionStarted = true;
    connectedSockets_.push_back(connection);
    context_.setKestConnection(connection);
    context_.addConnection();
    context_.protocol().startTransactionManager();
    view.updateMode("Command", false);
    view.writeOutput("connection.socket.BeginReceive");
    log.info("connection.socket.BeginReceive");
    startReceive(connection);
    view.writeOutput("Constructing the TrustManager...");
    context_.host().startHandshake();
    log.info("calling continueAutoStart()");
    view.continueAutoStart();
}

void WifiServer::startReceive(const ConnectionPtr& connection) {
    std::vector<std::uint8_t>& buffer = connection->buffer();
    if (connection->carry >= buffer.size()) {
        // Cannot happen with a buffer larger than the largest transaction.
        context_.logger().error("WiFi carry-over of {} bytes fills the buffer, dropped",
                                connection->carry);
        connection->carry = 0;
    }
    // New bytes land after the carry-over, and only as many as fit: the rest
    // stays in the socket for the next receive, so no byte is lost or reordered.
    const std::size_t k = connection->carry;
    connection->socket().async_read_some(
        asio::buffer(buffer.data() + k, buffer.size() - k),
        [this, connection](const std::error_code& ec, std::size_t n) {
            onReceive(connection, ec, n);
        });
}

void WifiServer::onReceive(const ConnectionPtr& connection, const std::error_code& ec,
                           std::size_t n) {
    KestLib::Logger& log = context_.logger();
    if (!receiveNamed_) {
        receiveNamed_ = true;
        const std::string name = fmt::format("ServerSocketRcv{}", KestLib::currentThreadId());
        KestLib::setCurrentThreadName(name);
        log.info("AsyncReceiveCallback:  Naming thread = {}", name);
    }
    if (ec) {
        onReceiveError(connection, ec);
        return;
    }
    try {
        context_.setKestConnection(connection);
        log.debug("Getting the asynchronous receive data here...");
        connection->stats().totalmsgs.fetch_add(1);
        std::vector<std::uint8_t>& buffer = connection->buffer();
        const std::size_t valid = connection->carry + n;
        connection->carry = 0;
        const std::size_t leftover = splitter_.splitKeepingRest(std::span(buffer.data(), valid));
        if (leftover > 0)
            log.error("Split transaction detected.  WiFi leftover bytes: {}", leftover);
        connection->carry = leftover;
    } catch (...) {
        const std::string failure = KestLib::describeFailure(std::current_exception());
        log.error("Socket receive processing exception!! {}", failure);
        dropConnection(connection, "processing what the ENS sent failed: " + failure);
        return;
    }
    startReceive(connection);
}

void WifiServer::onReceiveError(const ConnectionPtr& connection, const std::error_code& ec) {
    KestLib::Logger& log = context_.logger();
    ViewInterface& view = context_.view();
    try {
        if (ec == asio::error::operation_aborted || !connection->socket().is_open()) {
            // Closed here, by stopSession.
            view.writeOutput("Socket closed... " + ec.message());
            closeListening();
            context_.clearKestConnection(connection.get());
            return;
        }
        // A write that gave the connection up shut it down: that is the reason.
        std::string reason = connection->writeFailure();
        if (ec == asio::error::eof) {
            log.info(
                "The ENS at {} closed the connection, closing it here too ({} bytes of an "
                "incomplete transaction dropped)",
                connection->peer(), connection->carry);
            if (reason.empty())
                reason = "the ENS at " + connection->peer() + " closed the connection";
        } else if (ec == asio::error::connection_reset) {
            view.writeOutput("Socket closed by client... " + ec.message());
            log.info("The ENS at {} reset the connection, closing it here too", connection->peer());
            if (reason.empty())
                reason = "the ENS at " + connection->peer() + " reset the connection";
        } else {
            log.info("Socket receive failed on the connection from {}, closing it: {}",
                     connection->peer(), ec.message());
            if (reason.empty())
                reason =
                    "receiving from the ENS at " + connection->peer() + " failed: " + ec.message();
        }
        dropConnection(connection, reason);
    } catch (const std::exception& e) {
        log.error("Socket receive error handling failed: {}", e.what());
    }
}

void WifiServer::closeSocket(const ConnectionPtr& connection) {
    context_.removeConnection();
    std::erase(connectedSockets_, connection);
}

void WifiServer::dropConnection(const ConnectionPtr& connection, const std::string& reason) {
    // Forgotten (and the loss reported) and closed before the count is reported,
    // so whoever sees the new count sees the connection gone.
    const bool served = std::find(connectedSockets_.begin(), connectedSockets_.end(), connection) !=
                        connectedSockets_.end();
    context_.linkLost(connection, reason);
    connection->close();
    closeSocket(connection);
    if (served && context_.takeLinkBack.load() && !stopped_ && listening_) {
        // The ENS connects again after a drop: its next connection is this
        // session's new link (the first peer to connect, as at the start).
        context_.logger().info("Waiting for the ENS to connect again");
        waitForClient();
    }
}

}  // namespace ServerModel
