/*
 * Carries a session with the ENS from opening the transport to the closing reset, and launches the
 * simulator when one is asked for. A start runs through beginStart() and openTransport(), then
 * sleeps in awaitStart() until signalSessionStarted() sets startedEvent_ from another thread. The
 * outcome is kept in lastStartOutcome_, from which startCommunicationSession() makes the caller's
 * code and text. A stop goes the other way: reset the device while the link is up, close the link,
 * drop what is queued, then discard the handshake. trustMutex_ guards trust_, and startLossMutex_
 * guards the reason for a lost start.
 */
#include "core/SessionService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <algorithm>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/ConfigFileSnapshot.h"
#include "core/DefaultCallbackHandlers.h"
#include "core/FirmwareAcceptance.h"
#include "core/SettingsService.h"
#include "core/SimulatorProcess.h"
#include "core/SimulatorService.h"
#include "kestlib_codes.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "transport/SessionManager.h"
#include "trust/TrustManager.h"

namespace ServerModel {
namespace {
using KestLib::hexX;

// The logger has the same name as the one in ServerApplication.cpp, so the lines of both appear
// under one name in the log. The static reference is looked up once, at the first use.
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
KestLib::Logger& exportLog() {
    return KestLib::KestLogger::getExportLogger();
}

// 0 is a valid setting: it leaves the choice of the port to the system.
constexpr int MIN_SOCKET_PORT_NUM = 0;
constexpr int MAX_SOCKET_PORT_NUM = 65535;
constexpr int POR_TIMEOUT_MS = 5000;
constexpr int SIMULATION_COMMAND_TIMEOUT_MS = 500;
constexpr auto RECONNECT_PAUSE = std::chrono::milliseconds(300);

// A TCP port that is free now: the system's choice for port 0.
int pickFreePort() {
    // SOCK_CLOEXEC keeps a program launched meanwhile from inheriting this descriptor. The socket
    // is bound just to learn a port number and never listens.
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
    // 0 reports a failure of any step. The socket is closed by now, so the port is no longer
    // reserved: it was free at the time of the bind.
    return port;
}
}  // namespace

// The session manager is built from *commands_, so commands_ has to exist first. Members are
// initialised in the order of their declaration in the class, not in the order of this list, so
// the declarations must keep that order.
SessionService::SessionService(HostCallbacks& callbacks, const SettingsService& settings,
                               const ConfigFileSnapshot& config, SimulatorService& simulator,
                               KestLib::TimerService& timers)
    : callbacks_(callbacks),
      settings_(settings),
      config_(config),
      simulator_(simulator),
      startedErrorCode_(SESSION_STARTED_TIMEOUT),
      // Nothing is sent to the ENS while these are built.
      commands_(std::make_unique<CommandManager>(*this, timers)),
      sessions_(std::make_unique<SessionManager>(*this, *commands_)) {
    // The two managers refer to each other. This half of the connection can be made only now that
    // both exist.
    commands_->setLinkProvider(sessions_.get());
}

SessionService::~SessionService() {
    // The links close before anything is taken apart, so that no incoming data meets a
    // half-destroyed service.
    closeLinks();
    {
        std::lock_guard lock(trustMutex_);
        trust_.reset();
    }
    // The command manager must not keep a pointer to the session manager while the members are
    // being destroyed.
    commands_->setLinkProvider(nullptr);
}

// Closes the transport and nothing more: no reset goes to the device and no observer is told,
// unlike stopSession(). During the teardown of the application it runs twice, once from
// ~ServerApplication() and once from the destructor above.
void SessionService::closeLinks() {
    sessions_->stopSession();
}

void SessionService::removeObserver(SessionObserver& observer) {
    // The match is by address, and removing an observer that was not registered changes nothing.
    // observers_ has no lock, and signalSessionStarted() walks it on another thread, so the links
    // must be closed before an observer is removed.
    std::erase(observers_, &observer);
}

// ---- ProtocolHost, SessionHost, TrustHost ----

ViewInterface& SessionService::view() {
    return callbacks_.getViewCallbackHandler();
}

KestCallbackInterface& SessionService::kestCallback() {
    return callbacks_.getKestCallbackHandler();
}

bool SessionService::isNewFirmwareVersion() const {
    // The flag belongs to FirmwareAcceptance and not to this session object, and it is atomic
    // because several threads may read it.
    return FirmwareAcceptance::newFirmwareVersion.load();
}

bool SessionService::isKeepAliveDefaultVersion() const {
    return FirmwareAcceptance::fwKeepAliveDefaultVersion.load();
}

std::optional<std::string> SessionService::configFileSubjectId() {
    return config_.subjectIdOfLoadedFile();
}

// ---- SenseHost ----

bool SessionService::queueTransaction(KestLib::Transaction& transaction, const std::string& label) {
    return commands_->send(transaction, label);
}

std::vector<std::uint8_t> SessionService::sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                                     std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> bytes =
        commands_->encodeCommandHeader(mainId, subId, static_cast<std::uint16_t>(payload.size()));
    // The payload follows the 16 header bytes, and the copy relies on encodeCommandHeader() having
    // made room for it. The length field above holds 16 bits: 65535 bytes still fit, while 65536
    // would be written as 0.
    std::copy(payload.begin(), payload.end(), bytes.begin() + 16);
    commands_->sendCommand(bytes);
    return bytes;
}

