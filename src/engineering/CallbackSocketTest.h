#pragma once
// CallbackSocketTest: checks a socket connection from the library to a test
// server of the host on the same machine. It connects to the server's port on
// the loopback address, sends a block of bytes after a delay, and writes every
// block it receives to the view output ("Raw Command Data Received = ..."). No
// other part of the library uses the connection; no export reaches it (hosting
// programs call it through TestInterfaceImpl).
//
// Only loopback addresses are used (127.0.0.1, then ::1): the server is local
// by definition, and a host name could resolve to another machine.
//
// Threads: one io thread (standalone Asio), started with the object, runs the
// connect, the receive completions and the delayed send; the caller's thread
// only hands work to it and waits for the connect. At most one connection
// exists; a new call closes the previous one first.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/ViewInterface.h"

namespace KestLib {

class CallbackSocketTest {
  public:
    static constexpr std::size_t CALLBACK_SOCKET_BUFFER_SIZE = 1024;

    explicit CallbackSocketTest(ServerModel::ViewInterface& view);
    // Closes the connection and ends the io thread.
    ~CallbackSocketTest();
    CallbackSocketTest(const CallbackSocketTest&) = delete;
    CallbackSocketTest& operator=(const CallbackSocketTest&) = delete;

    // 1 when connected and the send is scheduled, -1 on any failure (its text
    // goes to the view output).
    int testSocketCallbackInterface(int socketCallbackPortNum,
                                    std::span<const std::uint8_t> dataToSend, int timeDelayInMs);
    // For tests: true while a connection is recorded.
    bool hasConnection();

  private:
    struct Connection;
    int connectOnIoThread(int port, std::vector<std::uint8_t> data, int delayMs);
    void startReceive(const std::shared_ptr<Connection>& c);
    void onReceive(const std::shared_ptr<Connection>& c, const std::error_code& ec, std::size_t n);
    void timedSendEvent(const std::error_code& ec);
    void forget(const std::shared_ptr<Connection>& c);

    ServerModel::ViewInterface& view_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::steady_timer timer_;
    // io thread only:
    std::shared_ptr<Connection> socket_;
    std::vector<std::uint8_t> delayedSendData_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace KestLib
