/*
 * Connects the application's stimulation calls to the model in manager_, and the model back to the
 * device. Calls such as stopStim() take callMutex_, let followLink() reset the model if the device
 * link is a new one, and then hand over to manager_. In the other direction manager_ uses this
 * object as its host to send transactions, set stimulation flags and show messages, while the
 * command manager reports status to it through the listeners set in the constructor. The emergency
 * stop goes around both the lock and the model.
 */
#include "core/StimulationService.h"

#include <algorithm>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "core/ServerApplication.h"
#include "kestlib.h"
#include "protocol/CommandManager.h"
#include "protocol/Link.h"
#include "protocol/wire/Command.h"
#include "protocol/wire/MessageIds.h"

namespace ServerModel {
namespace {
using namespace KestLib::Types;

KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}
}  // namespace

// manager_ is built with a reference to this object as its host, and is registered as a listener
// only in the body, when it is complete.
StimulationService::StimulationService(ServerApplication& app, CommandManager& commandManager)
    : app_(app), commandManager_(commandManager), manager_(*this) {
    commandManager_.setStimStatusListener(&manager_);
    pendedListener_ = commandManager_.add_PendedCmdStatusEvent(
        [this](CommandManager&, const PendedCmdStatusArgs& args) {
            manager_.pendedCmdStatusEventReceived(args.SequenceNum);
        });
}

StimulationService::~StimulationService() {
    // Both registrations lead to manager_, so they are withdrawn here, before the members are
    // destroyed; a later status event would otherwise reach a dead object.
    commandManager_.remove_PendedCmdStatusEvent(pendedListener_);
    commandManager_.setStimStatusListener(nullptr);
}

// ---- StimHost ----

void StimulationService::queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                                          const std::string& label) {
    commandManager_.sendTransaction(t, label);
}

int StimulationService::sendSynchronized(const std::shared_ptr<KestLib::Transaction>& t,
                                         const std::string& label, int timeoutMs) {
    return app_.sendSynchedTransaction(*t, label, timeoutMs);
}

bool StimulationService::isStreamingMode() const {
    return commandManager_.streamMessageProcessor().isStreamingMode();
}

void StimulationService::setStimInProgress(bool inProgress) {
    commandManager_.setStimInProgress(inProgress);
}

void StimulationService::setForceOneUpdate(bool force) {
    commandManager_.setForceOneUpdate(force);
}

void StimulationService::displayMessageBox(const std::string& caption, const std::string& text,
                                           bool useErrorIcon) {
    app_.getViewCallbackHandler().displayMessageBox(caption, text, useErrorIcon);
}

// ---- Exports ----

int StimulationService::setSafetyMaxAmplitudeLimit(const std::string& name, int& newMax) {
    // The lock comes first because followLink() reads and writes link_. followLink() comes before
    // the manager call so that the call is not worked out from slot states that belonged to an
    // earlier link. The other methods that use both keep this order.
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.setSafetyMaxAmplitudeLimit(name, newMax);
}

// Builds its own transaction and sends it without manager_. aTimeOut counts only for the
// synchronized send; without it, 0 means that send() reported success, not that the device
// answered.
int StimulationService::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    // No lock of the model: this must get through while another call waits.
    KestLib::Transaction stop;
    stop.addCommand(KestLib::Command(KestLib::EMERGENCY_STOP, 0));
    if (!synchronizedSend) return stop.send("performEmergencyStop") ? 0 : SESSION_STARTED_TIMEOUT;
    const int rc = app_.sendSynchedTransaction(stop, "performEmergencyStop", aTimeOut);
    // Not written (no link, a stuck write) or not answered in time: not delivered.
    if (rc == METHOD_PROCESSING_TIMEOUT_EXPIRED || rc == SESSION_NOT_STARTED_ERROR)
        return SESSION_STARTED_TIMEOUT;
    return rc;  // 0, or the device's refusal: never reported as a stop that happened
}

int StimulationService::setWaveformName(const std::string& name, int& amp, int& pw, int& pulseFreq,
                                        int& numPulses, int& burstFreq) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.setWaveformName(name, amp, pw, pulseFreq, numPulses, burstFreq);
}

int StimulationService::assignWaveformToChannel(const std::string& waveformName,
                                                const std::string& channelName) {
    std::lock_guard lock(callMutex_);
    return manager_.assignWaveformToChannel(waveformName, channelName);
}

int StimulationService::setPulseWidth(int& pw) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.setPulseWidth(pw);
}

int StimulationService::stimulateForDuration(const std::string& name, int durationInMs,
                                             int delayInMs) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.stimulateForDuration(name, durationInMs, delayInMs);
}

int StimulationService::stimulateForNumBursts(const std::string& name, int numberOfBursts,
                                              int delayInMs) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.stimulateForNumBursts(name, numberOfBursts, delayInMs);
}