bool SessionService::isLinkUp() const {
    return commands_->currentLink() != nullptr;
}

int SessionService::openTransport(bool useUsb) {
    // The settings are read again at each start, so a changed settings file takes effect with the
    // next session and not within a running one.
    sessions_->secureConnection = settings_.secureConnectionNow();
    // With the resume the session takes the ENS back when it connects again.
    const bool resume = settings_.resumeSensingAfterLinkLossNow();
    // The resume setting is read once and given to both the session manager and the observers, so
    // the two cannot disagree. Both must know it before the transport opens, since a link may come
    // up right afterwards.
    sessions_->setTakeLinkBack(resume);
    for (SessionObserver* o : observers_) o->sessionSettings(resume);
    // A signal left over from an earlier start whose wait had timed out must not
    // end this start's wait.
    startedEvent_.reset();
    // The event has to be clear before this call. A link that comes up quickly may signal at once,
    // and a reset placed after the call would erase that signal and leave awaitStart() waiting for
    // its whole time-out.
    const int transport = sessions_->startSession(useUsb);
    if (transport != 0) return transport;
    // A WiFi set-up can fail although startSession() returned 0, so it is asked about separately.
    // USB sessions skip the question.
    if (!useUsb && sessions_->wifiSetUpFailed()) return SESSION_NOT_STARTED_ERROR;
    return 0;
}

void SessionService::signalSessionStarted() {
    // The waiting start is released before the observers run. For a new link within a running
    // session nobody waits, and the event then stays set until openTransport() resets it.
    startedEvent_.set();
    for (SessionObserver* o : observers_) o->linkReady();
}

int SessionService::awaitStart(int theTimeOut) {
    // A set event says that the exchange is over, not that it succeeded. Success is decided by
    // whether there is still a link.
    if (startedEvent_.waitMs(theTimeOut)) {
        // The exchange ends whatever its outcome, also when the peer closed or
        // reset the link before it answered: a start without a link is none.
        if (!commands_->currentLink()) {
            {
                std::lock_guard lock(startLossMutex_);
                // The reason is saved under its own mutex so that startCommunicationSession() can
                // quote it later in its text.
                startLossReason_ = commands_->linkLossReason();
            }
            log().error("The session start ended without a link: {}", commands_->noLinkText());
            // A start that lost its link leaves no open session behind.
            sessions_->stopSession();
            lastStartOutcome_.store(SessionStartOutcome::LinkLost);
            return SESSION_NOT_STARTED_ERROR;
        }
        lastStartOutcome_.store(SessionStartOutcome::Started);
        return SESSION_STARTED_OK;
    }
    // The transport is not closed after a time-out, so a late exchange can still set the event.
    // That is the leftover signal which openTransport() clears.
    lastStartOutcome_.store(SessionStartOutcome::TimedOut);
    return startedErrorCode_.load();
}

