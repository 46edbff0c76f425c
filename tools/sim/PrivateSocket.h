#pragma once
// The emulator's UNIX-domain sockets (the virtual USB bridge, the control
// socket) are for their owner only.

#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>

#include <string>

namespace kestsim {

// Binds `acceptor` to `path` (a file left there before is removed), makes the
// socket file mode 0600 and listens. `bound` turns true once the file exists,
// so the caller removes it again even when listening fails. Throws
// asio::system_error when the socket cannot be opened, bound or listened on.
inline void listenPrivately(asio::local::stream_protocol::acceptor& acceptor,
                            const std::string& path, bool& bound) {
    ::unlink(path.c_str());
    asio::local::stream_protocol::endpoint ep(path);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    bound = true;
    ::chmod(path.c_str(), 0600);
    acceptor.listen();
}

}  // namespace kestsim
