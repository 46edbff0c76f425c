#include "stim/StimConfigManager.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/SequenceCounters.h"
#include "stim/StimConfigManagerParts.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
using namespace stimdetail;

namespace {
bool isKeep(int v) {
    return v == KEST_KEEP_PREVIOUS_VALUE;
}
// The mode codes -4 and -5 select a mode; they set no value.
bool isModeCode(int v) {
    return v == SIMPLE_STIM_NUM_PULSES_VALUE || v == ONE_SHOT_NUM_PULSES_VALUE;
}

// A duration, burst count or delay a start names lies in [0, maximum]; the
// code says which bound it broke.
int refuseOutsideRange(int value, int maximum, KestResultCode negative,
                       KestResultCode aboveMaximum) {
    if (value < 0) return static_cast<int>(negative);
    if (value > maximum) return static_cast<int>(aboveMaximum);
    return 0;
}

int refuseBadDelay(int delayInMs) {
    return refuseOutsideRange(delayInMs, MAXIMUM_STIM_DELAY_IN_MS, STIM_DELAY_NEGATIVE_ERROR,
                              STIM_DELAY_ABOVE_MAXIMUM_ERROR);
}

// The channel name a channel definition file gives: its file name up to the
// first '.' (folders may be separated by '/' or '\').
std::string channelNameOfFile(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    return file.substr(0, file.find('.'));
}
}  // namespace

int StimConfigManager::apply(Effects& fx, int rc, OutcomeText* text) {
    for (auto& q : fx.queued) {
        q.t->setSequenceNumber(SequenceCounters::takeSessionTransactionSequenceNumber());
        if (!q.journal.empty())
            host_.journal(q.journal + " seq=" + std::to_string(q.t->getSequenceNum()));
        if (events_)
            for (const auto& e : q.stimEvents) events_->stimulationEvent(e);
        if (q.awaitMs > 0)
            rc = host_.queueAndWait(std::move(q.t), q.label, q.awaitMs);
        else
            host_.queueTransaction(std::move(q.t), q.label);
    }
    if (fx.stimInProgress) host_.setStimInProgress(true);
    if (fx.forceOneUpdate) host_.setForceOneUpdate(true);
    for (const auto& line : fx.journal) host_.journal(line);
    if (events_)
        for (const auto& e : fx.stimEvents) events_->stimulationEvent(e);
    for (const auto& w : fx.warnings) host_.displayMessageBox("Amplitude Warning", w, true);
    for (const auto& e : fx.events) stimStatusEvent_.raise(*this, e);
    if (text && (!fx.notes.empty() || !fx.texts.empty())) {
        std::string all;
        for (const auto* list : {&fx.notes, &fx.texts})
            for (const auto& t : *list) all += (all.empty() ? "" : "\n") + t;
        text->set(std::move(all));
    }
    return rc;
}

StimConfigManager::StimConfigManager(StimHost& host, StimEventSink* events)
    : host_(host), events_(events), gate_(std::make_shared<CallbackGate>(*this)) {
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        theStimConfiguration_[static_cast<std::size_t>(i)] = std::make_unique<StimConfiguration>(
            static_cast<std::uint8_t>(i),
            std::make_shared<StimWaveform>(StimWaveform::getDefault()),
            static_cast<SlotContext&>(*this));
        tracking_[static_cast<std::size_t>(i)] = std::make_unique<SlotTracking>();
    }
}

StimConfigManager::~StimConfigManager() {
    gate_->close();
}

// ---- SlotContext ----

const StimChannel* StimConfigManager::findChannel(const std::string& name) const {
    const auto* found = stimChannels_.find(name);
    return found ? found->get() : nullptr;
}

std::array<WaveformMode, 4> StimConfigManager::slotModes() const {
    std::array<WaveformMode, 4> modes{};
    for (std::size_t i = 0; i < modes.size(); ++i) modes[i] = theStimConfiguration_[i]->Mode;
    return modes;
}

std::optional<WaveformMode> StimConfigManager::deviceMode(int slot) const {
    if (slot < 0 || slot >= NUM_WAVEFORMS) return std::nullopt;
    return deviceModes_[static_cast<std::size_t>(slot)];
}

void StimConfigManager::modesWritten(const std::array<WaveformMode, 4>& modes) {
    for (std::size_t i = 0; i < modes.size(); ++i) deviceModes_[i] = modes[i];
}

bool StimConfigManager::isStreamingMode() const {
    return host_.isStreamingMode();
}

void StimConfigManager::setPendedStopSequenceNum(int slot, std::uint16_t sequenceNum) {
    if (slot >= 0 && slot < NUM_WAVEFORMS)
        theStimConfiguration_[static_cast<std::size_t>(slot)]->PendedStopSequenceNum = sequenceNum;
}

// ---- Registries ----

std::vector<std::string> StimConfigManager::getStimChannels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, channel] : stimChannels_.items()) names.push_back(name);
    return names;
}

std::optional<StimChannel> StimConfigManager::getStimChannel(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const StimChannel* c = findChannel(name);
    if (!c) return std::nullopt;
    return *c;
}

int StimConfigManager::addStimChannel(const std::string& aStimFileName) {
    std::lock_guard lock(mutex_);
    return addStimChannelLocked(aStimFileName);
}

int StimConfigManager::addStimChannelLocked(const std::string& aStimFileName) {
    if (aStimFileName.empty()) return STIM_CONFIG_FILE_NOT_FOUND;
    // Read only as a regular file of bounded size: a FIFO or a device in its
    // place is refused at once instead of blocking or never ending.
    // A name that is no file (or a folder) is looked for in the data folder.
    const auto readIfFile = [](const std::string& path) -> std::optional<std::string> {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) return std::nullopt;
        return readRegularFile(path, MAXIMUM_CHANNEL_FILE_SIZE);
    };
    std::string file = aStimFileName;
    std::optional<std::string> text;
    try {
        text = readIfFile(file);
        if (!text) {
            file = dataFilePrefix() + aStimFileName;
            text = readIfFile(file);
        }
        if (!text) return STIM_CONFIG_FILE_NOT_FOUND;
        const std::string name = channelNameOfFile(file);
        log().info("Adding channelName = {}", name);
        if (name.empty()) throw KestError("the file name gives no channel name");
        auto channel = std::make_shared<StimChannel>(StimChannel::fromChannelFile(name, *text));
        if (stimChannels_.contains(name))
            throw KestError("channel " + name + " is registered already");
        stimChannels_.put(name, std::move(channel));
        return static_cast<int>(stimChannels_.size()) - 1;
    } catch (const std::exception& e) {
        log().error(
            "Cannot open file = {}\nException, exception = {}\n\nAborting Stim Config Data Load",
            file, e.what());
        log().error("IOException, exception = {}", describeFailure(std::current_exception()));
        return -1;
    }
}

void StimConfigManager::addStimChannelsFromDisk(const std::string& directoryName) {
    std::lock_guard lock(mutex_);
    addStimChannelsFromDiskLocked(directoryName);
}

void StimConfigManager::addStimChannelsFromDiskLocked(const std::string& directoryName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> files;
    for (fs::directory_iterator it(directoryName, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".stimcf") files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) addStimChannelLocked(f);
}