int SessionService::beginStart(bool useUsb, int theTimeOut) {
    // This check comes before the one for the time-out: with a session running, even a time-out of
    // -5 gives SESSION_ALREADY_STARTED_OK and no exception.
    if (sessions_->isSessionStarted()) {
        lastStartOutcome_.store(SessionStartOutcome::AlreadyStarted);
        return SESSION_ALREADY_STARTED_OK;
    }
    // -1 is the lowest value accepted, and -2 throws. Nothing has been opened yet, so the
    // exception leaves nothing to undo.
    if (theTimeOut < -1)
        throw KestLib::KestError("invalid session start time-out " + std::to_string(theTimeOut));
    const int transport = openTransport(useUsb);
    // A transport that did open has no outcome yet; awaitStart() records it.
    if (transport != 0) lastStartOutcome_.store(SessionStartOutcome::TransportNotOpened);
    return transport;
}

int SessionService::startSession(bool useUsb, int theTimeOut) {
    // An earlier start with the simulator may have limited the session to local peers, so the
    // limit is lifted explicitly.
    sessions_->setLocalPeerOnly(false);
    const int begun = beginStart(useUsb, theTimeOut);
    // Any code other than 0 ends the start here, because there is no new exchange to wait for.
    return begun == 0 ? awaitStart(theTimeOut) : begun;
}

void SessionService::stopSession() {
    {
        // A running handshake sends no further step: its wait ends now, not after
        // the time-outs of the steps left.
        std::lock_guard lock(trustMutex_);
        if (trust_) trust_->stop();
    }
    // The reset needs the link, so it is sent before the session closes. trustMutex_ is free again
    // by now: the wait can take 5000 ms, and holding the lock would block trustSummary() and
    // trustManager() for as long.
    sendPorAndWait();
    sessions_->stopSession();
    // Transactions queued for the closed link are void; dropping them also ends a
    // handshake still waiting for its answer, so it is over (and has signalled)
    // before the next start begins.
    commands_->getTransactionManagerThread().dropQueued("at the session stop");
    {
        std::lock_guard lock(trustMutex_);
        // The handshake was merely told to stop at first. Its object is destroyed here, after
        // dropQueued() has ended any wait it was still in.
        trust_.reset();
    }
    for (SessionObserver* o : observers_) o->sessionStopped();
}

void SessionService::sendPorAndWait(int /*aTimeout*/) {
    KestLib::Transaction por;
    por.addCommand(KestLib::Command(KestLib::POR, KestLib::POR_POR));
    log().info("Sending POR Commmand!!");
    // false covers both a missing link and an answer that did not come in time. Either way the
    // stop goes on, and the observers are not told of a reset.
    const bool answered = commands_->send(por, "POR Command", true, POR_TIMEOUT_MS);
    log().info("POR Commmand response received, OK to close the connection.");
    // Only an answered reset is known to have stopped the stimulation.
    if (answered && por.answerErrorCode() == 0)
        for (SessionObserver* o : observers_) o->deviceWasReset();
}

// The result is one of three kinds: SESSION_NOT_STARTED_ERROR if there was no link to send on,
// METHOD_PROCESSING_TIMEOUT_EXPIRED if no answer came in time, or else the device's own code,
// where 0 means success.
int SessionService::sendSynchedTransaction(KestLib::Transaction& theTrans,
                                           const std::string& theTransMsg, int theTimeOut) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
    if (!commands_->send(theTrans, theTransMsg, true, theTimeOut)) {
        // send() returns false for both failures, so the transaction's recorded outcome has to
        // tell them apart.
        if (theTrans.answerOutcome() == Outcome::NoLink) {
            log().error(
                "{}() transaction not sent, returning error = SESSION_NOT_STARTED_ERROR: {}",
                theTransMsg, commands_->noLinkText());
            return SESSION_NOT_STARTED_ERROR;
        }
        log().error(
            "{}() transaction timeout expired, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED",
            theTransMsg);
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    // The code of this transaction's own answer, never another command's.
    const int code = commands_->takeAnswerErrorCode(theTrans);
    if (code != 0) {
        log().error("Firmware reported error on {}() transaction, errorCode = 0x{}", theTransMsg,
                    hexX(static_cast<std::uint32_t>(code)));
    }
    return code;
}

