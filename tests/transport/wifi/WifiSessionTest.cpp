/*
 * Drives a SessionManager through real loopback TCP connections and checks what it reports to a
 * fake host, a fake protocol and the captured log. The usual path is to start a session, read back
 * the port it bound, connect a SocketPeer in the role of the ENS, and then wait on a counter in
 * the recorder or the protocol before asserting. Those waits matter because accepting and
 * receiving happen on threads of their own, so an assertion made straight after a connect or a
 * send could run too early. The settings tests build their own managers instead of using the
 * fixture.
 */
#include <gtest/gtest.h>
#include <kestlib.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>

#include "../SocketPeer.h"
#include "../TransportTestSupport.h"
#include "support/FakeD2xxDriver.h"
#include "transport/SessionManager.h"

using namespace kesttest;
using namespace ServerModel;

namespace {

// Gives each test a manager bound to loopback on a port that the kernel picks, so that parallel
// runs do not fight over a fixed port number.
class WifiSession : public ::testing::Test {
  protected:
    WifiSession() : manager(host, protocol, std::make_shared<FakeD2xxDriver>()) {
        manager.setListenAddress("127.0.0.1");
        // Port 0 asks for any free port. Once startSession has bound the socket, the same accessor
        // returns the real number, so tests read it after the start and not before.
        manager.ServerSocketPortNumber(0);
    }
    // Runs even when an ASSERT left the test early, and before the members are destroyed, so no
    // session thread is left to call into a fake that is gone.
    ~WifiSession() override { manager.stopSession(); }

    // Starts a session and connects a client that the server takes as the ENS.
    SocketPeer startAndConnect() {
        // Waiting for one more than the present count lets a test call this helper twice. The
        // second call then waits for 2 and is not satisfied by the auto start of the first client.
        const int before = host.recorder().autoStarts();
        EXPECT_EQ(manager.startSession(false), 0);
        SocketPeer ens = SocketPeer::connectTcp(manager.ServerSocketPortNumber());
        // The checks here are EXPECTs because the ASSERT macros return without a value, which does
        // not compile in a function that returns a SocketPeer.
        EXPECT_TRUE(ens.ok());
        EXPECT_TRUE(host.recorder().waitForAutoStarts(before + 1));
        return ens;
    }

