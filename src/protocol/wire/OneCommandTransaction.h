#pragma once
// OneCommandTransaction: a transaction built around one command, with the
// transaction sequence number given by its creator.

#include <cstdint>
#include <span>

#include "protocol/wire/Transaction.h"

namespace KestLib {

class OneCommandTransaction : public Transaction {
  public:
    OneCommandTransaction(std::uint16_t commandId, std::uint16_t subCommandId,
                          std::uint16_t sequenceNum, std::uint16_t payloadLength = 0,
                          std::span<const std::uint8_t> payload = {});

    std::uint16_t getCommandId() const { return getFirstCommandId(); }
    std::uint16_t getSubCommandId() const { return getFirstSubCommandId(); }
    std::uint16_t getCommandSequenceNum() const { return command_->getSequenceNum(); }
    std::uint16_t getTransactionSequenceNum() const { return getSequenceNum(); }

  private:
    std::shared_ptr<Command> command_;
};

}  // namespace KestLib