void SessionService::startHandshake() {
    // The mode comes from the value that openTransport() stored, so a new link within a session
    // uses the same mode as the first one.
    const TrustModes mode = sessions_->secureConnection.load() ? TrustModes::CERTIFICATE_BASED
                                                               : TrustModes::DEVELOPMENT;
    std::lock_guard lock(trustMutex_);
    if (trust_) {
        // A handshake never spans two links: one still running for an earlier
        // link ends here, its step dropped and without signalling the start;
        // this link's handshake does that.
        trust_->supersede();
        trust_.reset();
    }
    // The lock is still held, so trustSummary() and trustManager() on other threads wait until the
    // new handshake object is in place.
    trust_ = std::make_unique<TrustManager>(*commands_, *this, sessions_->isUsbConnection(), mode);
}

std::string SessionService::trustSummary() {
    // An unsecured session gives an empty text, so the success message it is appended to stays as
    // it is.
    if (!sessions_->secureConnection.load()) return {};
    std::lock_guard lock(trustMutex_);
    if (!trust_) return {};
    const TrustManager& t = *trust_;
    return fmt::format(
        "EnsTrustLevel = {}, EnsUsageLevel = {}, ApiTrustLevel = {}, ApiUsageLevel = {}, "
        "TrustLastErrorCode = 0x{}, KestSessionAuthenticated = {}!!",
        ensTrustLevelName(t.EnsTrustLevel()), usageLevelName(t.EnsUsageLevel()),
        apiTrustLevelName(t.ApiTrustLevel()), usageLevelName(t.ApiUsageLevel()),
        hexX(t.LastErrorCode(), 8), KestLib::boolText(t.KestSessionAuthenticated()));
}

TrustManager* SessionService::trustManager() {
    // The lock covers the reading of the pointer, not its later use. The object lives until the
    // next handshake, stop or destruction resets trust_, so a caller must not keep the pointer
    // beyond that.
    std::lock_guard lock(trustMutex_);
    return trust_.get();
}

bool SessionService::sendSimulationCommand(std::uint16_t subId, const char* label, int timeoutMs) {
    KestLib::Transaction t;
    t.addCommand(KestLib::Command(KestLib::SIMULATION_SET, subId));
    // true means that an answer came within the time-out. The error code inside the answer is not
    // looked at.
    return commands_->send(t, label, true, timeoutMs);
}

