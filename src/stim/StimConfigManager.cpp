/*
 * Keeps waveforms, channels and the assignments between them, and turns requests to start, change
 * and stop stimulation into transactions for the device's waveform slots. A request first checks
 * whether it can be met, then updates slots and registries and collects transactions, journal
 * lines, warnings and events in an Effects object, which apply carries out. Waveforms are matched
 * by object identity, so a changed copy must go both to the slots running it and to the registry.
 * A start needs a channel with an assigned, registered waveform and a free slot; tracking_ holds
 * what was started in each slot and what is still pending there.
 */
#include "stim/StimConfigManager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/DataFolder.h"
#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "kestlib_codes.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/SequenceCounters.h"
#include "stim/StimConfigManagerParts.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
using namespace stimdetail;

namespace {
// A parameter holding this code is left as it is; the setters for it are not called.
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
    // Both bounds are themselves allowed. The result 0 doubles as false, which lets callers write
    // the check as the condition of an if and return the code directly.
    if (value < 0) return static_cast<int>(negative);
    if (value > maximum) return static_cast<int>(aboveMaximum);
    return 0;
}

int refuseBadDelay(int delayInMs) {
    return refuseOutsideRange(delayInMs, MAXIMUM_STIM_DELAY_IN_MS, STIM_DELAY_NEGATIVE_ERROR,
                              STIM_DELAY_ABOVE_MAXIMUM_ERROR);
}

}  // namespace

// Carries out what a request collected, transactions first and in the order they were queued. The
// result is rc unless a transaction is waited for; then the answer from queueAndWait replaces it,
// and with several such waits the last one counts.
int StimConfigManager::apply(Effects& fx, int rc, OutcomeText* text) {
    for (auto& q : fx.queued) {
        // The number is taken here so that the journal line, the events and the transaction itself
        // all carry the same one. It has to be read before the std::move below hands the
        // transaction to the host.
        q.t->setSequenceNumber(SequenceCounters::takeSessionTransactionSequenceNumber());
        if (!q.journal.empty())
            host_.journal(q.journal + " seq=" + std::to_string(q.t->getSequenceNum()));
        if (events_)
            for (auto& e : q.stimEvents) {
                e.sequenceNumber = q.t->getSequenceNum();
                events_->stimulationEvent(e);
            }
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
    // The caller's text is left alone when there is nothing to say. Otherwise notes come before
    // texts, one per line, with a line break only between entries.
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
    // Each slot gets a default waveform object of its own, so getStimWaveform() can be used before
    // the first start and no two idle slots share one. The slot is also given this manager as its
    // SlotContext, through which it can ask for channels and modes.
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        theStimConfiguration_[static_cast<std::size_t>(i)] = std::make_unique<StimConfiguration>(
            static_cast<std::uint8_t>(i),
            std::make_shared<StimWaveform>(StimWaveform::getDefault()),
            static_cast<SlotContext&>(*this));
        tracking_[static_cast<std::size_t>(i)] = std::make_unique<SlotTracking>();
    }
}

StimConfigManager::~StimConfigManager() {
    // The gate is closed in the destructor's body, which runs before the members are destroyed.
    gate_->close();
}

// ---- SlotContext ----

const StimChannel* StimConfigManager::findChannel(const std::string& name) const {
    // The returned pointer does not own the channel; it is null when the name is not registered.
    const auto* found = stimChannels_.find(name);
    return found ? found->get() : nullptr;
}

// These are the modes the slots are configured for here. What was last written to the device is
// kept apart in deviceModes_, which modesWritten updates and deviceMode reads.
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

// Takes no lock itself; setSimpleStimDurationUsage holds mutex_ around its call. A slot number
// outside the range is ignored.
void StimConfigManager::setPendedStopSequenceNum(int slot, std::uint16_t sequenceNum) {
    if (slot >= 0 && slot < NUM_WAVEFORMS)
        theStimConfiguration_[static_cast<std::size_t>(slot)]->PendedStopSequenceNum = sequenceNum;
}

// ---- Waveforms ----

