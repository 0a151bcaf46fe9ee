// One-shot timer: when the call is made, when a stop prevents it, restarts,
// destruction mid-run, and the facade's restart-on-every-chunk pattern.
// Deadlines are generous; nothing here asserts a speed: the punctuality of
// a call is checked on a clock that the test moves itself.

#include "Uartix/itimer.hpp"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using testsupport::waitFor;
using tovenar::ITimer;

namespace
{

typedef std::chrono::steady_clock Clock;

class Target
{
public:
    void hit()
    {
        if (p_timer != nullptr && p_timer->isTimerThread())
            ++m_onTimerThread;
        if (pthread_equal(pthread_self(), m_creator) != 0)
            ++m_onCreatorThread;
        m_slackNs = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        m_entered = true;
        for (int i = 0; i < 10000 && m_hold.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++m_calls;
    }

    ITimer<Target>* p_timer = nullptr;
    pthread_t m_creator = pthread_self();
    std::atomic<int> m_calls{0};
    std::atomic<int> m_onTimerThread{0};
    std::atomic<int> m_onCreatorThread{0};
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_hold{false}; // keeps the call open while true
    std::atomic<long> m_slackNs{-1}; // the timer slack of the calling thread
};

void settle(int ms = 100) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr long long kMs = 1000000LL; // nanoseconds

// A timer clock that stands still until the test moves it. It keeps the
// last due time the timer waited for, and ends each wait after a real
// millisecond so that the timer looks at the clock again.
struct ManualClock
{
    static std::atomic<long long>& now()
    {
        static std::atomic<long long> ns{0};
        return ns;
    }
    static std::atomic<long long>& lastDue()
    {
        static std::atomic<long long> ns{0};
        return ns;
    }
    static void reset(long long ns)
    {
        now() = ns;
        lastDue() = 0;
    }

    static long long nowNs() { return now().load(); }
    static timespec wakeAt(long long dueNs)
    {
        lastDue() = dueNs;
        timespec soon;
        clock_gettime(CLOCK_MONOTONIC, &soon);
        soon.tv_nsec += 1000000L;
        if (soon.tv_nsec >= 1000000000L)
        {
            soon.tv_sec += 1;
            soon.tv_nsec -= 1000000000L;
        }
        return soon;
    }
};

} // namespace

TEST(ITimer, CallsOnceOnItsOwnThreadThenGoesIdle)
{
    for (unsigned int delay : {0u, 20u})
    {
        SCOPED_TRACE(delay);
        Target target;
        ITimer<Target> timer;
        target.p_timer = &timer;
        EXPECT_FALSE(timer.isRunning());

        timer.startOnce(delay, &target, &Target::hit);
        ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == 1; }));
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
        EXPECT_EQ(target.m_onTimerThread.load(), 1);
        EXPECT_EQ(target.m_onCreatorThread.load(), 0);
        EXPECT_FALSE(timer.isTimerThread());
        settle();
        EXPECT_EQ(target.m_calls.load(), 1);
    }
}

TEST(ITimer, IsTimerThreadIsFalseOnTheControllingThreadDuringARun)
{
    Target target;
    ITimer<Target> timer;
    timer.startOnce(10000, &target, &Target::hit);
    ASSERT_TRUE(timer.isRunning());
    EXPECT_FALSE(timer.isTimerThread());
    timer.stop();
    EXPECT_FALSE(timer.isTimerThread());
}

TEST(ITimer, StartWhileRunningKeepsTheFirstArguments)
{
    {
        // A second start with a zero delay must not shorten the first run.
        Target first, second;
        ITimer<Target> timer;
        timer.startOnce(10000, &first, &Target::hit);
        timer.startOnce(0, &second, &Target::hit);
        settle(200);
        EXPECT_TRUE(timer.isRunning());
        EXPECT_EQ(first.m_calls.load(), 0);
        EXPECT_EQ(second.m_calls.load(), 0);
        timer.stop();
    }
    {
        // ...nor redirect the call to another object.
        Target first, second;
        ITimer<Target> timer;
        timer.startOnce(50, &first, &Target::hit);
        timer.startOnce(50, &second, &Target::hit);
        ASSERT_TRUE(waitFor([&] { return first.m_calls.load() == 1; }));
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
        EXPECT_EQ(second.m_calls.load(), 0);
    }
}

TEST(ITimer, StopRightAfterStartPreventsTheCall)
{
    // The stop often lands before the timer thread has begun to wait; it
    // must still be seen at once, not after the 5 s delay.
    Target target;
    ITimer<Target> timer;
    for (int i = 0; i < 20; ++i)
    {
        timer.startOnce(5000, &target, &Target::hit);
        timer.stop();
        ASSERT_FALSE(timer.isRunning());
    }
    settle();
    EXPECT_EQ(target.m_calls.load(), 0);
}