int StimConfigManager::applyConfigFileData(const KestConfigFile& theKestConfigFile) {
    std::lock_guard lock(mutex_);
    const ContactMap& contacts = theKestConfigFile.getContactList();
    for (const auto& record : theKestConfigFile.getStimChannelList()) {
        auto channel = std::make_shared<StimChannel>(record.stimChannelName);
        float minArea = 1000.0f;
        if (record.cathodes.size() != record.anodes.size())
            throw KestError("stim channel " + record.stimChannelName +
                            ": anode and cathode counts differ");
        for (std::size_t i = 0; i < record.anodes.size(); ++i) {
            const Contact* anode = contacts.find(record.anodes[i]);
            const Contact* cathode = contacts.find(record.cathodes[i]);
            log().debug("contact lookup: anode {} {}, cathode {} {}", record.anodes[i],
                        anode ? "found" : "missing", record.cathodes[i],
                        cathode ? "found" : "missing");
            if (!anode || !cathode)
                throw KestError("stim channel " + record.stimChannelName + ": contact " +
                                std::to_string(anode ? record.cathodes[i] : record.anodes[i]) +
                                " is not among the contacts");
            channel->addPair(low8(record.cathodes[i] - 1), low8(record.anodes[i] - 1),
                             ContactPair::FULL_VALUE);
            minArea = std::min({minArea, anode->surfaceArea, cathode->surfaceArea});
        }
        channel->setMinSurfaceArea(minArea);
        if (stimChannels_.contains(record.stimChannelName))
            return CFILE_STIM_CHANNEL_DUPLICATED_ERROR;
        log().debug("stimChannels.Add() aStimChannel.stimChannelName = {}", record.stimChannelName);
        stimChannels_.put(record.stimChannelName, std::move(channel));
    }
    return 0;
}

void StimConfigManager::clearAllStimData() {
    std::lock_guard lock(mutex_);
    clearRegistriesLocked();
}

std::vector<int> StimConfigManager::clearAllStimDataUnlessStimulating() {
    std::lock_guard lock(mutex_);
    std::vector<int> busy;
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (slotAt(i).IsBusy()) busy.push_back(i);
    if (busy.empty()) clearRegistriesLocked();
    return busy;
}

// The channel limits go with the channels they were set for: a reloaded file may
// name other electrodes under the same channel name.
void StimConfigManager::clearRegistriesLocked() {
    stimChannels_.clear();
    stimWaveforms_.clear();
    stimWaveformAssignments_.clear();
    channelSafetyLimits_.clear();
}

int StimConfigManager::addStimWaveform(const std::string& aWaveformName,
                                       const StimWaveform& aStimWaveform) {
    std::lock_guard lock(mutex_);
    if (stimWaveforms_.contains(aWaveformName))
        throw KestError("waveform " + aWaveformName + " is registered already");
    stimWaveforms_.put(aWaveformName, std::make_shared<StimWaveform>(aStimWaveform));
    return 0;
}

std::optional<StimWaveform> StimConfigManager::getStimWaveform(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto* w = stimWaveforms_.find(name);
    if (!w) return std::nullopt;
    return **w;
}

std::optional<std::string> StimConfigManager::getAssignment(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const auto* a = stimWaveformAssignments_.find(channel);
    if (!a) return std::nullopt;
    return *a;
}

std::optional<int> StimConfigManager::getChannelSafetyLimit(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    const int* limit = channelSafetyLimits_.find(channel);
    if (!limit) return std::nullopt;
    return *limit;
}

SlotView StimConfigManager::getSlot(int i) const {
    std::lock_guard lock(mutex_);
    SlotView v;
    if (i < 0 || i >= NUM_WAVEFORMS) return v;
    const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
    const SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
    v.busy = s.IsBusy();
    v.stopRequested = tr.stopRequested;
    v.stateUnknown = tr.stateUnknown;
    v.unanswered = tr.outstanding;
    v.pendedOutstanding = static_cast<int>(tr.pended.size());
    v.available = !s.IsBusy() && tr.outstanding == 0 && !tr.stopRequested && tr.pended.empty();
    v.simpleStimSelected = s.SimpleStimSelected;
    v.mode = s.Mode;
    v.channel = s.StimChannelName;
    v.previousChannel = s.PreviousStimChannelName;
    v.waveform = s.WaveformName();
    v.pendedStopSequenceNum = s.PendedStopSequenceNum;
    v.durationInMs = s.StimDurationInMs();
    v.delayInMs = s.StimDelayInMs;
    v.numBursts = s.NumBursts();
    return v;
}

// ---- Waveforms ----

int StimConfigManager::setWaveformName(const std::string& aWaveformName, int& amp, int& pw,
                                       int& freq, int& n, int& burst, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            std::shared_ptr<StimWaveform> w;
            if (const auto* found = stimWaveforms_.find(aWaveformName)) {
                w = *found;
            } else {
                w = std::make_shared<StimWaveform>(StimWaveform::getDefault());
                w->setWaveformName(aWaveformName);
            }
            return changeWaveformLocked(w, amp, pw, freq, n, burst, fx);
        },
        text);
}

int StimConfigManager::changeWaveform(const std::string& aWaveformName, int& amp, int& pw,
                                      int& freq, int& n, int& burst, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            const auto* found = stimWaveforms_.find(aWaveformName);
            if (!found) return static_cast<int>(WAVEFORM_NOT_FOUND_ERROR);
            const std::shared_ptr<StimWaveform> w = *found;
            return changeWaveformLocked(w, amp, pw, freq, n, burst, fx);
        },
        text);
}

int StimConfigManager::changeWaveformLocked(const std::shared_ptr<StimWaveform>& theWaveform,
                                            int& amp, int& pw, int& freq, int& n, int& burst,
                                            Effects& fx) {
    // Every step works on a copy; the registry changes only when all succeed.
    auto copy = std::make_shared<StimWaveform>(*theWaveform);
    if (!allowPulseWidthChangeOnTheFly_ && host_.isStreamingMode() && !isKeep(pw))
        return WAVEFORM_PULSE_WIDTH_NOT_CHANGEABLE_ERROR;
    const WaveformMode m = StimWaveform::determineMode(freq, n, burst);
    log().debug("changeWaveform():  {} mode {} -> {}", copy->WaveformName(),
                modeName(theWaveform->Mode()), modeName(m));
    copy->setMode(m);
    const std::vector<StimConfiguration*> running = slotsRunning(theWaveform);
    if (m != theWaveform->Mode() && (theWaveform->IsUsed() || !running.empty()))
        return WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR;
    // A change of a running waveform must reach the device now.
    if (!running.empty())
        if (const int rc = refuseSending("changeWaveform", fx)) return rc;

    const unsigned derivationsBefore = copy->derivationCount();
    int r = 0;
    if (!isKeep(amp)) r = copy->setAmplitude(amp);
    if (r == 0 && !isKeep(pw)) r = copy->setPulseWidth(pw);
    if (r == 0 && !isKeep(freq) && freq != ONE_SHOT_PULSE_FREQUENCY_VALUE)
        r = copy->setPulseFrequency(freq);
    if (r == 0 && !isKeep(n) && !isModeCode(n)) {
        const int requested = n;
        r = copy->setNumPulses(n);
        log().debug("changeWaveform():  setNumPulses({}) gives {}, rc = 0x{:08X}", requested, n,
                    static_cast<std::uint32_t>(r));
    }
    bool burstProcessed = false;
    if (r == 0 && !isKeep(burst) && !isModeCode(burst)) {
        const int requested = burst;
        r = copy->setBurstFrequency(burst);
        burstProcessed = true;
        log().debug("changeWaveform():  setBurstFrequency({}) gives {}, rc = 0x{:08X}", requested,
                    burst, static_cast<std::uint32_t>(r));
    }
    if (r == 0 && copy->Mode() == WaveformMode::DW_STIM) {
        // A burst waveform must not keep a gap or burst frequency that this change
        // would have had to derive from a parameter without a device value, nor a
        // burst period too short for its pulse train.
        if (copy->derivationCount() != derivationsBefore && copy->derivationBlockedBy() != 0) {
            r = copy->derivationBlockedBy();
            log().info("changeWaveform():  {} refused, its burst timing cannot be derived",
                       copy->WaveformName());
        } else if (const int gap = copy->checkBurstLeavesGap(); gap != 0) {
            r = gap;
            if (burstProcessed) burst = StimTypes::VALUE_ERROR_OUT_OF_RANGE;
            log().info("changeWaveform():  {} refused, the burst period leaves no 2 ms gap",
                       copy->WaveformName());
        }
    }
    if (r != 0) return r;
    // Where it runs, the channel's limits hold (the waveform's own are the copy's).
    for (const StimConfiguration* slot : running) {
        int limit = 0;
        if (const int rc = checkChannelLimits(*copy, slot->StimChannelName, limit)) {
            if (!isKeep(amp)) amp = limit;
            fx.texts.push_back("changeWaveform(): " + copy->WaveformName() + " at " +
                               std::to_string(copy->Amplitude().DeviceValue()) +
                               " uA is above the limit of " + std::to_string(limit) +
                               " uA of channel " + slot->StimChannelName + "; nothing changed");
            return rc;
        }
    }

    if (copy->WaveformIndex() != StimWaveform::UNASSIGNED_WAVEFORM_INDEX &&
        copy->WaveformIndex() < NUM_WAVEFORMS) {
        StimConfiguration& slot = *theStimConfiguration_[copy->WaveformIndex()];
        if (!slot.StimChannelName.empty()) {
            if (const auto* channel = stimChannels_.find(slot.StimChannelName))
                (*channel)->changeAllPairValues(copy->Amplitude().DeviceCSIndexValue());
        }
    }
    // Every slot running the waveform gets the change (a waveform started twice
    // runs in two slots). A timed run keeps its end: no new delayed stop.
    for (StimConfiguration* slot : running) {
        log().info(
            "changeWaveform():  IsUsed is true, sending a transaction to the device, mode = {}",
            modeName(copy->Mode()));
        slot->setStimWaveform(copy);
        auto t = slot->generateStimTransaction("", slot->WaveformIndex, false, false, true, true);
        TxInfo info;
        info.kind = TxKind::Change;
        info.slots = static_cast<std::uint8_t>(1u << slot->WaveformIndex);
        const std::string body = journalLine("change") + " " + journalSlot(slot->WaveformIndex) +
                                 " " + journalWaveform(*slot) + " commands=" + commandsText(*t);
        track(fx, std::move(t), info, "changeWaveform", body, 0,
              {slotEvent(StimEventKind::Change, slot->WaveformIndex)});
    }
    stimWaveforms_.put(copy->WaveformName(), copy);
    return 0;
}