    // The order of these members matters: the manager is built from the host and the protocol, so
    // it is declared last, constructed last and destroyed first.
    LogCapture log;
    FakeProtocol protocol;
    TestHost host;
    SessionManager manager;
};

TEST_F(WifiSession, ServesTheFirstClientAndExchangesTransactions) {
    ASSERT_EQ(manager.startSession(false), 0);
    EXPECT_TRUE(manager.isListening());
    const int port = manager.ServerSocketPortNumber();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(log.has("myEndpoint.Port = 0"));
    EXPECT_TRUE(
        log.has("After binding, serverSocket.LocalEndpoint = 127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(host.recorder().addresses(), (std::vector<std::string>{"127.0.0.1:0"}));
    // A comparison of whole vectors, so it fixes the order of the messages and rules out extra
    // ones. It has to come before the connect, which adds further output.
    EXPECT_EQ(host.recorder().outputs(),
              (std::vector<std::string>{"Resolving local machine information", "Creating Socket",
                                        "Binding Socket", "Starting Listen",
                                        "Socket setup, starting Asynchronous accepts",
                                        "Starting Asynchronous Accept"}));
    // Listening alone does not count as a started session. The flag turns true after a client has
    // been accepted, as checked further down.
    EXPECT_FALSE(manager.isSessionStarted());

    SocketPeer ens = SocketPeer::connectTcp(port);
    ASSERT_TRUE(ens.ok());
    ASSERT_TRUE(host.recorder().waitForAutoStarts(1));
    EXPECT_TRUE(manager.isSessionStarted());
    EXPECT_EQ(host.handshakes(), 1);
    EXPECT_EQ(protocol.managerStarts(), 1);
    EXPECT_EQ(host.recorder().counts(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(host.recorder().modes(), (std::vector<std::string>{"Command"}));
    // These texts are looked up one by one, so their order relative to each other is not checked.
    for (const char* text : {"Updating Connection Count", "connection.socket.BeginReceive",
                             "Constructing the TrustManager..."}) {
        EXPECT_TRUE(host.recorder().hasOutput(text)) << text;
    }
    EXPECT_TRUE(log.has("Accepted the ENS connection from 127.0.0.1:"));
    EXPECT_TRUE(log.has("AsyncAcceptCallback:  Naming thread = ServerSocketAccept"));
    EXPECT_TRUE(log.has("calling continueAutoStart()"));

    // The command manager's write, answered by the device in two pieces.
    auto link = manager.currentLink();
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isUsb());
    const Bytes request = versionsRequest(9);
    EXPECT_TRUE(link->write(request).ok);
    EXPECT_EQ(ens.receive(request.size()), request);
    const Bytes response = versionsResponse(9);
    const Bytes ping = transaction(10, {message(0, 1, 10, {9, 9})});
    // The first send carries the whole response and 10 bytes of the ping. The server must deliver
    // the response at once and keep the 10 bytes until the rest arrives. Waiting for the first
    // transaction before sending the remainder makes sure the split is really seen, since the two
    // sends could otherwise be read as one.
    ASSERT_TRUE(ens.send(concat({response, Bytes(ping.begin(), ping.begin() + 10)})));
    ASSERT_TRUE(protocol.waitForTransactions(1));
    ASSERT_TRUE(ens.send(Bytes(ping.begin() + 10, ping.end())));
    ASSERT_TRUE(protocol.waitForTransactions(2));
    EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{response, ping}));
    EXPECT_GE(log.count("Split transaction detected.  WiFi leftover bytes: "), 1);
    EXPECT_TRUE(log.has("AsyncReceiveCallback:  Naming thread = ServerSocketRcv"));
    EXPECT_TRUE(log.has("[ServerSocketRcv"));

    EXPECT_EQ(manager.stopSession(), 0);
    EXPECT_TRUE(ens.seesEndOfStream());
    // The test still holds the link after the session has closed it. A late write has to report
    // failure with nothing written, so a caller with an old link gets an error result.
    const LinkWriteResult late = link->write(request);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.written, 0u);
}

TEST_F(WifiSession, SecondClientIsNotServedWhileTheFirstIs) {
    SocketPeer ens = startAndConnect();
    SocketPeer intruder = SocketPeer::connectTcp(manager.ServerSocketPortNumber());
    ASSERT_TRUE(intruder.ok());  // the kernel completes the handshake; nobody accepts it
    const Bytes fromIntruder = transaction(1, {message(0, 1, 1)});
    const Bytes fromEns = transaction(2, {message(0, 1, 2)});
    // The second client sends first, so if it were being served its transaction would be likely to
    // show up ahead of the one from the ENS.
    ASSERT_TRUE(intruder.send(fromIntruder));
    ASSERT_TRUE(ens.send(fromEns));
    ASSERT_TRUE(protocol.waitForTransactions(1));
    EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{fromEns}));
    EXPECT_EQ(host.handshakes(), 1);
    EXPECT_EQ(manager.connectionCount(), 1);
}

TEST_F(WifiSession, StopWithAnAcceptOutstandingClosesTheListenerAndItsThread) {
    // Thread counts are compared with a baseline taken before the start: one more while the accept
    // is outstanding, and none left once stopSession has returned.
    const int baseline = baselineThreadCount();
    ASSERT_EQ(manager.startSession(false), 0);
    EXPECT_EQ(threadCount(), baseline + 1);
    const int port = manager.ServerSocketPortNumber();
    EXPECT_EQ(manager.stopSession(), 0);
    EXPECT_EQ(threadCount(), baseline);
    EXPECT_FALSE(manager.isListening());
    EXPECT_TRUE(host.recorder().hasOutput("Socket closed... Operation aborted."))
        << ::testing::PrintToString(host.recorder().outputs());
    EXPECT_TRUE(log.has("stopSession() method called, WiFi connections count = 0"));
    EXPECT_TRUE(log.has("stopSession():  closing WiFi connection"));
    EXPECT_TRUE(log.has("stopSession():  WiFi connections count = 0"));
    // A refused connection shows from the outside that the listening socket is closed,
    // independently of what isListening reports.
    EXPECT_FALSE(SocketPeer::connectTcp(port).ok());
    EXPECT_EQ(protocol.stimFlags(), (std::vector<bool>{false}));
}

