#pragma once
// AnswerSlot: the received transaction that answered one sent transaction. The
// receive thread fills it when the answer arrives (its first 2048 bytes, as the
// command manager keeps received transactions); the sender reads it, or waits
// for it, on its own thread. Only the first answer is kept, so what the sender
// reads is never replaced by later traffic.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace KestLib {

class AnswerSlot {
  public:
    AnswerSlot() = default;
    AnswerSlot(const AnswerSlot&) = delete;
    AnswerSlot& operator=(const AnswerSlot&) = delete;

    // Keeps `transaction` unless an answer is already kept; true when kept.
    bool set(std::span<const std::uint8_t> transaction);
    // The kept answer, if any.
    std::optional<std::vector<std::uint8_t>> get() const;
    bool isSet() const;
    // Waits up to timeoutMs (-1: without limit) for an answer; true when one is kept.
    bool waitMs(int timeoutMs) const;
    // Forgets the kept answer (before the transaction is sent again).
    void reset();

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::optional<std::vector<std::uint8_t>> answer_;
};

}  // namespace KestLib
