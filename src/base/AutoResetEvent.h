#pragma once
// Auto-reset events: a signal wakes one waiter and is then consumed; a signal
// given while nobody waits stays set until the next wait takes it.

#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace KestLib {

class AutoResetEvent {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_one();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
    }
    // Waits until signalled; consumes the signal.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return signalled_; });
        signalled_ = false;
    }
    // Waits up to `timeout`; true when signalled (the signal is consumed).
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return false;
        signalled_ = false;
        return true;
    }
    // Time-out in ms as the library's operations take it: -1 waits without limit.
    bool waitMs(int timeoutMs) {
        if (timeoutMs < 0) {
            wait();
            return true;
        }
        return waitFor(std::chrono::milliseconds(timeoutMs));
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return signalled_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// A set of up to 32 auto-reset events waited on together. When several are
// signalled, the one with the lowest index is taken first (and only that one is
// consumed).
class EventSet {
  public:
    void signal(unsigned index) {
        {
            std::lock_guard lock(mutex_);
            bits_ |= (1u << index);
        }
        cv_.notify_one();
    }
    void reset(unsigned index) {
        std::lock_guard lock(mutex_);
        bits_ &= ~(1u << index);
    }
    bool isSet(unsigned index) const {
        std::lock_guard lock(mutex_);
        return (bits_ & (1u << index)) != 0;
    }
    // Waits for any event and returns the index of the first signalled one.
    unsigned waitAny() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return bits_ != 0; });
        return takeLowest();
    }
    std::optional<unsigned> waitAnyFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return bits_ != 0; })) return std::nullopt;
        return takeLowest();
    }
    // Takes the first signalled event without waiting.
    std::optional<unsigned> poll() {
        std::lock_guard lock(mutex_);
        if (bits_ == 0) return std::nullopt;
        return takeLowest();
    }

  private:
    unsigned takeLowest() {
        const unsigned index = static_cast<unsigned>(std::countr_zero(bits_));
        bits_ &= ~(1u << index);
        return index;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint32_t bits_ = 0;
};

}  // namespace KestLib