int SessionService::startCommunicationSession(bool useSimulator, bool useUsb, int theTimeOut,
                                              KestLib::OutcomeText& text) {
    text.set("");
    // stopCommunicationSession() reads this later to decide whether the simulator has to be told
    // about the disconnect.
    useEnsSimulator_.store(useSimulator);
    // The decision is made before anything starts, because the count changes once a simulator has
    // been launched. It is needed again at the end for the reconnect.
    const bool launch = useSimulator && simulator_.runningCount() == 0;
    // Sensing prepares the shared-memory producer; the sample functions read
    // the ring from now on.
    for (SessionObserver* o : observers_) o->communicationSessionStarting();

    // The transport opens before the simulator starts, so the simulator's first
    // connect finds the listening socket (and a port of 0 is already bound).
    sessions_->setLocalPeerOnly(useSimulator);
    // An invalid time-out throws from here, before a simulator is launched.
    int result = beginStart(useUsb, theTimeOut);
    const bool transportOpened = result == 0;
    bool simulatorEnded = false;
    // The launch does not depend on the transport: it also happens when opening failed, and
    // launchSimulator() then finds a port itself.
    if (launch) {
        exportLog().info("StartEnsSimulator, autoConnect = {}, writingInterval = {}",
                         KestLib::boolText(simulator_.autoConnect()), simulator_.writingInterval());
        simulatorEnded = launchSimulator([&text](std::string t) { text.append(t); });
    }
    // USB is excluded because its link does not depend on a program connecting to the WiFi socket.
    if (transportOpened && simulatorEnded && !useUsb) {
        // Nothing will connect: the program that was to connect has ended, so
        // waiting for the time-out would only delay the same failure.
        sessions_->stopSession();
        lastStartOutcome_.store(SessionStartOutcome::TransportNotOpened);
        const std::string why =
            "StartEnsCommunicationSession() failed at once: the ENS simulator ended before it "
            "was ready, so nothing will connect!!";
        text.append(why);
        exportLog().error("{}", why);
        return SESSION_NOT_STARTED_ERROR;
    }
    if (transportOpened) result = awaitStart(theTimeOut);

    // The outcome decides and not the code, because a lost link and a failed WiFi set-up both give
    // SESSION_NOT_STARTED_ERROR and yet need different texts.
    switch (lastStartOutcome_.load()) {
        case SessionStartOutcome::TransportNotOpened: {
            const std::string why = fmt::format(
                "StartEnsCommunicationSession() failed, the {} could not be opened (0x{}){}!!",
                useUsb ? "ENS USB device" : "WiFi server socket",
                hexX(static_cast<std::uint32_t>(result)), transportFailureAdvice(useUsb));
            text.append(why);
            exportLog().error("{}", why);
            // The transport's own code appears in the text alone; the caller gets this general
            // one.
            return SESSION_NOT_STARTED_ERROR;
        }
        case SessionStartOutcome::LinkLost: {
            std::string reason;
            {
                std::lock_guard lock(startLossMutex_);
                // The reason is copied under the lock and formatted after it is released.
                reason = startLossReason_;
            }
            const std::string why = fmt::format(
                "StartEnsCommunicationSession() failed, the link to the ENS was lost during the "
                "start: {} (0x{})!!",
                reason.empty() ? "no reason given" : reason,
                hexX(static_cast<std::uint32_t>(result)));
            text.append(why);
            exportLog().error("{}", why);
            return SESSION_NOT_STARTED_ERROR;
        }
        case SessionStartOutcome::TimedOut: {
            const std::string why = fmt::format(
                "StartEnsCommunicationSession() failed, the session start did not complete "
                "within {} ms (0x{}){}!!",
                theTimeOut, hexX(static_cast<std::uint32_t>(result)),
                timeoutAdvice(useSimulator, useUsb));
            text.append(why);
            exportLog().error("{}", why);
            return METHOD_PROCESSING_TIMEOUT_EXPIRED;
        }
        // Started and AlreadyStarted both come here and count as success.
        default:
            break;
    }
    // This replaces whatever code was there, also the one for a session that was already running.
    if (!sessions_->isConfirmedSessionStarted()) result = UNCONFIRMED_SESSION_STARTED_SUCCESS;
    text.append("StartEnsCommunicationSession() Success!!");
    text.append(trustSummary());
    // A simulator that was launched just now connects by itself, while one left from an earlier
    // session has to be told. With numSessionStarts_ at 2 and a simulator already running, launch
    // is false, so the call pauses for 300 ms and then waits up to 500 ms for the answer.
    if (useSimulator && numSessionStarts_.load() > 1 && !launch) {
        std::this_thread::sleep_for(RECONNECT_PAUSE);
        if (!sendSimulationCommand(KestLib::SIMULATE_RECONNECT, "Sending SIMULATE_RECONNECT",
                                   SIMULATION_COMMAND_TIMEOUT_MS)) {
            exportLog().error(
                "Sending SIMULATE_RECONNECT transaction timeout expired, returning error = "
                "METHOD_PROCESSING_TIMEOUT_EXPIRED");
            return METHOD_PROCESSING_TIMEOUT_EXPIRED;
        }
    }
    return result;
}

