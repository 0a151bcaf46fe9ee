/**
 * @file itimer.hpp
 * @brief One-shot timer: calls a member function of an object once, on a
 *        short-lived thread of its own, after a delay in milliseconds (or
 *        microseconds), unless it is stopped first.
 *
 * States of a timer:
 * - idle: no run; isRunning() is false.
 * - waiting: startOnce() made a run whose thread waits for the deadline;
 *   postpone() moves the deadline, stop() ends the run without its call.
 * - calling: the deadline came and the call has begun (committed); it can
 *   no longer be postponed or called off, and stop() waits for it.
 * - stopping: stop() has asked the waiting thread to end and waits for it.
 * A run ends in idle once its thread has cleared the running flag; the
 * thread itself is joined by the next startOnce() or by the destructor.
 *
 * Threads: one controlling thread at a time calls startOnce() and
 * postpone(); stop() may come from several threads at once, and each
 * returns once the run has ended. isRunning(), isTimerThread() and
 * i_on_timer_thread() may be called from any thread.
 *
 * On Linux the timer thread asks for 1 us of timer slack instead of the
 * default 50 us, by which the kernel may otherwise delay a wake-up to
 * batch it with others: the call comes at its deadline.
 *
 * The call runs with no lock of the timer held. It must not wait for the
 * controlling thread (a stop() issued meanwhile waits for the call), and
 * the destructor must not be called from it.
 *
 * Deadlines are read on the clock given as the second template argument,
 * the monotonic clock unless said otherwise; a test can give a clock that
 * moves only when told to, and see the deadlines a timer waits for.
 */
#ifndef UARTIX_ITIMER_HPP
#define UARTIX_ITIMER_HPP

#include "Uartix/ithread.hpp"

#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>

#include <atomic>

namespace tovenar
{

namespace itimer_detail
{
// Set on every timer thread for its whole life.
/// Internal: the calling thread's flag behind i_on_timer_thread().
inline bool& onTimerThread()
{
    static thread_local bool flag = false;
    return flag;
}
} // namespace itimer_detail

/// True on the thread of any timer's run, for instance inside its call:
/// there, waiting for another timer's call could wait for itself.
inline bool i_on_timer_thread()
{
    return itimer_detail::onTimerThread();
}

/// The clock of a timer: CLOCK_MONOTONIC, on which the timer's waits run.
/// Another clock for ITimer has the same two calls.
struct IMonotonicClock
{
    /// The time now, in nanoseconds.
    static long long nowNs()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

    /// When a wait for @p dueNs on this clock is to end, as a CLOCK_MONOTONIC
    /// time: for this clock, that very time.
    static timespec wakeAt(long long dueNs)
    {
        timespec due;
        due.tv_sec = static_cast<time_t>(dueNs / 1000000000LL);
        due.tv_nsec = static_cast<long>(dueNs % 1000000000LL);
        return due;
    }
};

/// A one-shot timer that calls a member function of a @p T once, on a
/// thread of its own, after a delay, unless it is stopped first; deadlines
/// are read on @p Clock. See this file's notes for its states and threads.
template <class T, class Clock = IMonotonicClock>
class ITimer
{
public:
    ITimer() : m_isRunning(false), m_tryStop(false), handle(i_thread_t()), m_runThread(i_thread_t()) {}

    /// Ends a pending run without its call, then joins the last run's
    /// thread: it still touches the members briefly after it has cleared
    /// the running flag. Not on the timer thread.
    ~ITimer()
    {
        stop();
        if (handle != i_thread_t())
            i_thread_join(handle);
    }

    ITimer(const ITimer&) = delete;
    ITimer& operator=(const ITimer&) = delete;

    /// True from startOnce() until the timer thread has finished the run
    /// (after the call, if one was made).
    bool isRunning() const { return m_isRunning.load(); }

    /// True exactly when called on the thread of this timer's current run,
    /// for instance from inside the call. Lets a caller tell that a stop()
    /// from here would wait for itself.
    bool isTimerThread() const
    {
        const i_thread_t runThread = m_runThread.load();
        return runThread != i_thread_t() && pthread_equal(runThread, pthread_self()) != 0;
    }

    /// Starts a run that calls (pclass->*pmemfun)() on the timer thread
    /// after @p timeoutMs milliseconds; returns at once. A running timer is
    /// left alone: it keeps its first delay, object and function. If the
    /// thread cannot be created, the timer stays idle and nothing is called.
    void startOnce(unsigned int timeoutMs, T* pclass, void (T::*pmemfun)())
    {
        startOnceUs(static_cast<unsigned long long>(timeoutMs) * 1000ULL, pclass, pmemfun);
    }

