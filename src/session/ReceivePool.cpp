#include "session/ReceivePool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <ctime>

#include "support/NotificationThread.h"
#include "Uartix/itimer.hpp"

namespace uartix_detail
{

namespace
{

thread_local bool t_onPoolThread = false;

constexpr int kEventsPerWait = 64;

// How soon a port without room is looked at again where its room signal
// cannot be watched.
constexpr long long kNoRoomRetryNs = 1000LL * 1000;

// The cores the calling thread may run on (the affinity that taskset, a
// cgroup's cpuset or a container narrows, which new threads inherit), not
// all the machine has; the online count where the mask cannot be read.
unsigned int coresToRunOn()
{
    // A mask as large as the kernel's: grown until it is accepted.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2)
    {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr)
            break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const bool read = ::sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (count > 0)
            return static_cast<unsigned int>(count);
        if (read || error != EINVAL)
            break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

} // namespace

std::atomic<ReceivePool::PassHook> ReceivePool::s_passHook{nullptr};
std::atomic<int> ReceivePool::s_descriptors{0};
std::atomic<unsigned long long> ReceivePool::s_roomWaits{0};
std::atomic<int> ReceivePool::s_retired{0};

struct ReceivePool::Entry
{
    PoolClient* client;
    // The session the entry was made for: a pass that a close and an open
    // overtook finds it stopped or gone, never the port's next one, which
    // another entry (maybe on another thread) serves.
    std::weak_ptr<PortSession> session;
    int fd; // the pool's own duplicate of the port's descriptor, or -1
    Worker* worker;
    bool removed = false; // the worker's mutex
    int roomFd = -1; // while the port waits for room: the pool's own, watched in place of fd
};

namespace
{

// Events on an entry's room descriptor carry its address with the low bit
// set (an entry is aligned well beyond one byte).
constexpr std::uintptr_t kRoomTag = 1;

} // namespace

// One pool thread and its epoll set. Each round is one epoll_wait() and
// the passes it calls for; an entry removed meanwhile is freed only once
// the round that may still name it is over.
class ReceivePool::Worker
{
public:
    Worker()
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        epoll_event wake = {};
        wake.events = EPOLLIN;
        wake.data.ptr = nullptr;
        if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0)
            return;
        try
        {
            // Runs for the life of the process, like the pool.
            std::thread(&Worker::run, this).detach();
            m_ok = true;
        }
        catch (const std::system_error&)
        {
        }
    }

    ~Worker()
    {
        // Only a worker that never started its thread is ever destroyed.
        if (m_wake >= 0)
            ::close(m_wake);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool ok() const { return m_ok; }
    int ports() const { return m_ports.load(); }

    bool add(Entry* entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        epoll_event ready = {};
        ready.events = EPOLLIN | EPOLLRDHUP;
        ready.data.ptr = entry;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, entry->fd, &ready) != 0)
            return false;
        ++m_ports;
        return true;
    }

    void remove(Entry* entry, bool mayWait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        entry->removed = true;
        forgetLocked(entry);
        m_later.erase(std::remove_if(m_later.begin(), m_later.end(),
                                     [entry](const Later& l) { return l.entry == entry; }),
                      m_later.end());
        --m_ports;
        // The round under way may still name it, so it is freed after the
        // next round. A wake-up for each would cost a closing port a
        // switch of the pool thread (the most of a close of many ports):
        // the wait is ended only once kGraveyardWake entries wait, which
        // bounds what closed ports leave behind on an idle thread.
        m_graveyard.push_back(entry);
        ++s_retired;
        if (m_graveyard.size() == kGraveyardWake)
            wakeLocked();
        if (!mayWait || t_onPoolThread)
            return;
        // Only a pass of this entry is waited for: no pass starts after
        // the mark above, and another port's slow slot holds no close up.
        ++m_closers;
        m_changed.wait(lock, [&] { return m_inPass.load() != entry; });
        --m_closers;
    }

