#pragma once
// Monotonic time for time-outs and timers. Every time-out of the library is
// measured on a Clock, never on wall time, so a change of the system clock
// cannot shorten or stretch a wait. Tests use ManualClock and move it by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace KestLib {

using Millis = std::chrono::milliseconds;

// Time stamps in ns: the steady clock (CLOCK_MONOTONIC) and wall-clock time.
inline std::int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
inline std::int64_t realtimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary fixed point; never goes backwards.
    virtual Millis now() const = 0;
};

class SteadyClock final : public Clock {
  public:
    Millis now() const override {
        return std::chrono::duration_cast<Millis>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
    // Never destroyed: the timer thread may still ask it while the process exits.
    static SteadyClock& instance() {
        static SteadyClock* clock = new SteadyClock();
        return *clock;
    }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Millis start = Millis(1000)) : now_(start.count()) {}
    Millis now() const override { return Millis(now_.load()); }
    void set(Millis t) { now_.store(t.count()); }
    void advance(Millis d) { now_.fetch_add(d.count()); }

  private:
    std::atomic<Millis::rep> now_;
};

}  // namespace KestLib
