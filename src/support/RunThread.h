/**
 * @file RunThread.h
 * @brief The thread of one run of something that several stoppers may end
 *        (a port's session, a watcher's start), and the list of runs not
 *        yet joined. The first stopper that may wait joins; later ones wait
 *        for that join; a stopper on a thread that runs slots leaves the
 *        join to the next start, stop or destructor.
 *
 * Internal header: not installed, not part of the public interface.
 */
#ifndef UARTIX_RUNTHREAD_H
#define UARTIX_RUNTHREAD_H

#include <algorithm>
#include <memory>
#include <vector>

#include "Uartix/ithread.hpp"

namespace uartix_detail
{

class RunThread
{
public:
    RunThread() = default;
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    /// Starts @p body(@p arg); 0, or the error of the thread's creation.
    int start(void* (*body)(void*), void* arg)
    {
        // Held while the handle is written, so a joiner never reads it half-made.
        tovenar::IAutoLock lock(&m_mutex);
        const int result = tovenar::i_thread_create(&m_handle, nullptr, body, arg);
        if (result != 0)
            m_handle = tovenar::i_thread_t();
        return result;
    }

    /// The thread's handle; none before start() or after a failed one.
    tovenar::i_thread_t handle()
    {
        tovenar::IAutoLock lock(&m_mutex);
        return m_handle;
    }

    /// For a run whose thread never started: nothing to join.
    void markThreadless()
    {
        tovenar::IAutoLock lock(&m_mutex);
        m_exited = true;
        m_joined = true;
        m_changed.notifyAll();
    }

    /// The thread's last act.
    void markExited()
    {
        tovenar::IAutoLock lock(&m_mutex);
        m_exited = true;
        m_changed.notifyAll();
    }

    bool hasExited()
    {
        tovenar::IAutoLock lock(&m_mutex);
        return m_exited;
    }

    bool joined()
    {
        tovenar::IAutoLock lock(&m_mutex);
        return m_joined;
    }

    /// Joins the thread, or waits for the caller that does. Never on the
    /// thread itself.
    void join()
    {
        m_mutex.lock();
        while (m_joining)
            m_changed.wait(m_mutex);
        if (!m_joined)
        {
            m_joining = true;
            tovenar::i_thread_t handle = m_handle;
            // The thread's last act takes the lock: join without it.
            m_mutex.unlock();
            if (handle != tovenar::i_thread_t())
                tovenar::i_thread_join(handle);
            m_mutex.lock();
            m_joining = false;
            m_joined = true;
            m_exited = true;
            m_changed.notifyAll();
        }
        m_mutex.unlock();
    }

private:
    tovenar::IMutex m_mutex; // leaf: the fields below
    tovenar::IConditionVariable m_changed;
    tovenar::i_thread_t m_handle = tovenar::i_thread_t();
    bool m_exited = false;
    bool m_joining = false;
    bool m_joined = false;
};

/// The current run and every run whose thread is not joined yet. @p Run
/// gives hasExited(), finish() (joins, and waits for what else it needs)
/// and finished().
template <class Run>
class RunList
{
public:
    std::shared_ptr<Run> current()
    {
        tovenar::IAutoLock lock(&m_mutex);
        return m_current;
    }

    /// Makes @p run the current one.
    void add(const std::shared_ptr<Run>& run)
    {
        tovenar::IAutoLock lock(&m_mutex);
        m_current = run;
        m_runs.push_back(run);
    }

    /// The current run, which is current no more.
    std::shared_ptr<Run> detachCurrent()
    {
        tovenar::IAutoLock lock(&m_mutex);
        std::shared_ptr<Run> run;
        run.swap(m_current);
        return run;
    }

    std::vector<std::shared_ptr<Run>> all()
    {
        tovenar::IAutoLock lock(&m_mutex);
        return m_runs;
    }

    /// Joins the runs that have ended (never one that still runs, which
    /// may be running a slot) and forgets them.
    void reapExited()
    {
        std::vector<std::shared_ptr<Run>> ended;
        {
            tovenar::IAutoLock lock(&m_mutex);
            for (const auto& run : m_runs)
                if (run != m_current && run->hasExited())
                    ended.push_back(run);
        }
        for (const auto& run : ended)
            run->finish();
        forget(ended);
    }

    /// Forgets those of @p done that are finished.
    void forget(const std::vector<std::shared_ptr<Run>>& done)
    {
        if (done.empty())
            return;
        tovenar::IAutoLock lock(&m_mutex);
        m_runs.erase(std::remove_if(m_runs.begin(), m_runs.end(),
                                    [&](const std::shared_ptr<Run>& r) {
                                        return std::find(done.begin(), done.end(), r) != done.end() &&
                                               r->finished();
                                    }),
                     m_runs.end());
    }

private:
    tovenar::IMutex m_mutex; // leaf
    std::shared_ptr<Run> m_current;
    std::vector<std::shared_ptr<Run>> m_runs;
};

} // namespace uartix_detail

#endif // UARTIX_RUNTHREAD_H