TEST(ITimer, StopDuringTheWaitPreventsTheCall)
{
    Target target;
    ITimer<Target> timer;
    timer.startOnce(10000, &target, &Target::hit);
    settle(50);
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    settle();
    EXPECT_EQ(target.m_calls.load(), 0);
}

TEST(ITimer, StopDuringTheCallWaitsForItToReturn)
{
    Target target;
    target.m_hold = true;
    ITimer<Target> timer;
    timer.startOnce(0, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return target.m_entered.load(); }));

    std::thread releaser([&target] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        target.m_hold = false;
    });
    timer.stop();
    // The call finished before stop() could return.
    EXPECT_EQ(target.m_calls.load(), 1);
    EXPECT_FALSE(timer.isRunning());
    releaser.join();
}

TEST(ITimer, ConcurrentStopsDuringTheCallAllWaitForIt)
{
    Target target;
    target.m_hold = true;
    ITimer<Target> timer;
    timer.startOnce(0, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return target.m_entered.load(); }));

    std::atomic<int> returnedEarly{0};
    auto stopper = [&] {
        timer.stop();
        if (target.m_calls.load() == 0)
            ++returnedEarly;
    };
    std::thread first(stopper);
    std::thread second(stopper);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    target.m_hold = false;
    first.join();
    second.join();
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_FALSE(timer.isRunning());

    // The timer runs again afterwards: no stop request is left behind.
    timer.startOnce(0, &target, &Target::hit);
    EXPECT_TRUE(waitFor([&] { return target.m_calls.load() == 2; }));
}

TEST(ITimer, AnyTimerThreadKnowsItIsOne)
{
    struct Probe
    {
        std::atomic<int> onTimerThread{-1};
        void hit() { onTimerThread = tovenar::i_on_timer_thread() ? 1 : 0; }
    } probe;
    EXPECT_FALSE(tovenar::i_on_timer_thread());
    ITimer<Probe> timer;
    timer.startOnce(0, &probe, &Probe::hit);
    ASSERT_TRUE(waitFor([&] { return probe.onTimerThread.load() != -1; }));
    EXPECT_EQ(probe.onTimerThread.load(), 1);
    EXPECT_FALSE(tovenar::i_on_timer_thread());
}

TEST(ITimer, StopOnAnIdleTimerChangesNothing)
{
    Target target;
    ITimer<Target> timer;
    timer.stop();
    EXPECT_FALSE(timer.isRunning());

    // Also after a finished run, and the timer still starts afterwards.
    timer.startOnce(0, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    timer.startOnce(0, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == 2; }));
}

TEST(ITimer, RestartsAfterEachFinishedRun)
{
    Target a, b;
    ITimer<Target> timer;
    for (int i = 1; i <= 5; ++i)
    {
        timer.startOnce(0, &a, &Target::hit);
        ASSERT_TRUE(waitFor([&] { return a.m_calls.load() == i; }));
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
        // A finished run takes the new object on the next start.
        timer.startOnce(1, &b, &Target::hit);
        ASSERT_TRUE(waitFor([&] { return b.m_calls.load() == i; }));
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    }
}

TEST(ITimer, DestroyedWhileWaitingMakesNoCall)
{
    Target target;
    {
        ITimer<Target> timer;
        timer.startOnce(10000, &target, &Target::hit);
        settle(20);
    }
    settle();
    EXPECT_EQ(target.m_calls.load(), 0);
}

TEST(ITimer, DestroyedRightAfterARunDoesNotOutliveItsThread)
{
    // The run's thread still notifies and unlocks after clearing the
    // running flag; destroying the timer at that moment must be safe
    // (the sanitizer builds see it if it is not).
    Target target;
    for (int i = 1; i <= 100; ++i)
    {
        ITimer<Target> timer;
        timer.startOnce(0, &target, &Target::hit);
        ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == i; }));
        while (timer.isRunning())
            std::this_thread::yield();
    }
}

TEST(ITimer, RestartOnEveryChunkCallsOnceAfterTheLastChunk)
{
    // The facade stops and restarts the timer for every chunk; with chunks
    // 10 ms apart and a 30 ms delay, only the last run may call. A machine
    // too loaded to keep the gaps below the delay cannot judge this, so
    // such attempts are repeated.
    const unsigned int delayMs = 30;
    const int attempts = 20;
    int judged = 0;
    for (int attempt = 0; attempt < attempts && judged == 0; ++attempt)
    {
        Target target;
        ITimer<Target> timer;
        bool gapsShort = true;
        Clock::time_point last = Clock::now();
        timer.startOnce(delayMs, &target, &Target::hit);
        for (int chunk = 1; chunk <= 2; ++chunk)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            timer.stop();
            const Clock::time_point now = Clock::now();
            gapsShort = gapsShort && now - last < std::chrono::milliseconds(delayMs - 5);
            timer.startOnce(delayMs, &target, &Target::hit);
            last = Clock::now();
        }
        ASSERT_TRUE(waitFor([&] { return target.m_calls.load() >= 1; }));
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
        settle();
        if (!gapsShort)
            continue;
        ++judged;
        EXPECT_EQ(target.m_calls.load(), 1);
    }
    if (judged == 0)
        GTEST_SKIP() << "scheduler too slow to keep chunk gaps below the delay";
}

