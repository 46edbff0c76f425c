#pragma once
// SessionService: the session with the ENS. It owns the command manager and
// the session manager (the links), and offers the session lifecycle: start
// with a wait for the session-start exchange, stop with a device reset first,
// the synchronised send with the firmware's error code, the trust handshake of
// each link, the firmware acceptance, and the session-level policy of the C
// API (the simulator launched at the first start, told to reconnect at later
// ones and to disconnect at a stop).
//
// It is the host of the protocol (ProtocolHost), of the links (SessionHost),
// of the handshake (TrustHost) and of sense configuration's sends (SenseHost).
// What the other services do at a session's start and stop they learn as
// SessionObservers, registered once while the library is composed.
//
// Threads: the operations run on the API thread; signalSessionStarted,
// setStartedErrorCode and startHandshake are called from link threads, the
// ProtocolHost operations from the receive and transaction threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <vector>

#include "base/AutoResetEvent.h"
#include "base/OutcomeText.h"
#include "base/TimerService.h"
#include "core/SessionObserver.h"
#include "core/SynchedSender.h"
#include "protocol/ProtocolHost.h"
#include "sense/SenseHost.h"
#include "transport/SessionHost.h"
#include "trust/TrustHost.h"

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class CommandManager;
class ConfigFileSnapshot;
class HostCallbacks;
class SessionManager;
class SettingsService;
class SimulatorService;
class TrustManager;

// How the last startSession(useUsb, theTimeOut) ended.
enum class SessionStartOutcome {
    Started,
    AlreadyStarted,
    TransportNotOpened,
    TimedOut,
    // The session-start exchange ended, but the link was gone by then (the
    // peer closed or reset it): no session.
    LinkLost
};

