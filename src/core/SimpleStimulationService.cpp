/*
 * Keeps a fixed table of waveform slots for simple stimulation. The enabled and active flags are
 * atomics held here and each slot has its own parameter object, while changes to the stimulation
 * configuration are passed through StimulationService::withModel to its StimConfigManager. The
 * object also serves operation_ as its host, offering slot parameters, busy marks and two ways to
 * send through the command manager: encoded bytes or a whole transaction.
 */
#include "core/SimpleStimulationService.h"

#include <algorithm>

#include "base/Failure.h"
#include "base/KestLogger.h"
#include "base/Text.h"
#include "core/StimulationService.h"
#include "protocol/CommandManager.h"

namespace ServerModel {
namespace {
KestLib::Logger& log() {
    static KestLib::Logger& l = KestLib::KestLogger::getLogger("ServerModel.ServerApplication");
    return l;
}

bool validSlot(int index) {
    return index >= 0 && index < SimpleStimulationService::NUM_WAVEFORMS;
}
}  // namespace

// Slot i must get parameter object i, so params_ is filled in index order. Each slot starts
// disabled but with its active mask on, so enabling it is enough as far as these flags go.
SimpleStimulationService::SimpleStimulationService(CommandManager& commands,
                                                   StimulationService& stimulation,
                                                   int numElectrodes, int numSlices)
    : commands_(commands), stimulation_(stimulation), operation_(*this) {
    for (int i = 0; i < NUM_WAVEFORMS; ++i) {
        params_.push_back(
            std::make_unique<SimpleStimulationParameters>(i, numElectrodes, numSlices));
        enableWaveforms_[static_cast<std::size_t>(i)] = false;
        waveformActiveMask_[static_cast<std::size_t>(i)] = true;
    }
}

// Throws for a bad index because a reference must refer to something, whereas the flag methods
// below ignore such an index or answer false.
SimpleStimulationParameters& SimpleStimulationService::getSimpleStimulationParameters(int index) {
    if (!validSlot(index))
        throw KestLib::KestError("waveform slot " + std::to_string(index) +
                                 " is not one of 0 to 3");
    return *params_[static_cast<std::size_t>(index)];
}

// ---- Slot flags ----

void SimpleStimulationService::setWaveformEnabled(int index, bool enabled) {
    if (validSlot(index)) enableWaveforms_[static_cast<std::size_t>(index)] = enabled;
}

bool SimpleStimulationService::isWaveformEnabled(int index) {
    return validSlot(index) && enableWaveforms_[static_cast<std::size_t>(index)];
}

void SimpleStimulationService::setWaveformActiveMask(int index, bool enabled) {
    if (validSlot(index)) waveformActiveMask_[static_cast<std::size_t>(index)] = enabled;
}

// True needs both a set mask and an exact delay match: for a slot with its mask set and a delay of
// 10, asking with 10 gives true and with 20 gives false.
bool SimpleStimulationService::isWaveformActiveMask(int index, int delay) {
    if (!validSlot(index)) return false;
    const auto i = static_cast<std::size_t>(index);
    return params_[i]->getWaveformDelay() == delay && waveformActiveMask_[i];
}

bool SimpleStimulationService::isSomeWaveformEnabled() const {
    return std::any_of(enableWaveforms_.begin(), enableWaveforms_.end(),
                       [](const std::atomic<bool>& e) { return e.load(); });
}

// ---- Operations on the slot table ----

void SimpleStimulationService::configureAllWaveforms() {
    log().info("configureAllWaveforms() called.");
    // The true is the ignoreValidityCheck argument. The bool results are dropped, so a slot that
    // returns false does not keep the later ones from being configured.
    for (int i = 0; i < NUM_WAVEFORMS; ++i) configureOneWaveform(i, true);
}

bool SimpleStimulationService::configureOneWaveform(int waveformIndex, bool ignoreValidityCheck) {
    return stimulation_.withModel([&](KestLib::Types::StimConfigManager& m) {
        return m.configureOneWaveform(waveformIndex, ignoreValidityCheck);
    });
}

void SimpleStimulationService::reconfigureWaveform(int waveformIndex) {
    stimulation_.withModel(
        [&](KestLib::Types::StimConfigManager& m) { m.reconfigureWaveform(waveformIndex); });
}

void SimpleStimulationService::simpleStimOnOff(std::uint32_t aSampleCount,
                                               const std::vector<std::uint8_t>& stimNowBits) {
    stimulation_.withModel([&](KestLib::Types::StimConfigManager& m) {
        m.simpleStimOnOff(aSampleCount, stimNowBits);
    });
}

void SimpleStimulationService::clearStimPairSettings(int waveformIndex) {
    stimulation_.withModel(
        [&](KestLib::Types::StimConfigManager& m) { m.clearSimpleStimPairs(waveformIndex); });
}

void SimpleStimulationService::dumpCSRegisterValues(const std::string& /*msg*/, int waveformIndex,
                                                    int /*startIndex*/, int /*endIndex*/) {
    // Leaves before the channel lookup and the hex dump, so that work is not done with debug
    // logging off.
    if (!log().isDebugEnabled()) return;
    // Channels are looked up by name, the prefix followed by the slot number, so slot 2 asks for
    // the prefix with 2 behind it.
    const std::string name =
        KestLib::Types::StimConfigManager::SS_STIM_CHANNEL_PREFIX + std::to_string(waveformIndex);
    const auto channel = stimulation_.configManager().getStimChannel(name);
    if (!channel) {
        log().debug("dumpCSRegisterValues(): aStimChannel == NULL!!");
        return;
    }
    log().debug("dumpCSRegisterValues(): aStimChannel = {}, getAllCsRegisterData = {}", name,
                KestLib::hexDump(channel->getAllCsRegisterData()));
}

// ---- SimpleStimHost ----

SimpleStimulationParameters& SimpleStimulationService::simpleStimulationParameters(int slot) {
    return getSimpleStimulationParameters(slot);
}

// Puts the payload behind a 16-byte header: 4 payload bytes land at offsets 16 to 19. The copy
// relies on encodeCommandHeader returning a buffer already sized for both, and the 16-bit length
// limits the payload to 65535 bytes. written is filled before the send, so the caller has the
// bytes whatever sendCommand returns.
int SimpleStimulationService::sendDirect(std::uint16_t mainId, std::uint16_t subId,
                                         std::span<const std::uint8_t> payload,
                                         std::vector<std::uint8_t>& written) {
    written =
        commands_.encodeCommandHeader(mainId, subId, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), written.begin() + 16);
    return commands_.sendCommand(written);
}

void SimpleStimulationService::queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                                                const std::string& label) {
    commands_.sendTransaction(t, label);
}

void SimpleStimulationService::setSimpleStimUsage(int slot, bool busy) {
    stimulation_.withModel(
        [&](KestLib::Types::StimConfigManager& m) { m.setSimpleStimUsage(slot, busy); });
}

}  // namespace ServerModel