int StimConfigManager::assignWaveformToChannel(const std::string& aWaveformName,
                                               const std::string& aStimChannelName,
                                               OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (stimWaveformAssignments_.contains(aStimChannelName))
                return static_cast<int>(WAVEFORM_ALREADY_ASSIGNED_ERROR);
            const auto* found = stimWaveforms_.find(aWaveformName);
            if (!found) return static_cast<int>(WAVEFORM_NOT_FOUND_ERROR);
            if (!stimChannels_.contains(aStimChannelName))
                return static_cast<int>(STIM_CHANNEL_NOT_FOUND_ERROR);
            int limit = 0;
            if (const int rc = checkChannelLimits(**found, aStimChannelName, limit)) {
                fx.texts.push_back("assignWaveformToChannel(): " + aWaveformName + " at " +
                                   std::to_string((*found)->Amplitude().DeviceValue()) +
                                   " uA is above the limit of " + std::to_string(limit) +
                                   " uA of channel " + aStimChannelName + "; not assigned");
                return rc;
            }
            stimWaveformAssignments_.put(aStimChannelName, aWaveformName);
            return 0;
        },
        text);
}

int StimConfigManager::changeWaveformAssignment(const std::string& aWaveformName,
                                                const std::string& aStimChannelName,
                                                OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (!stimWaveformAssignments_.contains(aStimChannelName))
                return static_cast<int>(WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
            const auto* found = stimWaveforms_.find(aWaveformName);
            if (!found) throw KestError("waveform " + aWaveformName + " is not registered");
            const StimWaveform& w = **found;
            int limit = 0;
            if (const int rc = checkChannelLimits(w, aStimChannelName, limit)) {
                fx.texts.push_back("changeWaveformAssignment(): " + aWaveformName + " at " +
                                   std::to_string(w.Amplitude().DeviceValue()) +
                                   " uA is above the limit of " + std::to_string(limit) +
                                   " uA of channel " + aStimChannelName + "; not assigned");
                return rc;
            }
            if (w.IsUsed() && w.WaveformIndex() < NUM_WAVEFORMS &&
                !tracking_[w.WaveformIndex()]->stopRequested) {
                if (const int rc = refuseSending("changeWaveformAssignment", fx)) return rc;
                StimConfiguration& slot = *theStimConfiguration_[w.WaveformIndex()];
                SlotTracking& tr = *tracking_[w.WaveformIndex()];
                TxInfo info;
                info.switchesFrom = channelsHeldBesides(slot, aStimChannelName);
                tr.switchingFrom.insert(tr.switchingFrom.end(), info.switchesFrom.begin(),
                                        info.switchesFrom.end());
                auto t = slot.generateCsRegisterChangeTransaction(aStimChannelName);
                info.kind = TxKind::Change;
                info.slots = static_cast<std::uint8_t>(1u << w.WaveformIndex());
                tr.lastChannel = aStimChannelName;
                const std::string body = journalLine("change") + " " +
                                         journalSlot(w.WaveformIndex()) + " " +
                                         journalWaveform(slot) + " commands=" + commandsText(*t);
                track(fx, std::move(t), info, "changeWaveformAssignment", body, 0,
                      {slotEvent(StimEventKind::Change, w.WaveformIndex())});
            }
            stimWaveformAssignments_.put(aStimChannelName, aWaveformName);
            return 0;
        },
        text);
}

int StimConfigManager::setPulseWidth(int& pw, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (host_.isStreamingMode())
                return static_cast<int>(METHOD_ERROR_NOT_IN_STREAMING_MODE);
            PulseWidthType check(10);
            if (const int r = check.changeValue(pw); r != 0) return r;
            std::uint8_t runningMask = 0;
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (theStimConfiguration_[static_cast<std::size_t>(i)]->IsBusy())
                    runningMask |= static_cast<std::uint8_t>(1u << i);
            // Every waveform must take the width with its own pulse period, or
            // nothing changes.
            for (const auto& [name, w] : stimWaveforms_.items()) {
                const PulseFrequencyType& f = w->PulseFrequency();
                if (f.isInMarkerState()) continue;
                const int maxWidth = StimWaveform::maxPulseWidthFor(
                    TypeUtil::frequencyToPeriod(f.DeviceValueIn_mHz()));
                if (pw > maxWidth) {
                    log().info(
                        "setPulseWidth():  {} us is too long for waveform {} (at most {} us)", pw,
                        name, maxWidth);
                    pw = StimTypes::VALUE_ERROR_OUT_OF_RANGE;
                    return static_cast<int>(WAVEFORM_PULSE_WIDTH_ABOVE_MAXIMUM_ERROR);
                }
            }
            // A wider pulse must not take a running waveform above the charge
            // density its channel's contacts allow.
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                if (!(runningMask & (1u << i))) continue;
                const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                const StimChannel* c = findChannel(s.StimChannelName);
                if (!c) continue;
                const auto cd = StimWaveform::chargeDensityLimit(c->MinSurfaceArea(), pw);
                if (cd && s.getStimWaveform()->Amplitude().DeviceValue() > *cd) {
                    fx.texts.push_back("setPulseWidth(): " + std::to_string(pw) +
                                       " us would take channel " + s.StimChannelName +
                                       " above its charge-density limit of " + std::to_string(*cd) +
                                       " uA; nothing changed");
                    return static_cast<int>(AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
                }
            }
            if (runningMask != 0)
                if (const int rc = refuseSending("setPulseWidth", fx)) return rc;
            commonPulseWidth_.emplace(check);
            int r = 0;
            for (const auto& [name, w] : stimWaveforms_.items()) {
                int v = pw;
                r = w->setPulseWidth(v);
            }
            if (r != 0) return r;
            auto t = std::make_shared<Transaction>();
            for (std::uint8_t slot = 0; slot < NUM_WAVEFORMS; ++slot)
                t->addCommand(stimCommand(
                    STIM_CHANGE_PW,
                    StimConfiguration::getChangePWOnTheFlyCommandBytes(slot, *commonPulseWidth_)));
            const int blanking = (2 * commonPulseWidth_->DeviceValue() + 100) / 10;
            const std::vector<std::uint8_t> blank{low8(blanking)};
            t->addCommand(std::make_shared<Command>(SENSE, SENSE_WRITE_SENSE_BLANK_VAL, 1,
                                                    std::span<const std::uint8_t>(blank)));
            TxInfo info;
            info.kind = runningMask ? TxKind::Change : TxKind::Config;
            info.slots = runningMask;
            std::string body;
            if (runningMask)
                body =
                    journalLine("change") + " slots=" + maskText(runningMask) +
                    " pulse_width_us=" + std::to_string(commonPulseWidth_->DeviceValue()) +
                    " pulse_width_index=" + std::to_string(commonPulseWidth_->DeviceIndexValue());
            std::vector<StimEvent> changed;
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (runningMask & (1u << i)) changed.push_back(slotEvent(StimEventKind::Change, i));
            track(fx, std::move(t), info, "SetPulseWidth + SetBlankingValue", body, 0,
                  std::move(changed));
            return 0;
        },
        text);
}

