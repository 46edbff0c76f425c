#pragma once
// CommandsInProgress: commands sent through the queue and not yet answered,
// by message sequence number. Caller threads add, the receive thread takes
// answered ones out (an answer carries the command's sequence number, main id
// and sub id), and the transaction manager prunes the commands of every
// transaction that leaves the queue, so after the 16-bit counter wraps a new
// command never meets a stale entry.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class CommandsInProgress {
  public:
    using CommandPtr = std::shared_ptr<KestLib::Command>;

    // Adds (or replaces) the entry for c's sequence number.
    void add(const CommandPtr& c);
    // Removes and returns the entry for `sequenceNum` when its command has these
    // ids (mainId without the error bit); otherwise leaves it.
    CommandPtr take(std::uint16_t sequenceNum, std::uint16_t mainId, std::uint16_t subId);
    // The same entry, left in place (nullptr when there is none).
    CommandPtr find(std::uint16_t sequenceNum, std::uint16_t mainId, std::uint16_t subId) const;
    // Removes the entries of t's commands that still point at those commands.
    void prune(const KestLib::Transaction& t);
    bool contains(std::uint16_t sequenceNum) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, CommandPtr> map_;
};

}  // namespace ServerModel
