#pragma once
// AwaitedAnswers: transactions written directly with a wait for their answer,
// by the header sequence number they went out with (the ENS answers a
// transaction with its header's sequence number). The receive thread hands each
// received transaction that carries a response message to the transaction
// awaiting its number, whose AnswerSlot keeps it; so the sender reads its own
// answer, never whatever arrived last.
//
// Entries hold the transactions weakly: one whose sender has given up and let
// it go is forgotten at the next registration. A second transaction registered
// under a number still awaited replaces the first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "protocol/wire/Transaction.h"

namespace ServerModel {

class AwaitedAnswers {
  public:
    // Any thread, before the transaction is written. Clears t's answer slot.
    void expect(std::uint16_t sequenceNumber, const std::shared_ptr<KestLib::Transaction>& t);
    // Receive thread: gives `transaction` to the one awaiting `sequenceNumber`, if
    // any, and forgets that entry. True when it was taken.
    bool deliver(std::uint16_t sequenceNumber, std::span<const std::uint8_t> transaction);
    std::size_t size() const;
    // False while no transaction is registered: the receive path skips its
    // look-up then (stream traffic with no exchange running).
    bool awaitsAny() const { return count_.load() > 0; }

  private:
    mutable std::mutex mutex_;
    std::atomic<std::size_t> count_{0};
    std::unordered_map<std::uint16_t, std::weak_ptr<KestLib::Transaction>> awaited_;
};

}  // namespace ServerModel
