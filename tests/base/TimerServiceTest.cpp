#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/AutoResetEvent.h"
#include "base/TimerService.h"

using namespace KestLib;
using namespace std::chrono_literals;

TEST(ManualTimers, OneShotPeriodicRearmAndStop) {
    ManualTimerService timers;
    std::vector<long> fired;
    // The one-shot stores its time negated, so that one list shows both the order and which timer
    // fired.
    auto oneShot = timers.createTimer([&] { fired.push_back(-timers.clock().now().count()); });
    std::unique_ptr<Timer> periodic;
    periodic = timers.createTimer([&] { fired.push_back(timers.clock().now().count()); });
    const long t0 = timers.clock().now().count();
    oneShot->startOneShot(30ms);
    periodic->startPeriodic(25ms);
    timers.advance(60ms);
    // Within 60 ms the periodic timer is due at 25 and 50 and the one-shot at 30. Each callback
    // reads the clock at its own due time, not at the end of the step.
    EXPECT_EQ(fired, (std::vector<long>{t0 + 25, -(t0 + 30), t0 + 50}));
    EXPECT_FALSE(oneShot->isRunning());
    EXPECT_TRUE(periodic->isRunning());
    periodic->stop();
    timers.advance(100ms);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(timers.armedCount(), 0);
}

TEST(ManualTimers, CallbackMayRearmItself) {
    ManualTimerService timers;
    int count = 0;
    // Declared before it is assigned, because the callback captures t by reference to start it
    // again.
    std::unique_ptr<Timer> t;
    t = timers.createTimer([&] {
        // Expiries come at 10, 20 and 30 ms inside a single advance(). On the third the count is
        // 3, so the timer isn't started again.
        if (++count < 3) t->startOneShot(10ms);
    });
    t->startOneShot(10ms);
    timers.advance(1000ms);
    EXPECT_EQ(count, 3);
}

TEST(ManualTimers, RestartDropsThePendingExpiry) {
    ManualTimerService timers;
    int count = 0;
    auto t = timers.createTimer([&] { ++count; });
    t->startOneShot(10ms);
    timers.advance(5ms);
    // Restarting at 5 ms moves the expiry from 10 to 15. At 14 nothing has fired; one more
    // millisecond brings the single call.
    t->startOneShot(10ms);
    timers.advance(9ms);
    EXPECT_EQ(count, 0);
    timers.advance(1ms);
    EXPECT_EQ(count, 1);
}

TEST(ThreadTimers, FireOnTheTimerThreadAndStopOnDestruction) {
    ThreadTimerService service;
    AutoResetEvent fired;
    std::atomic<int> count{0};
    {
        // The callback uses count and fired, so both are declared outside this block and outlive
        // the timer.
        auto t = service.createTimer([&] {
            ++count;
            fired.set();
        });
        t->startPeriodic(1ms);
        // Each successful wait uses up one signal, so two of them prove at least two callbacks.
        ASSERT_TRUE(fired.waitFor(5s));
        ASSERT_TRUE(fired.waitFor(5s));
    }
    // Read after the timer's destructor has returned; from here on the count must not move.
    const int after = count.load();
    EXPECT_GE(after, 2);
    // Destroyed timers never fire again.
    AutoResetEvent other;
    // Firing this second timer shows that the service is still working, so an unchanged count
    // isn't merely due to an idle thread.
    auto probe = service.createTimer([&] { other.set(); });
    probe->startOneShot(5ms);
    ASSERT_TRUE(other.waitFor(5s));
    EXPECT_EQ(count.load(), after);
}

// The timer thread is woken only for an expiry earlier than the one it sleeps
// until: a short timer armed while it waits for a long one still fires on time,
// also after many re-arms and a stop.
TEST(ThreadTimers, AnEarlierExpiryWakesTheThreadThatSleepsUntilALaterOne) {
    ThreadTimerService service;
    std::atomic<int> longFired{0};
    auto later = service.createTimer([&] { ++longFired; });
    later->startOneShot(60s);
    std::this_thread::sleep_for(20ms);  // the thread now sleeps until the long one
    AutoResetEvent fired;
    auto soon = service.createTimer([&] { fired.set(); });
    soon->startOneShot(10ms);
    ASSERT_TRUE(fired.waitFor(5s));  // not 60 s later
    // Re-armed and stopped many times (as the send timer is per request).
    for (int i = 0; i < 1000; ++i) soon->startOneShot(60s);
    soon->stop();
    soon->startOneShot(20ms);
    ASSERT_TRUE(fired.waitFor(5s));
    EXPECT_EQ(longFired.load(), 0);
}

// Library threads outlive main: at exit, static objects are destroyed while the
// timer thread still runs callbacks that read the clock. The clock must outlive
// them, or a callback calls into a destroyed object.
std::atomic<const Clock*> gExitClock{nullptr};
// The pause in the destructor holds up static destruction for 50 ms, time for many expiries of the
// 1 ms timer.
struct KeepRunningAtExit {
    ~KeepRunningAtExit() { std::this_thread::sleep_for(50ms); }
};

TEST(ThreadTimersDeathTest, CallbacksReadTheClockSafelyWhileTheProcessExits) {
    // In this style the child process runs the test binary afresh, instead of going on from a fork
    // of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Built before the clock, so destroyed after it: the timer thread
            // keeps firing meanwhile.
            static KeepRunningAtExit keepRunning;
            gExitClock.store(&ThreadTimerService::shared().clock());
            auto timer = ThreadTimerService::shared().createTimer([] {
                // Through the interface, as the library's timers use it.
                (void)gExitClock.load()->now();
            });
            timer->startPeriodic(1ms);
            std::this_thread::sleep_for(5ms);
            (void)timer.release();  // still armed when the process ends
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The lowest number wins, whatever the order of signalling: 4, 1, 6 gives 1, then 4. A 0 signalled
// later still goes ahead of the waiting 6.
TEST(EventSet, TakesTheFirstSignalledEventAndConsumesOnlyIt) {
    EventSet events;
    events.signal(4);
    events.signal(1);
    events.signal(6);
    EXPECT_EQ(events.waitAny(), 1u);
    EXPECT_EQ(events.waitAny(), 4u);
    events.signal(0);
    EXPECT_EQ(events.waitAny(), 0u);
    EXPECT_EQ(events.waitAny(), 6u);
    EXPECT_FALSE(events.waitAnyFor(1ms).has_value());
}

TEST(AutoResetEvent, ASignalGivenBeforeTheWaitReleasesItOnce) {
    AutoResetEvent e;
    e.set();
    EXPECT_TRUE(e.waitFor(0ms));
    // The first wait used up the signal, so the event is unset again.
    EXPECT_FALSE(e.waitFor(0ms));
    EXPECT_FALSE(e.waitMs(1));
}