private:
    // With m_mutex held: the descriptor leaves the set and is closed, so
    // that the device is no longer held through it.
    void forgetLocked(Entry* entry)
    {
        dropRoomFdLocked(entry);
        if (entry->fd < 0)
            return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
        closeOwn(entry->fd);
        entry->fd = -1;
    }

    // With m_mutex held: the port's descriptor leaves the set for a while,
    // or comes back. Out of the set, not merely masked: a hang-up would be
    // reported whatever events it asked for.
    bool unwatchLocked(Entry* entry)
    {
        return entry->fd >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry->fd, nullptr) == 0;
    }
    void watchLocked(Entry* entry)
    {
        epoll_event ready = {};
        ready.events = EPOLLIN | EPOLLRDHUP;
        ready.data.ptr = entry;
        if (entry->fd >= 0)
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, entry->fd, &ready);
    }

    // With m_mutex held: the port is left alone until @p ns from now, so
    // that input it leaves waiting does not bring it back at once.
    void deferLocked(Entry* entry, long long ns)
    {
        if (unwatchLocked(entry))
            m_later.push_back({entry, nowNs() + ns});
    }

    // With m_mutex held: the port's input is left where it is until
    // @p roomFd (the pool's, taken over here) says a read made room, so
    // that a full read buffer nobody reads costs no passes.
    void awaitRoomLocked(Entry* entry, int roomFd)
    {
        ++s_roomWaits;
        if (entry->removed || entry->fd < 0)
        {
            closeOwn(roomFd);
            return;
        }
        epoll_event room = {};
        room.events = EPOLLIN;
        room.data.u64 = reinterpret_cast<std::uintptr_t>(entry) | kRoomTag;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, roomFd, &room) != 0)
        {
            closeOwn(roomFd);
            deferLocked(entry, kNoRoomRetryNs); // looked at again in a while, as before
            return;
        }
        entry->roomFd = roomFd;
        unwatchLocked(entry);
    }

    // With m_mutex held: the end of a wait for room; the port's input is
    // watched again.
    void endRoomWaitLocked(Entry* entry)
    {
        if (entry->roomFd < 0)
            return;
        std::uint64_t count;
        const ssize_t got = ::read(entry->roomFd, &count, sizeof count); // the signal is used up
        (void)got;
        dropRoomFdLocked(entry);
        watchLocked(entry);
    }

    void dropRoomFdLocked(Entry* entry)
    {
        if (entry->roomFd < 0)
            return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry->roomFd, nullptr);
        closeOwn(entry->roomFd);
        entry->roomFd = -1;
    }

    // With m_mutex held: the ports whose time has come are watched again.
    void rearmDueLocked()
    {
        const long long now = nowNs();
        for (auto it = m_later.begin(); it != m_later.end();)
        {
            if (it->due > now)
            {
                ++it;
                continue;
            }
            watchLocked(it->entry);
            it = m_later.erase(it);
        }
    }

    // With m_mutex held: the wait's time-out, until the next port is due.
    int timeoutLocked() const
    {
        if (m_later.empty())
            return -1;
        long long due = m_later.front().due;
        for (const Later& l : m_later)
            due = std::min(due, l.due);
        const long long ms = (due - nowNs() + 999999) / 1000000;
        return ms <= 0 ? 0 : static_cast<int>(std::min(ms, 1000LL));
    }

    static long long nowNs() { return tovenar::IMonotonicClock::nowNs(); }

    // The pass of m_inPass is over: a close waiting for it goes on. The
    // lock is taken only when one waits (both sides order the two atomics
    // fully: either the closer sees the pass over, or this sees the closer).
    void passOver()
    {
        m_inPass.store(nullptr);
        if (m_closers.load() == 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

    void wakeLocked()
    {
        const std::uint64_t one = 1;
        const ssize_t written = ::write(m_wake, &one, sizeof one);
        (void)written;
    }

    void run()
    {
        t_onPoolThread = true;
        t_onReceiveThread = true; // slots run here: a close from one never waits
        epoll_event events[kEventsPerWait];
        for (;;)
        {
            int timeoutMs;
            {
                // One lock between two rounds: the last one's removed
                // entries go, and the wait's time-out is read.
                std::lock_guard<std::mutex> lock(m_mutex);
                for (Entry* entry : m_graveyard)
                    delete entry;
                s_retired -= static_cast<int>(m_graveyard.size());
                m_graveyard.clear();
                timeoutMs = timeoutLocked();
            }
            const int count = ::epoll_wait(m_epoll, events, kEventsPerWait, timeoutMs);
            if (timeoutMs >= 0)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                rearmDueLocked();
            }
            for (int i = 0; i < count; ++i)
            {
                const std::uintptr_t tagged = static_cast<std::uintptr_t>(events[i].data.u64);
                auto* entry = reinterpret_cast<Entry*>(tagged & ~kRoomTag);
                if (entry == nullptr)
                {
                    std::uint64_t value;
                    const ssize_t got = ::read(m_wake, &value, sizeof value);
                    (void)got;
                    continue;
                }
                if ((tagged & kRoomTag) != 0)
                {
                    // Room came: the port's input brings it back next round.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (!entry->removed)
                        endRoomWaitLocked(entry);
                    continue;
                }
                std::shared_ptr<PortSession> session;
                int fd;
                {
                    // The pass is counted before the port may see it gone:
                    // its destruction then waits for the pass.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (entry->removed)
                        continue;
                    session = entry->session.lock();
                    if (!session)
                    {
                        forgetLocked(entry); // no pass for it ever again
                        continue;
                    }
                    fd = entry->fd;
                    entry->client->enterPass();
                    m_inPass.store(entry);
                }
                const PassHook hook = s_passHook.load();
                if (hook != nullptr)
                    hook(fd, PassStage::Starting);
                // Level-triggered: input left waiting brings the port back
                // in the next round; one thread serves the session, so its
                // passes never overlap.
                int roomFd = -1;
                const long long outcome = entry->client->poolPass(*session, roomFd);
                if (outcome == PoolClient::kAwaitRoom)
                    ++s_descriptors; // the pool's from here on
                session.reset(); // before the port may go
                entry->client->leavePass();
                if (hook != nullptr)
                    hook(fd, PassStage::Done);
                passOver();
                if (outcome != 0)
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (outcome == PoolClient::kAwaitRoom)
                        awaitRoomLocked(entry, roomFd);
                    else if (outcome < 0)
                        forgetLocked(entry); // a lost device: no more rounds for it
                    else if (!entry->removed)
                        deferLocked(entry, outcome);
                }
            }
        }
    }

    const int m_epoll;
    const int m_wake;
    bool m_ok = false;
    std::atomic<int> m_ports{0};
    std::mutex m_mutex; // leaf: the entries' flags, the graveyard, m_later
    std::condition_variable m_changed;
    std::vector<Entry*> m_graveyard; // removed: freed once no round names them
    std::atomic<Entry*> m_inPass{nullptr}; // set with m_mutex held, cleared after the pass
    std::atomic<int> m_closers{0}; // closes waiting for m_inPass's pass (m_mutex)
    struct Later
    {
        Entry* entry;
        long long due; // CLOCK_MONOTONIC ns
    };
    std::vector<Later> m_later; // ports left alone for a while
};

