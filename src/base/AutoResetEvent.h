#pragma once
// Auto-reset events: a signal wakes one waiter and is then consumed; a signal
// given while nobody waits stays set until the next wait takes it.

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace KestLib {

class AutoResetEvent {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
            seen_.store(true, std::memory_order_release);
        }
        cv_.notify_one();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        signalled_ = false;
        seen_.store(false, std::memory_order_relaxed);
    }
    // Waits until signalled; consumes the signal.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return signalled_; });
        signalled_ = false;
        seen_.store(false, std::memory_order_relaxed);
    }
    // The same, but looks for the signal for up to `first` before it sleeps:
    // for a signal expected within microseconds, the signaller then need not
    // wake a sleeping thread.
    void waitLookingFirst(std::chrono::microseconds first) {
        const auto until = std::chrono::steady_clock::now() + first;
        while (!seen_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        wait();
    }
    // Waits up to `timeout`; true when signalled (the signal is consumed).
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return signalled_; })) return false;
        signalled_ = false;
        seen_.store(false, std::memory_order_relaxed);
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
    std::atomic<bool> seen_{false};  // mirrors signalled_ for a look without the lock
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
            any_.store(true, std::memory_order_release);
        }
        cv_.notify_one();
    }
    void reset(unsigned index) {
        std::lock_guard lock(mutex_);
        bits_ &= ~(1u << index);
        any_.store(bits_ != 0, std::memory_order_relaxed);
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
    // The same, but looks for a signal for up to `first` before it sleeps (when
    // one is expected within microseconds).
    unsigned waitAnyLookingFirst(std::chrono::microseconds first) {
        const auto until = std::chrono::steady_clock::now() + first;
        while (!any_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return waitAny();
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
        any_.store(bits_ != 0, std::memory_order_relaxed);
        return index;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint32_t bits_ = 0;
    std::atomic<bool> any_{false};  // bits_ != 0, for a look without the lock
};

}  // namespace KestLib
