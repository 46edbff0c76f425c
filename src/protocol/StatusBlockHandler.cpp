/*
 * Passes a changed or forced status block on to the stimulation listener, the transaction manager,
 * the view and the event subscribers, in that order. A reported keep-alive failure also sends a
 * ping before the event is raised. The comparison with the stored block happens in updateStatus,
 * and everything after it works on the snapshot that call returns.
 */
#include "protocol/StatusBlockHandler.h"

#include "base/Text.h"
#include "protocol/CommandManager.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"

namespace ServerModel {
namespace {
constexpr int kWaveforms = 4;
}

StatusBlockHandler::StatusBlockHandler(CommandManager& commandManager)
    : cm_(commandManager), log_(KestLib::KestLogger::getLogger("ServerModel.CommandManager")) {}

std::size_t StatusBlockHandler::processStatus(std::span<const std::uint8_t> transaction,
                                              std::size_t offset) {
    constexpr std::size_t kSize = KestLib::Wire::STATUS_STRUCTURE_SIZE;
    const auto snapshot =
        cm_.lastResults_.updateStatus(transaction.subspan(offset, kSize), cm_.ForceOneUpdate());
    // Without a snapshot there is nothing to pass on, but the size is still returned so that the
    // caller finds the first message behind the block.
    if (!snapshot) return kSize;

    StimStatusListener* stim = cm_.stimStatusListener();
    int busy = 0;
    for (int n = 0; n < kWaveforms; ++n) {
        const bool isBusy = snapshot->isWfBusy(n);
        // Idle slots are reported too, so the listener can clear a flag set earlier. With slots 1
        // and 3 busy, it is then told that 4 - 2 = 2 are available.
        if (stim) stim->setWaveformBusy(n, isBusy);
        if (isBusy) {
            ++busy;
            log_.debug("Waveform #{} is busy!!", n);
        }
    }
    log_.debug("Waveforms busy = {}", busy);
    if (stim) stim->setNumWaveformsAvailable(kWaveforms - busy);
    cm_.getTransactionManagerThread().setStimInProgress(busy > 0);

    ViewInterface& view = cm_.host().view();
    const auto& block = *snapshot->StatusBytes();
    const bool kaf = snapshot->isKeepAliveFailureBitSet();
    view.statusOutput("reset");
    view.statusOutput("Run Status: " + KestLib::hexX(block[EnsStatusInfo::RUN_STATUS_BYTE]));
    view.statusOutput("Stim Status: " + KestLib::hexX(block[EnsStatusInfo::STIM_STATUS_BYTE]));
    view.statusOutput("IC Status: " + KestLib::hexX(block[EnsStatusInfo::IC_STATUS_BYTE]));
    const std::string kafLine = std::string("KAF bit: ") + KestLib::boolText(kaf);
    view.statusOutput(kafLine);

    if (kaf) {
        log_.error("{}", kafLine);
        const std::size_t first = offset + kSize;
        // The transaction may end right after the status block, so each id byte has its own check.
        // With the block at offset 8, the command id needs at least 25 bytes and the sub id, two
        // bytes further on, at least 27.
        if (transaction.size() > first) {
            const std::string line = "1st Cmd Id: " + KestLib::hexX(transaction[first]);
            log_.error("{}", line);
            view.statusOutput(line);
        }
        if (transaction.size() > first + 2) {
            const std::string line = "1st Sub Id: " + KestLib::hexX(transaction[first + 2]);
            log_.error("{}", line);
            view.statusOutput(line);
        }
        // Being behind the snapshot test, the ping is not repeated for every transaction that
        // carries the same unchanged block.
        auto ping = std::make_shared<KestLib::Transaction>();
        ping->addCommand(
            std::make_shared<KestLib::Command>(KestLib::PING, KestLib::PING_STIM_KEEP_ALIVE));
        cm_.sendTransaction(ping, "KeepAliveResetPing");
    }
    if (!cm_.statusEvent_.empty()) cm_.statusEvent_.raise(cm_, StatusArgs{*snapshot});
    // Cleared only after the subscribers have run, so a force request they make during the event
    // is cleared as well.
    cm_.setForceOneUpdate(false);
    return kSize;
}

}  // namespace ServerModel