std::string SessionService::timeoutAdvice(bool useSimulator, bool useUsb) const {
    if (useUsb) return ": the ENS USB bridge opened, but the device did not answer in time";
    const std::string where = sessions_->listeningOn();
    // A counted connection rules out the advice below that nothing connected, so it is checked
    // first, with or without a simulator.
    if (sessions_->connectionCount() > 0) {
        return fmt::format(
            ": a peer connected to the WiFi server on {} but did not answer the session start "
            "as an ENS does",
            where);
    }
    if (useSimulator) {
        return fmt::format(
            ": the ENS simulator did not connect to the WiFi server on {}; its output is in {}",
            where, KestLib::dataFilePath(SimulatorProcess::OUTPUT_FILE));
    }
    const int port = sessions_->ServerSocketPortNumber();
    return fmt::format(
        ": no ENS connected to the WiFi server the library listened on, {}. Switch the ENS on "
        "and let it connect to this host's port {}, or work without a device: "
        "startEnsCommunicationSession with useSimulator TRUE launches the emulator, or run it "
        "yourself with \"kest sim false 50 true 4 {}\" ({} false 50 true 4 {}) before the "
        "start",
        where, port, port, SimulatorProcess::defaultProgramPath(), port);
}

std::string SessionService::transportFailureAdvice(bool useUsb) const {
    // Each advice text begins with ": " because the caller places it directly after the error code
    // in parentheses.
    if (useUsb) {
        return fmt::format(
            ": no ENS USB bridge was found or it could not be opened. Connect the ENS and "
            "check its cable and the permissions of its USB device, or work with the "
            "emulator: run \"kest sim --usb KEST0001\" ({} --usb KEST0001) and start the "
            "program with KEST_USB_BACKEND=virtual, or start a WiFi session with the simulator",
            SimulatorProcess::defaultProgramPath());
    }
    std::string reason = sessions_->wifiSetUpFailure();
    if (reason.empty()) reason = "the listening socket could not be opened";
    return fmt::format(
        ": {}. Stop the program that uses that port or choose another one with "
        "configureEnsPortNumber (0 lets the system choose a free port); a listen address set "
        "with KEST_WIFI_LISTEN_ADDRESS must be an IPv4 address of this host",
        reason);
}

bool SessionService::launchSimulator(const std::function<void(std::string)>& report) {
    int port = sessions_->ServerSocketPortNumber();
    if (port == 0) {
        // No socket is listening (a USB session, or a WiFi socket that failed to
        // open): the simulator must still be told a port.
        port = pickFreePort();
        // The port is stored as well, so later readers of ServerSocketPortNumber() see the same
        // number that the simulator is given.
        sessions_->ServerSocketPortNumber(port);
    }
    const auto launched = simulator_.launchAndWait(port);
    if (launched.failure) {
        const std::string why = SimulatorService::launchFailureText(launched);
        exportLog().error("{}", why);
        // The caller decides what happens to the text: startCommunicationSession() appends it,
        // while startSimulator() replaces what was there.
        report(why);
    } else {
        report("EnsSimulator Started!!");
    }
    // true needs both a failure and an ended program. A simulator that missed its ready time but
    // still runs gives false, so the start goes on waiting because it may yet connect.
    return launched.failure && launched.ended;
}

void SessionService::configureSimulatorOptions(bool autoConnect, int writingInterval) {
    simulator_.setOptions(autoConnect, writingInterval);
    exportLog().info("configureEnsSimulatorOptions, autoConnect = {}, writingInterval = {}",
                     KestLib::boolText(autoConnect), writingInterval);
}

int SessionService::startSimulator(bool autoConnect, int writingInterval,
                                   KestLib::OutcomeText& text) {
    // The options must be set before the launch, since launchAndWait() is given nothing but the
    // port.
    simulator_.setOptions(autoConnect, writingInterval);
    exportLog().info("Export.t_startEnsSimulator(), autoConnect = {}, writingInterval = {}",
                     KestLib::boolText(autoConnect), writingInterval);
    // A failed launch reaches the caller through the text and not through the return code.
    launchSimulator([&text](std::string t) { text.set(std::move(t)); });
    return METHOD_SUCCESS;
}

