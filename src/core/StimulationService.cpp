#include "core/StimulationService.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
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
    const std::string offset = z.size() == 5 ? z.substr(0, 3) + ":" + z.substr(3) : z;
    return fmt::format("{}.{:03}{}", date, ms.count(), offset);
}

std::int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread that must not wait for the disk for a while (the emergency stop
// until its command is out): its log and journal lines are only queued.
class NoDiskWaits {
  public:
    NoDiskWaits() : before_(KestLib::KestLogger::threadWaitsForOutputs()) {
        KestLib::KestLogger::setThreadWaitsForOutputs(false);
    }
    ~NoDiskWaits() { KestLib::KestLogger::setThreadWaitsForOutputs(before_); }
    NoDiskWaits(const NoDiskWaits&) = delete;
    NoDiskWaits& operator=(const NoDiskWaits&) = delete;

  private:
    bool before_;
};
// A value of a journal line's key=value fields; the first occurrence of key.
std::string fieldOf(std::string_view line, std::string_view key) {
    for (std::size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1)) {
        const std::size_t eq = at + key.size();
        if ((at != 0 && line[at - 1] != ' ') || eq >= line.size() || line[eq] != '=') continue;
        const std::size_t begin = eq + 1;
        if (begin < line.size() && line[begin] == '"') {
            const std::size_t end = line.find('"', begin + 1);
            return std::string(line.substr(begin + 1, end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : end - begin - 1));
        }
        return std::string(line.substr(begin, line.find(' ', begin) - begin));
    }
    return "";
}

int intOf(std::string_view line, std::string_view key) {
    const std::string v = fieldOf(line, key);
    int out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

// The slots of "slots=0,2" (or of "slot=1").
std::vector<int> slotsOf(std::string_view line) {
    std::vector<int> out;
    std::string list = fieldOf(line, "slots");
    if (list.empty() || list == "-") list = fieldOf(line, "slot");
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        int slot = -1;
        if (std::from_chars(list.data() + at, list.data() + comma, slot).ec == std::errc())
            out.push_back(slot);
        at = comma + 1;
    }
    return out;
}
}  // namespace

void StimulationService::postEvents(const std::string& line) {
    if (!events_) return;
    const std::string event = fieldOf(line, "event");
    std::optional<StimulationAction> action;
    if (event == "start")
        action = StimulationAction::Start;
    else if (event == "change")
        action = StimulationAction::Change;
    else if (event == "stop" || event == "stop-all" || event == "auto-stop")
        action = StimulationAction::Stop;
    else if (event == "emergency-stop")
        action = StimulationAction::EmergencyStop;
    else if (event == "refusal" && fieldOf(line, "of") == "start")
        action = StimulationAction::RefusedStart;
    else if (event == "pended" && fieldOf(line, "of") == "stop")
        action = StimulationAction::Stop;
    else if (event == "reset")
        action = StimulationAction::Stop;  // every slot free
    if (!action) return;
    StimulationEvent e;
    e.action = *action;
    e.channelName = fieldOf(line, "channel");
    e.amplitudeUa = intOf(line, "amplitude_uA");
    e.pulseWidthUs = intOf(line, "pulse_width_us");
    e.frequencyMhz = intOf(line, "frequency_mHz");
    e.pulses = intOf(line, "pulses");
    e.burstFrequencyMhz = intOf(line, "burst_frequency_mHz");
    e.durationMs = intOf(line, "duration_ms");
    e.delayMs = intOf(line, "delay_ms");
    e.detail = line;  // every field, the electrodes and commands sent included
    const std::vector<int> slots = (*action == StimulationAction::EmergencyStop || event == "reset")
                                       ? std::vector<int>{-1}
                                       : slotsOf(line);
    for (const int slot : slots) {
        StimulationEvent one = e;
        one.slot = slot;
        events_(std::move(one));
    }
}

StimulationService::StimulationService(ServerApplication& app, CommandManager& commandManager,
                                       EventSink events)
    : app_(app),
      commandManager_(commandManager),
      journal_([] { return KestLib::dataFilePath(JOURNAL_FILE); }),
      events_(std::move(events)),
      manager_(*this) {
    commandManager_.setStimStatusListener(&manager_);
    pendedListener_ = commandManager_.add_PendedCmdStatusEvent(
        [this](CommandManager&, const PendedCmdStatusArgs& args) {
            manager_.pendedCmdStatusEventReceived(args.SequenceNum, args.ErrorCode);
        });
}

StimulationService::~StimulationService() {
    commandManager_.remove_PendedCmdStatusEvent(pendedListener_);
    commandManager_.setStimStatusListener(nullptr);
}

// ---- StimHost ----

void StimulationService::queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                                          const std::string& label) {
    log().debug("Queuing {} (transaction {})", label, t->getSequenceNum());
    commandManager_.sendOneTransaction(std::move(t));
}

int StimulationService::queueAndWait(std::shared_ptr<KestLib::Transaction> t,
                                     const std::string& label, int timeoutMs) {
    using Outcome = KestLib::Transaction::AnswerOutcome;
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

void StimulationService::journal(const std::string& line) {
    journal_.write(isoNow() + " mono_ms=" + std::to_string(monotonicMs()) + " " + line);
    postEvents(line);
    if (const std::string problem = journal_.problem(); !problem.empty()) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log().error("The stimulation journal cannot be written: {}", problem);
    }
}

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
    app_.getViewCallbackHandler().displayMessageBox(caption, text, useErrorIcon);
}

// ---- Exports ----

int StimulationService::setSafetyMaxAmplitudeLimit(const std::string& name, int& newMax,
                                                   KestLib::OutcomeText* text) {
    std::lock_guard lock(callMutex_);
    return manager_.setSafetyMaxAmplitudeLimit(name, newMax, withJournalProblem(text));
}

int StimulationService::performEmergencyStop(int aTimeOut, bool synchronizedSend) {
    // No lock of the model: this must get through while another call waits.
    KestLib::Transaction stop;
    stop.addCommand(KestLib::Command(KestLib::EMERGENCY_STOP, 0));
    if (!synchronizedSend) return stop.send("performEmergencyStop") ? 0 : SESSION_STARTED_TIMEOUT;
    TransactionManagerThread& tmt = commandManager_.getTransactionManagerThread();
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
        rc = app_.sendSynchedTransaction(stop, "performEmergencyStop", aTimeOut);
    }
    const std::string line = "event=emergency-stop withdrawn=" + std::to_string(withdrawn.size()) +
                             " commands=6/0:- seq=" + std::to_string(stop.getSequenceNum());
    journal_.write(began + " " + line);
    postEvents(line);
    for (const auto& t : withdrawn) t->reportFinished();
    // Not written (no link, a stuck write) or not answered in time: not delivered.
    if (rc == METHOD_PROCESSING_TIMEOUT_EXPIRED || rc == SESSION_NOT_STARTED_ERROR)
        rc = SESSION_STARTED_TIMEOUT;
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

int StimulationService::numWaveformsAvailable(int& numAvailable) {
    return manager_.numWaveformsAvailable(numAvailable);
}

int StimulationService::isBusy(const std::string& name, int& busy) {
    return manager_.isStimChannelBusy(name, busy);
}

int StimulationService::copyValidValues(const std::vector<int>& theValidValues, int arraySize,
                                        int* pValidValues) {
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

void StimulationService::deviceWasReset() {
    manager_.deviceWasReset();
}

}  // namespace ServerModel
