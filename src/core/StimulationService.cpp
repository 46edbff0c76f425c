/*
 * Gives stimulation calls one entry point. Calls that configure, start, change or stop stimulation
 * take callMutex_ and run one at a time in the stimulation model, which in turn uses this object
 * as its host to queue transactions, read the link state and the clock, and write the journal. The
 * synchronised emergency stop goes past that mutex: it holds the send queue, withdraws what could
 * start or change stimulation, sends its command and only then tells the model the result. Status
 * messages reach the model through listeners registered for the lifetime of this object.
 */
#include "core/StimulationService.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "base/ViewInterface.h"
#include "core/SynchedSender.h"
#include "kestlib_codes.h"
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

// Host real time, ISO 8601 with milliseconds and the UTC offset.
std::string isoNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&secs, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    const std::string z(zone);
    // strftime writes the zone as +0200 while the wanted form is +02:00: the first three
    // characters, a colon and the rest. A zone text of another length is left as it is.
    const std::string offset = z.size() == 5 ? z.substr(0, 3) + ":" + z.substr(3) : z;
    return fmt::format("{}.{:03}{}", date, ms.count(), offset);
}

// Steady clock, so the difference between two values holds even when the host's clock is set in
// between; the value itself has no relation to the time of day.
std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread that must not wait for the disk for a while (the emergency stop
// until its command is out): its log and journal lines are only queued.
class NoDiskWaits {
  public:
    // Keeps the thread's earlier setting, which the destructor puts back, so a nested use does not
    // switch disk waits on too early.
    NoDiskWaits() : before_(KestLib::KestLogger::threadWaitsForOutputs()) {
        KestLib::KestLogger::setThreadWaitsForOutputs(false);
    }
    ~NoDiskWaits() { KestLib::KestLogger::setThreadWaitsForOutputs(before_); }
    NoDiskWaits(const NoDiskWaits&) = delete;
    NoDiskWaits& operator=(const NoDiskWaits&) = delete;

  private:
    bool before_;
};
}  // namespace

StimulationService::StimulationService(CommandManager& commandManager, SynchedSender& synched,
                                       ViewInterface& view, KestLib::Types::StimEventSink* events)
    : commandManager_(commandManager),
      synched_(synched),
      view_(view),
      events_(events),
      journal_([] { return KestLib::dataFilePath(JOURNAL_FILE); }),
      manager_(*this, events) {
    // Registered in the body, when manager_ is fully built, because the listeners may be called as
    // soon as the command manager knows them.
    commandManager_.setStimStatusListener(&manager_);
    pendedListener_ = commandManager_.add_PendedCmdStatusEvent(
        [this](CommandManager&, const PendedCmdStatusArgs& args) {
            manager_.pendedCmdStatusEventReceived(args.SequenceNum, args.ErrorCode);
        });
}

StimulationService::~StimulationService() {
    // Both registrations go before the members are destroyed, so the command manager is not left
    // with a pointer or a callback into a dead manager_.
    commandManager_.remove_PendedCmdStatusEvent(pendedListener_);
    commandManager_.setStimStatusListener(nullptr);
}

// ---- StimHost ----

void StimulationService::queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                                          const std::string& label) {
    log().debug("Queuing {} (transaction {})", label, t->getSequenceNum());
    commandManager_.sendOneTransaction(std::move(t));
}

// Sends one transaction and blocks until its answer, giving the answer's error code. When the wait
// fails, the outcome recorded in the transaction tells a missing link from a silent device: NoLink
// gives SESSION_NOT_STARTED_ERROR, anything else counts as a timeout.
int StimulationService::queueAndWait(std::shared_ptr<KestLib::Transaction> t,
                                     const std::string& label, int timeoutMs) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
    // Clears the outcome of an earlier use, or an old NoLink could be taken for the result of this
    // send.
    t->setAnswer(Outcome::None);
    if (commandManager_.sendOneTransactionAndWait(t, timeoutMs))
        return commandManager_.takeAnswerErrorCode(*t);
    if (t->answerOutcome() == Outcome::NoLink) {
        log().error("{}() transaction not sent, returning error = SESSION_NOT_STARTED_ERROR: {}",
                    label, commandManager_.noLinkText());
        return SESSION_NOT_STARTED_ERROR;
    }
    log().error("{}() no answer within {} ms, returning error = CMD_PROCESSING_TIMEOUT_EXPIRED",
                label, timeoutMs);
    return METHOD_PROCESSING_TIMEOUT_EXPIRED;
}