int SessionService::stopSimulator(KestLib::OutcomeText& text) {
    std::string why;
    if (!simulator_.stop(&why)) {
        text.set("StopEnsSimulator Exception, e = " + why);
        return METHOD_EXECUTION_EXCEPTION;
    }
    text.set("StopEnsSimulator() Success!!");
    return METHOD_SUCCESS;
}

int SessionService::stopCommunicationSession(KestLib::OutcomeText& text) {
    // The simulator is told while the link is still up. The result is ignored, so a simulator that
    // does not answer delays the stop by up to 500 ms but cannot prevent it.
    if (useEnsSimulator_.load())
        sendSimulationCommand(KestLib::SIMULATE_DISCONNECT, "Sending SIMULATE_DISCONNECT",
                              SIMULATION_COMMAND_TIMEOUT_MS);
    stopSession();
    // By now stopSession() has already called sessionStopped() on the same observers, so an
    // observer with both callbacks sees this one second.
    for (SessionObserver* o : observers_) o->communicationSessionStopped();
    text.set("StopEnsCommunicationSession() Success!!");
    return METHOD_SUCCESS;
}

std::string SessionService::lostLinkText() const {
    // The text is for one state: a session that is started but has no connection. Without a
    // session, or with a working link, it is empty.
    if (!sessions_->isSessionStarted() || sessions_->getKestConnection()) return "";
    return commands_->noLinkText();
}

bool SessionService::firmwareVersion(int& major, int& minor, int& build) const {
    if (sessions_->isSessionStarted()) {
        major = commands_->FirmwareMajorVersion();
        minor = commands_->FirmwareMinorVersion();
        build = commands_->FirmwareBuildVersion();
        return true;
    }
    // All three outputs are written in this case too, so a caller that ignores the result reads -1
    // and not an old value.
    major = minor = build = -1;
    return false;
}

std::string SessionService::firmwareVersionText() const {
    int major = -1, minor = -1, build = -1;
    // A started session whose major version is still negative gives an empty text instead of
    // something like "-1.-1.-1". Versions 2, 10 and 3 give "2.10.3".
    if (!firmwareVersion(major, minor, build) || major < 0) return {};
    return fmt::format("{}.{}.{}", major, minor, build);
}

std::string SessionService::deviceDescription() const {
    const bool usb = sessions_->isUsbConnection();
    const char* backend = std::getenv("KEST_USB_BACKEND");
    // The null check must precede the string_view, which may not be built from a null pointer. The
    // variable counts for USB sessions alone.
    if (usb && backend != nullptr && std::string_view(backend) == "virtual")
        return "emulator on the virtual USB bridge";
    if (!usb && simulator_.runningCount() > 0) return "emulator launched by the library over WiFi";
    return usb ? "ENS over USB" : "ENS over WiFi";
}

int SessionService::configurePortNumber(int portNumber, KestLib::OutcomeText& text) {
    // Both limits are included: 0 and 65535 pass, while -1 and 65536 are refused and leave the
    // stored port unchanged.
    if (portNumber >= MIN_SOCKET_PORT_NUM && portNumber <= MAX_SOCKET_PORT_NUM) {
        sessions_->ServerSocketPortNumber(portNumber);
        text.set("ConfigureEnsPortNumber() Success!!");
        return METHOD_SUCCESS;
    }
    text.set(fmt::format(
        "ConfigureEnsPortNumber() failed, invalid port number = {}{}Port number should be >= {} "
        "and <= {}.",
        portNumber, "\n", MIN_SOCKET_PORT_NUM, MAX_SOCKET_PORT_NUM));
    return SESSION_ENS_SIM_INVALID_PORT_NUM;
}

}  // namespace ServerModel
