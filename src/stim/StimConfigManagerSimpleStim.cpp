// StimConfigManager: simple stimulation (docs/stimulation.md, "Simple
// stimulation"): the registries' simple-stimulation entries and built-in
// channels, the editor rows of the SS_Chn-{i} channels, and the configure,
// reconfigure and on/off operations on the slot table.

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
#include "stim/StimConfigManagerParts.h"
#include "stim/TypeUtil.h"

namespace KestLib::Types {
using namespace stimdetail;

// ---- Simple stimulation ----

namespace {
// Registry keys are built here: a prefix ending in "SS_Chn-" with i = 2 gives "SS_Chn-2". The
// index is not checked, so a slot number outside 0 to 3 normally shows up later as a failed
// lookup; slotAt() is the place that tests the range itself.
std::string slotName(const char* prefix, int i) {
    return prefix + std::to_string(i);
}

// The built-in channels, pairs (cathode, anode) at CS value 64.
struct BuiltInChannel {
    const char* name;
    // An empty list still registers the channel. The editor functions look a slot's channel up by
    // name and give up when it is absent, so SS_Chn-1 to SS_Chn-3 must exist before they hold a
    // pair.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
};
// One table feeds both the duplicate checks and the registration, so a channel added here is
// covered by both. It is built on first use and then stays for the life of the program, which
// keeps the returned reference valid.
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
    // The casts give the three parameter types one pointer type for the list. The first one in
    // marker state, in the order amplitude, pulse width, pulse frequency, decides the result; 0
    // means that all three hold device values, and callers test for non-zero.
    for (const CommonStimType* p : {static_cast<const CommonStimType*>(&w.Amplitude()),
                                    static_cast<const CommonStimType*>(&w.PulseWidth()),
                                    static_cast<const CommonStimType*>(&w.PulseFrequency())}) {
        if (p->isInMarkerState()) return p->markerCode();
    }
    return 0;
}
}  // namespace

// Hands out a mutable slot although the method is const, because the table holds pointers. Callers
// use it with the manager's lock held and may rely on the reference being valid, since a bad index
// throws instead of returning null.
StimConfiguration& StimConfigManager::slotAt(int i) const {
    if (i < 0 || i >= NUM_WAVEFORMS)
        throw KestError("waveform slot " + std::to_string(i) + " is not one of 0 to 3");
    return *theStimConfiguration_[static_cast<std::size_t>(i)];
}

// Swaps in a new slot object while keeping what is known about the device. The index is not
// checked here, so the caller must pass one in range; references to the old slot dangle
// afterwards.
void StimConfigManager::replaceSlot(int i, std::shared_ptr<StimWaveform> w) {
    auto& held = theStimConfiguration_[static_cast<std::size_t>(i)];
    auto fresh = std::make_unique<StimConfiguration>(static_cast<std::uint8_t>(i), std::move(w),
                                                     static_cast<SlotContext&>(*this));
    // The electrodes programmed by the old slot are still set in the device. Without this copy the
    // new slot would not know that it has to clear them. It must happen before the assignment
    // below, which destroys the old object.
    fresh->takeDevicePictureFrom(*held);
    held = std::move(fresh);
}

void StimConfigManager::addSomeDefaultStimChannels() {
    std::lock_guard lock(mutex_);
    addSomeDefaultStimChannelsLocked();
}

// Expects mutex_ to be held. The first loop checks every name and the second registers, so a name
// that is taken throws before the registry has changed.
void StimConfigManager::addSomeDefaultStimChannelsLocked() {
    for (const auto& c : builtInChannels())
        if (stimChannels_.contains(c.name))
            throw KestError(std::string("stim channel ") + c.name + " is registered already");
    for (const auto& c : builtInChannels()) {
        auto channel = std::make_shared<StimChannel>(c.name);
        // The pairs go in at the full CS value, the cathode first as in the table.
        for (const auto& [cathode, anode] : c.pairs)
            channel->addPair(cathode, anode, ContactPair::FULL_VALUE);
        stimChannels_.put(c.name, std::move(channel));
    }
}

