// Asio's handler fences are not modelled by ThreadSanitizer, and g++ says so
// for every handler; the scheduler's mutex orders the handlers anyway.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "engineering/CallbackSocketTest.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ThreadName.h"

namespace KestLib {
namespace {
// The logger is looked up on first use rather than during static initialisation, and the local
// static makes that first call thread-safe.
Logger& log() {
    static Logger& l = KestLogger::getLogger("KestLib.TestInterfaceImpl");
    return l;
}

// A value handed from the io thread to the caller waiting for it.
template <class T>
class Handover {
  public:
    // Notifies under the lock: the waiter may destroy the object as soon as it
    // sees the value.
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
        ready_.notify_all();
    }
    // Serves one value only. The predicate also covers a set() that ran before the wait began, and
    // the value is moved out, so a second get() would hand back a moved-from value.
    T get() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};
}  // namespace

// Shared by socket_ and by the handlers of pending operations, so the socket and its buffer stay
// alive until the last completion has run, even after socket_ was replaced or reset.
struct CallbackSocketTest::Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::uint8_t buffer[CALLBACK_SOCKET_BUFFER_SIZE];
    bool closedByServer = false;
};

CallbackSocketTest::CallbackSocketTest(ServerModel::ViewInterface& view)
    : view_(view), work_(asio::make_work_guard(io_)), timer_(io_) {
    // Started in the body, when the members the handlers use are already built. The work guard
    // keeps run() from returning while no operation is pending.
    thread_ = std::thread([this] { io_.run(); });
}

CallbackSocketTest::~CallbackSocketTest() {
    // Posted because socket_, timer_ and stopping_ belong to the io thread. Handlers completed by
    // the cancel and the close find stopping_ set and return without using the view. Once they
    // have run and the guard is released, run() ends and join() returns, and only then may the
    // members go.
    asio::post(io_, [this] {
        stopping_ = true;
        timer_.cancel();
        if (socket_) {
            std::error_code ignored;
            socket_->socket.close(ignored);
            socket_.reset();
        }
        work_.reset();
    });
    thread_.join();
}

int CallbackSocketTest::testSocketCallbackInterface(int socketCallbackPortNum,
                                                    std::span<const std::uint8_t> dataToSend,
                                                    int timeDelayInMs) {
    std::printf("Inside method testSocketCallbackInterface()\n");
    std::fflush(stdout);
    Handover<int> result;
    // The caller stays blocked in get() until this handler has set the result, so the captured
    // references remain valid. It must not be called on the io thread, which would then wait for
    // itself.
    asio::post(io_, [&, data = std::vector<std::uint8_t>(dataToSend.begin(), dataToSend.end())] {
        result.set(connectOnIoThread(socketCallbackPortNum, data, timeDelayInMs));
    });
    return result.get();
}

// Stays true after the server has closed its end: that connection remains recorded until
// timedSendEvent() or the next call drops it.
bool CallbackSocketTest::hasConnection() {
    Handover<bool> result;
    asio::post(io_, [&] { result.set(socket_ != nullptr); });
    return result.get();
}

// Connects synchronously on the io thread, so no receive or timer handler runs until it returns.
// The previous connection is closed before the port is checked, so a call with a bad port ends it
// too.
int CallbackSocketTest::connectOnIoThread(int port, std::vector<std::uint8_t> data, int delayMs) {
    if (socket_) {
        log().warn("Closing previous Callback Socket connection");
        std::error_code ignored;
        socket_->socket.close(ignored);
        socket_.reset();
    }
    timer_.cancel();
    // Must come before the casts to 16 bits below, which would turn 65536 into port 0.
    if (port < 0 || port > 65535) {
        view_.writeOutput("Callback Socket connection failed: port number " + std::to_string(port) +
                          " is out of range");
        return -1;
    }
    const std::array<asio::ip::tcp::endpoint, 2> endpoints = {
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)),
        asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(),
                                static_cast<std::uint16_t>(port))};
    auto c = std::make_shared<Connection>(io_);
    std::error_code ec;
    // Tries the endpoints in order and stops at the first that accepts. When none does, ec holds
    // the error of the last attempt.
    asio::connect(c->socket, endpoints, ec);
    if (ec) {
        view_.writeOutput("Callback Socket connection failed, socket port number = " +
                          std::to_string(port) + ": " + ec.message());
        return -1;
    }
    socket_ = c;
    const std::string made =
        "Callback Socket connection made, socket port number = " + std::to_string(port);
    log().info("{}", made);
    view_.writeOutput(made);
    startReceive(c);
    delayedSendData_ = std::move(data);
    // A negative delay counts as 0. Even then the send goes through the timer, so it starts after
    // this function has returned.
    timer_.expires_after(std::chrono::milliseconds(std::max(0, delayMs)));
    timer_.async_wait([this](const std::error_code& e) { timedSendEvent(e); });
    return 1;
}