int StimConfigManager::setSafetyMaxAmplitudeLimit(const std::string& aStimChannelName, int& newMax,
                                                  OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (!stimChannels_.contains(aStimChannelName))
                return static_cast<int>(STIM_CHANNEL_NOT_FOUND_ERROR);
            const auto* assigned = stimWaveformAssignments_.find(aStimChannelName);
            if (!assigned) return static_cast<int>(WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
            const auto* found = stimWaveforms_.find(*assigned);
            if (!found) return static_cast<int>(WAVEFORM_NOT_FOUND_ERROR);
            // A limit outside the amplitude range is refused: the one in force stays.
            const AmplitudeType probe(newMax);
            newMax = probe.DeviceValue();
            if (probe.isInMarkerState()) return probe.markerCode();
            const std::shared_ptr<StimWaveform> w = *found;
            // Slots that run above the new limit on this channel: the assigned
            // waveform comes down to it, any other waveform there is stopped.
            std::uint8_t stopMask = 0;
            bool lowersRunning = false;
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                const SlotTracking& tr = *tracking_[static_cast<std::size_t>(i)];
                if (!s.IsBusy() || tr.stopRequested) continue;
                const bool above = !s.getStimWaveform()->Amplitude().isInMarkerState() &&
                                   s.getStimWaveform()->Amplitude().DeviceValue() > newMax;
                if (s.getStimWaveform() == w && above) lowersRunning = true;
                if (s.StimChannelName == aStimChannelName && s.getStimWaveform() != w && above)
                    stopMask |= static_cast<std::uint8_t>(1u << i);
            }
            if (lowersRunning || stopMask)
                if (const int rc = refuseSending("setSafetyMaxAmplitudeLimit", fx)) return rc;
            channelSafetyLimits_.put(aStimChannelName, newMax);
            const int rc = applySafetyLimit(w, newMax, fx);
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                if (!(stopMask & (1u << i))) continue;
                log().error(
                    "setSafetyMaxAmplitudeLimit():  slot {} runs channel {} above the new limit "
                    "of {} uA with another waveform: it is stopped",
                    i, aStimChannelName, newMax);
                queueStopLocked(static_cast<std::uint8_t>(1u << i), false, "auto-stop", fx);
            }
            return rc;
        },
        text);
}

int StimConfigManager::applySafetyLimit(const std::shared_ptr<StimWaveform>& w, int newMax,
                                        Effects& fx) {
    if (w->Amplitude().isInMarkerState() || w->Amplitude().DeviceValue() <= newMax) {
        w->Amplitude().setMaxValueSafety(newMax);
        return 0;
    }
    // The present amplitude is above the new limit: it comes down to it (on a
    // copy, as any change), and a running waveform is changed on the device.
    auto copy = std::make_shared<StimWaveform>(*w);
    copy->Amplitude().setMaxValueSafety(newMax);
    int a = newMax;
    const int rc = copy->Amplitude().changeValue(a);
    if (rc != 0 && rc != AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING) return rc;
    fx.amplitudeWarning("Amplitude Warning",
                        "Safety Maximum Limit Exceeded, changing amplitude to max value = " +
                            std::to_string(newMax));
    for (StimConfiguration* slot : slotsRunning(w)) {
        slot->setStimWaveform(copy);
        auto t = slot->generateStimTransaction("", slot->WaveformIndex, false, false, true, true);
        TxInfo info;
        info.kind = TxKind::Change;
        info.slots = static_cast<std::uint8_t>(1u << slot->WaveformIndex);
        const std::string body = journalLine("change") + " " + journalSlot(slot->WaveformIndex) +
                                 " reason=safety-limit " + journalWaveform(*slot) +
                                 " commands=" + commandsText(*t);
        track(fx, std::move(t), info, "setSafetyMaxAmplitudeLimit", body, 0,
              {slotEvent(StimEventKind::Change, slot->WaveformIndex, "safety-limit")});
    }
    // A slot's own waveform that is not registered has no later start to take
    // the copy from: it keeps the limit for later requests.
    const auto* registered = stimWaveforms_.find(w->WaveformName());
    if (registered && *registered == w)
        stimWaveforms_.put(copy->WaveformName(), copy);
    else
        w->Amplitude().setMaxValueSafety(newMax);
    return static_cast<int>(AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING);
}

int StimConfigManager::setSafetyMaxAmplitudeLimit(int newAmplitudeLimit) {
    return run([&](Effects& fx) {
        const AmplitudeType probe(newAmplitudeLimit);
        if (probe.isInMarkerState()) return probe.markerCode();
        // Each waveform once, also when several slots hold it.
        std::vector<std::shared_ptr<StimWaveform>> held;
        for (const auto& slot : theStimConfiguration_)
            if (std::find(held.begin(), held.end(), slot->getStimWaveform()) == held.end())
                held.push_back(slot->getStimWaveform());
        int result = 0;
        for (const auto& w : held)
            if (const int rc = applySafetyLimit(w, probe.DeviceValue(), fx); rc != 0 && result == 0)
                result = rc;
        return result;
    });
}

// ---- Starting ----

int StimConfigManager::stimulateForDuration(const std::string& name, int durationInMs,
                                            int delayInMs, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (!stimWaveformAssignments_.contains(name))
                return static_cast<int>(WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
            if (const int rc = refuseOutsideRange(durationInMs, MAXIMUM_DURATION_IN_MS,
                                                  STIM_DURATION_NEGATIVE_ERROR,
                                                  STIM_DURATION_ABOVE_MAXIMUM_ERROR))
                return rc;
            if (const int rc = refuseBadDelay(delayInMs)) return rc;
            if (delayInMs + durationInMs > MAXIMUM_COMBINED_DURATION_IN_MS)
                return static_cast<int>(STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR);
            return sendStimCommand(name, durationInMs, UNASSIGNED_NUM_BURSTS_VALUE, delayInMs, fx);
        },
        text);
}

