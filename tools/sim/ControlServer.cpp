// GCC flags every atomic fence under ThreadSanitizer (-Wtsan), and Asio's
// handlers have many; they are sound, so the warning is off in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "ControlServer.h"

#include <unistd.h>

#include "PrivateSocket.h"
#include "base/KestLogger.h"

namespace kestsim {

namespace {
KestLib::Logger& log() {
    return KestLib::KestLogger::getLogger("kestsim.ControlServer");
}
constexpr std::size_t kLongestRequest = 4096;
}  // namespace

// One connected client. The pending read or write handler holds the owning pointer and the server
// keeps only a weak one, so a session ends by itself when a handler returns without starting
// another operation.
struct ControlServer::Session : std::enable_shared_from_this<Session> {
    Session(asio::local::stream_protocol::socket s, ControlCommands& c)
        : socket(std::move(s)), commands(c) {}

    void read() {
        auto self = shared_from_this();
        // The read may take in bytes beyond the newline; they stay in input and serve the next
        // read. If kLongestRequest bytes arrive without a newline, the read completes with an
        // error and the session ends.
        asio::async_read_until(socket, asio::dynamic_buffer(input, kLongestRequest), '\n',
                               [self](const asio::error_code& ec, std::size_t n) {
                                   if (ec) return;  // the client left (or sent an over-long line)
                                   // n counts the newline: for "ping\n" it is 5, so the line is
                                   // the first 4 bytes and all 5 are erased.
                                   std::string line = self->input.substr(0, n - 1);
                                   self->input.erase(0, n);
                                   if (!line.empty() && line.back() == '\r') line.pop_back();
                                   self->reply(self->commands.execute(line) + "\n");
                               });
    }
    void reply(std::string text) {
        auto self = shared_from_this();
        // The write only refers to the text, so the handler shares ownership to keep it alive
        // until the write completes.
        auto out = std::make_shared<std::string>(std::move(text));
        asio::async_write(socket, asio::buffer(*out),
                          [self, out](const asio::error_code& ec, std::size_t) {
                              // The next request is read only after this reply has gone out, which
                              // keeps one client's replies in request order.
                              if (!ec) self->read();
                          });
    }

    asio::local::stream_protocol::socket socket;
    ControlCommands& commands;
    std::string input;
};

ControlServer::ControlServer(asio::io_context& io, std::string path, ControlTarget& target)
    : path_(std::move(path)), commands_(target), acceptor_(io) {}

ControlServer::~ControlServer() {
    shutdown();
}

void ControlServer::start() {
    listenPrivately(acceptor_, path_, bound_);
    log().info("control socket {}", path_);
    accept();
}

void ControlServer::accept() {
    acceptor_.async_accept(
        [this](const asio::error_code& ec, asio::local::stream_protocol::socket peer) {
            if (ec || stopped_) return;
            if (!peerIsOwner(peer)) {
                log().warn("a process of another user connected to {}; refused", path_);
                accept();
                return;
            }
            auto session = std::make_shared<Session>(std::move(peer), commands_);
            sessions_.push_back(session);
            // Each new client sweeps out the entries of sessions that have ended, so the list does
            // not grow with every past connection.
            std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
            session->read();
            accept();
        });
}

void ControlServer::shutdown() {
    // The destructor calls this again after an explicit shutdown; a second unlink could remove a
    // socket that someone else has since bound at the same path.
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& w : sessions_) {
        // Closing the socket makes the outstanding operation complete with an error, and its
        // handler then lets go of the session.
        if (auto s = w.lock()) s->socket.close(ignored);
    }
    if (bound_) ::unlink(path_.c_str());
}

}  // namespace kestsim
