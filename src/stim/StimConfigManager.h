#pragma once
// StimConfigManager: the stimulation engine behind the exported stimulation
// functions. It keeps the registries (channels by name, waveforms by name,
// which waveform is assigned to which channel, the safety limit of each
// channel) and the table of the ENS's four waveform slots; it creates and
// changes waveforms, assigns them, starts a channel's waveform in a free
// slot, stops slots, and tracks which slots are busy from its own actions,
// from the device's answers to them and from what the device reports.
//
// Threads. Every operation takes the manager's lock for its own work only:
// the lock is never held while a transaction is queued or a stop waits for
// its answer, nor while warnings, journal lines and the stimulation status
// event go out. So the receive thread, which reports the device status
// (StimStatusListener), executed delayed commands
// (pendedCmdStatusEventReceived) and the answers to the manager's own
// transactions (their finished handlers), is never held up by a caller
// waiting for an answer. Serialising the callers of several threads against
// each other is the application's (one call at a time keeps the commands of
// one operation together on the queue).
//
// Safety rules (docs/stimulation.md, "What the device runs"):
//  - a slot is free only once the device confirmed it stopped (a stop's
//    answer, the report of its delayed stop, a status block showing it idle
//    after its start was seen, a confirmed emergency stop or reset); a
//    refused or unanswered stop leaves it busy, and a repeated stop sends
//    again;
//  - every stop goes through the transaction queue, after every earlier
//    command of its slot; a stop during a start's delay also switches the
//    slot's mode off, so that the delayed start is refused when due;
//  - a slot is not handed out again while transactions of it are unanswered or
//    delayed commands sent for it are not reported;
//  - a transaction that starts stimulation or changes a running waveform is
//    written once, with its own time-out; without its answer the slots it
//    addressed are stopped and read busy until that stop is answered;
//  - any refusal makes the slot forget what the device holds; a refused
//    start frees the slot, a refused change stops it;
//  - without a link, calls that would send fail at once
//    (SESSION_NOT_STARTED_ERROR); while an emergency stop waits for its answer,
//    starts and changes are refused (WAVEFORM_NOT_AVAILABLE_ERROR);
//  - every start, change, stop, emergency stop, refusal and answer is
//    journaled (StimHost::journal).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/OutcomeText.h"
#include "config/KestConfigFile.h"
#include "protocol/ListenerList.h"
#include "protocol/StimStatusListener.h"
#include "stim/StimChannel.h"
#include "stim/StimConfiguration.h"
#include "stim/StimEventSink.h"
#include "stim/StimHost.h"
#include "stim/StimWaveform.h"