int StimConfigManager::stimulateForNumBursts(const std::string& name, int numberOfBursts,
                                             int delayInMs, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            if (!stimWaveformAssignments_.contains(name))
                return static_cast<int>(WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR);
            if (const int rc = refuseOutsideRange(numberOfBursts, MAXIMUM_NUMBER_OF_BURSTS,
                                                  STIM_NUM_BURSTS_NEGATIVE_ERROR,
                                                  STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR))
                return rc;
            if (const int rc = refuseBadDelay(delayInMs)) return rc;
            return sendStimCommand(name, UNASSIGNED_DURATION_VALUE, numberOfBursts, delayInMs, fx);
        },
        text);
}

std::vector<StimConfiguration*> StimConfigManager::slotsRunning(
    const std::shared_ptr<StimWaveform>& w) const {
    std::vector<StimConfiguration*> out;
    for (std::size_t i = 0; i < theStimConfiguration_.size(); ++i) {
        StimConfiguration& slot = *theStimConfiguration_[i];
        if (slot.IsBusy() && !tracking_[i]->stopRequested && slot.getStimWaveform() == w)
            out.push_back(&slot);
    }
    return out;
}

int StimConfigManager::firstFreeSlot() {
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (slotAvailable(i)) return i;
    return NO_WAVEFORM_VALUE;
}

int StimConfigManager::sendStimCommand(const std::string& channel, int durationInMs,
                                       int numberOfBursts, int delayInMs, Effects& fx) {
    if (const int rc =
            refuseSending(numberOfBursts == UNASSIGNED_NUM_BURSTS_VALUE ? "stimulateForDuration"
                                                                        : "stimulateForNumBursts",
                          fx))
        return rc;
    const int slotNo = firstFreeSlot();
    if (slotNo == NO_WAVEFORM_VALUE) return WAVEFORM_NOT_AVAILABLE_ERROR;
    const std::string* assigned = stimWaveformAssignments_.find(channel);
    const auto* found = assigned ? stimWaveforms_.find(*assigned) : nullptr;
    if (!found) {
        log().debug("stimWaveforms.TryGetValue returns null for assignedWaveformName = {}",
                    assigned ? *assigned : std::string());
        return WAVEFORM_NOT_FOUND_ERROR;
    }
    const std::shared_ptr<StimWaveform> w = *found;
    // A parameter without a device value never reaches the device.
    if (const int notReady = w->checkReadyToRun(); notReady != 0) {
        log().info("sendStimCommand():  waveform {} cannot run (code 0x{:08X})", w->WaveformName(),
                   static_cast<std::uint32_t>(notReady));
        return notReady;
    }
    if (numberOfBursts != UNASSIGNED_NUM_BURSTS_VALUE) {
        // A waveform without bursts has no burst count that ends it: only 0
        // (until stopped) means something.
        if (numberOfBursts > 0 && w->Mode() != WaveformMode::DW_STIM) {
            fx.texts.push_back("stimulateForNumBursts(): waveform " + w->WaveformName() +
                               " has no bursts; only 0 (until stopped) can be asked for");
            return STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR;
        }
        // Judged before the slot takes the waveform: a refused start leaves the
        // slot (and its picture of what the device holds) as it was.
        durationInMs = StimConfiguration::durationFromNumBursts(*w, numberOfBursts);
        if (durationInMs > MAXIMUM_DURATION_IN_MS) return STIM_DURATION_ABOVE_MAXIMUM_ERROR;
    }
    int limit = 0;
    if (const int rc = checkChannelLimits(*w, channel, limit)) {
        fx.texts.push_back("Start of " + channel + " refused: " + w->WaveformName() + " at " +
                           std::to_string(w->Amplitude().DeviceValue()) +
                           " uA is above the channel's limit of " + std::to_string(limit) +
                           " uA; nothing sent");
        return rc;
    }
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(slotNo)];
    SlotTracking& tr = *tracking_[static_cast<std::size_t>(slotNo)];
    slot.setStimWaveform(w);
    w->setWaveformIndex(static_cast<std::uint8_t>(slotNo));
    if (numberOfBursts != UNASSIGNED_NUM_BURSTS_VALUE) slot.setNumBursts(numberOfBursts);
    // Should its channel switch be refused, the start runs on what the device
    // holds: those channels read busy until the answer.
    TxInfo info;
    info.switchesFrom = channelsHeldBesides(slot, channel);
    tr.switchingFrom.insert(tr.switchingFrom.end(), info.switchesFrom.begin(),
                            info.switchesFrom.end());
    auto t = slot.stimulateForDuration(channel, durationInMs, delayInMs);
    slot.noteStarted();
    tr.lastChannel = channel;
    tr.startedMode = slot.Mode;
    tr.stateUnknown = false;
    tr.awaitingEmergency = false;
    tr.autoStopSent = false;
    const std::int64_t now = host_.nowMs();
    info.kind = TxKind::Start;
    info.slots = static_cast<std::uint8_t>(1u << slotNo);
    info.startSeq = slot.BuiltStartSequenceNum;
    info.delayedStopSeq = slot.BuiltStopSequenceNum;
    info.delayedStart = delayInMs > 0;
    info.endsByItself =
        slot.Mode == WaveformMode::STIM_NOW || slot.StimDurationInMs() == ONE_SHOT_DURATION_VALUE;
    if (delayInMs > 0 && slot.BuiltStartSequenceNum)
        tr.pended.push_back({*slot.BuiltStartSequenceNum, now + delayInMs, true});
    if (slot.BuiltStopSequenceNum)
        tr.pended.push_back(
            {*slot.BuiltStopSequenceNum, now + delayInMs + slot.StimDurationInMs(), false});
    const std::string body = journalLine("start") + " " + journalSlot(slotNo) + " " +
                             journalWaveform(slot) +
                             fmt::format(" duration_ms={} delay_ms={} bursts={}",
                                         slot.StimDurationInMs(), delayInMs, slot.NumBursts()) +
                             " commands=" + commandsText(*t);
    StimEvent started = slotEvent(StimEventKind::Start, slotNo);
    started.delayMs = delayInMs;
    track(fx, std::move(t), info, "stimulateForDuration", body, 0, {std::move(started)});
    setStimConfigState(slotNo, true, fx);
    fx.stimInProgress = true;
    return 0;
}

// ---- Stopping ----

int StimConfigManager::stopStim(const std::string& name, int aTimeOut, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            // The first busy slot driving the channel: a slot that ran it before
            // and keeps its name must not hide one that runs it now.
            int found = -1;
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                if (s.StimChannelName == name && s.IsBusy()) {
                    found = i;
                    break;
                }
            }
            if (found < 0) return 0;
            if (!host_.linkUp()) {
                fx.texts.push_back("stopStim(): nothing sent, the slot stays busy. " +
                                   host_.noLinkText());
                return static_cast<int>(SESSION_NOT_STARTED_ERROR);
            }
            queueStopLocked(static_cast<std::uint8_t>(1u << found), false, "stop", fx,
                            std::max(aTimeOut, 0));
            return 0;
        },
        text);
}

int StimConfigManager::stopAllStim(int aTimeOut, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            std::uint8_t mask = 0;
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                const StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                const WaveformMode mode =
                    tracking_[static_cast<std::size_t>(i)]->startedMode.value_or(s.Mode);
                // Busy slots in other modes (a one-shot) are not stopped by command.
                if (s.IsBusy() &&
                    (mode == WaveformMode::DW_STIM || mode == WaveformMode::SIMPLE_STIM))
                    mask |= static_cast<std::uint8_t>(1u << i);
            }
            if (mask == 0) return 0;
            if (!host_.linkUp()) {
                fx.texts.push_back("stopAllStim(): nothing sent, the slots stay busy. " +
                                   host_.noLinkText());
                return static_cast<int>(SESSION_NOT_STARTED_ERROR);
            }
            queueStopLocked(mask, true, "stop-all", fx, std::max(aTimeOut, 0));
            // The idle slots take the names of a stop at once; the stopped ones
            // when the device has confirmed it.
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                if (s.IsBusy()) continue;
                s.PreviousStimChannelName = s.StimChannelName;
                s.StimChannelName.clear();
                s.getStimWaveform()->setWaveformIndex(StimWaveform::UNASSIGNED_WAVEFORM_INDEX);
                s.Mode = WaveformMode::OFF;
            }
            return 0;
        },
        text);
}

