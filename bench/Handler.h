// The receiving application, shared by every variant: what it does when it
// is told that data is ready, and what it counted meanwhile.
#ifndef UARTIX_BENCH_HANDLER_H
#define UARTIX_BENCH_HANDLER_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Pattern.h"
#include "Support.h"

namespace bench
{

enum class Behaviour
{
    Echo, // write every chunk back
    Sink  // check every chunk against the pattern
};

// What the application does when it is told that data is ready. Both
// variants hand it their own read and write; nothing else differs.
class Handler
{
public:
    Handler(Behaviour behaviour, std::size_t bufferSize)
        : m_behaviour(behaviour), m_buffer(bufferSize)
    {
    }

    // One notification: when it came, before anything was read, and how
    // many bytes the read handed over.
    struct Announcement
    {
        double at;
        int bytes;
    };

    template <class Read, class Write>
    void onReady(Read read, Write write)
    {
        onReadyInto(m_buffer.data(), static_cast<int>(m_buffer.size()), read, write);
    }

    // The same reading into @p buffer of @p size bytes, which the receiver
    // owns (one buffer for all the lines of a thread).
    template <class Read, class Write>
    void onReadyInto(char* buffer, int size, Read read, Write write)
    {
        const double at = m_logging.load(std::memory_order_relaxed) ? wallSeconds() : 0.0;
        noteThread();
        m_emissions.fetch_add(1, std::memory_order_relaxed);
        const int n = read(buffer, size);
        if (m_logging.load(std::memory_order_relaxed))
        {
            std::lock_guard<std::mutex> guard(m_logMutex);
            m_announcements.push_back({at, n});
        }
        if (n <= 0)
            return;
        if (m_behaviour == Behaviour::Echo)
        {
            for (int done = 0; done < n;)
            {
                const int w = write(buffer + done, n - done);
                if (w <= 0)
                {
                    m_writeFailed.store(true);
                    break;
                }
                done += w;
            }
        }
        else
        {
            m_check.feed(buffer, n);
        }
        counted(n);
    }

    // One notification read in place: @p view(check) hands the stored
    // bytes to check(data, n), a span at a time, and gives their total,
    // which it then consumes. Sinks only.
    template <class View>
    void onReadyInPlace(View view)
    {
        noteThread();
        m_emissions.fetch_add(1, std::memory_order_relaxed);
        const int n = view([this](const char* data, int count) { m_check.feed(data, count); });
        if (n > 0)
            counted(n);
    }

private:
    void counted(int n)
    {
        const std::uint64_t total = m_bytes.fetch_add(static_cast<std::uint64_t>(n)) +
                                    static_cast<std::uint64_t>(n);
        if (total >= m_target.load())
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_doneAt == 0.0)
                m_doneAt = wallSeconds();
            m_arrived.notify_all();
        }
    }

public:
    // wallSeconds() when the target was reached; 0 before.
    double doneAt();

    // Call before the bytes are sent; then waitForTarget() sees them all.
    void expect(std::uint64_t target) { m_target.store(target); }
    // Call before the bytes are sent: every notification is then logged.
    void logAnnouncements() { m_logging.store(true); }
    // Read only once the receiver has stopped.
    const std::vector<Announcement>& announcements() const { return m_announcements; }
    bool waitForTarget(double timeoutSeconds);

    // The application's own buffer, which the memory of a line leaves out.
    std::size_t bufferBytes() const { return m_buffer.size(); }

    std::uint64_t bytes() const { return m_bytes.load(); }
    std::uint64_t emissions() const { return m_emissions.load(); }
    bool writeFailed() const { return m_writeFailed.load(); }
    // Read only once the receiver has stopped.
    const SequenceCheck& check() const { return m_check; }

    // CPU time of the thread that ran the first notification, since then.
    // Meaningful when every notification runs on that one thread.
    bool receiveThreadCpu(double& seconds) const;

    // The CPU clock of that thread, and its time when it first ran a
    // notification: several lines' handlers may share one thread.
    bool receiveThread(clockid_t& clock, double& cpuAtStart) const;

private:
    void noteThread()
    {
        if (m_haveThread.load(std::memory_order_relaxed))
            return;
        if (pthread_getcpuclockid(pthread_self(), &m_threadClock) != 0)
            return;
        m_threadCpuAtStart = clockSeconds(m_threadClock);
        m_haveThread.store(true);
    }

    const Behaviour m_behaviour;
    std::vector<char> m_buffer; // zeroed, so its pages are the process's from the start
    SequenceCheck m_check;
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::uint64_t> m_emissions{0};
    std::atomic<std::uint64_t> m_target{UINT64_MAX};
    std::atomic<bool> m_writeFailed{false};
    std::atomic<bool> m_haveThread{false};
    std::atomic<bool> m_logging{false};
    std::mutex m_logMutex;
    std::vector<Announcement> m_announcements;
    clockid_t m_threadClock{};
    double m_threadCpuAtStart = 0.0;
    std::mutex m_mutex;
    double m_doneAt = 0.0; // guarded by m_mutex
    std::condition_variable m_arrived;
};

} // namespace bench

#endif // UARTIX_BENCH_HANDLER_H