std::uint64_t StimulationService::emergencyState() const {
    return commandManager_.getTransactionManagerThread().emergencyState();
}

bool StimulationService::linkUp() const {
    return commandManager_.currentLink() != nullptr;
}

std::string StimulationService::noLinkText() const {
    return commandManager_.noLinkText();
}

std::int64_t StimulationService::nowMs() const {
    return monotonicMs();
}

// Stamps the line with both clocks. A write problem does not fail the stimulation call: it goes to
// the error log once per process, as the flag is static and exchange lets only the first thread
// through.
void StimulationService::journal(const std::string& line) {
    journal_.write(isoNow() + " mono_ms=" + std::to_string(monotonicMs()) + " " + line);
    if (const std::string problem = journal_.problem(); !problem.empty()) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log().error("The stimulation journal cannot be written: {}", problem);
    }
}

// Called while the arguments of a manager_ call are evaluated, so it reports a problem left by
// earlier journal lines, not by the call about to run. Without a text the problem is not taken, so
// it can still reach a later caller that passes one.
KestLib::OutcomeText* StimulationService::withJournalProblem(KestLib::OutcomeText* text) {
    if (text) {
        if (const std::string problem = journal_.takeNewProblem(); !problem.empty())
            text->set("The stimulation journal cannot be written: " + problem);
    }
    return text;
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
    view_.displayMessageBox(caption, text, useErrorIcon);
}

void StimulationService::postEmergencyStop(std::string detail, int sequenceNumber) {
    if (!events_) return;
    KestLib::StimulationEvent e;
    e.action = KestLib::StimulationAction::EmergencyStop;
    e.slot = -1;
    e.sequenceNumber = sequenceNumber;
    e.detail = std::move(detail);
    events_->stimulationEvent(e);
}

// ---- Exports ----

int StimulationService::setSafetyMaxAmplitudeLimit(const std::string& name, int& newMax,
                                                   KestLib::OutcomeText* text) {
    // Held for the whole model call, so a second stimulation call starts only when this one is
    // done. The other calls below that take callMutex_ follow the same pattern.
    std::lock_guard lock(callMutex_);
    return manager_.setSafetyMaxAmplitudeLimit(name, newMax, withJournalProblem(text));
}

// Sends the stop either by queueing it, where 0 means only that it was queued, or synchronised,
// where 0 means that the device accepted it. The synchronised way runs in a fixed order: hold the
// queue, send, journal, finish the withdrawn transactions, update the model, release the queue.
int StimulationService::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    // No lock of the model: this must get through while another call waits.
    KestLib::Transaction stop;
    stop.addCommand(KestLib::Command(KestLib::EMERGENCY_STOP, 0));
    if (!synchronizedSend) {
        // This way neither holds the queue nor withdraws what is waiting in it.
        const bool queued = commandManager_.send(stop, "performEmergencyStop");
        if (queued) postEmergencyStop("queued", stop.getSequenceNum());
        return queued ? 0 : SESSION_STARTED_TIMEOUT;
    }
    TransactionManagerThread& tmt = commandManager_.getTransactionManagerThread();
    // The time is taken before the hold, while the line is written after the send, so the journal
    // shows when the stop was asked for and not when the disk was reached.
    const std::string began = isoNow() + " mono_ms=" + std::to_string(monotonicMs());
    std::vector<std::shared_ptr<KestLib::Transaction>> withdrawn;
    int rc = 0;
    {
        // Until its command is out, nothing here waits for the disk.
        NoDiskWaits noWaits;
        // Nothing asked for before the answer may start stimulation after it:
        // the queue is held and what would start or change stimulation is
        // withdrawn (also the transaction in flight: it is not written again).
        // What the slots make of that waits until the stop is out.
        withdrawn = tmt.beginEmergencyHold();
        rc = synched_.sendSynchedTransaction(stop, "performEmergencyStop", aTimeOut);
    }
    journal_.write(began + " event=emergency-stop withdrawn=" + std::to_string(withdrawn.size()) +
                   " commands=6/0:- seq=" + std::to_string(stop.getSequenceNum()));
    postEmergencyStop("withdrawn=" + std::to_string(withdrawn.size()), stop.getSequenceNum());
    for (const auto& t : withdrawn) t->reportFinished();
    // Not written (no link, a stuck write) or not answered in time: not delivered.
    if (rc == METHOD_PROCESSING_TIMEOUT_EXPIRED || rc == SESSION_NOT_STARTED_ERROR)
        rc = SESSION_STARTED_TIMEOUT;
    // The model takes in the result while the queue is still held, so that nothing held back goes
    // out against slot states from before the stop.
    if (rc == 0)
        manager_.emergencyStopConfirmed();
    else
        manager_.emergencyStopNotConfirmed(rc);
    tmt.endEmergencyHold();
    journal(fmt::format(
        "event=answer seq={} result={}", stop.getSequenceNum(),
        rc == 0 ? std::string("0") : "0x" + KestLib::hexX(static_cast<std::uint32_t>(rc), 8)));
    return rc;  // 0, or the device's refusal: never reported as a stop that happened
}