// The two ways a peer can go away: an abortive reset, which makes the server's receive fail, and
// an orderly close, which it sees as the end of the stream.
struct Drop {
    const char* name;
    bool reset;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Drop& c, std::ostream* os) {
    *os << c.name;
}

class WifiPeerDrop : public WifiSession, public ::testing::WithParamInterface<Drop> {};

INSTANTIATE_TEST_SUITE_P(Table, WifiPeerDrop,
                         ::testing::Values(Drop{"Reset", true}, Drop{"OrderlyClose", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WifiPeerDrop, ClosesOurSideAndTheNextSessionAcceptsAgain) {
    SocketPeer ens = startAndConnect();
    if (GetParam().reset) {
        ens.reset();
    } else {
        // Shutting down just the sending direction leaves this side able to read, which is how the
        // next line can observe the server closing its own end.
        ens.shutdownWrite();
        EXPECT_TRUE(ens.seesEndOfStream());  // closed here too
    }
    // The count going back to 0 is the signal that the drop has been handled. Checking the link or
    // the log before that would race with the receiving thread.
    ASSERT_TRUE(host.recorder().waitForCount(0));
    EXPECT_EQ(host.recorder().counts(), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(manager.currentLink(), nullptr);
    EXPECT_TRUE(manager.isSessionStarted());  // a dropped peer does not stop the session
    if (GetParam().reset) {
        EXPECT_TRUE(
            host.recorder().hasOutput("Socket closed by client... Connection reset by peer"));
        EXPECT_TRUE(log.has("reset the connection, closing it here too"));
    } else {
        EXPECT_TRUE(log.has("closed the connection, closing it here too"));
    }

    // The session still counts as started after the drop, so it is stopped here before the next
    // one begins. The helper then waits for a second auto start, and the host must have seen two
    // handshakes.
    manager.stopSession();
    SocketPeer again = startAndConnect();
    EXPECT_EQ(host.handshakes(), 2);
    const Bytes ping = transaction(5, {message(0, 1, 5)});
    ASSERT_TRUE(again.send(ping));
    ASSERT_TRUE(protocol.waitForTransactions(1));
    EXPECT_EQ(protocol.transactions(), (std::vector<Bytes>{ping}));
}

// More than a receive buffer's worth, with transactions straddling receives:
// every transaction once, in order.
TEST_F(WifiSession, StreamLargerThanTheReceiveBufferIsProcessedInOrder) {
    SocketPeer ens = startAndConnect();
    constexpr std::size_t kCount = 700;  // 700 kB against a 512000-byte buffer
    Bytes stream;
    for (std::size_t i = 0; i < kCount; ++i) {
        const auto seq = static_cast<std::uint16_t>(i);
        // 984 bytes of data make a transaction of 1000 bytes, so 700 of them give 700000. The fill
        // byte wraps at 256, so the sequence number, which runs from 0 to 699 and fits in 16 bits,
        // is what tells the transactions apart.
        const Bytes t = transaction(seq, {message(0x2AFF, 984, 0, Bytes(984, std::uint8_t(i)))});
        stream.insert(stream.end(), t.begin(), t.end());
    }
    ASSERT_TRUE(ens.send(stream));
    ASSERT_TRUE(protocol.waitForTransactions(kCount));
    const auto got = protocol.transactions();
    ASSERT_EQ(got.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        // Reading the header at the start of each transaction checks the order and the framing
        // together: a boundary that was off by even one byte would give a wrong number or size
        // here.
        ASSERT_EQ(KestLib::Wire::TransactionHeader::read(got[i].data()).sequenceNum, i);
        ASSERT_EQ(got[i].size(), 1000u);
    }
}

struct ListenFailure {
    const char* name;
    bool occupyPort;
    const char* address;
    const char* reason;
};
void PrintTo(const ListenFailure& c, std::ostream* os) {
    *os << c.name;
}

class WifiListenFailure : public WifiSession,
                          public ::testing::WithParamInterface<ListenFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Table, WifiListenFailure,
    ::testing::Values(ListenFailure{"PortInUse", true, "127.0.0.1", "Address already in use"},
                      ListenFailure{"BadAddress", false, "300.1.2.3", "Invalid listen address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(WifiListenFailure, IsLoggedAtErrorWithThePortAndTheReason) {
    // The holder is constructed in both cases, but its port is used only by PortInUse. BadAddress
    // asks for port 0, so that its failure can come from the address alone.
    TcpPortHolder holder;
    const int port = GetParam().occupyPort ? holder.port() : 0;
    // Stops the test if the holder got no port to occupy, because asking for port 0 would then
    // succeed and the case would prove nothing.
    ASSERT_TRUE(!GetParam().occupyPort || port != 0);
    manager.setListenAddress(GetParam().address);
    manager.ServerSocketPortNumber(port);
    const int baseline = baselineThreadCount();
    EXPECT_EQ(manager.startSession(false), 0);  // 0 whatever happened
    // As the return value is 0 even on failure, isListening is what tells a caller whether the
    // start worked.
    EXPECT_FALSE(manager.isListening());
    EXPECT_EQ(threadCount(), baseline);
    const std::string where =
        std::string("ERROR ServerModel.SessionManager - Cannot listen for the ENS on ") +
        GetParam().address + ":" + std::to_string(port) + ": ";
    EXPECT_TRUE(log.has(where)) << where;
    EXPECT_TRUE(log.has(GetParam().reason));
    EXPECT_TRUE(host.recorder().waitForOutputStartingWith(
        GetParam().occupyPort ? "bind: " : "Invalid listen address"));
    EXPECT_FALSE(manager.isSessionStarted());
}

TEST(SessionSettings, DefaultPortListenAddressAndConfirmation) {
    FakeProtocol protocol;
    TestHost host;
    ::unsetenv("KEST_WIFI_LISTEN_ADDRESS");
    // The environment variable is read during construction. This manager is built while it is
    // unset and keeps an empty address, whereas the one below is built after it has been set.
    SessionManager plain(host, protocol, std::make_shared<FakeD2xxDriver>());
    EXPECT_EQ(plain.ServerSocketPortNumber(), SessionManager::DEFAULT_SERVER_PORT);
    // The first check ties the default to the constant, and this one pins the value of the
    // constant, so changing the port has to be deliberate.
    EXPECT_EQ(plain.ServerSocketPortNumber(), 49998);
    EXPECT_EQ(plain.listenAddress(), "");
    ::setenv("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1", 1);
    SessionManager configured(host, protocol, std::make_shared<FakeD2xxDriver>());
    EXPECT_EQ(configured.listenAddress(), "127.0.0.1");
    ::unsetenv("KEST_WIFI_LISTEN_ADDRESS");

    // Nothing confirms a session; unblocking releases the session-start wait.
    configured.setConfirmedSessionStarted(false);
    EXPECT_EQ(host.signals(), 0);
    // The second argument releases the waiter without confirming anything: the host gets one
    // signal while the confirmed flag stays false.
    configured.setConfirmedSessionStarted(false, true);
    EXPECT_EQ(host.signals(), 1);
    EXPECT_FALSE(configured.isConfirmedSessionStarted());
}

}  // namespace

namespace {

// A start that saw no client is not stopped by the application (its wait only
// timed out); the next start must not leave its listening socket behind.
TEST_F(WifiSession, NextStartReplacesAListenerThatSawNoClient) {
    ASSERT_EQ(manager.startSession(false), 0);
    const int port = manager.ServerSocketPortNumber();
    // The manager now holds the real port number and not 0, so this start asks for exactly the
    // port the first listener occupies. It can succeed only if that listener is closed before the
    // new bind.
    ASSERT_EQ(manager.startSession(false), 0);  // binds the same port again
    EXPECT_TRUE(manager.isListening());
    EXPECT_EQ(manager.ServerSocketPortNumber(), port);
    SocketPeer ens = SocketPeer::connectTcp(port);
    ASSERT_TRUE(ens.ok());
    ASSERT_TRUE(host.recorder().waitForAutoStarts(1));

    manager.stopSession();
    ASSERT_EQ(manager.startSession(false), 0);
    // A USB start also has to give up the Wi-Fi listener, even though it then fails itself because
    // the fake driver has no device to offer.
    EXPECT_EQ(manager.startSession(true), SESSION_USB_DEVICE_NOT_FOUND_ERROR);  // no bridge
    EXPECT_FALSE(manager.isListening());
    EXPECT_FALSE(SocketPeer::connectTcp(port).ok());
}

}  // namespace

namespace {

// Sockets bound to the server's port in this process.
std::vector<int> socketsOnPort(int port) {
    // Goes through the open descriptors of the process and keeps the IPv4 sockets whose local port
    // matches. An accepted connection shares the local port of its listener, so both are found,
    // while the client's socket has that port only as its remote end and is left out.
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // getsockname fails for descriptors that are not sockets, among them the one the directory
        // iteration itself has open, and those are skipped. The port is stored in network byte
        // order, hence the ntohs.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port) {
            fds.push_back(fd);
        }
    }
    return fds;
}

// A child process (the simulator the application launches) must not inherit the
// listening socket or the connection: it would keep the port bound, and the
// connection open, after the session has closed them.
TEST_F(WifiSession, SocketsAreClosedOnExec) {
    SocketPeer ens = startAndConnect();
    const std::vector<int> fds = socketsOnPort(manager.ServerSocketPortNumber());
    ASSERT_EQ(fds.size(), 2u);  // the listener and the accepted connection
    // The flag is read from each descriptor directly, so no child process has to be launched to
    // find out what it would inherit.
    for (const int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

}  // namespace

namespace {

// Where a session for the local emulator listens: loopback unless an address
// was chosen, which is kept.
TEST(SessionSettings, ALocalPeerOnlySessionListensOnLoopbackUnlessAnAddressWasChosen) {
    struct Case {
        bool localPeerOnly;
        const char* chosen;  // nullptr: none
        const char* bound;
    };
    for (const Case c : {Case{true, nullptr, "127.0.0.1"}, Case{true, "127.0.0.2", "127.0.0.2"},
                         Case{false, "127.0.0.2", "127.0.0.2"}}) {
        LogCapture log;
        FakeProtocol protocol;
        TestHost host;
        ::unsetenv("KEST_WIFI_LISTEN_ADDRESS");
        // Built just after the variable was unset, so that an address from the environment of the
        // test run cannot count as a chosen one.
        SessionManager manager(host, protocol, std::make_shared<FakeD2xxDriver>());
        manager.ServerSocketPortNumber(0);
        // The address is chosen before the local-only setting is applied, so the second case would
        // fail if setLocalPeerOnly overwrote it.
        if (c.chosen) manager.setListenAddress(c.chosen);
        manager.setLocalPeerOnly(c.localPeerOnly);
        ASSERT_EQ(manager.startSession(false), 0);
        ASSERT_TRUE(manager.isListening());
        EXPECT_TRUE(log.has(std::string("After binding, serverSocket.LocalEndpoint = ") + c.bound +
                            ":" + std::to_string(manager.ServerSocketPortNumber())))
            << c.bound;
        manager.stopSession();
    }
}

}  // namespace