int StimConfigManager::setWaveformName(const std::string& aWaveformName, int& amp, int& pw,
                                       int& freq, int& n, int& burst, OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            std::shared_ptr<StimWaveform> w;
            // A known name changes the registered waveform. For a new name a default one is built,
            // and changeWaveformLocked registers it only at its very end, so a refused request
            // leaves no new entry behind.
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

// Shared by setWaveformName and changeWaveform. The parameters are references because results go
// back through them: the device's value for a request, a limit or an error code. Any refusal
// returns before the registry and the slots are touched.
int StimConfigManager::changeWaveformLocked(const std::shared_ptr<StimWaveform>& theWaveform,
                                            int& amp, int& pw, int& freq, int& n, int& burst,
                                            Effects& fx) {
    // Every step works on a copy; the registry changes only when all succeed.
    auto copy = std::make_shared<StimWaveform>(*theWaveform);
    // While streaming, the width may be changed only if that was allowed beforehand; otherwise the
    // caller must pass the keep code for it.
    if (!allowPulseWidthChangeOnTheFly_ && host_.isStreamingMode() && !isKeep(pw))
        return WAVEFORM_PULSE_WIDTH_NOT_CHANGEABLE_ERROR;
    const WaveformMode m = StimWaveform::determineMode(freq, n, burst);
    log().debug("changeWaveform():  {} mode {} -> {}", copy->WaveformName(),
                modeName(theWaveform->Mode()), modeName(m));
    copy->setMode(m);
    // The search uses the registered object, not the copy, because slots are matched by pointer.
    // It finds every slot running the waveform, whereas the waveform's own index names just one.
    const std::vector<StimConfiguration*> running = slotsRunning(theWaveform);
    // A waveform in use must keep its mode, so a request whose codes select another one is refused
    // before any value is set.
    if (m != theWaveform->Mode() && (theWaveform->IsUsed() || !running.empty()))
        return WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR;
    // A change of a running waveform must reach the device now.
    if (!running.empty())
        if (const int rc = refuseSending("changeWaveform", fx)) return rc;

    // Comparing this count later tells whether the setters below attempted a derivation. A blocked
    // derivation left over from an earlier change then does not refuse this one.
    const unsigned derivationsBefore = copy->derivationCount();
    int r = 0;
    // The setters run in a fixed order and the first nonzero result skips the rest. Values applied
    // to the copy up to then are lost with it.
    if (!isKeep(amp)) r = copy->setAmplitude(amp);
    if (r == 0 && !isKeep(pw)) r = copy->setPulseWidth(pw);
    // The one-shot code selects a mode in determineMode and is no frequency, so it must not reach
    // the setter.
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
            // The burst argument is marked only if this request set it; a gap broken by another
            // parameter leaves the caller's value alone.
            if (burstProcessed) burst = StimTypes::VALUE_ERROR_OUT_OF_RANGE;
            log().info("changeWaveform():  {} refused, the burst period leaves no 2 ms gap",
                       copy->WaveformName());
        }
    }
    if (r != 0) return r;
    // Where it runs, the channel's limits hold (the waveform's own are the copy's).
    for (const StimConfiguration* slot : running) {
        // Each running slot may drive a different channel, so each channel's limit is checked
        // before the first transaction is built. A later slot's refusal therefore cannot leave an
        // earlier slot changed. The limit that was broken goes back to the caller in amp, if an
        // amplitude was asked for.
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

    // The stored pair values of the slot's channel follow the new amplitude's CS index even when
    // the slot is idle. The range test comes first because the index is used on the slot array.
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
        // The slot must hold the copy before its transaction is built. It also has to be the very
        // object registered below, or slotsRunning would no longer find this slot at the next
        // change.
        slot->setStimWaveform(copy);
        auto t = slot->generateStimTransaction("", slot->WaveformIndex, false, false, true, true);
        TxInfo info;
        info.kind = TxKind::Change;
        // The affected slots are a bit mask with bit 0 for slot 0, so slot 2 gives 4.
        info.slots = static_cast<std::uint8_t>(1u << slot->WaveformIndex);
        const std::string body = journalLine("change") + " " + journalSlot(slot->WaveformIndex) +
                                 " " + journalWaveform(*slot) + " commands=" + commandsText(*t);
        track(fx, std::move(t), info, "changeWaveform", body, 0,
              {slotEvent(StimulationAction::Change, slot->WaveformIndex)});
    }
    // This comes last, so other requests find either the old waveform or the completely changed
    // one under the name.
    stimWaveforms_.put(copy->WaveformName(), copy);
    return 0;
}