class SessionService final : public ProtocolHost,
                             public SessionHost,
                             public TrustHost,
                             public SenseHost,
                             public SynchedSender {
  public:
    SessionService(HostCallbacks& callbacks, const SettingsService& settings,
                   const ConfigFileSnapshot& config, SimulatorService& simulator,
                   KestLib::TimerService& timers = KestLib::ThreadTimerService::shared());
    ~SessionService() override;
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;

    CommandManager& commandManager() { return *commands_; }
    SessionManager& sessionManager() { return *sessions_; }
    // Observers are added while the library is composed, before any session,
    // and outlive their registration.
    void addObserver(SessionObserver& observer) { observers_.push_back(&observer); }
    void removeObserver(SessionObserver& observer);
    // Closes the links (their receive threads end), before the services that
    // their threads reach go.
    void closeLinks();

    // ---- The application object's lifecycle ----
    // Starts the transport and waits up to theTimeOut ms (-1: no limit) for the
    // session-start exchange: SESSION_STARTED_OK, SESSION_ALREADY_STARTED_OK, the
    // transport's failure code when the link could not be opened (at once), the
    // started error code when the wait timed out, or SESSION_NOT_STARTED_ERROR
    // (the transport closed again) when the link was lost before the start ended.
    int startSession(bool useUsb, int theTimeOut);
    SessionStartOutcome lastStartOutcome() const { return lastStartOutcome_.load(); }
    // POR with a 5000 ms wait, transport closed, the observers told.
    void stopSession();
    // The POR always waits 5000 ms (aTimeout is not used).
    void sendPorAndWait(int aTimeout = 5000) override;
    // Sends synchronously and waits for the transaction's own answer: the device
    // error code of that answer (0: none), METHOD_PROCESSING_TIMEOUT_EXPIRED when
    // it did not come, or SESSION_NOT_STARTED_ERROR when nothing could be sent or
    // the link was lost meanwhile (CommandManager::noLinkText() says why).
    int sendSynchedTransaction(KestLib::Transaction& theTrans, const std::string& theTransMsg,
                               int theTimeOut) override;

    // ---- ProtocolHost, SessionHost, TrustHost ----
    ViewInterface& view() override;
    KestCallbackInterface& kestCallback() override;
    bool isNewFirmwareVersion() const override;
    bool isKeepAliveDefaultVersion() const override;
    // The session-start exchange of a link ended: releases the start's wait and
    // tells the observers (linkReady).
    void signalSessionStarted() override;
    void setSessionStartedErrorCode(int code) override { startedErrorCode_.store(code); }
    int startedErrorCode() const { return startedErrorCode_.load(); }
    KestLib::AutoResetEvent& startedEvent() { return startedEvent_; }
    void startHandshake() override;
    std::optional<std::string> configFileSubjectId() override;

    // ---- SenseHost ----
    bool queueTransaction(KestLib::Transaction& transaction, const std::string& label) override;
    std::vector<std::uint8_t> sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                         std::span<const std::uint8_t> payload) override;
    bool isLinkUp() const override;

    // The trust manager of the last link, or nullptr.
    TrustManager* trustManager();
    // With the secure connection asked for, the outcome of the last handshake:
    // "EnsTrustLevel = ..., EnsUsageLevel = ..., ApiTrustLevel = ..., ApiUsageLevel
    // = ..., TrustLastErrorCode = 0x{8 hex digits}, KestSessionAuthenticated =
    // True|False!!"; "" otherwise.
    std::string trustSummary();

    // ---- The C API's session functions ----
    // Counts a startEnsCommunicationSession call (also one the thread rule refuses).
    void countStartCall() { ++numSessionStarts_; }
    // startEnsCommunicationSession after its thread rule; reports in `text`.
    int startCommunicationSession(bool useSimulator, bool useUsb, int theTimeOut,
                                  KestLib::OutcomeText& text);
    // stopEnsCommunicationSession after its thread rule; reports in `text`.
    int stopCommunicationSession(KestLib::OutcomeText& text);
    // Firmware version of the session: false (and -1s) without a started session.
    bool firmwareVersion(int& major, int& minor, int& build) const;
    // The same as "major.minor.build", or "" while no version was reported.
    std::string firmwareVersionText() const;
    // What the session talks to, for recording headers: "ENS over USB", "ENS over
    // WiFi", or the emulator on one of those links.
    std::string deviceDescription() const;
    // configureEnsPortNumber: the port for the next WiFi session (0: any free one).
    int configurePortNumber(int portNumber, KestLib::OutcomeText& text);
    bool useEnsSimulator() const { return useEnsSimulator_.load(); }
    // While a started session has no link (it was lost): what happened to it,
    // in words; otherwise "".
    std::string lostLinkText() const;
    // configureEnsSimulatorOptions: the first two arguments of the next launch.
    void configureSimulatorOptions(bool autoConnect, int writingInterval);
    // t_startEnsSimulator after its thread rule: stores the options and launches
    // a simulator every time; reports in `text`. 0.
    int startSimulator(bool autoConnect, int writingInterval, KestLib::OutcomeText& text);
    // stopEnsSimulator after its thread rule: ends the last launched simulator.
    // 0, or METHOD_EXECUTION_EXCEPTION when none is running.
    int stopSimulator(KestLib::OutcomeText& text);

  private:
    // Starts the transport; 0 or the code of a transport that could not open.
    // First sets the session manager's secureConnection from the settings file
    // as it is now on disk ([KestLibSettings] SecureConnection).
    int openTransport(bool useUsb);
    // The first half of a start: SESSION_ALREADY_STARTED_OK with a started
    // session, else the transport's code (0: it opened and awaitStart follows).
    // Records the outcome unless the transport opened.
    int beginStart(bool useUsb, int theTimeOut);
    int awaitStart(int theTimeOut);
    bool sendSimulationCommand(std::uint16_t subId, const char* label, int timeoutMs);
    // Launches the simulator for the session manager's port and reports the
    // outcome ("EnsSimulator Started!!" or why not) to `report`. True when the
    // launch failed and the program has ended (nothing of it will connect).
    bool launchSimulator(const std::function<void(std::string)>& report);
    // ": {cause}. {what to do}" for a transport that could not be opened.
    std::string transportFailureAdvice(bool useUsb) const;
    // ": {what happened}. {what to do}" for a start that timed out.
    std::string timeoutAdvice(bool useSimulator, bool useUsb) const;

    HostCallbacks& callbacks_;
    const SettingsService& settings_;
    const ConfigFileSnapshot& config_;
    SimulatorService& simulator_;
    std::vector<SessionObserver*> observers_;

    KestLib::AutoResetEvent startedEvent_;  // sessionStartedComplete
    std::atomic<int> startedErrorCode_;     // sessionStartedErrorCode
    std::atomic<SessionStartOutcome> lastStartOutcome_{SessionStartOutcome::TimedOut};
    std::atomic<int> numSessionStarts_{0};
    std::atomic<bool> useEnsSimulator_{false};
    // Why the link of the last start that lost it went ("" otherwise).
    mutable std::mutex startLossMutex_;
    std::string startLossReason_;

    std::mutex trustMutex_;
    std::unique_ptr<TrustManager> trust_;
    // Last: built once the rest of this host is, and gone first (the links
    // before the protocol they feed).
    std::unique_ptr<CommandManager> commands_;
    std::unique_ptr<SessionManager> sessions_;
};

}  // namespace ServerModel