int StimulationService::setWaveformName(const std::string& name, int& amp, int& pw, int& pulseFreq,
                                        int& numPulses, int& burstFreq,
                                        KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.setWaveformName(name, amp, pw, pulseFreq, numPulses, burstFreq,
                                    withJournalProblem(text));
}

int StimulationService::assignWaveformToChannel(const std::string& waveformName,
                                                const std::string& channelName,
                                                KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.assignWaveformToChannel(waveformName, channelName, withJournalProblem(text));
}

int StimulationService::setPulseWidth(int& pw, KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.setPulseWidth(pw, withJournalProblem(text));
}

int StimulationService::stimulateForDuration(const std::string& name, int durationInMs,
                                             int delayInMs, KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.stimulateForDuration(name, durationInMs, delayInMs, withJournalProblem(text));
}

int StimulationService::stimulateForNumBursts(const std::string& name, int numberOfBursts,
                                              int delayInMs, KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.stimulateForNumBursts(name, numberOfBursts, delayInMs,
                                          withJournalProblem(text));
}

int StimulationService::stopStim(const std::string& name, int theTimeOut,
                                 KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.stopStim(name, theTimeOut, withJournalProblem(text));
}

int StimulationService::stopAllStim(int theTimeOut, KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.stopAllStim(theTimeOut, withJournalProblem(text));
}

int StimulationService::changeWaveform(const std::string& name, int& amp, int& pw, int& pulseFreq,
                                       int& numPulses, int& burstFreq, KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.changeWaveform(name, amp, pw, pulseFreq, numPulses, burstFreq,
                                   withJournalProblem(text));
}

int StimulationService::changeWaveformAssignment(const std::string& waveformName,
                                                 const std::string& stimChannelName,
                                                 KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.changeWaveformAssignment(waveformName, stimChannelName,
                                             withJournalProblem(text));
}

// Does not take callMutex_, so the question is not held up by a stimulation call that has the
// mutex and waits for the device.
int StimulationService::numWaveformsAvailable(int& numAvailable) {
    return manager_.numWaveformsAvailable(numAvailable);
}

int StimulationService::isBusy(const std::string& name, int& busy) {
    return manager_.isStimChannelBusy(name, busy);
}

// Fills the caller's array with the valid values and returns 0 also when they do not fit. With
// arraySize 5 and three values, the last two places become 0; with arraySize 2 only the first two
// values are copied and nothing tells the caller of the third.
int StimulationService::copyValidValues(const std::vector<int>& theValidValues, int arraySize,
                                        int* pValidValues) {
    // Checked before the pointer, so a null array with size 0 is accepted; a null array with a
    // positive size throws.
    if (arraySize <= 0) return 0;
    if (!pValidValues) throw KestLib::KestError("NULL pointer passed as validValues");
    const auto size = static_cast<std::size_t>(arraySize);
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
    try {
        // The lock is inside the try block, so unwinding releases it before the handler logs, and
        // other stimulation calls need not wait for that.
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
    // The lock stays until the value has been read, so no other call that takes it can change the
    // waveform in between.
    std::lock_guard lock(callMutex_);
    const auto w = manager_.getStimWaveform(waveformName);
    if (!w) return WAVEFORM_NOT_FOUND_ERROR;
    return w->getWaveformData(dataMemberIndex);
}

int StimulationService::applyStimDataFromConfigFile(const KestLib::KestConfigFile* file,
                                                    int fileErrorCode) {
    // A load error goes first, so the caller learns why the file failed to load and not only that
    // there is none.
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

// Passes the reset on without callMutex_, so it does not wait for that mutex behind a stimulation
// call in progress.
void StimulationService::deviceWasReset() {
    manager_.deviceWasReset();
}

}  // namespace ServerModel