    /// startOnce() with the delay in microseconds, for intervals finer than
    /// a millisecond (the wait itself runs to the nanosecond).
    void startOnceUs(unsigned long long timeoutUs, T* pclass, void (T::*pmemfun)())
    {
        if (m_isRunning.load())
            return;
        m_isRunning = true;
        m_timeoutMs = static_cast<unsigned int>((timeoutUs + 999ULL) / 1000ULL);
        p_class = pclass;
        p_memfun = pmemfun;
        {
            IAutoLock lock(&m_deadlineMutex);
            m_deadlineNs = nowNs() + static_cast<long long>(timeoutUs) * 1000LL;
            m_committed = false;
        }
        // The previous run has cleared the running flag, so its thread is
        // at its end and this join returns promptly.
        if (handle != i_thread_t())
            i_thread_join(handle);
        if (i_thread_create(&handle, nullptr, &ITimer::threadFun, this) != 0)
        {
            // No thread will ever clear the flag; stop() must not wait for it.
            handle = i_thread_t();
            m_isRunning = false;
        }
    }

    /// Starts the countdown of the pending run over, so that its call comes
    /// @p timeoutMs after now, without a new thread. False, and nothing
    /// changes, when no run is waiting: the timer is idle, stopping, or the
    /// call has begun (then stop() and startOnce() start a new run).
    bool postpone(unsigned int timeoutMs)
    {
        return postponeUs(static_cast<unsigned long long>(timeoutMs) * 1000ULL);
    }

    /// postpone() with the delay in microseconds.
    bool postponeUs(unsigned long long timeoutUs)
    {
        IAutoLock lock(&m_deadlineMutex);
        if (!m_isRunning.load() || m_tryStop.load() || m_committed)
            return false;
        m_deadlineNs = nowNs() + static_cast<long long>(timeoutUs) * 1000LL;
        return true;
    }

    /// Ends the pending run. The call is not made unless it had already
    /// begun, in which case stop() waits until it has returned. When it
    /// returns the timer is idle (except on the timer thread itself, where
    /// it returns at once rather than wait for itself). Several threads may
    /// stop at once; each returns once the run has ended.
    void stop()
    {
        if (!m_isRunning.load())
            return;
        if (isTimerThread())
            return;
        m_stopMutex.lock();
        ++m_stoppers;
        m_tryStop = true;
        m_cv.notifyOne();
        while (m_isRunning.load())
            m_cvStop.wait(m_stopMutex);
        // The last stopper to leave lets the next run start unstopped.
        if (--m_stoppers == 0)
            m_tryStop = false;
        m_stopMutex.unlock();
    }

    /// Body of the timer thread; @p pParam is the timer.
    static void* threadFun(void* pParam)
    {
        ITimer* self = static_cast<ITimer*>(pParam);
        itimer_detail::onTimerThread() = true;
#ifdef __linux__
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); // a punctual wake-up
#endif
        self->m_runThread = pthread_self();

        bool timedOut = false;
        {
            // The wait needs a mutex that its caller holds; nobody else
            // ever uses this one.
            IMutex mutex;
            mutex.lock();
            // Wait until the deadline, which postpone() may push back while
            // the wait is on; the call is committed only once it is due.
            // The wait ends at the deadline itself, not a rounded one, so a
            // postponed run is as punctual as a fresh one.
            long long dueNs = 0;
            while (!self->m_tryStop.load())
            {
                if (self->commitIfDue(dueNs))
                {
                    timedOut = true;
                    break;
                }
                self->m_cv.timeWaitUntil(mutex, Clock::wakeAt(dueNs), self->m_tryStop);
            }
            mutex.unlock();
        }

        if (timedOut)
            (self->p_class->*self->p_memfun)();

        self->m_stopMutex.lock();
        self->m_runThread = i_thread_t();
        self->m_isRunning = false;
        self->m_cvStop.notifyAll();
        self->m_stopMutex.unlock();
        return nullptr;
    }

private:
    static long long nowNs() { return Clock::nowNs(); }

    // True, with the call committed, when the deadline has come; otherwise
    // false with the deadline in @p dueNs.
    bool commitIfDue(long long& dueNs)
    {
        IAutoLock lock(&m_deadlineMutex);
        if (m_deadlineNs <= nowNs())
        {
            m_committed = true;
            return true;
        }
        dueNs = m_deadlineNs;
        return false;
    }

    std::atomic<bool> m_isRunning;
    std::atomic<bool> m_tryStop;
    IConditionVariable m_cvStop;
    IConditionVariable m_cv;
    IMutex m_stopMutex;
    int m_stoppers = 0; // stop() calls waiting for the run to end (m_stopMutex)
    i_thread_t handle;
    unsigned int m_timeoutMs = 0;
    T* p_class = nullptr;
    void (T::*p_memfun)() = nullptr;
    // The thread of the current run while it runs, else 0; only the timer
    // thread writes it, anyone may ask isTimerThread().
    std::atomic<i_thread_t> m_runThread;
    // The due time of the current run and whether its call has begun;
    // postpone() moves the one until the other is set.
    IMutex m_deadlineMutex;
    long long m_deadlineNs = 0;
    bool m_committed = false;
};

} // namespace tovenar

#endif // UARTIX_ITIMER_HPP