TEST(ITimer, PostponeKeepsAWaitingRunFromCallingUntilTheLineIsQuiet)
{
    Target target;
    ITimer<Target> timer;
    EXPECT_FALSE(timer.postpone(50)); // idle: nothing to postpone

    // Each postpone puts the call a whole delay after it, so a run kept
    // postponed well past its first delay still has made no call.
    const unsigned int delayMs = 200;
    timer.startOnce(delayMs, &target, &Target::hit);
    for (int i = 0; i < 15; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(timer.postpone(delayMs));
    }
    EXPECT_EQ(target.m_calls.load(), 0);
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    settle();
    EXPECT_EQ(target.m_calls.load(), 1);
    EXPECT_FALSE(timer.postpone(delayMs)); // finished run: nothing to postpone
}

// On a clock that only the test moves, the call comes when the clock shows
// the start plus the delay, to the nanosecond, and not a nanosecond before;
// a postpone counts its delay from the clock's time at the postpone. An odd
// start shows any rounding of the deadline.
TEST(ITimer, CallComesExactlyAtTheDeadlineOnItsClock)
{
    for (bool postponed : {false, true})
    {
        SCOPED_TRACE(postponed ? "postponed" : "as started");
        const long long start = 7 * 1000000000LL + 123457;
        ManualClock::reset(start);
        Target target;
        ITimer<Target, ManualClock> timer;
        timer.startOnce(30, &target, &Target::hit);
        long long due = start + 30 * kMs;
        ASSERT_TRUE(waitFor([] { return ManualClock::lastDue() != 0; }));
        EXPECT_EQ(ManualClock::lastDue().load(), due);
        if (postponed)
        {
            ManualClock::now() = start + 29 * kMs + 999;
            ASSERT_TRUE(timer.postpone(45));
            due = start + 74 * kMs + 999;
            ManualClock::now() = start + 30 * kMs; // the first deadline is gone
            ASSERT_TRUE(waitFor([&] { return ManualClock::lastDue() == due; }))
                << "waits for " << ManualClock::lastDue().load() - start << " ns after the start";
        }
        ManualClock::now() = due - 1;
        settle(50); // some fifty looks at the clock
        EXPECT_EQ(target.m_calls.load(), 0) << "called before its deadline";
        EXPECT_EQ(ManualClock::lastDue().load(), due);
        ManualClock::now() = due;
        EXPECT_TRUE(waitFor([&] { return target.m_calls.load() == 1; })) << "no call at its deadline";
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    }
}

// A delay in microseconds is armed to the microsecond: the Modbus interval
// of 1.75 ms must not wait for 2 ms, nor 999 us for 1 ms, whether the run
// starts with it or a postpone gives it.
TEST(ITimer, MicrosecondDelaysAreArmedToTheMicrosecondOnItsClock)
{
    struct Case
    {
        unsigned long long startUs;
        unsigned long long postponeUs; // 0: not postponed
    };
    const Case cases[] = {{1750, 0}, {999, 0}, {1000, 1750}, {5000, 1001}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.startUs << " us, postponed by " << c.postponeUs << " us");
        const long long start = 3 * 1000000000LL + 777;
        ManualClock::reset(start);
        Target target;
        ITimer<Target, ManualClock> timer;
        timer.startOnceUs(c.startUs, &target, &Target::hit);
        long long due = start + static_cast<long long>(c.startUs) * 1000;
        ASSERT_TRUE(waitFor([] { return ManualClock::lastDue() != 0; }));
        ASSERT_EQ(ManualClock::lastDue().load() - start, due - start) << "ns after the start";
        if (c.postponeUs != 0)
        {
            const long long at = start + 500123;
            ManualClock::now() = at;
            ASSERT_TRUE(timer.postponeUs(c.postponeUs));
            const long long before = due;
            due = at + static_cast<long long>(c.postponeUs) * 1000;
            ASSERT_TRUE(waitFor([&] { return ManualClock::lastDue() != before; }));
            ASSERT_EQ(ManualClock::lastDue().load() - at, due - at) << "ns after the postpone";
        }
        ManualClock::now() = due - 1;
        settle(20);
        EXPECT_EQ(target.m_calls.load(), 0) << "called before its deadline";
        ManualClock::now() = due;
        EXPECT_TRUE(waitFor([&] { return target.m_calls.load() == 1; })) << "no call at its deadline";
        ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    }
}