// ---- Queries ----

int StimConfigManager::isStimChannelBusy(const std::string& name, int& isBusy) const {
    std::lock_guard lock(mutex_);
    isBusy = 0;
    if (!stimChannels_.contains(name)) return STIM_CHANNEL_NOT_FOUND_ERROR;
    for (std::size_t i = 0; i < theStimConfiguration_.size(); ++i) {
        const StimConfiguration& s = *theStimConfiguration_[i];
        const auto& from = tracking_[i]->switchingFrom;
        if (s.IsBusy() &&
            (s.StimChannelName == name || std::find(from.begin(), from.end(), name) != from.end()))
            isBusy = 1;
    }
    return 0;
}

int StimConfigManager::numWaveformsAvailable(int& numAvailable) const {
    std::lock_guard lock(mutex_);
    numAvailable = numWaveformsAvail_;
    return 0;
}

int StimConfigManager::NumWaveformsAvail() const {
    std::lock_guard lock(mutex_);
    return numWaveformsAvail_;
}
void StimConfigManager::setNumWaveformsAvail(int n) {
    std::lock_guard lock(mutex_);
    numWaveformsAvail_ = n;
}
bool StimConfigManager::AllowPulseWidthChangeOnTheFly() const {
    std::lock_guard lock(mutex_);
    return allowPulseWidthChangeOnTheFly_;
}
void StimConfigManager::setAllowPulseWidthChangeOnTheFly(bool allow) {
    std::lock_guard lock(mutex_);
    allowPulseWidthChangeOnTheFly_ = allow;
}
int StimConfigManager::commonPulseWidth() const {
    std::lock_guard lock(mutex_);
    return commonPulseWidth_->DeviceValue();
}

// ---- Slot usage ----

void StimConfigManager::setStimConfigState(int slotNo, bool isBusy, Effects& fx) {
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(slotNo)];
    slot.setIsBusy(isBusy);
    if (isBusy) fx.stimInProgress = true;
    if (!stimStatusEvent_.empty()) {
        const std::uint8_t index = slot.getStimWaveform()->WaveformIndex();
        log().debug("Sending Stim Status Event, WaveformIndex = {}, StimOn = {}", index,
                    boolText(isBusy));
        fx.events.push_back({slotNo, index, isBusy, slot.Mode});
    }
}

void StimConfigManager::setDWStimUsage(int i, bool isBusy) {
    if (i < 0 || i >= NUM_WAVEFORMS) return;
    run([&](Effects& fx) {
        StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
        log().debug("setDWStimUsage, isBusy = {}", boolText(isBusy));
        if (isBusy) {
            slot.Mode = WaveformMode::DW_STIM;
            --numWaveformsAvail_;
        } else {
            slot.Mode = WaveformMode::OFF;
            slot.StimChannelName.clear();
        }
        setStimConfigState(i, isBusy, fx);
        return 0;
    });
}

void StimConfigManager::setSimpleStimUsage(int i, bool isBusy, std::uint32_t sampleCount) {
    if (i < 0 || i >= NUM_WAVEFORMS) return;
    run([&](Effects& fx) {
        setSimpleStimUsageLocked(i, isBusy, sampleCount, fx);
        return 0;
    });
}

void StimConfigManager::setSimpleStimUsageLocked(int i, bool isBusy, std::uint32_t sampleCount,
                                                 Effects& fx) {
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
    if (isBusy) {
        slot.Mode = WaveformMode::SIMPLE_STIM;
        --numWaveformsAvail_;
        tracking_[static_cast<std::size_t>(i)]->startedMode = WaveformMode::SIMPLE_STIM;
        if (sampleCount > 0) {
            slot.StimChannelName = PENDING_COMMAND_CHANNEL_STR;
            fx.forceOneUpdate = true;
        } else {
            slot.StimChannelName = SS_STIM_CHANNEL_PREFIX + std::to_string(i);
        }
        tracking_[static_cast<std::size_t>(i)]->lastChannel = slot.StimChannelName;
    } else {
        slot.Mode = WaveformMode::OFF;
        slot.StimChannelName =
            sampleCount > 0 ? SS_STIM_CHANNEL_PREFIX + std::to_string(i) + "_PO" : "";
    }
    setStimConfigState(i, isBusy, fx);
}

void StimConfigManager::setSimpleStimDurationUsage(int i, std::uint16_t seqNum) {
    std::lock_guard lock(mutex_);
    setPendedStopSequenceNum(i, seqNum);
}

void StimConfigManager::setDwStim(int i, bool dwEnabled) {
    std::lock_guard lock(mutex_);
    if (i < 0 || i >= NUM_WAVEFORMS) return;
    theStimConfiguration_[static_cast<std::size_t>(i)]->Mode =
        dwEnabled ? WaveformMode::DW_STIM : WaveformMode::SIMPLE_STIM;
}

bool StimConfigManager::getDwStimEnabled(int i) const {
    std::lock_guard lock(mutex_);
    return i >= 0 && i < NUM_WAVEFORMS &&
           theStimConfiguration_[static_cast<std::size_t>(i)]->Mode == WaveformMode::DW_STIM;
}

// ---- Simple stimulation ----

namespace {
std::string slotName(const char* prefix, int i) {
    return prefix + std::to_string(i);
}

// The built-in channels, pairs (cathode, anode) at CS value 64.
struct BuiltInChannel {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
};
const std::vector<BuiltInChannel>& builtInChannels() {
    static const std::vector<BuiltInChannel> channels = {
        {StimConfigManager::TEST_STIM_CHANNEL_ALL_OFF, {}},
        {StimConfigManager::TEST_STIM_CHANNEL1, {{2, 3}}},
        {StimConfigManager::TEST_STIM_CHANNEL2, {{13, 14}}},
        {StimConfigManager::TEST_STIM_CHANNEL3, {{0, 1}, {2, 3}}},
        {StimConfigManager::TEST_STIM_CHANNEL4, {{0, 1}}},
        {"SS_Chn-0", {{2, 3}}},
        {"SS_Chn-1", {}},
        {"SS_Chn-2", {}},
        {"SS_Chn-3", {}},
    };
    return channels;
}

// The parameters a simple-stimulation command carries hold device values.
int simpleParametersReady(const StimWaveform& w) {
    for (const CommonStimType* p : {static_cast<const CommonStimType*>(&w.Amplitude()),
                                    static_cast<const CommonStimType*>(&w.PulseWidth()),
                                    static_cast<const CommonStimType*>(&w.PulseFrequency())}) {
        if (p->isInMarkerState()) return p->markerCode();
    }
    return 0;
}
}  // namespace

StimConfiguration& StimConfigManager::slotAt(int i) const {
    if (i < 0 || i >= NUM_WAVEFORMS)
        throw KestError("waveform slot " + std::to_string(i) + " is not one of 0 to 3");
    return *theStimConfiguration_[static_cast<std::size_t>(i)];
}

void StimConfigManager::replaceSlot(int i, std::shared_ptr<StimWaveform> w) {
    auto& held = theStimConfiguration_[static_cast<std::size_t>(i)];
    auto fresh = std::make_unique<StimConfiguration>(static_cast<std::uint8_t>(i), std::move(w),
                                                     static_cast<SlotContext&>(*this));
    fresh->takeDevicePictureFrom(*held);
    held = std::move(fresh);
}

