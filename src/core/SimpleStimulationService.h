#pragma once
// SimpleStimulationService: the application object's simple stimulation (the
// lower-level way of driving the ENS's four waveform slots that an embedding
// program reaches through KestInterface): the four per-slot parameter sets,
// the encoder, the per-slot enable and active-mask flags, and the operations
// that configure, reconfigure and switch the slots. The operations on the slot
// table run in the stimulation model (StimConfigManager), as stimulation calls
// of the stimulation service; docs/stimulation.md, "Simple stimulation".
//
// Threads: the flags are atomics and may be read and set from any thread; the
// parameter sets and the encoder belong to the embedding program's thread; the
// operations may be called from any thread (the stimulation service serialises
// them with the other stimulation calls).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stim/SimpleStimHost.h"
#include "stim/SimpleStimulationOperation.h"
#include "stim/SimpleStimulationParameters.h"

namespace ServerModel {

class CommandManager;
class StimulationService;

class SimpleStimulationService final : private SimpleStimHost {
  public:
    static constexpr int NUM_WAVEFORMS = 4;
    // The electrode grid of simple stimulation's parameters.
    static constexpr int MAXIMUM_NUM_SLICES = 8;
    static constexpr int DEFAULT_NUM_SLICES = 1;
    static constexpr int DEFAULT_ELECTRODES_PER_SLICE = 32;
    static constexpr int DEFAULT_NUM_ELECTRODES = DEFAULT_NUM_SLICES * DEFAULT_ELECTRODES_PER_SLICE;
    static constexpr int NUM_PAIRS = 128;
    static constexpr int DEFAULT_SAMPLE_COUNT = 0;

    // Slots 0 to 3 with numElectrodes electrodes each; no slot enabled, all in
    // the active mask.
    SimpleStimulationService(CommandManager& commands, StimulationService& stimulation,
                             int numElectrodes = DEFAULT_NUM_ELECTRODES,
                             int numSlices = DEFAULT_NUM_SLICES);
    SimpleStimulationService(const SimpleStimulationService&) = delete;
    SimpleStimulationService& operator=(const SimpleStimulationService&) = delete;

    // A slot outside 0 to 3 throws KestError.
    SimpleStimulationParameters& getSimpleStimulationParameters(int index);
    SimpleStimulationOperation& getSimpleStimulationOperation() { return operation_; }

    // ---- Slot flags (out-of-range slots: ignored, false) ----
    void setWaveformEnabled(int index, bool enabled);
    bool isWaveformEnabled(int index) override;
    void setWaveformActiveMask(int index, bool enabled);
    // The slot's active-mask flag when its parameters have that waveform delay,
    // else false.
    bool isWaveformActiveMask(int index, int delay = 0) override;
    bool isSomeWaveformEnabled() const;

    // ---- Operations on the slot table ----
    // configureOneWaveform(i, true) for slots 0 to 3.
    void configureAllWaveforms();
    bool configureOneWaveform(int waveformIndex, bool ignoreValidityCheck = false);
    void reconfigureWaveform(int waveformIndex);
    // No stimNowBits: no slot runs its stim-now waveform.
    void simpleStimOnOff(std::uint32_t aSampleCount, const std::vector<std::uint8_t>& stimNowBits);
    // Removes the pairs of channel "SS_Chn-{i}".
    void clearStimPairSettings(int waveformIndex);
    // Debug log of channel "SS_Chn-{i}"'s CS block (the other arguments are not used).
    void dumpCSRegisterValues(const std::string& msg, int waveformIndex, int startIndex,
                              int endIndex);

  private:
    // SimpleStimHost
    SimpleStimulationParameters& simpleStimulationParameters(int slot) override;
    int sendDirect(std::uint16_t mainId, std::uint16_t subId, std::span<const std::uint8_t> payload,
                   std::vector<std::uint8_t>& written) override;
    void queueTransaction(std::shared_ptr<KestLib::Transaction> t,
                          const std::string& label) override;
    void setSimpleStimUsage(int slot, bool busy) override;

    CommandManager& commands_;
    StimulationService& stimulation_;
    std::vector<std::unique_ptr<SimpleStimulationParameters>> params_;
    SimpleStimulationOperation operation_;
    std::array<std::atomic<bool>, NUM_WAVEFORMS> enableWaveforms_{};
    std::array<std::atomic<bool>, NUM_WAVEFORMS> waveformActiveMask_{};
};

}  // namespace ServerModel