// The default clock waits for the due time itself, and on the real clock the
// call never comes before the deadline.
TEST(ITimer, MonotonicClockWaitsForTheDueTimeItself)
{
    EXPECT_EQ(tovenar::IMonotonicClock::wakeAt(0).tv_sec, 0);
    EXPECT_EQ(tovenar::IMonotonicClock::wakeAt(0).tv_nsec, 0);
    const timespec due = tovenar::IMonotonicClock::wakeAt(86400 * 1000000000LL + 999999999);
    EXPECT_EQ(due.tv_sec, 86400);
    EXPECT_EQ(due.tv_nsec, 999999999);

    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const long long now = tovenar::IMonotonicClock::nowNs();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(now, after.tv_sec * 1000000000LL + after.tv_nsec);

    struct Stamp
    {
        std::atomic<long long> calledNs{0};
        void hit() { calledNs = tovenar::IMonotonicClock::nowNs(); }
    };
    for (unsigned int delay : {1u, 7u, 20u})
    {
        SCOPED_TRACE(delay);
        Stamp stamp;
        ITimer<Stamp> timer;
        const long long startNs = tovenar::IMonotonicClock::nowNs();
        timer.startOnce(delay, &stamp, &Stamp::hit);
        ASSERT_TRUE(waitFor([&] { return stamp.calledNs.load() != 0; }));
        EXPECT_GE(stamp.calledNs.load() - startNs, delay * kMs);
    }
}

// The same in microseconds: 200,000 us keep the call off while postponed,
// and it comes once they have passed (not 200,000 ms, nor 200,000 ns).
TEST(ITimer, MicrosecondDelaysStartAndPostponeTheRun)
{
    Target target;
    ITimer<Target> timer;
    EXPECT_FALSE(timer.postponeUs(50));
    const unsigned long long delayUs = 200000;
    timer.startOnceUs(delayUs, &target, &Target::hit);
    for (int i = 0; i < 15; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(timer.postponeUs(delayUs));
    }
    EXPECT_EQ(target.m_calls.load(), 0);
    ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
}

// The default slack of 50 us would let every call come that much late.
TEST(ITimer, CallComesOnAThreadWithoutTimerSlack)
{
    Target target;
    ITimer<Target> timer;
    timer.startOnce(5, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return target.m_calls.load() == 1; }));
    EXPECT_LE(target.m_slackNs.load(), 1000);
    EXPECT_GT(target.m_slackNs.load(), 0);
}

TEST(ITimer, PostponeRefusesOnceTheCallHasBegun)
{
    Target target;
    ITimer<Target> timer;
    target.m_hold = true;
    timer.startOnce(0, &target, &Target::hit);
    ASSERT_TRUE(waitFor([&] { return target.m_entered.load(); }));
    EXPECT_FALSE(timer.postpone(1000));
    target.m_hold = false;
    ASSERT_TRUE(waitFor([&] { return !timer.isRunning(); }));
    EXPECT_EQ(target.m_calls.load(), 1);
}

TEST(ITimer, StopAfterPostponeStillPreventsTheCall)
{
    Target target;
    ITimer<Target> timer;
    timer.startOnce(100, &target, &Target::hit);
    ASSERT_TRUE(timer.postpone(100));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    settle(250);
    EXPECT_EQ(target.m_calls.load(), 0);
}

#ifndef UARTIX_UNDER_SANITIZER
namespace
{

// Runs in a forked child in which no new thread can be created. Exit
// codes: 0 pass, 77 cannot provoke the failure, others name the broken
// expectation.
int childWithoutThreads()
{
    alarm(10); // a stop() that waits for a thread that never came would hang
    Target target;
    ITimer<Target> timer;
    if (!testsupport::exhaustThreadCreation())
        return 77;

    timer.startOnce(0, &target, &Target::hit);
    if (timer.isRunning())
        return 1;
    timer.stop();
    // A later start may try again; it must leave the timer idle too.
    timer.startOnce(0, &target, &Target::hit);
    if (timer.isRunning())
        return 2;
    usleep(50000);
    if (target.m_calls.load() != 0)
        return 3;
    // Parked threads are let go but never joined: the child exits once the
    // timer's destructor has run, which must not join a missing thread.
    testsupport::parkedThreadsRelease() = true;
    return 0;
}

} // namespace
#endif

TEST(ITimer, FailedThreadStartLeavesTheTimerIdle)
{
#ifdef UARTIX_UNDER_SANITIZER
    GTEST_SKIP() << "sanitizer runtimes need the address space that this test takes away";
#else
    const int code = testsupport::exitCodeOfChild(childWithoutThreads);
    if (code == 77)
        GTEST_SKIP() << "could not make thread creation fail here";
    EXPECT_EQ(code, 0) << "codes above 128 mean the child died of a signal";
#endif
}
