#pragma once
// One-shot and periodic timers.
//
// Contract: a Timer's callback runs on the service's timer thread (real service)
// or on the thread that calls ManualTimerService::advance (tests). Callbacks
// should only signal events and re-arm timers; they may call start/stop on any
// timer, their own included. Destroying a Timer stops it and waits for a
// callback of it that is running on another thread. Timers must not outlive
// their service.

#include <functional>
#include <memory>

#include "base/Clock.h"

namespace KestLib {

class Timer {
  public:
    virtual ~Timer() = default;
    // (Re)starts the timer; a pending expiry of an earlier start is dropped.
    virtual void startOneShot(Millis delay) = 0;
    virtual void startPeriodic(Millis period) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

class TimerService {
  public:
    virtual ~TimerService() = default;
    virtual std::unique_ptr<Timer> createTimer(std::function<void()> callback) = 0;
    virtual const Clock& clock() const = 0;
};

// Timers on one background thread, measured on the steady clock.
class ThreadTimerService final : public TimerService {
  public:
    ThreadTimerService();
    ~ThreadTimerService() override;
    std::unique_ptr<Timer> createTimer(std::function<void()> callback) override;
    const Clock& clock() const override { return SteadyClock::instance(); }
    // The process-wide service used by the library.
    static ThreadTimerService& shared();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Timers driven by a ManualClock: nothing fires until advance() moves the clock;
// expiries then fire in time order on the calling thread.
class ManualTimerService final : public TimerService {
  public:
    ManualTimerService();
    ~ManualTimerService() override;
    std::unique_ptr<Timer> createTimer(std::function<void()> callback) override;
    const Clock& clock() const override { return clock_; }
    ManualClock& manualClock() { return clock_; }
    // Moves the clock forward by `d`, firing every expiry on the way.
    void advance(Millis d);
    // Number of timers currently armed.
    int armedCount() const;

    struct Impl;

  private:
    ManualClock clock_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace KestLib