int StimulationService::stopStim(const std::string& name, int theTimeOut) {
    // Held until the manager returns, so a long stop makes the other calls that need this mutex
    // wait.
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.stopStim(name, theTimeOut);
}

int StimulationService::stopAllStim(int theTimeOut) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.stopAllStim(theTimeOut);
}

int StimulationService::changeWaveform(const std::string& name, int& amp, int& pw, int& pulseFreq,
                                       int& numPulses, int& burstFreq) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.changeWaveform(name, amp, pw, pulseFreq, numPulses, burstFreq);
}

int StimulationService::changeWaveformAssignment(const std::string& waveformName,
                                                 const std::string& stimChannelName) {
    std::lock_guard lock(callMutex_);
    followLink();
    return manager_.changeWaveformAssignment(waveformName, stimChannelName);
}

int StimulationService::numWaveformsAvailable(int& numAvailable) {
    return manager_.numWaveformsAvailable(numAvailable);
}

int StimulationService::isBusy(const std::string& name, int& busy) {
    return manager_.isStimChannelBusy(name, busy);
}

int StimulationService::copyValidValues(const std::vector<int>& theValidValues, int arraySize,
                                        int* pValidValues) {
    // Tested before the pointer, so a null pointer with size 0 or less is accepted and nothing is
    // written.
    if (arraySize <= 0) return 0;
    if (!pValidValues) throw KestLib::KestError("NULL pointer passed as validValues");
    // The cast is valid only after the test above: a negative size would turn into a huge unsigned
    // one.
    const auto size = static_cast<std::size_t>(arraySize);
    // Fills exactly arraySize elements and returns 0 also when the list is cut short. Valid values
    // 10, 20, 30 give 10, 20, 30, 0, 0 for size 5 and 10, 20 for size 2.
    const std::size_t n = std::min(size, theValidValues.size());
    std::copy_n(theValidValues.begin(), n, pValidValues);
    std::fill(pValidValues + n, pValidValues + size, 0);
    return 0;
}

int StimulationService::getValidAmplitudeValues(int arraySize, int* p) {
    return copyValidValues(AmplitudeType::getValidValues(), arraySize, p);
}
int StimulationService::getValidPulseWidthValues(int arraySize, int* p) {
    return copyValidValues(PulseWidthType::getValidValues(), arraySize, p);
}
int StimulationService::getValidPulseFrequencyValues(int arraySize, int* p) {
    return copyValidValues(PulseFrequencyType::getValidValues(), arraySize, p);
}
int StimulationService::getValidNumPulseValues(int arraySize, int* p) {
    return copyValidValues(NumPulsesType::getValidValues(), arraySize, p);
}

// ---- Application services ----

int StimulationService::configureStimChannel(const std::string& theStimFileName) {
    // No exception leaves this method: whatever the manager throws is logged and becomes an error
    // code. The lock lives inside the try block, so it is released before the logging.
    try {
        std::lock_guard lock(callMutex_);
        return manager_.addStimChannel(theStimFileName);
    } catch (...) {
        log().error("configureStimChannel exception, e = {}",
                    KestLib::describeFailure(std::current_exception()));
        log().error("configureStimChannel returning error METHOD_EXECUTION_EXCEPTION");
        return METHOD_EXECUTION_EXCEPTION;
    }
}

int StimulationService::getWaveformData(const std::string& waveformName, int dataMemberIndex) {
    std::lock_guard lock(callMutex_);
    const auto w = manager_.getStimWaveform(waveformName);
    if (!w) return WAVEFORM_NOT_FOUND_ERROR;
    return w->getWaveformData(dataMemberIndex);
}

int StimulationService::applyStimDataFromConfigFile(const KestLib::KestConfigFile* file,
                                                    int fileErrorCode) {
    // An error from loading the file is passed on first, ahead of the null test, so the caller
    // gets the more exact reason. In both cases the model is left untouched.
    if (fileErrorCode != 0) return fileErrorCode;
    if (!file) return CFILE_FILE_NOT_YET_LOADED_ERROR;
    std::lock_guard lock(callMutex_);
    const int rc = manager_.applyConfigFileData(*file);
    if (rc != 0)
        log().debug(
            "applyStimDataFromConfigFile():  StimConfigManager.applyConfigFileData() returns {}",
            rc);
    return rc;
}

// Call with callMutex_ held. Without a link nothing changes and link_ keeps its value, so the
// reset waits for the first call that finds a different link. With link A, then none, then B, the
// model is reset at A and at B, not in between. An expired link_ locks to null and therefore also
// counts as different.
void StimulationService::followLink() {
    const std::shared_ptr<Link> now = commandManager_.currentLink();
    if (!now || link_.lock() == now) return;
    link_ = now;
    // A new device state: nothing queued before this link reaches the device
    // (the queue drops it), so no slot runs what was asked for without a link.
    manager_.deviceStateUnknown(true);
}

}  // namespace ServerModel