namespace KestLib::Types {

struct StimStatusArgs {
    int slot = 0;                      // the slot configuration concerned
    std::uint8_t WaveformIndex = 255;  // its waveform's slot
    bool StimOn = false;
    WaveformMode Mode = WaveformMode::OFF;
};

// A copy of one slot's state, for callers outside the manager.
struct SlotView {
    bool busy = false;
    bool stopRequested = false;  // a stop was sent and is not answered yet
    bool stateUnknown = false;   // the device's state of the slot is not known
    int unanswered = 0;          // transactions of the slot not answered yet
    int pendedOutstanding = 0;   // delayed commands sent and not reported yet
    bool available = true;       // a start may take it
    bool simpleStimSelected = false;
    WaveformMode mode = WaveformMode::OFF;
    std::string channel;
    std::string previousChannel;
    std::string waveform;
    std::uint16_t pendedStopSequenceNum = 0;
    int durationInMs = 0;
    int delayInMs = 0;
    int numBursts = 0;
};

// Names in insertion order with a lookup by name.
template <class T>
class OrderedRegistry {
  public:
    T* find(const std::string& name) {
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const T* find(const std::string& name) const {
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    bool contains(const std::string& name) const { return index_.count(name) != 0; }
    // Adds, or replaces in place (keeping the position).
    void put(const std::string& name, T value) {
        if (T* existing = find(name)) {
            *existing = std::move(value);
            return;
        }
        index_.emplace(name, items_.size());
        items_.emplace_back(name, std::move(value));
    }
    void clear() {
        items_.clear();
        index_.clear();
    }
    std::size_t size() const { return items_.size(); }
    const std::vector<std::pair<std::string, T>>& items() const { return items_; }

  private:
    std::vector<std::pair<std::string, T>> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

class StimConfigManager final : public ServerModel::StimStatusListener, private SlotContext {
  public:
    static constexpr int NUM_WAVEFORMS = 4;
    static constexpr int NO_WAVEFORM_VALUE = NUM_WAVEFORMS + 1;
    static constexpr std::uint8_t USE_BITS_DIRECTLY_BIT_VALUE = 0x80;
    static constexpr const char* PENDING_COMMAND_CHANNEL_STR = "Pending";
    static constexpr const char* TEST_STIM_CHANNEL_ALL_OFF = "All-Off";
    static constexpr const char* TEST_STIM_CHANNEL1 = "Test_E3-4";
    static constexpr const char* TEST_STIM_CHANNEL2 = "Test_E14-15";
    static constexpr const char* TEST_STIM_CHANNEL3 = "Test_E1-2-3-4";
    static constexpr const char* TEST_STIM_CHANNEL4 = "Test_E1-2";
    static constexpr const char* SS_WAVEFORM_PREFIX = "SA_SimpleStim";
    static constexpr const char* SS_STIM_NOW_WF_PREFIX = "SA_SimpleStimNow";
    static constexpr const char* SS_STIM_CHANNEL_PREFIX = "SS_Chn-";
    static constexpr int COMMON_PULSE_WIDTH_DEFAULT = 300;
    // The time-out of every stimulation transaction; one that starts or changes
    // stimulation is written once and, without its answer by then, its slots are
    // stopped.
    static constexpr int STIM_TRANSACTION_TIMEOUT_MS = 2000;
    // A delayed command the device has not reported this long after it was due
    // no longer keeps its slot from being handed out, once a status block shows
    // the slot idle.
    static constexpr int PENDED_REPORT_MARGIN_MS = 2000;
    // A channel definition file is a header and a line per pair; a file this
    // large is no such file.
    static constexpr std::size_t MAXIMUM_CHANNEL_FILE_SIZE = 1024 * 1024;

    using StimStatusHandler = ServerModel::ListenerList<StimConfigManager, StimStatusArgs>::Handler;

    // events: where starts, changes, stops and refused starts are reported
    // (none: nowhere); it outlives the manager.
    explicit StimConfigManager(StimHost& host, StimEventSink* events = nullptr);
    ~StimConfigManager() override;
    StimConfigManager(const StimConfigManager&) = delete;
    StimConfigManager& operator=(const StimConfigManager&) = delete;

    // ---- Registries ----
    std::vector<std::string> getStimChannels() const;
    std::optional<StimChannel> getStimChannel(const std::string& aStimChannelName) const;
    // Loads a channel definition file (also tried in the data folder): the
    // number of registered channels minus 1, STIM_CONFIG_FILE_NOT_FOUND, or -1
    // when the file cannot be read or registered (also when it is not a regular
    // file: a FIFO or a device is refused without being read).
    int addStimChannel(const std::string& aStimFileName);
    void addStimChannelsFromDisk(const std::string& directoryName);
    // Channels of the experiment configuration: 0 or
    // CFILE_STIM_CHANNEL_DUPLICATED_ERROR (earlier channels stay registered).
    // Throws KestError for a contact number the file's contact map lacks.
    int applyConfigFileData(const KestConfigFile& theKestConfigFile);
    // Empties the registries: channels, waveforms, assignments and the
    // channels' safety limits (not the slot table).
    void clearAllStimData();
    // clearAllStimData unless a slot stimulates: the busy slots, none when the
    // registries were emptied (a configuration file is loaded again next).
    std::vector<int> clearAllStimDataUnlessStimulating();
    // Throws KestError when the name is registered already.
    int addStimWaveform(const std::string& aWaveformName, const StimWaveform& aStimWaveform);
    // A copy of the registered waveform, or none.
    std::optional<StimWaveform> getStimWaveform(const std::string& aWaveformName) const;
    std::optional<std::string> getAssignment(const std::string& aStimChannelName) const;
    // The safety limit set for the channel (µA on the grid), or none.
    std::optional<int> getChannelSafetyLimit(const std::string& aStimChannelName) const;
    SlotView getSlot(int aWaveformIndex) const;

    // ---- Stimulation operations (the in/out integers are written back) ----
    // `text`, when given, receives the outcome in words for the caller's debug
    // string (why nothing was sent; what an earlier call's answer showed); it
    // is left alone when there is nothing to say.
    int setWaveformName(const std::string& aWaveformName, int& ampInMicroAmp, int& pwInMicroSec,
                        int& pulseFreqInMilliHz, int& numPulses, int& burstFreqInMilliHz,
                        OutcomeText* text = nullptr);
    int changeWaveform(const std::string& aWaveformName, int& newAmpInMicroAmp,
                       int& newPwInMicroseconds, int& newPulseFreqInMilliHz, int& newNumPulses,
                       int& newBurstFreqInMilliHertz, OutcomeText* text = nullptr);
    // Refuses, with the warning of the limit broken
    // (AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING), a waveform whose amplitude
    // the channel's contacts cannot carry at its pulse width.
    int assignWaveformToChannel(const std::string& aWaveformName,
                                const std::string& aStimChannelName, OutcomeText* text = nullptr);
    // Refuses a waveform above the channel's safety limit or its
    // charge-density limit (the warning of the limit broken); nothing changes.
    int changeWaveformAssignment(const std::string& aWaveformName,
                                 const std::string& aStimChannelName, OutcomeText* text = nullptr);
    int setPulseWidth(int& newPwInMicroseconds, OutcomeText* text = nullptr);
    // The limit of the channel and of the waveform assigned to it now.
    int setSafetyMaxAmplitudeLimit(const std::string& aStimChannelName, int& newMaxAmpInMicroAmp,
                                   OutcomeText* text = nullptr);
    int stimulateForDuration(const std::string& aStimChannelName, int durationInMs, int delayInMs,
                             OutcomeText* text = nullptr);
    int stimulateForNumBursts(const std::string& aStimChannelName, int numberOfBursts,
                              int delayInMs, OutcomeText* text = nullptr);
    // aTimeOut 0 queues the stop and returns 0; otherwise the stop waits up to
    // aTimeOut ms for its own answer: 0, the device's code, or
    // METHOD_PROCESSING_TIMEOUT_EXPIRED. SESSION_NOT_STARTED_ERROR without a link.
    int stopStim(const std::string& aStimChannelName, int aTimeOut = 0,
                 OutcomeText* text = nullptr);
    int stopAllStim(int aTimeOut = 0, OutcomeText* text = nullptr);
    int isStimChannelBusy(const std::string& aStimChannelName, int& isBusy) const;
    int numWaveformsAvailable(int& numAvailable) const;

    int NumWaveformsAvail() const;
    void setNumWaveformsAvail(int n);
    bool AllowPulseWidthChangeOnTheFly() const;
    void setAllowPulseWidthChangeOnTheFly(bool allow);
    int commonPulseWidth() const;

    // ---- Slot usage ----
    void setDWStimUsage(int theWaveformIndex, bool isBusy);
    void setSimpleStimUsage(int theWaveformIndex, bool isBusy, std::uint32_t sampleCount = 0);
    void setSimpleStimDurationUsage(int theWaveformIndex, std::uint16_t seqNum);
    void setDwStim(int aWaveformIndex, bool dwEnabled);
    bool getDwStimEnabled(int aWaveformIndex) const;
    // The safety limit of every slot's current waveform, by the rule of the
    // per-channel form (a present amplitude above it comes down to it:
    // AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING); a limit outside the amplitude
    // range is refused with its code and changes nothing.
    int setSafetyMaxAmplitudeLimit(int newAmplitudeLimit);

    // ---- Simple stimulation (docs/stimulation.md, "Simple stimulation") ----
    // What simple stimulation needs in the registries: each slot gets a new
    // configuration with the burst waveform "SA_DWBM{i}" on channel "All-Off";
    // the built-in channels; the channel files (".stimcf") of the data folder;
    // the registered waveforms "SA_SimpleStim{i}" (assigned to "SS_Chn-{i}") and
    // "SA_SimpleStimNow{i}". Throws KestError and changes nothing when one of
    // those names is registered already (a second call) or a slot is stimulating
    // (its new configuration would lose track of it).
    void setupServerAppTabs();
    // The built-in channels ("All-Off", the test channels, "SS_Chn-0" to "-3");
    // throws KestError and registers nothing when one is registered already.
    void addSomeDefaultStimChannels();
    // Editor row theSettingsIndex of channel "SS_Chn-{waveformIndex}" now uses
    // list entry theSelectedIndex (0: none, k: electrode k - 1) as cathode
    // (cathode true) or anode, at the CS value of "SA_SimpleStim{i}"'s amplitude.
    // True when the row's other side used that electrode and was reset to none;
    // false without that channel (or for a row or electrode that cannot be one).
    bool applySSComboBoxSelection(int theSelectedIndex, int theSettingsIndex, int waveformIndex,
                                  bool cathode);
    // True when channel "SS_Chn-{i}" does not exist or none of its pairs but
    // excludeRowIndex uses the electrode.
    bool isSSElectrodeIndexUnused(int waveformIndex, int electrodeIndex,
                                  int excludeRowIndex = -1) const;
    // Queues the slot's simple-stimulation settings ("Configure{i}": the
    // parameters of "SA_SimpleStim{i}" and the CS block of "SS_Chn-{i}") and
    // selects the slot when the channel has pairs. False, sending nothing, when
    // the check of the slot's data fails (unless ignoreValidityCheck) or the
    // waveform has a parameter without a device value.
    bool configureOneWaveform(int waveformIndex, bool ignoreValidityCheck = false);
    // The slot takes "SA_SimpleStim{i}" on "SS_Chn-{i}"; what changed is queued
    // without a start or stop; the slot is selected.
    void reconfigureWaveform(int waveformIndex);
    // Switches on each selected idle slot and off each unselected busy one, and
    // runs the stim-now waveform of each slot whose bit is set in
    // stimNowBits[0], in one queued transaction; aSampleCount > 0 starts them at
    // that sample count. Sends nothing (and logs why) when nothing is to switch.
    void simpleStimOnOff(std::uint32_t aSampleCount, const std::vector<std::uint8_t>& stimNowBits);
    // Removes every pair of channel "SS_Chn-{i}" (nothing without it).
    void clearSimpleStimPairs(int waveformIndex);
    // The embedding program's selection of a slot for simpleStimOnOff.
    void setSimpleStimSelected(int waveformIndex, bool selected);

    // ---- Notifications from the device (receive thread) ----
    // A delayed command ran (errorCode 0) or was refused when due.
    void pendedCmdStatusEventReceived(std::uint16_t sequenceNum, std::uint32_t errorCode = 0);
    void setWaveformBusy(int waveform, bool busy) override;
    void setNumWaveformsAvailable(int count) override;
    // A new link: the first status block on it says what the device runs; a
    // slot busy there that the host cannot vouch for is stopped.
    void linkUp() override;
    // The link was lost: what the device holds and runs is unknown; busy slots
    // stay busy until a status block shows them idle or the device is reset.
    void linkLost() override;
    // The device was reset (its power-on reset was answered): every slot is
    // stopped and free, and nothing it held is known.
    void deviceWasReset();

    // ---- Emergency stop (any thread; never waits for a stimulation call) ----
    // Its answer came without error: every slot is stopped and free, delayed
    // commands are gone, and nothing the slots programmed is taken as held.
    void emergencyStopConfirmed();
    // Refused or unanswered: slots whose transactions it withdrew after they
    // were written are in an unknown state and get a stop.
    void emergencyStopNotConfirmed(int code);

    // The stimulation status event; handlers run on the thread that caused it,
    // after the manager's lock is released.
    ServerModel::ListenerId add_StimStatusEvent(StimStatusHandler handler);
    void remove_StimStatusEvent(ServerModel::ListenerId id);

  private:
    void clearRegistriesLocked();  // requires mutex_
    struct Effects;
    struct TxInfo;
    struct SlotTracking;
    class CallbackGate;
    template <class Body>
    int run(Body&& body, OutcomeText* text = nullptr);
    int apply(Effects& fx, int rc, OutcomeText* text);

    // Hands t to the queue after the lock (with its time-out, retry rule,
    // emergency-stop role and finished handler) and counts it against the slots
    // it addresses. journalBody: the journal line of the event, "" for none.
    void track(Effects& fx, std::shared_ptr<Transaction> t, TxInfo info, std::string label,
               std::string journalBody, int awaitMs = 0,
               std::vector<StimulationEvent> stimEvents = {});
    void transactionFinished(Transaction& t, const TxInfo& info);
    // A stop for the slots of `mask` (busy ones), queued; journaled as `event`.
    void queueStopLocked(std::uint8_t mask, bool all, const char* event, Effects& fx,
                         int awaitMs = 0);
    // The slot may be handed out by a start (delayed commands expired first).
    bool slotAvailable(int slot);
    // Refusals of a start or change for want of a link or during an emergency
    // stop: 0 when the call may send.
    int refuseSending(const char* operation, Effects& fx) const;
    // The lowest of the channel's safety limit and charge-density limit for w
    // (and w's own safety limit); 0 when w's amplitude is within them, else the
    // warning of the limit it breaks (the limit in `limit`).
    int checkChannelLimits(const StimWaveform& w, const std::string& channel, int& limit) const;
    // endedBy: the device ended the run by itself (an End event says how).
    void freeSlotLocked(int slot, Effects& fx, const char* endedBy = nullptr);
    void markUnknownLocked(int slot, const std::string& why, Effects& fx);
    // The registered channels besides `channel` of whose electrodes the device
    // may hold CS values in the slot.
    std::vector<std::string> channelsHeldBesides(const StimConfiguration& slot,
                                                 const std::string& channel) const;
    std::string journalSlot(int slot) const;
    std::string journalWaveform(const StimConfiguration& slot) const;
    // What the slot holds for the device now, as an event of `kind`.
    StimulationEvent slotEvent(StimulationAction kind, int slot, std::string detail = {}) const;

    // The safety limit newMax (a grid value) on w; a present amplitude above it
    // comes down to it on a copy that running slots and the registry take.
    int applySafetyLimit(const std::shared_ptr<StimWaveform>& w, int newMax, Effects& fx);
    int changeWaveformLocked(const std::shared_ptr<StimWaveform>& theWaveform, int& amp, int& pw,
                             int& freq, int& n, int& burst, Effects& fx);
    int sendStimCommand(const std::string& channel, int durationInMs, int numberOfBursts,
                        int delayInMs, Effects& fx);
    void setStimConfigState(int slot, bool isBusy, Effects& fx);
    int addStimChannelLocked(const std::string& fileName);
    void addStimChannelsFromDiskLocked(const std::string& directoryName);
    void addSomeDefaultStimChannelsLocked();
    void setSimpleStimUsageLocked(int theWaveformIndex, bool isBusy, std::uint32_t sampleCount,
                                  Effects& fx);
    // setStimConfiguration: slot i becomes a new configuration built on (and
    // binding) w; it keeps the picture of the CS registers the device holds.
    void replaceSlot(int i, std::shared_ptr<StimWaveform> w);
    StimConfiguration& slotAt(int waveformIndex) const;
    int firstFreeSlot();
    // The busy slots whose current waveform is w.
    std::vector<StimConfiguration*> slotsRunning(const std::shared_ptr<StimWaveform>& w) const;

    // SlotContext
    const StimChannel* findChannel(const std::string& name) const override;
    std::array<WaveformMode, 4> slotModes() const override;
    std::optional<WaveformMode> deviceMode(int slot) const override;
    void modesWritten(const std::array<WaveformMode, 4>& modes) override;
    bool isStreamingMode() const override;
    bool allowPulseWidthChangeOnTheFly() const override { return allowPulseWidthChangeOnTheFly_; }
    void setPendedStopSequenceNum(int slot, std::uint16_t sequenceNum) override;

    StimHost& host_;
    StimEventSink* events_;
    mutable std::mutex mutex_;
    OrderedRegistry<std::shared_ptr<StimChannel>> stimChannels_;
    OrderedRegistry<std::shared_ptr<StimWaveform>> stimWaveforms_;
    OrderedRegistry<std::string> stimWaveformAssignments_;
    OrderedRegistry<int> channelSafetyLimits_;
    std::array<std::unique_ptr<StimConfiguration>, NUM_WAVEFORMS> theStimConfiguration_;
    std::array<std::unique_ptr<SlotTracking>, NUM_WAVEFORMS> tracking_;
    // Texts for the next call's debug string (answers that came meanwhile).
    std::vector<std::string> notes_;
    std::shared_ptr<CallbackGate> gate_;
    std::array<std::optional<WaveformMode>, NUM_WAVEFORMS> deviceModes_{};
    int numWaveformsAvail_ = NUM_WAVEFORMS;
    bool allowPulseWidthChangeOnTheFly_ = false;
    std::optional<PulseWidthType> commonPulseWidth_{std::in_place, COMMON_PULSE_WIDTH_DEFAULT};
    ServerModel::ListenerList<StimConfigManager, StimStatusArgs> stimStatusEvent_;
};

}  // namespace KestLib::Types
