#pragma once
// The control socket: a UNIX-domain stream socket at a path of the caller's
// choice (mode 0600). Each client sends request lines and gets one JSON line
// back for each (ControlCommands). Several clients may be connected.

#include <asio.hpp>

#include <memory>
#include <string>

#include "ControlCommands.h"

namespace kestsim {

class ControlServer {
  public:
    ControlServer(asio::io_context& io, std::string path, ControlTarget& target);
    ~ControlServer();

    void start();  // throws asio::system_error when the socket cannot be bound
    void shutdown();
    const std::string& path() const { return path_; }

  private:
    struct Session;
    void accept();

    std::string path_;
    ControlCommands commands_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::vector<std::weak_ptr<Session>> sessions_;
    bool bound_ = false;
    bool stopped_ = false;
};

}  // namespace kestsim