void CallbackSocketTest::startReceive(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(
        asio::buffer(c->buffer),
        [this, c](const std::error_code& ec, std::size_t n) { onReceive(c, ec, n); });
}

void CallbackSocketTest::forget(const std::shared_ptr<Connection>& c) {
    std::error_code ignored;
    c->socket.close(ignored);
    // Only the recorded connection is cleared, so a late write failure on a replaced connection
    // leaves its successor in place.
    if (socket_ == c) socket_.reset();
}

void CallbackSocketTest::onReceive(const std::shared_ptr<Connection>& c, const std::error_code& ec,
                                   std::size_t n) {
    if (!currentThreadHasName())
        setCurrentThreadName("KestLibCallbackSocketRcv" + std::to_string(currentThreadId()));
    if (stopping_) return;
    // Tested before the error code, because closing a socket completes its pending read with an
    // error that is not the server's doing.
    if (socket_ != c) {
        // Closed here because a new call replaced it.
        view_.writeOutput("Client exiting...");
        return;
    }
    if (!ec && n > 0) {
        // Dumped before the next read starts, since both use the same buffer. A block of 1500
        // bytes gives at least two texts, as one read takes at most 1024.
        view_.writeOutput("Raw Command Data Received = " +
                          hexDump(std::span<const std::uint8_t>(c->buffer, n)));
        startReceive(c);
        return;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
        // Kept recorded, so the delayed send learns that the server has gone.
        std::error_code ignored;
        c->socket.close(ignored);
        c->closedByServer = true;
        view_.writeOutput("Server Connection Severed");
        return;
    }
    // Other errors, such as a reset, drop the connection at once, and a send still waiting then
    // finds socket_ null.
    const std::string text = "SocketException, e = " + ec.message();
    log().warn("{}", text);
    view_.writeOutput(text);
    log().warn("Most likely the Server closed the socket?");
    log().warn("Closing Socket!!");
    forget(c);
}

void CallbackSocketTest::timedSendEvent(const std::error_code& ec) {
    // A cancelled wait reports operation_aborted, after a new call or during destruction.
    if (ec == asio::error::operation_aborted || stopping_) return;
    log().info("timedSendEvent:  this.delayedSendData = {}", hexDump(delayedSendData_));
    if (!socket_) {
        log().warn("timedSendEvent:  socket is Null, nothing sent");
        return;
    }
    const auto c = socket_;
    if (c->closedByServer) {
        log().error("timedSendEvent:  the server closed the connection, nothing sent");
        socket_.reset();
        return;
    }
    log().info("timedSendEvent:  calling socket.Send");
    // The write continues after this function returns, so its handler shares ownership of the
    // bytes. Moving them out and clearing the member lets each block go out once.
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(delayedSendData_));
    delayedSendData_.clear();
    asio::async_write(c->socket, asio::buffer(*data),
                      [this, c, data](const std::error_code& e, std::size_t) {
                          if (!e || e == asio::error::operation_aborted || stopping_) return;
                          log().warn("SocketException, e = {}", e.message());
                          log().warn(
                              "Most likely the Server closed the socket and did not "
                              "reopen yet?");
                          forget(c);
                      });
}

}  // namespace KestLib
