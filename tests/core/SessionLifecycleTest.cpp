// The application object's session start and stop against the emulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/FirmwareAcceptance.h"
#include "core/ServerApplication.h"
#include "core/SessionService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "support/FreePort.h"
#include "support/SimControl.h"
#include "support/SimProcess.h"
#include "support/TempDir.h"
#include "transport/SessionManager.h"

#include <thread>

using ServerModel::ServerApplication;
using ServerModel::SessionStartOutcome;

// A start that returns SESSION_STARTED_OK has completed the handshake, so the firmware version can
// be read straight away. The second start gets a code of its own and leaves the running session
// alone.
TEST(SessionLifecycle, StartWaitsForTheHandshakeAndASecondStartReportsAlreadyStarted) {
    kesttest::TempDir dir;
    ServerApplication app;
    const int port = kesttest::freePort();
    // The port has to be set before startSession opens the server socket, and it must be the one
    // passed to the simulator, which connects to it.
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    kesttest::SimProcess sim({{"--control", dir.file("c.sock"), "--quiet", "false", "50", "true",
                               "4", std::to_string(port)},
                              {},
                              "",
                              15000});
    // Waiting for the simulator first keeps its startup time out of the 10000 given to
    // startSession.
    ASSERT_TRUE(sim.ready());

    EXPECT_EQ(app.sessions().startSession(false, 10000), SESSION_STARTED_OK);
    EXPECT_EQ(app.sessions().lastStartOutcome(), SessionStartOutcome::Started);
    EXPECT_EQ(app.sessions().commandManager().FirmwareMinorVersion(), 160);
    EXPECT_EQ(app.sessions().startSession(false, 10000), SESSION_ALREADY_STARTED_OK);
    EXPECT_EQ(app.sessions().lastStartOutcome(), SessionStartOutcome::AlreadyStarted);

    app.sessions().stopSession();
    EXPECT_FALSE(app.sessions().sessionManager().isSessionStarted());
    kesttest::SimControl ctl(dir.file("c.sock"));
    const auto status = ctl.call("status");
    // The simulator's own count, read over its control socket after the stop, shows that the
    // second start and the stop did not raise it further.
    EXPECT_EQ(status["por_count"].asInt(), 1);
}

TEST(SessionLifecycle, TransportThatCannotOpenIsReportedAtOnce) {
    kesttest::TempDir dir;
    // Another socket holds the port, so the server socket cannot be opened.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // With the port left at 0, bind takes any free one, and getsockname then writes it back into
    // a. The zero address covers all local interfaces, so the library's bind to that port
    // collides.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(holder, 1);
    ServerApplication app;
    // sin_port is in network byte order, while the setter takes the number in host order, hence
    // ntohs.
    app.sessions().sessionManager().ServerSocketPortNumber(ntohs(a.sin_port));
    // The -1 asks for a wait without limit, so the test would hang here if the failed open were
    // not reported before waiting.
    EXPECT_EQ(app.sessions().startSession(false, -1),
              SESSION_NOT_STARTED_ERROR);  // no endless wait
    EXPECT_EQ(app.sessions().lastStartOutcome(), SessionStartOutcome::TransportNotOpened);
    ::close(holder);
}

// No session is started, so the send has no link to use and must return the code without using up
// its 20000 wait.
TEST(SessionLifecycle, SynchedTransactionWithoutLinkFailsAtOnceWithTheNoLinkCode) {
    kesttest::TempDir dir;
    ServerApplication app;
    KestLib::Transaction t;
    t.addCommand(KestLib::Command(KestLib::PING, KestLib::PING_ONLY));
    EXPECT_EQ(app.sessions().sendSynchedTransaction(t, "ping", 20000), SESSION_NOT_STARTED_ERROR);
    EXPECT_EQ(app.sessions().commandManager().noLinkText(), "No link to the ENS");
}

// Runs through a working link, a loss caused by the simulator and a failed send, then shows that
// the session itself still counts as started.
TEST(SessionLifecycle, AfterTheLinkIsLostTheNextCommandFailsWithTheNoLinkCodeAndSaysWhy) {
    kesttest::TempDir dir;
    ServerApplication app;
    const int port = kesttest::freePort();
    app.sessions().sessionManager().ServerSocketPortNumber(port);
    // With --no-reconnect the link stays down once closed; a simulator that came back could let
    // the second ping succeed.
    kesttest::SimProcess sim({{"--control", dir.file("c.sock"), "--quiet", "--no-reconnect",
                               "false", "50", "true", "4", std::to_string(port)},
                              {},
                              "",
                              15000});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(app.sessions().startSession(false, 10000), SESSION_STARTED_OK);
    KestLib::Transaction ping;
    ping.addCommand(KestLib::Command(KestLib::PING, KestLib::PING_ONLY));
    // Proves that the link carries commands, so the later failure of the same transaction can be
    // put down to the loss.
    EXPECT_EQ(app.sessions().sendSynchedTransaction(ping, "ping", 5000), 0);

    kesttest::SimControl(dir.file("c.sock")).call("close");
    // The library notices the closed link on its own time, so this polls for up to 500 * 10 ms = 5
    // s instead of assuming it is gone at once.
    for (int i = 0; i < 500 && app.sessions().commandManager().currentLink(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(app.sessions().sendSynchedTransaction(ping, "ping", 5000), SESSION_NOT_STARTED_ERROR);
    // rfind with position 0 tests only for a prefix, as the reason after the colon may vary.
    EXPECT_EQ(
        app.sessions().commandManager().noLinkText().rfind("The link to the ENS was lost: ", 0), 0u)
        << app.sessions().commandManager().noLinkText();
    // The version belongs to the link and falls back to -1 when the link is lost.
    EXPECT_EQ(app.sessions().commandManager().FirmwareMajorVersion(), -1);
    // Losing the link does not end the session, so stopSession is still needed afterwards.
    EXPECT_TRUE(app.sessions().sessionManager().isSessionStarted());
    app.sessions().stopSession();
}
