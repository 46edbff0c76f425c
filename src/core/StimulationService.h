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
// does not wait for it). performEmergencyStop takes neither that lock nor
// waits for a stimulation call: it holds the transaction queue, withdraws
// what would start or change stimulation, writes its command directly, past
// the queue, also while another thread waits inside a stimulation call, and
// only after its answer takes the model's short lock to mark the slots
// stopped. The valid-value lists are immutable and read without a lock.
//
// The stimulation journal (docs/stimulation.md) is written here: the data
// folder's StimulationJournal.txt, owner-only, one line per event.

#include <memory>
#include <mutex>
#include <string>

#include "base/JournalFile.h"
#include "base/OutcomeText.h"
#include "config/KestConfigFile.h"
#include "core/SessionObserver.h"
#include "protocol/ListenerList.h"
#include "stim/StimConfigManager.h"
#include "stim/StimEventSink.h"
#include "stim/StimHost.h"

namespace ServerModel {

class CommandManager;
class Link;
class SynchedSender;
class ViewInterface;

class StimulationService final : public SessionObserver, private KestLib::Types::StimHost {
  public:
    // NUM_WAVEFORMS: the device's waveform slots.
    static constexpr int NUM_WAVEFORMS = KestLib::Types::StimConfigManager::NUM_WAVEFORMS;

    // commandManager: queued sends and the device's notifications; synched: the
    // emergency stop's send; view: message boxes; events: where what is sent
    // for a slot is reported (none: nowhere; it outlives the service).
    StimulationService(CommandManager& commandManager, SynchedSender& synched, ViewInterface& view,
                       KestLib::Types::StimEventSink* events = nullptr);
    ~StimulationService() override;
    StimulationService(const StimulationService&) = delete;
    StimulationService& operator=(const StimulationService&) = delete;

    KestLib::Types::StimConfigManager& configManager() { return manager_; }
    static constexpr const char* JOURNAL_FILE = "StimulationJournal.txt";

    // Runs `op` on the configuration manager as a stimulation call: serialised
    // with the stimulation exports.
    template <class Op>
    decltype(auto) withModel(Op&& op) {
        std::lock_guard lock(callMutex_);
        return std::forward<Op>(op)(manager_);
    }

    // ---- The stimulation exports ----
    // `text` (the caller's debug string) receives what the model has to say
    // (StimConfigManager), and once a journal that cannot be written.
    int setSafetyMaxAmplitudeLimit(const std::string& stimChannelName, int& newMaxInMicroAmps,
                                   KestLib::OutcomeText* text = nullptr);
    // EMERGENCY_STOP, sent synchronised with the limit aTimeOut (or queued): 0
    // when the device answered it, the device's error code when it refused it,
    // SESSION_STARTED_TIMEOUT when no answer came (at once without a link).
    // Synchronised, it first holds the queue and withdraws every queued start
    // or change; once answered every slot is stopped and free.
    int performEmergencyStop(int aTimeOut, bool synchronizedSend = true);
    int setWaveformName(const std::string& waveformName, int& amp, int& pw, int& pulseFreq,
                        int& numPulses, int& burstFreq, KestLib::OutcomeText* text = nullptr);
    int assignWaveformToChannel(const std::string& waveformName, const std::string& channelName,
                                KestLib::OutcomeText* text = nullptr);
    int setPulseWidth(int& newPwInMicroseconds, KestLib::OutcomeText* text = nullptr);
    int stimulateForDuration(const std::string& stimChannelName, int durationInMs, int delayInMs,
                             KestLib::OutcomeText* text = nullptr);
    int stimulateForNumBursts(const std::string& stimChannelName, int numberOfBursts, int delayInMs,
                              KestLib::OutcomeText* text = nullptr);
    int stopStim(const std::string& stimChannelName, int theTimeOut,
                 KestLib::OutcomeText* text = nullptr);
    int stopAllStim(int theTimeOut, KestLib::OutcomeText* text = nullptr);
    int changeWaveform(const std::string& waveformName, int& amp, int& pw, int& pulseFreq,
                       int& numPulses, int& burstFreq, KestLib::OutcomeText* text = nullptr);
    int changeWaveformAssignment(const std::string& waveformName,
                                 const std::string& stimChannelName,
                                 KestLib::OutcomeText* text = nullptr);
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

    // SessionObserver: the device's power-on reset was answered: every slot is free.
    void deviceWasReset() override;

  private:
    // The emergency stop went out (its answer may be outstanding).
    void postEmergencyStop(std::string detail, int sequenceNumber);
    // A journal that cannot be written is told once, in the caller's text.
    KestLib::OutcomeText* withJournalProblem(KestLib::OutcomeText* text);

    // StimHost
    void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                          const std::string& label) override;
    int queueAndWait(std::shared_ptr<KestLib::Transaction> t, const std::string& label,
                     int timeoutMs) override;
    std::uint64_t emergencyState() const override;
    bool linkUp() const override;
    std::string noLinkText() const override;
    std::int64_t nowMs() const override;
    void journal(const std::string& line) override;
    bool isStreamingMode() const override;
    void setStimInProgress(bool inProgress) override;
    void setForceOneUpdate(bool force) override;
    void displayMessageBox(const std::string& caption, const std::string& text,
                           bool useErrorIcon) override;

    CommandManager& commandManager_;
    SynchedSender& synched_;
    ViewInterface& view_;
    KestLib::Types::StimEventSink* events_;
    KestLib::JournalFile journal_;
    KestLib::Types::StimConfigManager manager_;
    std::recursive_mutex callMutex_;
    ListenerId pendedListener_ = 0;
};

}  // namespace ServerModel
