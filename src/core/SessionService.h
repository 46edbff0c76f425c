#pragma once
// SessionService: the session lifecycle of the application object: start with a
// wait for the session-start exchange, stop with a device reset first, the
// synchronised send with the firmware's error code, the trust handshake of each
// link, and the session-level policy of the C API (the simulator launched at the
// first start, told to reconnect at later ones and to disconnect at a stop).
//
// Threads: the operations run on the API thread; signalSessionStarted,
// setStartedErrorCode and startHandshake are called from link threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/AutoResetEvent.h"
#include "base/OutcomeText.h"

namespace KestLib {
class Transaction;
}

namespace ServerModel {

class CommandManager;
class ServerApplication;
class SessionManager;
class SimulatorService;
class TrustManager;

// How the last startSession(useUsb, theTimeOut) ended.
enum class SessionStartOutcome { Started, AlreadyStarted, TransportNotOpened, TimedOut };

class SessionService {
  public:
    SessionService(ServerApplication& app, CommandManager& commands, SessionManager& sessions,
                   SimulatorService& simulator);
    ~SessionService();
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;

    // ---- The application object's lifecycle ----
    // Starts the transport and waits up to theTimeOut ms (-1: no limit) for the
    // session-start exchange: SESSION_STARTED_OK, SESSION_ALREADY_STARTED_OK, the
    // transport's failure code when the link could not be opened (at once), or
    // the started error code when the wait timed out.
    int startSession(bool useUsb, int theTimeOut);
    // Starts on the transport in USBchecked, without waiting.
    void startSessionWithoutWaiting();
    void setUsbChecked(bool useUsb) { usbChecked_.store(useUsb); }
    bool usbChecked() const { return usbChecked_.load(); }
    SessionStartOutcome lastStartOutcome() const { return lastStartOutcome_.load(); }
    // POR with a 5000 ms wait, transport closed, data recording stopped.
    void stopSession();
    void sendPorAndWait();
    // Sends synchronously and waits for the transaction's own answer: the device
    // error code of that answer (0: none), METHOD_PROCESSING_TIMEOUT_EXPIRED when
    // it did not come, or SESSION_NOT_STARTED_ERROR when nothing could be sent or
    // the link was lost meanwhile (CommandManager::noLinkText() says why).
    int sendSynchedTransaction(KestLib::Transaction& theTrans, const std::string& theTransMsg,
                               int theTimeOut);

    // ---- Link side (SessionHost) ----
    void signalSessionStarted() { startedEvent_.set(); }
    void setStartedErrorCode(int code) { startedErrorCode_.store(code); }
    int startedErrorCode() const { return startedErrorCode_.load(); }
    KestLib::AutoResetEvent& startedEvent() { return startedEvent_; }
    void startHandshake();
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
    void readSecureConnectionSetting();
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

    ServerApplication& app_;
    CommandManager& commands_;
    SessionManager& sessions_;
    SimulatorService& simulator_;

    KestLib::AutoResetEvent startedEvent_;  // sessionStartedComplete
    std::atomic<int> startedErrorCode_;     // sessionStartedErrorCode
    std::atomic<bool> usbChecked_{false};
    std::atomic<SessionStartOutcome> lastStartOutcome_{SessionStartOutcome::TimedOut};
    std::atomic<int> numSessionStarts_{0};
    std::atomic<bool> useEnsSimulator_{false};

    std::mutex trustMutex_;
    std::unique_ptr<TrustManager> trust_;
};

}  // namespace ServerModel