void StimConfigManager::addSomeDefaultStimChannels() {
    std::lock_guard lock(mutex_);
    addSomeDefaultStimChannelsLocked();
}

void StimConfigManager::addSomeDefaultStimChannelsLocked() {
    for (const auto& c : builtInChannels())
        if (stimChannels_.contains(c.name))
            throw KestError(std::string("stim channel ") + c.name + " is registered already");
    for (const auto& c : builtInChannels()) {
        auto channel = std::make_shared<StimChannel>(c.name);
        for (const auto& [cathode, anode] : c.pairs)
            channel->addPair(cathode, anode, ContactPair::FULL_VALUE);
        stimChannels_.put(c.name, std::move(channel));
    }
}

void StimConfigManager::setupServerAppTabs() {
    std::lock_guard lock(mutex_);
    // Everything is checked first: a refused set-up changes nothing.
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        if (theStimConfiguration_[static_cast<std::size_t>(i)]->IsBusy())
            throw KestError("setupServerAppTabs(): waveform slot " + std::to_string(i) +
                            " is stimulating; stop it first");
        for (const char* prefix : {SS_WAVEFORM_PREFIX, SS_STIM_NOW_WF_PREFIX})
            if (stimWaveforms_.contains(slotName(prefix, i)))
                throw KestError("setupServerAppTabs(): waveform " + slotName(prefix, i) +
                                " is registered already");
        if (stimWaveformAssignments_.contains(slotName(SS_STIM_CHANNEL_PREFIX, i)))
            throw KestError("setupServerAppTabs(): stim channel " +
                            slotName(SS_STIM_CHANNEL_PREFIX, i) + " has a waveform already");
    }
    for (const auto& c : builtInChannels())
        if (stimChannels_.contains(c.name))
            throw KestError(std::string("setupServerAppTabs(): stim channel ") + c.name +
                            " is registered already");

    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        auto w = std::make_shared<StimWaveform>(slotName("SA_DWBM", i), 1000, 100, 130000, 4, 6301);
        replaceSlot(i, std::move(w));
        theStimConfiguration_[static_cast<std::size_t>(i)]->StimChannelName =
            TEST_STIM_CHANNEL_ALL_OFF;
    }
    addSomeDefaultStimChannelsLocked();
    addStimChannelsFromDiskLocked(dataFilePrefix());
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        const std::string simple = slotName(SS_WAVEFORM_PREFIX, i);
        stimWaveforms_.put(simple, std::make_shared<StimWaveform>(simple, 1000, 100, 200000,
                                                                  SIMPLE_STIM_NUM_PULSES_VALUE,
                                                                  SIMPLE_STIM_NUM_PULSES_VALUE));
        stimWaveformAssignments_.put(slotName(SS_STIM_CHANNEL_PREFIX, i), simple);
        const std::string now = slotName(SS_STIM_NOW_WF_PREFIX, i);
        stimWaveforms_.put(now, std::make_shared<StimWaveform>(
                                    now, 1000, 100, ONE_SHOT_PULSE_FREQUENCY_VALUE,
                                    ONE_SHOT_NUM_PULSES_VALUE, ONE_SHOT_NUM_PULSES_VALUE));
    }
}

bool StimConfigManager::applySSComboBoxSelection(int theSelectedIndex, int theSettingsIndex,
                                                 int waveformIndex, bool cathode) {
    std::lock_guard lock(mutex_);
    log().info(
        "applySSComboBoxSelection() called, theSelectedIndex = {}, theSettingsIndex = {}, "
        "waveformIndex = {}, cathode = {}",
        theSelectedIndex, theSettingsIndex, waveformIndex, boolText(cathode));
    auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex));
    if (!channel) return false;
    // A row of the editor (128 per slot) and an electrode of the CS block.
    if (theSettingsIndex < 0 || theSettingsIndex >= 128 || theSelectedIndex < 0 ||
        theSelectedIndex > 256) {
        log().error("applySSComboBoxSelection():  row {} or list entry {} is out of range",
                    theSettingsIndex, theSelectedIndex);
        return false;
    }
    const StimWaveform* w = nullptr;
    if (theSelectedIndex > 0) {
        const auto* found = stimWaveforms_.find(slotName(SS_WAVEFORM_PREFIX, waveformIndex));
        if (!found)
            throw KestError("applySSComboBoxSelection(): no waveform " +
                            slotName(SS_WAVEFORM_PREFIX, waveformIndex) +
                            " (setupServerAppTabs was not called)");
        w = found->get();
    }
    ContactPair& p = (*channel)->getContactPair(theSettingsIndex);
    log().debug("theSettingsPair (anode/cathode/csreg) before = [{},{},{}]", p.anodeIndex,
                p.cathodeIndex, p.csRegValue);
    std::int16_t& thisSide = cathode ? p.cathodeIndex : p.anodeIndex;
    std::int16_t& otherSide = cathode ? p.anodeIndex : p.cathodeIndex;
    const int e = theSelectedIndex - 1;
    bool result = false;
    if (thisSide != -1) {
        log().debug("applySSComboBoxSelection():  clearing electrode {}", thisSide);
        p.csRegValue = 0;
    }
    if (theSelectedIndex > 0) {
        log().debug("applySSComboBoxSelection():  setting electrode {}, cathode = {}", e,
                    boolText(cathode));
        p.csRegValue = w->Amplitude().getCSValue(!cathode);
        thisSide = static_cast<std::int16_t>(e);
        if (otherSide == e) {
            log().debug("Resetting CSdata for waveformIndex {}, at index = {} to N/A",
                        waveformIndex, e);
            otherSide = -1;
            result = true;
        }
    } else {
        log().info("applyComboBoxSelection:  processing user selected N/A clear here.");
        thisSide = -1;
    }
    log().debug("theSettingsPair (anode/cathode/csreg) after = [{},{},{}]", p.anodeIndex,
                p.cathodeIndex, p.csRegValue);
    return result;
}

bool StimConfigManager::isSSElectrodeIndexUnused(int waveformIndex, int electrodeIndex,
                                                 int excludeRowIndex) const {
    std::lock_guard lock(mutex_);
    const auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex));
    if (!channel) return true;
    const int n = (*channel)->numPairs();
    for (const auto& [key, p] : (*channel)->pairs()) {
        if (key < 0 || key >= n || key == excludeRowIndex) continue;
        if (p.cathodeIndex == electrodeIndex || p.anodeIndex == electrodeIndex) return false;
    }
    return true;
}

bool StimConfigManager::configureOneWaveform(int i, bool ignoreValidityCheck) {
    bool configured = false;
    run([&](Effects& fx) {
        StimConfiguration& slot = slotAt(i);
        const std::string channelName = slotName(SS_STIM_CHANNEL_PREFIX, i);
        if (!ignoreValidityCheck && !slot.isWaveformDataValid(channelName)) return 0;
        log().debug("Sending command for waveform = {}", i);
        const auto* found = stimWaveforms_.find(slotName(SS_WAVEFORM_PREFIX, i));
        const auto* channel = stimChannels_.find(channelName);
        if (!found || !channel)
            throw KestError("configureOneWaveform(): no waveform " +
                            slotName(SS_WAVEFORM_PREFIX, i) + " or stim channel " + channelName +
                            " (setupServerAppTabs was not called)");
        const StimWaveform& w = **found;
        log().debug("configureOneWaveform():  aStimWaveform.WaveformName = {}", w.WaveformName());
        // Only values on the device grid are sent.
        if (const int notReady = simpleParametersReady(w); notReady != 0) {
            log().error(
                "configureOneWaveform():  waveform {} has a parameter without a device value "
                "(code 0x{:08X}), nothing sent",
                w.WaveformName(), static_cast<std::uint32_t>(notReady));
            return 0;
        }
        std::vector<std::uint8_t> payload;
        payload.reserve(268);
        for (int b = 0; b < 4; ++b)
            payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(i) >> (8 * b)));
        payload.push_back(w.PulseFrequency().DeviceIndexValueHi());
        payload.push_back(w.PulseFrequency().DeviceIndexValueLo());
        payload.push_back(w.Amplitude().DeviceIndexValue());
        payload.push_back(w.PulseWidth().DeviceIndexValue());
        payload.push_back(0x87);
        log().debug("PAR (Passive Active Recharge) byte = {}", 0x87);
        payload.insert(payload.end(), {0, 0, 8});
        const auto cs = (*channel)->getAllCsRegisterData(&w.Amplitude());
        payload.insert(payload.end(), cs.begin(), cs.end());
        auto t = std::make_shared<Transaction>();
        t->addCommand(stimCommand(STIM_WF_WRITE, payload));
        TxInfo info;
        info.slots = static_cast<std::uint8_t>(1u << i);
        track(fx, std::move(t), info, "Configure" + std::to_string(i), "");
        if ((*channel)->numPairs() > 0) slot.SimpleStimSelected = true;
        configured = true;
        return 0;
    });
    return configured;
}

