// The callback-socket test against a small server of the test's own on the
// loopback address: connection failure, data both ways, replacement of a
// connection, and a delayed send after the server has closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engineering/CallbackSocketTest.h"
#include "protocol/ProtocolTestSupport.h"
#include "support/FreePort.h"

using namespace kesttest;

namespace {
// A listening socket on 127.0.0.1; accept() and the connection helpers wait at
// most `limitMs`.
class LoopbackServer {
  public:
    // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname then
    // reads back for port(). The three calls must run in this order, and the first failure stops
    // the chain and throws.
    LoopbackServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
    }
    // Accepted descriptors belong to the server and are closed here, so a test uses what accept()
    // returns but must not close it.
    ~LoopbackServer() {
        for (int fd : accepted_) ::close(fd);
        ::close(listen_);
    }
    int port() const { return port_; }
    // The next connection, or -1.
    int accept(int limitMs = 5000) {
        // Polling first bounds the wait, because accept4 on this blocking socket would otherwise
        // hang a test whose client never connects. A time-out (0) and a poll error (-1) both give
        // -1.
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1) return -1;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted_.push_back(fd);
        return fd;
    }
    // Up to `want` bytes, waiting at most limitMs for them; fewer at EOF.
    static Bytes receive(int fd, std::size_t want, int limitMs = 5000) {
        Bytes out;
        // TCP may deliver the bytes in pieces, so the loop gathers them until `want` is reached.
        // The limit applies to each wait for more bytes, not to their sum.
        while (out.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, limitMs) != 1) break;
            std::uint8_t buf[256];
            // Asking for no more than is still missing leaves surplus bytes in the socket for a
            // later call.
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    // True when the peer has closed (a read gives end of file) within limitMs.
    static bool peerClosed(int fd, int limitMs = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1) return false;
        std::uint8_t b;
        // The check consumes a byte if data is waiting and then gives false, as does a reset
        // connection (-1). True therefore also means that no unread data was left.
        return ::recv(fd, &b, 1, 0) == 0;
    }

  private:
    int listen_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// 0xFE has its top bit set, so the expected text 01-02-FE also shows that bytes are formatted as
// unsigned.
const Bytes kData = {0x01, 0x02, 0xFE};
}  // namespace

TEST(CallbackSocket, WithoutAServerTheCallFailsAndSaysWhy) {
    RecordingView view;
    KestLib::CallbackSocketTest test(view);
    const int port = freePort();
    EXPECT_EQ(test.testSocketCallbackInterface(port, kData, 0), -1);
    ASSERT_EQ(view.output().size(), 1u);
    EXPECT_NE(view.output()[0].find(std::to_string(port)), std::string::npos) << view.output()[0];
    EXPECT_NE(view.output()[0].find("refused"), std::string::npos) << view.output()[0];
    // 70000 is above 65535, the highest TCP port, so this call must fail on the number itself.
    EXPECT_EQ(test.testSocketCallbackInterface(70000, kData, 0), -1);
    EXPECT_FALSE(test.hasConnection());
}

TEST(CallbackSocket, DelayedBytesReachTheServerAndItsAnswersReachTheView) {
    LogCapture logs;
    RecordingView view;
    LoopbackServer server;
    KestLib::CallbackSocketTest test(view);
    ASSERT_EQ(test.testSocketCallbackInterface(server.port(), kData, 20), 1);
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(view.hasOutput("Callback Socket connection made, socket port number = " +
                               std::to_string(server.port())));
    const Bytes got = LoopbackServer::receive(fd, kData.size());
    EXPECT_EQ(got, kData);
    // The server echoes what it received, so the same three bytes are checked on the way out and
    // on the way back.
    ASSERT_EQ(::send(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(eventually([&] { return view.hasOutput("Raw Command Data Received = 01-02-FE"); }));
    EXPECT_TRUE(logs.contains("timedSendEvent:  this.delayedSendData = 01-02-FE"));
    EXPECT_TRUE(logs.contains("timedSendEvent:  calling socket.Send"));
    EXPECT_TRUE(test.hasConnection());
}

TEST(CallbackSocket, ASecondCallClosesTheFirstConnectionBeforeConnectingAgain) {
    RecordingView view;
    LoopbackServer server;
    KestLib::CallbackSocketTest test(view);
    // The delay of 60 s is far longer than the test, so the first send is still pending when the
    // second call replaces the connection.
    ASSERT_EQ(test.testSocketCallbackInterface(server.port(), kData, 60000), 1);
    const int first = server.accept();
    ASSERT_GE(first, 0);
    ASSERT_EQ(test.testSocketCallbackInterface(server.port(), Bytes{0x07}, 0), 1);
    // This also shows that nothing was sent on the first connection, since a waiting byte would
    // make peerClosed false.
    EXPECT_TRUE(LoopbackServer::peerClosed(first));
    const int second = server.accept();
    ASSERT_GE(second, 0);
    // Only the second call's bytes are sent; the first call's send was cancelled.
    EXPECT_EQ(LoopbackServer::receive(second, 1), (Bytes{0x07}));
    EXPECT_TRUE(eventually([&] { return view.hasOutput("Client exiting..."); }));
}

TEST(CallbackSocket, ADelayedSendAfterTheServerClosedLogsAnErrorAndEndsCleanly) {
    LogCapture logs;
    RecordingView view;
    LoopbackServer server;
    KestLib::CallbackSocketTest test(view);
    // The 100 ms delay leaves the client time to notice the closing before its send falls due.
    ASSERT_EQ(test.testSocketCallbackInterface(server.port(), kData, 100), 1);
    const int fd = server.accept();
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    // The severed message is awaited first, then the log line of the timer, which must find the
    // connection gone and send nothing.
    EXPECT_TRUE(eventually([&] { return view.hasOutput("Server Connection Severed"); }));
    EXPECT_TRUE(eventually([&] {
        return logs.contains("timedSendEvent:  the server closed the connection, nothing sent");
    }));
    EXPECT_FALSE(test.hasConnection());
    // With a limit of 0 the poll only looks at what is already there, which is enough because the
    // timer has already run.
    EXPECT_TRUE(LoopbackServer::receive(fd, 1, 0).empty());
}
