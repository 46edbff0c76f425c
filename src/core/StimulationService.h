#pragma once
// StimulationService: the application object's stimulation services and the
// one entry point of the stimulation exports. It owns the stimulation
// configuration manager, feeds it the device status and the reports of
// executed delayed stops, gives it the application's sending, and adds what
// belongs to the application: the emergency stop, the valid-value lists, the
// channel definition files and the stimulation part of the experiment
// configuration.
//
// Threads: the stimulation calls may come from several threads at once; one
// lock serialises them (a call made from inside a callback of the same thread
// does not wait for it). performEmergencyStop takes no lock of the model:
// it writes its command directly, past the transaction queue, also while
// another thread waits inside a stimulation call. The valid-value lists are
// immutable and read without a lock.

#include <memory>
#include <mutex>
#include <string>

#include "config/KestConfigFile.h"
#include "protocol/ListenerList.h"
#include "stim/StimConfigManager.h"
#include "stim/StimHost.h"

namespace ServerModel {

class CommandManager;
class Link;
class ServerApplication;

class StimulationService final : private KestLib::Types::StimHost {
  public:
    StimulationService(ServerApplication& app, CommandManager& commandManager);
    ~StimulationService() override;
    StimulationService(const StimulationService&) = delete;
    StimulationService& operator=(const StimulationService&) = delete;

    KestLib::Types::StimConfigManager& configManager() { return manager_; }
    // Runs `op` on the configuration manager as a stimulation call: serialised
    // with the stimulation exports, after the slots followed the link.
    template <class Op>
    decltype(auto) withModel(Op&& op) {
        std::lock_guard lock(callMutex_);
        followLink();
        return std::forward<Op>(op)(manager_);
    }

    // ---- The stimulation exports ----
    int setSafetyMaxAmplitudeLimit(const std::string& stimChannelName, int& newMaxInMicroAmps);
    // EMERGENCY_STOP, sent synchronised with the limit aTimeOut (or queued): 0
    // when the device answered it, the device's error code when it refused it,
    // SESSION_STARTED_TIMEOUT when no answer came (at once without a link).
    int performEmergencyStop(int aTimeOut, bool synchronizedSend = true);
    int setWaveformName(const std::string& waveformName, int& amp, int& pw, int& pulseFreq,
                        int& numPulses, int& burstFreq);
    int assignWaveformToChannel(const std::string& waveformName, const std::string& channelName);
    int setPulseWidth(int& newPwInMicroseconds);
    int stimulateForDuration(const std::string& stimChannelName, int durationInMs, int delayInMs);
    int stimulateForNumBursts(const std::string& stimChannelName, int numberOfBursts,
                              int delayInMs);
    int stopStim(const std::string& stimChannelName, int theTimeOut);
    int stopAllStim(int theTimeOut);
    int changeWaveform(const std::string& waveformName, int& amp, int& pw, int& pulseFreq,
                       int& numPulses, int& burstFreq);
    int changeWaveformAssignment(const std::string& waveformName,
                                 const std::string& stimChannelName);
    int numWaveformsAvailable(int& numAvailable);
    int isBusy(const std::string& stimChannelName, int& isBusy);
    // Copy the first arraySize entries of the list (ascending), then zeros; 0.
    int getValidAmplitudeValues(int arraySize, int* pValidValues);
    int getValidPulseWidthValues(int arraySize, int* pValidValues);
    int getValidPulseFrequencyValues(int arraySize, int* pValidValues);
    int getValidNumPulseValues(int arraySize, int* pValidValues);

    // ---- Application services ----
    // A channel definition file: the manager's result, or METHOD_EXECUTION_EXCEPTION.
    int configureStimChannel(const std::string& theStimFileName);
    // The requested value of a parameter of a registered waveform (0 amplitude, 1
    // pulse width, 2 pulse frequency, 3 pulses, 4 burst frequency), or
    // WAVEFORM_NOT_FOUND_ERROR / WAVEFORM_ATTRIBUTE_NOT_FOUND_ERROR.
    int getWaveformData(const std::string& waveformName, int dataMemberIndex);
    // The channels of the experiment configuration read last (fileErrorCode: the
    // result of reading it, passed through when not 0).
    int applyStimDataFromConfigFile(const KestLib::KestConfigFile* file, int fileErrorCode);

    static int copyValidValues(const std::vector<int>& theValidValues, int arraySize,
                               int* pValidValues);

  private:
    // Before a call that may send: on a link other than the one the slots last
    // programmed (a new session, maybe another device, after a reset), nothing
    // the slots hold is known and no slot runs.
    void followLink();

    // StimHost
    void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                          const std::string& label) override;
    int sendSynchronized(const std::shared_ptr<KestLib::Transaction>& t, const std::string& label,
                         int timeoutMs) override;
    bool isStreamingMode() const override;
    void setStimInProgress(bool inProgress) override;
    void setForceOneUpdate(bool force) override;
    void displayMessageBox(const std::string& caption, const std::string& text,
                           bool useErrorIcon) override;

    ServerApplication& app_;
    CommandManager& commandManager_;
    KestLib::Types::StimConfigManager manager_;
    std::recursive_mutex callMutex_;
    ListenerId pendedListener_ = 0;
    std::weak_ptr<Link> link_;  // guarded by callMutex_
};

}  // namespace ServerModel