int StimConfigManager::assignWaveformToChannel(const std::string& aWaveformName,
                                               const std::string& aStimChannelName,
                                               OutcomeText* text) {
    return run(
        [&](Effects& fx) {
            // Assignments are keyed by channel, so a channel has at most one waveform, while the
            // same waveform may be assigned to several channels. Replacing an assignment goes
            // through changeWaveformAssignment.
            if (stimWaveformAssignments_.contains(aStimChannelName))
                return static_cast<int>(WAVEFORM_ALREADY_ASSIGNED_ERROR);
            const auto* found = stimWaveforms_.find(aWaveformName);
            if (!found) return static_cast<int>(WAVEFORM_NOT_FOUND_ERROR);
            if (!stimChannels_.contains(aStimChannelName))
                return static_cast<int>(STIM_CHANNEL_NOT_FOUND_ERROR);
            int limit = 0;
            // The limits are checked at assignment already, and again at each start, since the
            // amplitude or the limit may have changed in between.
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
            // Unlike a missing assignment, an unregistered waveform is reported by an exception;
            // nothing has been changed at this point.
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
            // A waveform that is running moves to the new channel at once by a change of CS
            // registers. If it is idle, or its slot has already been asked to stop, only the
            // assignment is rewritten.
            if (w.IsUsed() && w.WaveformIndex() < NUM_WAVEFORMS &&
                !tracking_[w.WaveformIndex()]->stopRequested) {
                if (const int rc = refuseSending("changeWaveformAssignment", fx)) return rc;
                StimConfiguration& slot = *theStimConfiguration_[w.WaveformIndex()];
                SlotTracking& tr = *tracking_[w.WaveformIndex()];
                TxInfo info;
                // The channels held so far are collected before the slot builds its switch. They
                // stay in switchingFrom beside the new name, so isStimChannelBusy reports the old
                // and the new channel as busy.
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
                      {slotEvent(StimulationAction::Change, w.WaveformIndex())});
            }
            // The assignment is rewritten only after the checks, so a refused switch leaves the
            // old one in force.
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
            // This object only tests the requested width; its starting value of 10 is replaced by
            // changeValue. It becomes the common width further down, once the checks have passed.
            PulseWidthType check(10);
            if (const int r = check.changeValue(pw); r != 0) return r;
            // Busy slots count here even if a stop was requested, unlike in slotsRunning, because
            // such a slot may still be delivering pulses.
            std::uint8_t runningMask = 0;
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (theStimConfiguration_[static_cast<std::size_t>(i)]->IsBusy())
                    runningMask |= static_cast<std::uint8_t>(1u << i);
            // Every waveform must take the width with its own pulse period, or
            // nothing changes.
            for (const auto& [name, w] : stimWaveforms_.items()) {
                const PulseFrequencyType& f = w->PulseFrequency();
                // A frequency without a device value has no pulse period to compare the width
                // with.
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
                // An empty result means there is no charge-density limit to compare with. The
                // limit is worked out for the new width, not the one in force.
                if (cd && s.getStimWaveform()->Amplitude().DeviceValue() > *cd) {
                    fx.texts.push_back("setPulseWidth(): " + std::to_string(pw) +
                                       " us would take channel " + s.StimChannelName +
                                       " above its charge-density limit of " + std::to_string(*cd) +
                                       " uA; nothing changed");
                    return static_cast<int>(AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING);
                }
            }
            // Without a busy slot the request goes on even when refuseSending would object, since
            // no running stimulation depends on it.
            if (runningMask != 0)
                if (const int rc = refuseSending("setPulseWidth", fx)) return rc;
            commonPulseWidth_.emplace(check);
            int r = 0;
            for (const auto& [name, w] : stimWaveforms_.items()) {
                // The setter takes a reference, so each waveform gets a fresh copy of the
                // requested width. The registered objects are changed in place here, so a slot
                // sharing one sees the new width without being given a new object.
                int v = pw;
                r = w->setPulseWidth(v);
            }
            if (r != 0) return r;
            auto t = std::make_shared<Transaction>();
            // The width is common to all slots, so idle ones get the command as well.
            for (std::uint8_t slot = 0; slot < NUM_WAVEFORMS; ++slot)
                t->addCommand(stimCommand(
                    STIM_CHANGE_PW,
                    StimConfiguration::getChangePWOnTheFlyCommandBytes(slot, *commonPulseWidth_)));
            // The blanking value is twice the width plus 100, divided by 10 with the remainder
            // dropped: a width of 200 gives 500 / 10 = 50. It goes into the same transaction so
            // that it follows the width.
            const int blanking = (2 * commonPulseWidth_->DeviceValue() + 100) / 10;
            const std::vector<std::uint8_t> blank{low8(blanking)};
            t->addCommand(std::make_shared<Command>(SENSE, SENSE_WRITE_SENSE_BLANK_VAL, 1,
                                                    std::span<const std::uint8_t>(blank)));
            TxInfo info;
            // Only a change that touches a busy slot counts as a change of stimulation, with a
            // journal body and events for those slots. Otherwise it is sent as plain
            // configuration.
            info.kind = runningMask ? TxKind::Change : TxKind::Config;
            info.slots = runningMask;
            std::string body;
            if (runningMask)
                body =
                    journalLine("change") + " slots=" + maskText(runningMask) +
                    " pulse_width_us=" + std::to_string(commonPulseWidth_->DeviceValue()) +
                    " pulse_width_index=" + std::to_string(commonPulseWidth_->DeviceIndexValue());
            std::vector<StimulationEvent> changed;
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (runningMask & (1u << i))
                    changed.push_back(slotEvent(StimulationAction::Change, i));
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
            // The caller gets back the amplitude the device can produce for the request, and that
            // value is the limit used from here on.
            newMax = probe.DeviceValue();
            if (probe.isInMarkerState()) return probe.markerCode();
            const std::shared_ptr<StimWaveform> w = *found;
            // Slots that run above the new limit on this channel: the assigned
            // waveform comes down to it, any other waveform there is stopped.
            std::uint8_t stopMask = 0;
            // Take a new limit of 3000. The assigned waveform running at 4000 sets lowersRunning,
            // whichever channel it drives. Another waveform at 3500 in slot 1 on this channel sets
            // bit 1 of stopMask, giving 2. A slot running at 2500 is left alone.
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
            // This is asked before the limit is stored. Otherwise a limit could be in force here
            // while the device went on running above it.
            if (lowersRunning || stopMask)
                if (const int rc = refuseSending("setSafetyMaxAmplitudeLimit", fx)) return rc;
            channelSafetyLimits_.put(aStimChannelName, newMax);
            // The result of lowering the assigned waveform is the request's result; stopping the
            // other slots does not alter it.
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

// Used for one channel's waveform and for those held by the slots. A nonzero result is not always
// a refusal: after an amplitude has been lowered successfully, the function returns the
// safety-limit warning.
int StimConfigManager::applySafetyLimit(const std::shared_ptr<StimWaveform>& w, int newMax,
                                        Effects& fx) {
    if (w->Amplitude().isInMarkerState() || w->Amplitude().DeviceValue() <= newMax) {
        // At or below the limit only the bound is stored, on the shared object itself. The
        // device's output stays the same, so nothing is sent.
        w->Amplitude().setMaxValueSafety(newMax);
        return 0;
    }
    // The present amplitude is above the new limit: it comes down to it (on a
    // copy, as any change), and a running waveform is changed on the device.
    auto copy = std::make_shared<StimWaveform>(*w);
    copy->Amplitude().setMaxValueSafety(newMax);
    int a = newMax;
    const int rc = copy->Amplitude().changeValue(a);
    // A charge-density warning does not end the step. Any other nonzero result does, before the
    // slots, the registry or the original waveform have been touched.
    if (rc != 0 && rc != AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING) return rc;
    fx.amplitudeWarning("Amplitude Warning",
                        "Safety Maximum Limit Exceeded, changing amplitude to max value = " +
                            std::to_string(newMax));
    // The slots are looked up by the old object, and each is given the lowered copy before its
    // transaction is built.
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
              {slotEvent(StimulationAction::Change, slot->WaveformIndex, "safety-limit")});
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
        // The list is gathered before any limit is applied, because applySafetyLimit may put other
        // objects into the slots. The shared pointers in it also keep replaced waveforms alive
        // until the loop ends.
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
            // Each part has passed its own bounds by now, so this sum of two non-negative values
            // is tested only against the limit for both together.
            if (delayInMs + durationInMs > MAXIMUM_COMBINED_DURATION_IN_MS)
                return static_cast<int>(STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR);
            // The unassigned burst count tells sendStimCommand that this start is timed by its
            // duration. stimulateForNumBursts does the reverse, and the duration is then worked
            // out from the bursts.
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
        // A slot that has been asked to stop is left out even though it is still busy, so changes
        // are no longer sent to it. Identity is compared, not the name: an equal copy does not
        // count.
        if (slot.IsBusy() && !tracking_[i]->stopRequested && slot.getStimWaveform() == w)
            out.push_back(&slot);
    }
    return out;
}