ReceivePool::ReceivePool()
{
    const unsigned int cores = coresToRunOn();
    for (unsigned int i = 0; i < cores; ++i)
    {
        std::unique_ptr<Worker> worker(new Worker());
        if (worker->ok())
            m_workers.push_back(std::move(worker));
    }
}

ReceivePool& ReceivePool::shared()
{
    // Never destroyed: its threads serve ports until the process ends.
    static ReceivePool* pool = new ReceivePool();
    return *pool;
}

ReceivePool::Entry* ReceivePool::add(int fd, PoolClient& client, const std::shared_ptr<PortSession>& session)
{
    if (m_workers.empty())
        return nullptr;
    // The least busy of two neighbours: even spread, no scan of them all.
    const unsigned int first = m_next++ % m_workers.size();
    const unsigned int second = (first + 1) % m_workers.size();
    Worker* worker = m_workers[first].get();
    if (m_workers[second]->ports() < worker->ports())
        worker = m_workers[second].get();
    // A descriptor of the pool's own: it leaves the set when the pool says
    // so, whatever becomes of the port's.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    ++s_descriptors;
    auto* entry = new Entry{&client, session, own, worker};
    if (!worker->add(entry))
    {
        closeOwn(own);
        delete entry;
        return nullptr;
    }
    return entry;
}

void ReceivePool::remove(Entry* entry, bool mayWait)
{
    if (entry != nullptr)
        entry->worker->remove(entry, mayWait);
}

void ReceivePool::closeOwn(int fd)
{
    ::close(fd);
    --s_descriptors;
}

bool ReceivePool::onPoolThread()
{
    return t_onPoolThread;
}

} // namespace uartix_detail