void StimConfigManager::setupServerAppTabs() {
    // The lock is held for the whole set-up, so no other locked operation sees the slots replaced
    // but the registries not yet filled. The helpers called below are therefore the Locked forms.
    std::lock_guard lock(mutex_);
    // Everything is checked first: a refused set-up changes nothing.
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        // A busy slot is refused because its object is about to be replaced, and the new object
        // would not carry over the fact that it is stimulating.
        if (theStimConfiguration_[static_cast<std::size_t>(i)]->IsBusy())
            throw KestError("setupServerAppTabs(): waveform slot " + std::to_string(i) +
                            " is stimulating; stop it first");
        // These names are registered further down, so a second call without clearing the
        // registries is refused here, before a slot has been replaced.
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
        // This starting waveform belongs to the slot alone; it is not put into stimWaveforms_
        // here. With the all-off channel set below, the slot has a waveform bound but no electrode
        // pair until something is selected.
        auto w = std::make_shared<StimWaveform>(slotName("SA_DWBM", i), 1000, 100, 130000, 4, 6301);
        replaceSlot(i, std::move(w));
        theStimConfiguration_[static_cast<std::size_t>(i)]->StimChannelName =
            TEST_STIM_CHANNEL_ALL_OFF;
    }
    // The built-in channels go in before those from disk. Their registration throws when a name is
    // taken, so nothing may claim one of those names ahead of it.
    addSomeDefaultStimChannelsLocked();
    addStimChannelsFromDiskLocked(dataFilePrefix());
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        const std::string simple = slotName(SS_WAVEFORM_PREFIX, i);
        stimWaveforms_.put(simple, std::make_shared<StimWaveform>(simple, 1000, 100, 200000,
                                                                  SIMPLE_STIM_NUM_PULSES_VALUE,
                                                                  SIMPLE_STIM_NUM_PULSES_VALUE));
        // The assignment ties SS_Chn-{i} to the ordinary simple waveform. The Stim Now waveform
        // registered next gets no assignment and is found by its own name in simpleStimOnOff().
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
    // An index without a registered channel ends here with false. The same false is returned when
    // the selection was applied without touching the other side, so the result does not tell
    // success from refusal.
    auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex));
    if (!channel) return false;
    // A row of the editor (128 per slot) and an electrode of the CS block.
    if (theSettingsIndex < 0 || theSettingsIndex >= 128 || theSelectedIndex < 0 ||
        theSelectedIndex > 256) {
        log().error("applySSComboBoxSelection():  row {} or list entry {} is out of range",
                    theSettingsIndex, theSelectedIndex);
        return false;
    }
    // The waveform is needed only to work out a CS value, so clearing an entry works without one.
    // It is looked up before the pair is fetched, which means the exception leaves the pair as it
    // was.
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
    // These are references into the pair, so the assignments below edit the registry's channel
    // directly. A value of -1 means that the side is not set (N/A).
    std::int16_t& thisSide = cathode ? p.cathodeIndex : p.anodeIndex;
    std::int16_t& otherSide = cathode ? p.anodeIndex : p.cathodeIndex;
    // Entry 0 of the list is N/A and entry k stands for electrode k - 1, so entry 3 selects
    // electrode 2 and entry 256 selects electrode 255.
    const int e = theSelectedIndex - 1;
    bool result = false;
    // The CS value belongs to the pair, not to one side. Removing an electrode zeroes it, and it
    // stays 0 when N/A was chosen; a new electrode sets it again just below.
    if (thisSide != -1) {
        log().debug("applySSComboBoxSelection():  clearing electrode {}", thisSide);
        p.csRegValue = 0;
    }
    if (theSelectedIndex > 0) {
        log().debug("applySSComboBoxSelection():  setting electrode {}, cathode = {}", e,
                    boolText(cathode));
        p.csRegValue = w->Amplitude().getCSValue(!cathode);
        thisSide = static_cast<std::int16_t>(e);
        // One electrode cannot be both cathode and anode of a pair. With cathode 2 and anode 3,
        // choosing entry 3 (electrode 2) for the anode gives anode 2 and resets the cathode to -1.
        // The result true tells the caller that the other side changed too.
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
    // Looks for the electrode on either side of the channel's pairs, leaving out the row being
    // edited so that it does not conflict with itself. With row 0 holding 2 and 3, electrode 3 is
    // unused when row 0 is excluded and used when row 1 is. A slot without a channel has no
    // electrode in use.
    std::lock_guard lock(mutex_);
    const auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex));
    if (!channel) return true;
    const int n = (*channel)->numPairs();
    for (const auto& [key, p] : (*channel)->pairs()) {
        // The pairs are keyed by row, and rows from numPairs() upwards are not counted as part of
        // the channel.
        if (key < 0 || key >= n || key == excludeRowIndex) continue;
        if (p.cathodeIndex == electrodeIndex || p.anodeIndex == electrodeIndex) return false;
    }
    return true;
}

