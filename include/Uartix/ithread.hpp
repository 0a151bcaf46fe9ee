/**
 * @file ithread.hpp
 * @brief Thin header-only layer over POSIX threads: a mutex, a scoped lock,
 *        thread start/join and a condition variable with millisecond
 *        time-outs measured on the monotonic clock.
 *
 * None of these primitives reports errors, except that i_thread_create()
 * returns the result of the thread creation.
 */
#ifndef UARTIX_ITHREAD_HPP
#define UARTIX_ITHREAD_HPP

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace tovenar
{

/// The platform mutex that IMutex wraps.
typedef pthread_mutex_t i_mutex_t;
/// The platform condition variable that IConditionVariable wraps.
typedef pthread_cond_t i_condition_variable_t;
/// A thread handle; holders use 0 to mean "no thread to join".
typedef pthread_t i_thread_t;

/// A plain, non-recursive mutex: a thread that holds it must not lock it again.
class IMutex
{
public:
    IMutex() { pthread_mutex_init(&m_mutex, nullptr); }
    virtual ~IMutex() { pthread_mutex_destroy(&m_mutex); }

    IMutex(const IMutex&) = delete;
    IMutex& operator=(const IMutex&) = delete;

    /// Waits for the mutex and takes it.
    virtual void lock() { pthread_mutex_lock(&m_mutex); }
    /// Releases the mutex, which the calling thread holds.
    virtual void unlock() { pthread_mutex_unlock(&m_mutex); }

    /// The platform mutex itself, for the platform wait.
    virtual i_mutex_t& getLock() { return m_mutex; }

private:
    i_mutex_t m_mutex;
};

/// Holds a mutex for the lifetime of the object. The mutex must outlive it.
class IAutoLock
{
public:
    /// Takes @p mutex, waiting for it; the destructor releases it.
    explicit IAutoLock(IMutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    ~IAutoLock() { m_mutex->unlock(); }

    IAutoLock(const IAutoLock&) = delete;
    IAutoLock& operator=(const IAutoLock&) = delete;

private:
    IMutex* m_mutex;
};

/// Starts a thread; returns 0 on success, else the error number (and then
/// the handle is not valid).
inline int i_thread_create(i_thread_t* thread, const pthread_attr_t* attr,
                           void* (*thread_function)(void*), void* args)
{
    return pthread_create(thread, attr, thread_function, args);
}

/// Joins a thread, discarding its result, and resets the handle to 0.
inline void i_thread_join(i_thread_t& thread)
{
    pthread_join(thread, nullptr);
    thread = i_thread_t();
}

/**
 * Condition variable on the monotonic clock.
 *
 * A waiter takes the internal mutex before it releases its own mutex and
 * keeps it until the platform wait has begun; notifiers signal under the
 * internal mutex. A state change announced after the waiter released its
 * mutex is therefore never lost. The predicate forms also test their flag
 * under the internal mutex, so a flag set before a notification is always
 * seen, even when it was set between the caller's test and the wait.
 */
class IConditionVariable
{
public:
    IConditionVariable()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }

    ~IConditionVariable() { pthread_cond_destroy(&cond); }

    IConditionVariable(const IConditionVariable&) = delete;
    IConditionVariable& operator=(const IConditionVariable&) = delete;

    /// The caller holds @p mutex; it is held again when the call returns.
    /// Returns after a notification or a spurious wake-up.
    virtual void wait(IMutex& mutex) { waitFor(mutex, nullptr, nullptr); }

    /// As wait(), for at most @p timeoutMS milliseconds. True exactly when
    /// the wait ran out.
    virtual bool timeWait(IMutex& mutex, unsigned int timeoutMS)
    {
        const timespec abstime = deadlineAfter(timeoutMS);
        return waitFor(mutex, &abstime, nullptr) == ETIMEDOUT;
    }

    /// Waits until @p predicate reads true; returns at once if it already does.
    virtual void wait(IMutex& mutex, const std::atomic<bool>& predicate)
    {
        while (!predicate.load())
            waitFor(mutex, nullptr, &predicate);
    }

    /// Waits until @p predicate reads true or a wait of @p timeoutMS runs
    /// out. Every wake-up that finds the flag false starts a new interval.
    /// Returns true when the flag is still false (the wait ran out).
    virtual bool timeWait(IMutex& mutex, unsigned int timeoutMS,
                          const std::atomic<bool>& predicate)
    {
        while (!predicate.load())
        {
            const timespec abstime = deadlineAfter(timeoutMS);
            if (waitFor(mutex, &abstime, &predicate) == ETIMEDOUT)
                break;
        }
        return !predicate.load();
    }

    /// Wakes one waiter, if any, under the internal mutex.
    virtual void notifyOne()
    {
        IAutoLock lock(&internal_mutex);
        pthread_cond_signal(&cond);
    }

    /// Wakes every waiter, under the internal mutex.
    virtual void notifyAll()
    {
        IAutoLock lock(&internal_mutex);
        pthread_cond_broadcast(&cond);
    }

    /// @p now advanced by @p timeoutMS milliseconds, nanoseconds normalised.
    /// Waits until @p deadline on the monotonic clock, to the nanosecond,
    /// or until @p predicate is set; true when the deadline came with the
    /// flag still false. Unlike timeWait(), a spurious wake-up does not
    /// start the wait over, so no whole milliseconds are added.
    virtual bool timeWaitUntil(IMutex& mutex, const timespec& deadline,
                               const std::atomic<bool>& predicate)
    {
        while (!predicate.load())
        {
            if (waitFor(mutex, &deadline, &predicate) == ETIMEDOUT)
                break;
        }
        return !predicate.load();
    }

    /// @p now plus @p timeoutMS milliseconds, with the nanoseconds kept below
    /// a second.
    static timespec addMilliseconds(timespec now, unsigned int timeoutMS)
    {
        now.tv_sec += static_cast<time_t>(timeoutMS / 1000);
        now.tv_nsec += static_cast<long>(timeoutMS % 1000) * 1000000L;
        if (now.tv_nsec >= 1000000000L)
        {
            now.tv_sec += 1;
            now.tv_nsec -= 1000000000L;
        }
        return now;
    }

private:
    static timespec deadlineAfter(unsigned int timeoutMS)
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return addMilliseconds(now, timeoutMS);
    }

    // One wait: internal mutex first, then the caller's mutex released, the
    // platform wait, and the caller's mutex taken again after the internal
    // one is released (the lock order that keeps notifiers deadlock-free).
    int waitFor(IMutex& mutex, const timespec* abstime, const std::atomic<bool>* flag)
    {
        int result = 0;
        internal_mutex.lock();
        mutex.unlock();
        if (flag == nullptr || !flag->load())
        {
            result = abstime ? pthread_cond_timedwait(&cond, &internal_mutex.getLock(), abstime)
                             : pthread_cond_wait(&cond, &internal_mutex.getLock());
        }
        internal_mutex.unlock();
        mutex.lock();
        return result;
    }

    i_condition_variable_t cond;
    IMutex internal_mutex;
};

} // namespace tovenar

#endif // UARTIX_ITHREAD_HPP