void StimConfigManager::reconfigureWaveform(int i) {
    run([&](Effects& fx) {
        log().debug("reconfigureWaveform() called.");
        StimConfiguration& slot = slotAt(i);
        const std::string channelName = slotName(SS_STIM_CHANNEL_PREFIX, i);
        const auto* found = stimWaveforms_.find(slotName(SS_WAVEFORM_PREFIX, i));
        if (!found || !stimChannels_.contains(channelName))
            throw KestError("reconfigureWaveform(): no waveform " +
                            slotName(SS_WAVEFORM_PREFIX, i) + " or stim channel " + channelName +
                            " (setupServerAppTabs was not called)");
        const std::shared_ptr<StimWaveform> w = *found;
        if (const int notReady = simpleParametersReady(*w); notReady != 0) {
            log().error(
                "reconfigureWaveform():  waveform {} has a parameter without a device value "
                "(code 0x{:08X}), nothing sent",
                w->WaveformName(), static_cast<std::uint32_t>(notReady));
            return 0;
        }
        slot.setStimWaveform(w);
        slot.StimChannelName = channelName;
        log().debug("Sending reconfigure commands for waveformIndex = {}", i);
        TxInfo info;
        info.kind = slot.IsBusy() ? TxKind::Change : TxKind::Config;
        info.slots = static_cast<std::uint8_t>(1u << i);
        track(fx,
              slot.generateStimTransaction(channelName, static_cast<std::uint8_t>(i), false, false,
                                           true, true),
              info, "Simple Stim Reconfigure Waveform Channel " + channelName, "");
        slot.SimpleStimSelected = true;
        return 0;
    });
}

void StimConfigManager::simpleStimOnOff(std::uint32_t aSampleCount,
                                        const std::vector<std::uint8_t>& stimNowBits) {
    run([&](Effects& fx) {
        struct Step {
            int slot;
            bool stimNow;
            std::shared_ptr<StimWaveform> w;
        };
        // The slots to process and their waveforms, all found before anything
        // changes.
        std::vector<Step> steps;
        for (int i = 0; i < NUM_WAVEFORMS; ++i) {
            const StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
            const bool stimNow = !stimNowBits.empty() && (stimNowBits[0] & (1u << i)) != 0;
            const bool selected = slot.SimpleStimSelected;
            const bool busy = slot.IsBusy();
            log().debug(
                "simpleStimOnOff():  waveform index = {}, stimNow = {}, SimpleStimSelected = {}, "
                "isBusy = {}",
                i, boolText(stimNow), boolText(selected), boolText(busy));
            if (!stimNow && !(selected && !busy) && !(!selected && busy)) continue;
            const std::string name =
                slotName(stimNow ? SS_STIM_NOW_WF_PREFIX : SS_WAVEFORM_PREFIX, i);
            const auto* found = stimWaveforms_.find(name);
            if (!found)
                throw KestError("simpleStimOnOff(): no waveform " + name +
                                " (setupServerAppTabs was not called)");
            steps.push_back({i, stimNow, *found});
        }
        auto t = std::make_shared<Transaction>();
        std::uint8_t addressed = 0;
        bool starts = false;
        for (const Step& step : steps) {
            StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(step.slot)];
            slot.setStimWaveform(step.w);
            const int savedDelay = slot.StimDelayInMs;
            const int savedDuration = slot.StimDurationInMs();
            slot.StimDelayInMs = step.w->StimDelayInMs();
            slot.setStimDurationInMs(step.w->StimDurationInMs());
            log().debug(
                "adding Stim Enable command for delays[{}] = {}, waveform index = {}, duration = "
                "{}",
                step.slot, slot.StimDelayInMs, step.slot, slot.StimDurationInMs());
            const bool on = slot.SimpleStimSelected;
            auto onOff = slot.generateOnOffTransaction(static_cast<std::uint8_t>(step.slot), on,
                                                       false, static_cast<int>(aSampleCount));
            // Also when another slot's mode command overwrote this slot's mode.
            const auto held = deviceMode(step.slot);
            if (slot.modeHasChanged() || !held || *held != slot.Mode) {
                t->addTransactionContents(*slot.generateModeTransaction());
                slot.Mode = WaveformMode::SIMPLE_STIM;
            }
            t->addTransactionContents(*onOff);
            addressed |= static_cast<std::uint8_t>(1u << step.slot);
            if (slot.SimpleStimSelected || step.stimNow) {
                starts = true;
                tracking_[static_cast<std::size_t>(step.slot)]->lastChannel =
                    slotName(SS_STIM_CHANNEL_PREFIX, step.slot);
            }
            if (!step.stimNow) {
                setSimpleStimUsageLocked(step.slot, on, aSampleCount, fx);
                if (on)
                    slot.noteStarted();
                else
                    slot.noteStopped();
            }
            slot.StimDelayInMs = savedDelay;
            slot.setStimDurationInMs(savedDuration);
        }
        if (t->CommandCount() == 0) {
            log().error(
                "No Simple Stim command can be sent either because:  waveform is busy and ON "
                "requested, OR waveform is idle and OFF requested");
            return 0;
        }
        if (log().isDebugEnabled())
            log().debug("simpleStimOnOff():  transaction = {}", t->ToString());
        TxInfo info;
        info.kind = starts ? TxKind::Start : TxKind::Config;
        info.slots = addressed;
        const std::string body = starts ? journalLine("start") + " slots=" + maskText(addressed) +
                                              " simple=1 commands=" + commandsText(*t)
                                        : std::string();
        std::vector<StimEvent> started;
        if (starts)
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (addressed & (1u << i))
                    started.push_back(slotEvent(StimEventKind::Start, i, "simple"));
        track(fx, std::move(t), info, "Simple Stim On-Off transaction (with delays and durations)",
              body, 0, std::move(started));
        return 0;
    });
}

void StimConfigManager::clearSimpleStimPairs(int waveformIndex) {
    std::lock_guard lock(mutex_);
    if (auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex)))
        (*channel)->clear();
}

void StimConfigManager::setSimpleStimSelected(int waveformIndex, bool selected) {
    std::lock_guard lock(mutex_);
    slotAt(waveformIndex).SimpleStimSelected = selected;
}

ServerModel::ListenerId StimConfigManager::add_StimStatusEvent(StimStatusHandler handler) {
    return stimStatusEvent_.add(std::move(handler));
}
void StimConfigManager::remove_StimStatusEvent(ServerModel::ListenerId id) {
    stimStatusEvent_.remove(id);
}

}  // namespace KestLib::Types