bool StimConfigManager::configureOneWaveform(int i, bool ignoreValidityCheck) {
    // Stays false on each early return inside the operation and turns true only after the command
    // has been handed to track(), so the caller can tell a skipped slot from a configured one.
    bool configured = false;
    run([&](Effects& fx) {
        StimConfiguration& slot = slotAt(i);
        const std::string channelName = slotName(SS_STIM_CHANNEL_PREFIX, i);
        // ignoreValidityCheck skips this test alone. The range check in slotAt() and the device
        // value check below apply in both cases.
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
        // Twelve bytes come before the CS data: four for the slot, two for the frequency, one each
        // for amplitude and pulse width, the recharge byte and three fixed bytes. The reserve
        // leaves 256 for the CS block.
        payload.reserve(268);
        // The slot number goes out as 32 bits with the low byte first, so slot 2 is sent as 02 00
        // 00 00. The frequency index that follows is the other way round, high byte first.
        for (int b = 0; b < 4; ++b)
            payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(i) >> (8 * b)));
        payload.push_back(w.PulseFrequency().DeviceIndexValueHi());
        payload.push_back(w.PulseFrequency().DeviceIndexValueLo());
        payload.push_back(w.Amplitude().DeviceIndexValue());
        payload.push_back(w.PulseWidth().DeviceIndexValue());
        payload.push_back(0x87);
        log().debug("PAR (Passive Active Recharge) byte = {}", 0x87);
        payload.insert(payload.end(), {0, 0, 8});
        // The CS block is worked out from the amplitude of the same waveform, so the amplitude
        // byte and the register values in one command belong together.
        const auto cs = (*channel)->getAllCsRegisterData(&w.Amplitude());
        payload.insert(payload.end(), cs.begin(), cs.end());
        auto t = std::make_shared<Transaction>();
        t->addCommand(stimCommand(STIM_WF_WRITE, payload));
        TxInfo info;
        // Slots are passed to track() as a bit mask: slot 2 gives 0x04.
        info.slots = static_cast<std::uint8_t>(1u << i);
        track(fx, std::move(t), info, "Configure" + std::to_string(i), "");
        // A channel without pairs does not select the slot, so a later simpleStimOnOff() will not
        // start it on account of this call. An earlier selection is left as it is.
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
        // A shared copy is taken because the slot keeps the waveform beyond this call.
        const std::shared_ptr<StimWaveform> w = *found;
        if (const int notReady = simpleParametersReady(*w); notReady != 0) {
            log().error(
                "reconfigureWaveform():  waveform {} has a parameter without a device value "
                "(code 0x{:08X}), nothing sent",
                w->WaveformName(), static_cast<std::uint32_t>(notReady));
            return 0;
        }
        // Everything that can refuse the request comes before this line, so a refusal leaves the
        // slot's waveform and channel alone. Binding must precede the transaction below, whose
        // change tests compare the waveform just left with the new one.
        slot.setStimWaveform(w);
        slot.StimChannelName = channelName;
        log().debug("Sending reconfigure commands for waveformIndex = {}", i);
        TxInfo info;
        // A stimulating slot is being changed while it runs; an idle one is merely configured. The
        // last two arguments below ask for changes only and for no start or stop, so the running
        // state is not altered by this transaction.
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
            // Only the first byte is read, with bit i standing for slot i: 0x05 asks for slots 0
            // and 2. An empty vector asks for none.
            const bool stimNow = !stimNowBits.empty() && (stimNowBits[0] & (1u << i)) != 0;
            const bool selected = slot.SimpleStimSelected;
            const bool busy = slot.IsBusy();
            log().debug(
                "simpleStimOnOff():  waveform index = {}, stimNow = {}, SimpleStimSelected = {}, "
                "isBusy = {}",
                i, boolText(stimNow), boolText(selected), boolText(busy));
            // A slot is handled when Stim Now is asked for, when it is selected but idle (to
            // start), or when it is busy but no longer selected (to stop). A slot already in the
            // wanted state is passed over.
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
            // Binding the waveform also sets slot.Mode, which the on/off builder below reads.
            slot.setStimWaveform(step.w);
            // generateOnOffTransaction() takes delay and duration from the slot, so the waveform's
            // values are lent to it for this step. The saved ones go back at the end of the loop
            // body.
            const int savedDelay = slot.StimDelayInMs;
            const int savedDuration = slot.StimDurationInMs();
            slot.StimDelayInMs = step.w->StimDelayInMs();
            slot.setStimDurationInMs(step.w->StimDurationInMs());
            log().debug(
                "adding Stim Enable command for delays[{}] = {}, waveform index = {}, duration = "
                "{}",
                step.slot, slot.StimDelayInMs, step.slot, slot.StimDurationInMs());
            const bool on = slot.SimpleStimSelected;
            // The on/off commands are built before the mode is dealt with, because they are chosen
            // by slot.Mode and that may be overwritten below. They are appended after the mode
            // command, so the device gets the mode first.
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
            // A Stim Now step does not enter the usage record and does not mark the slot as
            // started or stopped.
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
        // Returning before track() keeps an empty transaction from being queued.
        if (t->CommandCount() == 0) {
            log().error(
                "No Simple Stim command can be sent either because:  waveform is busy and ON "
                "requested, OR waveform is idle and OFF requested");
            return 0;
        }
        if (log().isDebugEnabled())
            log().debug("simpleStimOnOff():  transaction = {}", t->ToString());
        TxInfo info;
        // One transaction carries the commands of all handled slots. A single start makes it a
        // Start; if slots are merely being stopped it is a Config with an empty journal text.
        info.kind = starts ? TxKind::Start : TxKind::Config;
        info.slots = addressed;
        std::string body;
        std::vector<StimulationEvent> started;
        if (starts) {
            body = fmt::format("{} slots={} simple=1 commands={}", journalLine("start"),
                               maskText(addressed), commandsText(*t));
            for (int i = 0; i < NUM_WAVEFORMS; ++i)
                if (addressed & (1u << i))
                    started.push_back(slotEvent(StimulationAction::Start, i, "simple"));
        }
        // The journal text above reads the transaction, so it has to be finished before the
        // pointer is moved away here.
        track(fx, std::move(t), info, "Simple Stim On-Off transaction (with delays and durations)",
              body, 0, std::move(started));
        return 0;
    });
}

void StimConfigManager::clearSimpleStimPairs(int waveformIndex) {
    std::lock_guard lock(mutex_);
    // Edits the registered channel without sending anything. An unknown slot is ignored, whereas
    // setSimpleStimSelected() throws for one.
    if (auto* channel = stimChannels_.find(slotName(SS_STIM_CHANNEL_PREFIX, waveformIndex)))
        (*channel)->clear();
}

void StimConfigManager::setSimpleStimSelected(int waveformIndex, bool selected) {
    std::lock_guard lock(mutex_);
    // Records the wish alone; simpleStimOnOff() later compares it with the busy state and sends
    // the start or stop.
    slotAt(waveformIndex).SimpleStimSelected = selected;
}

}  // namespace KestLib::Types
