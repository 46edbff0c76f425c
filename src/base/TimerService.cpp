#include "base/TimerService.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ThreadName.h"

namespace KestLib {
namespace {

// Shared bookkeeping of both services: a schedule ordered by due time.
struct TimerEntry;
using ScheduleQueue = std::multimap<Millis, std::pair<std::shared_ptr<TimerEntry>, std::uint64_t>>;

struct TimerEntry {
    std::function<void()> callback;
    std::uint64_t generation = 0;  // bumped by every start/stop; stale expiries are skipped
    bool armed = false;
    bool periodic = false;
    Millis period{0};
    Millis due{0};
    // Its expiry in the schedule: a re-arm or stop removes it, so a timer
    // re-armed on every request leaves no expiries behind.
    std::optional<ScheduleQueue::iterator> queued;
};

struct Schedule {
    std::mutex mutex;
    ScheduleQueue queue;

    void arm(const std::shared_ptr<TimerEntry>& e, Millis now, Millis delay, bool periodic) {
        unqueue(*e);
        e->generation++;
        e->armed = true;
        e->periodic = periodic;
        e->period = delay;
        e->due = now + delay;
        e->queued = queue.emplace(e->due, std::make_pair(e, e->generation));
    }
    void disarm(const std::shared_ptr<TimerEntry>& e) {
        unqueue(*e);
        e->generation++;
        e->armed = false;
    }
    void unqueue(TimerEntry& e) {
        if (e.queued) queue.erase(*e.queued);
        e.queued.reset();
    }
    void erase(ScheduleQueue::iterator it) {
        TimerEntry& e = *it->second.first;
        if (e.queued && *e.queued == it) e.queued.reset();
        queue.erase(it);
    }
    // Takes the next live expiry due at or before `limit`; re-arms periodic timers.
    std::shared_ptr<TimerEntry> takeDue(Millis limit, Millis& when) {
        while (!queue.empty()) {
            auto it = queue.begin();
            if (it->first > limit) return nullptr;
            auto [entry, gen] = it->second;
            when = it->first;
            erase(it);
            if (gen != entry->generation || !entry->armed) continue;
            if (entry->periodic) {
                entry->due = when + entry->period;
                entry->queued = queue.emplace(entry->due, std::make_pair(entry, entry->generation));
            } else {
                entry->armed = false;
            }
            return entry;
        }
        return nullptr;
    }
    std::optional<Millis> nextDue() {
        while (!queue.empty()) {
            auto it = queue.begin();
            auto& [entry, gen] = it->second;
            if (gen == entry->generation && entry->armed) return it->first;
            erase(it);
        }
        return std::nullopt;
    }
};

// What the timers of both services do alike. Impl holds the `schedule`, tells
// the time (`now()`), says under the schedule's lock whether an expiry at `due`
// needs its thread woken (`needsWake(due)`) and wakes it (`wake()`, unlocked).
template <class Impl>
class ScheduledTimer : public Timer {
  public:
    ScheduledTimer(std::shared_ptr<Impl> impl, std::function<void()> cb)
        : impl_(std::move(impl)), entry_(std::make_shared<TimerEntry>()) {
        entry_->callback = std::move(cb);
    }
    void startOneShot(Millis delay) final { start(delay, false); }
    void startPeriodic(Millis period) final { start(period, true); }
    void stop() final {
        std::lock_guard lock(impl_->schedule.mutex);
        impl_->schedule.disarm(entry_);
    }
    bool isRunning() const final {
        std::lock_guard lock(impl_->schedule.mutex);
        return entry_->armed;
    }

  protected:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<TimerEntry> entry_;

  private:
    void start(Millis d, bool periodic) {
        if (d < Millis(1)) d = Millis(1);
        bool wake = false;
        {
            std::lock_guard lock(impl_->schedule.mutex);
            impl_->schedule.arm(entry_, impl_->now(), d, periodic);
            wake = impl_->needsWake(entry_->due);
        }
        if (wake) impl_->wake();
    }
};

}  // namespace

struct ThreadTimerService::Impl {
    Schedule schedule;
    std::condition_variable cv;
    bool stopping = false;
    std::thread::id threadId;
    TimerEntry* running = nullptr;  // entry whose callback runs now
    std::condition_variable callbackDone;
    std::thread thread;
    // When the thread wakes by itself next (Millis::max(): not before it is
    // woken); Millis::min() while it is not waiting (it looks at the schedule
    // again before it waits). An arming due later needs no wake-up, so a timer
    // re-armed on every request (the transaction manager's send timer) costs
    // the timer thread no wake-up per request.
    Millis plannedWake = Millis::min();