// The lowest free slot is taken, and NO_WAVEFORM_VALUE tells the caller that there is none.
int StimConfigManager::firstFreeSlot() {
    for (int i = 0; i < NUM_WAVEFORMS; ++i)
        if (slotAvailable(i)) return i;
    return NO_WAVEFORM_VALUE;
}

// Starts the channel's assigned waveform in a free slot. All refusals come before the slot is
// given the waveform; from there on the function only records the start and ends with 0. The order
// matters, because a slot filled too early would describe a stimulation that was never sent.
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
            // Zero bursts pass this check for any mode, and the duration is then derived from the
            // count in the same way.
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
    // A waveform stores a single slot number, so a second start of the same one overwrites it with
    // the newer slot. Code that needs all its slots has to use slotsRunning.
    w->setWaveformIndex(static_cast<std::uint8_t>(slotNo));
    if (numberOfBursts != UNASSIGNED_NUM_BURSTS_VALUE) slot.setNumBursts(numberOfBursts);
    // Should its channel switch be refused, the start runs on what the device
    // holds: those channels read busy until the answer.
    TxInfo info;
    info.switchesFrom = channelsHeldBesides(slot, channel);
    tr.switchingFrom.insert(tr.switchingFrom.end(), info.switchesFrom.begin(),
                            info.switchesFrom.end());
    // The sequence numbers read from the slot below belong to this build, so the transaction has
    // to be generated first.
    auto t = slot.stimulateForDuration(channel, durationInMs, delayInMs);
    slot.noteStarted();
    tr.lastChannel = channel;
    // The mode is noted apart from slot.Mode, which setDwStim can overwrite later. stopAllStim
    // prefers this value when it decides whether the slot can be stopped by command.
    tr.startedMode = slot.Mode;
    // Marks left from the slot's earlier use are cleared, so that they are not taken for facts
    // about the new start.
    tr.stateUnknown = false;
    tr.awaitingEmergency = false;
    tr.autoStopSent = false;
    const std::int64_t now = host_.nowMs();
    info.kind = TxKind::Start;
    info.slots = static_cast<std::uint8_t>(1u << slotNo);
    info.startSeq = slot.BuiltStartSequenceNum;
    info.delayedStopSeq = slot.BuiltStopSequenceNum;
    info.delayedStart = delayInMs > 0;
    // Single pulses and one-shot durations finish without a stop command.
    info.endsByItself =
        slot.Mode == WaveformMode::STIM_NOW || slot.StimDurationInMs() == ONE_SHOT_DURATION_VALUE;
    // Pended entries hold a sequence number, the expected time and whether it is a start. At time
    // 10000, with a delay of 500 and a duration of 2000, the start is due at 10500 and the stop at
    // 12500. An undelayed start adds no entry of its own.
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
    StimulationEvent started = slotEvent(StimulationAction::Start, slotNo);
    started.delayMs = delayInMs;
    track(fx, std::move(t), info, "stimulateForDuration", body, 0, {std::move(started)});
    // The slot becomes busy here, before the transaction is handed over by apply, so firstFreeSlot
    // has the new state to go by at the next request.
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
            // Stopping a channel that is not running counts as success. It comes before the link
            // check, so it succeeds without a connection too.
            if (found < 0) return 0;
            if (!host_.linkUp()) {
                fx.texts.push_back("stopStim(): nothing sent, the slot stays busy. " +
                                   host_.noLinkText());
                return static_cast<int>(SESSION_NOT_STARTED_ERROR);
            }
            // A negative timeout is treated as 0. The slot is not marked idle here; that is left
            // to the handling of the stop.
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
                // The mode at the start decides, if one was recorded, and the slot's present mode
                // otherwise.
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
            // One mask covers all slots to be stopped: slots 0 and 2 give 1 + 4 = 5.
            queueStopLocked(mask, true, "stop-all", fx, std::max(aTimeOut, 0));
            // The idle slots take the names of a stop at once; the stopped ones
            // when the device has confirmed it.
            for (int i = 0; i < NUM_WAVEFORMS; ++i) {
                StimConfiguration& s = *theStimConfiguration_[static_cast<std::size_t>(i)];
                if (s.IsBusy()) continue;
                // The name has to be saved before it is cleared. Busy slots were skipped above, so
                // their names still match a stopStim for the same channel.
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
    // The output is set first, so it reads 0 with an unknown channel as well.
    isBusy = 0;
    if (!stimChannels_.contains(name)) return STIM_CHANNEL_NOT_FOUND_ERROR;
    for (std::size_t i = 0; i < theStimConfiguration_.size(); ++i) {
        const StimConfiguration& s = *theStimConfiguration_[i];
        // A channel being switched away from counts as busy for as long as its slot is busy. Only
        // looking at the slot's present name would report it free too early.
        const auto& from = tracking_[i]->switchingFrom;
        if (s.IsBusy() &&
            (s.StimChannelName == name || std::find(from.begin(), from.end(), name) != from.end()))
            isBusy = 1;
    }
    return 0;
}

