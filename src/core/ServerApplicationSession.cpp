// ServerApplication: session lifecycle, synchronised sends, the experiment
// configuration file, and the seams of subsystems not yet part of this build.

#include <thread>

#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/ServerApplication.h"
#include "core/SimulatorProcess.h"
#include "core/StimulationService.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Transaction.h"
#include "transport/SessionManager.h"
#include "trust/TrustManager.h"

namespace ServerModel {
namespace {
// Starts and stops the device session, sends transactions that wait for an answer, and holds the
// configuration file last read. A blocking start clears the start event, records the link type,
// opens the transport and then sleeps until the event is signalled or the time runs out. A stop
// goes the other way: it sends the POR command while the link is still up, closes the link, voids
// queued transactions and only then drops the trust manager. That manager is shared between
// threads and is touched only under trustMutex. The configuration file and its error code belong
// together and are replaced by each read.
KestLib::Logger& log() {
    // The static reference is set once, on the first call, so later log calls skip the lookup by
    // name.
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
}  // namespace

void ServerApplication::notYetBuilt(const char* step) const {
    log().info("{}: not part of this build yet, nothing done", step);
}

// The lock covers only the reading of the pointer. The manager stays owned here, and stopSession()
// or a new handshake destroys it, so callers must not keep the result. It is null before the first
// handshake and after a stop.
TrustManager* ServerApplication::getTrustManager() {
    std::lock_guard lock(trustMutex);
    return trustMgr.get();
}

int ServerApplication::startSession(bool useUsb, int theTimeOut) {
    // This test comes first, so a running session answers "already started" even for a time-out of
    // -5, and whatever link type is asked for.
    if (sessionMgr->isSessionStarted()) {
        lastStartOutcome.store(SessionStartOutcome::AlreadyStarted);
        return SESSION_ALREADY_STARTED_OK;
    }
    // -1 is the lowest value accepted; -2 throws. Nothing has been changed by then: the event, the
    // link type and the last outcome keep their values.
    if (theTimeOut < -1)
        throw KestLib::KestError("invalid session start time-out " + std::to_string(theTimeOut));
    // A signal left over from an earlier start whose wait had timed out must not
    // end this start's wait.
    sessionStartedComplete.reset();
    // The stimulation service is told before the transport opens, so its preparation is over
    // before the new link can deliver anything.
    stimulationSvc->sessionStarting();
    // Remembered for startSession() without arguments, which opens the same kind of link again.
    USBchecked.store(useUsb);
    const int transport = sessionMgr->startSession(useUsb);
    // A Wi-Fi set-up can fail although the transport call returns 0. In that case the caller gets
    // SESSION_NOT_STARTED_ERROR; a transport result other than 0 is returned as it is. Both count
    // as TransportNotOpened.
    if (transport != 0 || (!useUsb && sessionMgr->wifiSetUpFailed())) {
        lastStartOutcome.store(SessionStartOutcome::TransportNotOpened);
        return transport != 0 ? transport : SESSION_NOT_STARTED_ERROR;
    }
    if (sessionStartedComplete.waitMs(theTimeOut)) {
        lastStartOutcome.store(SessionStartOutcome::Started);
        return SESSION_STARTED_OK;
    }
    // The outcome is stored apart from the return value, so a caller can tell a time-out from a
    // transport that never opened. Nothing here closes the transport after a time-out.
    lastStartOutcome.store(SessionStartOutcome::TimedOut);
    return sessionStartedErrorCode.load();
}

// Returns once the transport call is done, without waiting for the start event. The last outcome
// is left as it was, so it does not describe this start.
void ServerApplication::startSession() {
    sessionMgr->startSession(USBchecked.load());
}

void ServerApplication::startSession(bool useUsb) {
    // Must be stored first, because the call below reads the link type from this member.
    USBchecked.store(useUsb);
    startSession();
}

void ServerApplication::setUSBoption(bool usb) {
    // Takes effect at the next start without arguments; a link already open is not switched. The
    // call builds the application object if there is none yet.
    getInstance().USBchecked.store(usb);
}

void ServerApplication::startCommunicationSession() {
    getInstance().startSession();
}

void ServerApplication::stopSession(int /*aTimeout*/) {
    // The POR command needs the open link, so it goes out before the session manager closes it.
    sendPorAndWait(5000);
    sessionMgr->stopSession();
    stimulationSvc->sessionStopped();
    // Transactions queued for the closed link are void; dropping them also ends a
    // handshake still waiting for its answer, so it is over (and has signalled)
    // before the next start begins.
    commandMgr->getTransactionManagerThread().dropQueued("at the session stop");
    {
        // The manager goes only after the queue has been dropped, when no handshake is waiting on
        // it any more. The inner block releases the lock before recording is stopped.
        std::lock_guard lock(trustMutex);
        trustMgr.reset();
    }
    stopLoggingData();
}

void ServerApplication::sendPorAndWait(int /*aTimeout*/) {
    KestLib::Transaction por;
    por.addCommand(KestLib::Command(KestLib::POR, KestLib::POR_POR));
    log().info("Sending POR Commmand!!");
    // The waiting form of send() holds the caller back, so that stopSession() gives the device
    // time to answer before the link closes.
    por.send("POR Command", true, 5000);
    log().info("POR Commmand response received, OK to close the connection.");
}

int ServerApplication::sendSynchedTransaction(KestLib::Transaction& theTrans,
                                              const std::string& theTransMsg, int theTimeOut) {
    if (!theTrans.send(theTransMsg, true, theTimeOut)) {
        log().error(
            "{}() transaction timeout expired, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED",
            theTransMsg);
        return METHOD_PROCESSING_TIMEOUT_EXPIRED;
    }
    // Reading also clears the code, so an error of this transaction is not reported again for the
    // next one. It is fetched only after send() succeeded, and 0 means the device reported no
    // error.
    const int code = commandMgr->getAndClearLastErrorCode();
    if (code != 0) {
        log().error("Firmware reported error on {}() transaction, errorCode = 0x{}", theTransMsg,
                    KestLib::hexX(static_cast<std::uint32_t>(code)));
    }
    return code;
}

void ServerApplication::startHandshake() {
    // Held from the check to the new manager, so two link-ups at the same time cannot both create
    // one.
    std::lock_guard lock(trustMutex);
    // One handshake runs at a time; one still waiting for its answer completes on
    // the new link, so it is kept.
    if (trustMgr && TrustManager::isTrustThreadActive()) return;
    // Destroys the old manager before the new one is built; the assignment alone would construct
    // the new one while the old still existed.
    trustMgr.reset();
    trustMgr = std::make_unique<TrustManager>(*commandMgr, *this, sessionMgr->isUsbConnection(),
                                              TrustModes::DEVELOPMENT);
}

int ServerApplication::readAndApplyKestConfigFile(const std::string& name) {
    log().debug("readAndApplyKestConfigFile():  opening attempt on file = {}", name);
    // Frees the file read before, so raw pointers to it end here. The new object stays even when
    // reading fails, which is why users must look at the error code and not only at the pointer.
    // Nothing is sent to the device by this method; applyStimDataFromConfigFile() hands the data
    // on later.
    theKestConfigFile = std::make_unique<KestLib::KestConfigFile>(name);
    theKestConfigFileErrorCode = theKestConfigFile->readFile();
    log().debug("readAndApplyKestConfigFile():  this.theKestConfigFile.readFile() returns {}",
                theKestConfigFileErrorCode);
    theKestConfigFile->closeFile();  // also after a failed read
    return theKestConfigFileErrorCode;
}

int ServerApplication::applyStimDataFromConfigFile() {
    // The pointer is null until a first file has been read, and the service has to cope with that.
    return stimulationSvc->applyStimDataFromConfigFile(theKestConfigFile.get(),
                                                       theKestConfigFileErrorCode);
}

int ServerApplication::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    return stimulationSvc->performEmergencyStop(aTimeOut, synchronizedSend);
}
int ServerApplication::getValidAmplitudeValues(int arraySize, int* pValidValues) {
    return stimulationSvc->getValidAmplitudeValues(arraySize, pValidValues);
}
int ServerApplication::getValidPulseWidthValues(int arraySize, int* pValidValues) {
    return stimulationSvc->getValidPulseWidthValues(arraySize, pValidValues);
}
int ServerApplication::getValidPulseFrequencyValues(int arraySize, int* pValidValues) {
    return stimulationSvc->getValidPulseFrequencyValues(arraySize, pValidValues);
}
int ServerApplication::getValidNumPulseValues(int arraySize, int* pValidValues) {
    return stimulationSvc->getValidNumPulseValues(arraySize, pValidValues);
}
int ServerApplication::configureStimChannel(const std::string& theStimFileName) {
    return stimulationSvc->configureStimChannel(theStimFileName);
}

int ServerApplication::applySenseDataFromConfigFile(bool) {
    if (theKestConfigFileErrorCode != 0) return theKestConfigFileErrorCode;
    notYetBuilt("applySenseDataFromConfigFile");
    return METHOD_SUCCESS;
}

int ServerApplication::configureDefaultSensing(bool) {
    notYetBuilt("configureDefaultSensing");
    return METHOD_SUCCESS;
}

void ServerApplication::startEnsSimulator() {
    // The thread is detached, so the caller neither waits nor learns of a failure. The lambda
    // captures nothing and thus depends on no application object. An exception leaving it would
    // end the whole process through std::terminate, so standard exceptions are caught inside and
    // logged.
    std::thread([] {
        try {
            KestLib::SimulatorProcess::startWithoutWaiting(
                KestLib::SimulatorProcess::defaultProgramPath());
        } catch (const std::exception& e) {
            KestLib::KestLogger::getLogger("ensSimClient")
                .info("ensSimClient exception, e = {}", e.what());
        }
    }).detach();
}

void ServerApplication::setupIpcProducer() {
    notYetBuilt("setupIpcProducer");
}
void ServerApplication::closeIpcProducer() {
    notYetBuilt("closeIpcProducer");
}
void ServerApplication::stopLoggingData() {
    notYetBuilt("stopLoggingData");
}

void ServerApplication::setWaveformEnabled(int index, bool enabled) {
    // With NUM_WAVEFORMS at 4, indexes 0 to 3 are stored; -1 or 4 is ignored without an error.
    if (index >= 0 && index < NUM_WAVEFORMS) enableWaveforms[index] = enabled;
}
bool ServerApplication::isWaveformEnabled(int index) {
    // The range test stands before the array access, so an index outside 0 to 3 reads nothing and
    // counts as disabled.
    return index >= 0 && index < NUM_WAVEFORMS && enableWaveforms[index];
}
bool ServerApplication::isSomeWaveformEnabled() {
    for (bool e : enableWaveforms)
        if (e) return true;
    return false;
}
void ServerApplication::configureAllWaveforms() {
    notYetBuilt("configureAllWaveforms");
}
void ServerApplication::simpleStimOnOff(std::uint32_t, const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimOnOff");
}
void ServerApplication::reconfigureWaveform(int) {
    notYetBuilt("reconfigureWaveform");
}
void ServerApplication::simpleStimNow(const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimNow");
}
void ServerApplication::simpleStimNowAtSampleCount(std::uint32_t,
                                                   const std::vector<std::uint8_t>&) {
    notYetBuilt("simpleStimNowAtSampleCount");
}
void ServerApplication::simpleStimAtSampleCount(std::uint32_t, bool) {
    notYetBuilt("simpleStimAtSampleCount");
}
void ServerApplication::configureSense(std::uint16_t, std::uint8_t, std::uint8_t) {
    notYetBuilt("configureSense");
}

}  // namespace ServerModel