    Millis now() const { return SteadyClock::instance().now(); }
    bool needsWake(Millis due) const { return due < plannedWake; }
    void wake() { cv.notify_one(); }

    void run() {
        setCurrentThreadName("KestTimers");
        std::unique_lock lock(schedule.mutex);
        while (!stopping) {
            plannedWake = Millis::min();
            Millis when{};
            if (auto e = schedule.takeDue(now(), when)) {
                running = e.get();
                lock.unlock();
                e->callback();
                lock.lock();
                running = nullptr;
                callbackDone.notify_all();
                continue;
            }
            if (auto due = schedule.nextDue()) {
                plannedWake = *due;
                cv.wait_for(lock, *due - now());
            } else {
                plannedWake = Millis::max();
                cv.wait(lock);
            }
        }
    }
};

namespace {
class ThreadTimer final : public ScheduledTimer<ThreadTimerService::Impl> {
  public:
    using ScheduledTimer::ScheduledTimer;
    // Waits for a callback of this timer running on the timer thread.
    ~ThreadTimer() override {
        std::unique_lock lock(impl_->schedule.mutex);
        // Disarmed before the wait, so no new callback of this timer can begin once the current
        // one ends.
        impl_->schedule.disarm(entry_);
        // On the timer thread the wait would never end, because that same thread has to return
        // from the callback to clear `running`.
        if (std::this_thread::get_id() != impl_->threadId) {
            impl_->callbackDone.wait(lock, [&] { return impl_->running != entry_.get(); });
        }
    }
};
}  // namespace

ThreadTimerService::ThreadTimerService() : impl_(std::make_shared<Impl>()) {
    // The thread borrows a plain pointer; the destructor joins it before giving up `impl_`.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    impl_->threadId = impl_->thread.get_id();
}

ThreadTimerService::~ThreadTimerService() {
    {
        std::lock_guard lock(impl_->schedule.mutex);
        // Set under the mutex, so the thread cannot miss it between testing `stopping` and
        // starting to wait. The join then lets a running callback finish; expiries still queued
        // are not run.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<Timer> ThreadTimerService::createTimer(std::function<void()> callback) {
    return std::make_unique<ThreadTimer>(impl_, std::move(callback));
}

ThreadTimerService& ThreadTimerService::shared() {
    // Never destroyed: timers of library-lifetime objects may still be armed at exit.
    static ThreadTimerService* service = new ThreadTimerService();
    return *service;
}

struct ManualTimerService::Impl {
    Schedule schedule;
    ManualClock* clock = nullptr;

    Millis now() const { return clock->now(); }
    bool needsWake(Millis) const { return false; }  // advance() runs what is due
    void wake() {}
};

namespace {
class ManualTimer final : public ScheduledTimer<ManualTimerService::Impl> {
  public:
    using ScheduledTimer::ScheduledTimer;
    ~ManualTimer() override { stop(); }
};
}  // namespace

ManualTimerService::ManualTimerService() : impl_(std::make_shared<Impl>()) {
    impl_->clock = &clock_;
}
ManualTimerService::~ManualTimerService() = default;

std::unique_ptr<Timer> ManualTimerService::createTimer(std::function<void()> callback) {
    return std::make_unique<ManualTimer>(impl_, std::move(callback));
}

void ManualTimerService::advance(Millis d) {
    // Fixed at the start, but expiries that callbacks add up to this time also fire in this call.
    // With a period of 100 started at 0, advance(250) fires at 100 and 200, leaves the clock at
    // 250 and the next expiry at 300.
    const Millis target = clock_.now() + d;
    for (;;) {
        std::shared_ptr<TimerEntry> e;
        Millis when{};
        {
            std::lock_guard lock(impl_->schedule.mutex);
            e = impl_->schedule.takeDue(target, when);
        }
        if (!e) break;
        // The callback sees its own due time as the current time; an expiry already behind the
        // clock does not turn it back.
        if (when > clock_.now()) clock_.set(when);
        e->callback();
    }
    clock_.set(target);
}

int ManualTimerService::armedCount() const {
    std::lock_guard lock(impl_->schedule.mutex);
    // Outdated expiries of restarted or stopped timers may still be queued, so queue.size() would
    // count too many.
    std::set<TimerEntry*> live;
    for (auto& [due, p] : impl_->schedule.queue)
        if (p.second == p.first->generation && p.first->armed) live.insert(p.first.get());
    return static_cast<int>(live.size());
}

}  // namespace KestLib