int StimConfigManager::numWaveformsAvailable(int& numAvailable) const {
    std::lock_guard lock(mutex_);
    // This is the stored counter, not a count of the slots that are free at the moment; it can
    // also be set through setNumWaveformsAvail.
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
    // Slot numbers outside the range are ignored without a result, as the function returns none.
    if (i < 0 || i >= NUM_WAVEFORMS) return;
    run([&](Effects& fx) {
        StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
        log().debug("setDWStimUsage, isBusy = {}", boolText(isBusy));
        if (isBusy) {
            slot.Mode = WaveformMode::DW_STIM;
            --numWaveformsAvail_;
        } else {
            slot.Mode = WaveformMode::OFF;
            // The name is cleared before the state changes, so an idle slot is no longer found
            // under its channel.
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

// Marks a slot as used or freed by simple stimulation. It has no registered channel, so a name
// made from the slot number stands in; a positive sampleCount selects the pending form and, for a
// start, asks for one forced update.
void StimConfigManager::setSimpleStimUsageLocked(int i, bool isBusy, std::uint32_t sampleCount,
                                                 Effects& fx) {
    StimConfiguration& slot = *theStimConfiguration_[static_cast<std::size_t>(i)];
    if (isBusy) {
        slot.Mode = WaveformMode::SIMPLE_STIM;
        --numWaveformsAvail_;
        // Recording the mode lets stopAllStim include this slot even if setDwStim changes its Mode
        // afterwards.
        tracking_[static_cast<std::size_t>(i)]->startedMode = WaveformMode::SIMPLE_STIM;
        if (sampleCount > 0) {
            slot.StimChannelName = PENDING_COMMAND_CHANNEL_STR;
            fx.forceOneUpdate = true;
        } else {
            slot.StimChannelName = SS_STIM_CHANNEL_PREFIX + std::to_string(i);
        }
        // This copy of the name outlasts the renaming or clearing of StimChannelName when the slot
        // is freed.
        tracking_[static_cast<std::size_t>(i)]->lastChannel = slot.StimChannelName;
    } else {
        slot.Mode = WaveformMode::OFF;
        // For slot 2 a positive sampleCount gives the prefix followed by "2_PO"; with 0 the name
        // becomes empty.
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
    // Only the configured mode changes. The busy state, the channel name and the mode noted at the
    // start stay as they are, and nothing is sent.
    theStimConfiguration_[static_cast<std::size_t>(i)]->Mode =
        dwEnabled ? WaveformMode::DW_STIM : WaveformMode::SIMPLE_STIM;
}

bool StimConfigManager::getDwStimEnabled(int i) const {
    std::lock_guard lock(mutex_);
    // The range is tested first so that a bad slot number gives false instead of an access outside
    // the array.
    return i >= 0 && i < NUM_WAVEFORMS &&
           theStimConfiguration_[static_cast<std::size_t>(i)]->Mode == WaveformMode::DW_STIM;
}

ServerModel::ListenerId StimConfigManager::add_StimStatusEvent(StimStatusHandler handler) {
    // The returned id is what remove_StimStatusEvent needs. A listener added after a state change
    // misses that change, since setStimConfigState collects events only while somebody listens.
    return stimStatusEvent_.add(std::move(handler));
}
void StimConfigManager::remove_StimStatusEvent(ServerModel::ListenerId id) {
    stimStatusEvent_.remove(id);
}

}  // namespace KestLib::Types
