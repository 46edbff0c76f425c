#pragma once
// StatusBlockHandler: acts on a received status block when it differs from the
// stored one (or ForceOneUpdate is set): waveform busy flags to the
// stimulation listener, the stimulation-in-progress flag to the transaction
// manager, the status lines to the view, the keep-alive recovery ping when the
// ENS reports a keep-alive failure, and the status event.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/KestLogger.h"

namespace ServerModel {

class CommandManager;

class StatusBlockHandler {
  public:
    explicit StatusBlockHandler(CommandManager& commandManager);
    // The block is the 16 bytes at `offset` of `transaction` (the caller has
    // checked they are there); what follows it within `transaction` is the
    // first message. Returns 16.
    std::size_t processStatus(std::span<const std::uint8_t> transaction, std::size_t offset);

  private:
    CommandManager& cm_;
    KestLib::Logger& log_;
};

}  // namespace ServerModel
