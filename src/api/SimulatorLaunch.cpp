#include "api/SimulatorLaunch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/ExportLayer.h"
#include "core/ServerApplication.h"
#include "core/SimulatorProcess.h"
#include "transport/SessionManager.h"

namespace KestLib::Export {
namespace {
// A TCP port that is free now: the system's choice for port 0.
int pickFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

SimulatorProcess& theEnsSimulator() {
    static SimulatorProcess* sim = new SimulatorProcess();  // lives as long as the library
    return *sim;
}
}  // namespace

void launchSimulatorAndWait() {
    State& st = state();
    const bool autoConnect = st.ensSimulatorAutoConnect.load();
    const int interval = st.ensSimulatorWritingInterval.load();
    auto& sessions = ServerModel::ServerApplication::getInstance().getSessionManager();
    int port = sessions.ServerSocketPortNumber();
    if (port == 0) {
        // The simulator must be told the port before the server socket is opened:
        // take a free one now and listen on it.
        port = pickFreePort();
        sessions.ServerSocketPortNumber(port);
    }
    st.ensSimStartedEvent.reset();  // a late signal of an earlier launch must not count
    std::thread([&st, autoConnect, interval, port] {
        if (auto failure = theEnsSimulator().launch(autoConnect, interval, port))
            KestLogger::getLogger("ensSimClient").info("ensSimClient exception, e = {}", *failure);
        st.ensSimStartedEvent.set();
    }).detach();
    if (!st.ensSimStartedEvent.waitMs(SIMULATOR_LAUNCH_WAIT_MS)) {
        KestLogger::getLogger("ensSimClient")
            .error("ensSimClient exception, e = the simulator launch did not finish within {} ms",
                   SIMULATOR_LAUNCH_WAIT_MS);
    }
}

void stopSimulator() {
    std::string why;
    if (!theEnsSimulator().kill(&why)) throw KestError(why.empty() ? "no simulator to stop" : why);
}

}  // namespace KestLib::Export
