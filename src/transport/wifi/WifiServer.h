#pragma once
// The WiFi link: the library listens on a TCP port and the ENS connects as the
// client. One server per session: set-up and the single accept are started on
// the caller of startSession; one io thread (standalone Asio) then runs every
// completion of the session, so the bytes of the connection are received, cut
// into transactions and processed in order on that one thread, with one receive
// outstanding at a time.
//
// Whoever connects first is taken as the ENS (the device needs it); only the
// secure trust mode checks the peer. Each peer's address is logged. No second
// connection is accepted during a session.
//
// The io thread is unnamed when it starts; the accept completion names it
// "ServerSocketAccept{id}" and the first receive completion renames it
// "ServerSocketRcv{id}", each naming logged.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "transport/TransactionSplitter.h"

namespace ServerModel {

class LinkContext;
class TcpConnection;

class WifiServer {
  public:
    // Operating-system receive buffer of the listening socket (inherited by the
    // accepted connection).
    static constexpr int DRIVER_BUFFER_SIZE = 2560000;

    explicit WifiServer(LinkContext& context);
    ~WifiServer();
    WifiServer(const WifiServer&) = delete;
    WifiServer& operator=(const WifiServer&) = delete;

    // Opens the listening socket on listenAddress (empty: any IPv4 address) and
    // port (0: the system chooses); stores the bound port back. False after a
    // failure, which is shown with writeOutput and logged at error.
    bool setUp(const std::string& listenAddress, int& port);
    // After a failed set-up: "cannot listen on {address}:{port}: {reason}".
    const std::string& setUpFailure() const { return setUpFailure_; }
    // Starts the one accept and the io thread (only after a successful set-up).
    void startAccepting();
    // Closes the listening socket and every connection; the outstanding accept
    // and receive complete with their closed-socket texts; waits for the io
    // thread unless called on it.
    void stop();
    bool isIoThread() const;
    // The listening socket is open: set-up succeeded and no stop or accept
    // failure has closed it.
    bool isListening() const { return listening_.load(); }

  private:
    using ConnectionPtr = std::shared_ptr<TcpConnection>;

    std::string setUpFailure_;  // written by setUp only, on the caller's thread

    void waitForClient();
    void onClientWaiting(const std::error_code& ec);
    void onAccept(const std::error_code& ec, asio::ip::tcp::socket socket);
    void acceptConnection(asio::ip::tcp::socket socket);
    void startReceive(const ConnectionPtr& connection);
    void onReceive(const ConnectionPtr& connection, const std::error_code& ec, std::size_t n);
    void onReceiveError(const ConnectionPtr& connection, const std::error_code& ec);
    // Forgets a connection: count down, report, remove from the list (closeSocket).
    void closeSocket(const ConnectionPtr& connection);
    // The peer is gone, the socket failed or a write gave up: report the loss,
    // forget the connection and close our side too.
    void dropConnection(const ConnectionPtr& connection, const std::string& reason);
    void closeListening();
    void closeAll();
    void runIo();

    LinkContext& context_;
    TransactionSplitter splitter_;
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<ConnectionPtr> connectedSockets_;  // io thread only
    bool receiveNamed_ = false;                    // io thread only
    std::atomic<bool> stopped_{false};
    std::atomic<bool> listening_{false};
    std::jthread ioThread_;
};

}  // namespace ServerModel
