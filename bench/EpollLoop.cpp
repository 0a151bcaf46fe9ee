/*
 * Spreads readable descriptors over a fixed set of threads, each blocking in its own epoll set and
 * calling the handler of every ready line it still finds in its table. add() picks a thread and
 * records it as the descriptor's owner; remove() follows that record back. A thread's mutex guards
 * its table and is held while handlers run, whereas m_mutex guards just the owner table; neither
 * function holds both at once. Destroying the loop wakes and joins the threads.
 */
#include "EpollLoop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "Support.h"

namespace bench
{

// One thread and its set. Its lines are looked up by descriptor in a
// table that the thread reads under its lock once per epoll_wait(), not
// per line: a line removed meanwhile is no longer in the table.
struct EpollLoop::Thread
{
    Thread() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC)), buffer(kBufferBytes)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake;
        ok = epoll >= 0 && wake >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) == 0;
        if (ok)
            thread = std::thread([this] { loop(); });
    }

    ~Thread()
    {
        if (thread.joinable())
        {
            // Nothing reads the eventfd, so once written it stays readable and even a thread busy
            // with a batch sees it at its next epoll_wait().
            const std::uint64_t one = 1;
            writeAll(wake, reinterpret_cast<const char*>(&one), sizeof one);
            thread.join();
        }
        for (int fd : {wake, epoll})
            if (fd >= 0)
                ::close(fd);
    }

    void loop()
    {
        epoll_event events[64];
        while (true)
        {
            const int n = ::epoll_wait(epoll, events, 64, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return;
            // Held for the whole batch, which is what lets remove() wait out a running handler.
            // The mutex is not recursive, so a handler must not remove a line of its own thread.
            std::lock_guard<std::mutex> guard(mutex);
            for (int i = 0; i < n; ++i)
            {
                const int fd = events[i].data.fd;
                if (fd == wake)
                    return;
                Handler* handler = static_cast<std::size_t>(fd) < lines.size() ? lines[fd] : nullptr;
                if (handler == nullptr)
                    continue; // removed after epoll_wait() returned
                // One read per event is enough: the set is level-triggered, so bytes beyond 64 KiB
                // make the next epoll_wait() report the line again.
                handler->onReadyInto(
                    buffer.data(), kBufferBytes,
                    [fd](char* p, int k) { return static_cast<int>(::read(fd, p, size_t(k))); },
                    [fd](const char* p, int k) { return static_cast<int>(::write(fd, p, size_t(k))); });
            }
        }
    }

    const int epoll;
    const int wake;
    bool ok = false;
    std::vector<char> buffer; // the thread's own, shared by its lines
    std::atomic<int> count{0};
    std::mutex mutex; // lines, and no handler runs while it is taken elsewhere
    std::vector<Handler*> lines; // by descriptor
    std::thread thread;
};

EpollLoop::EpollLoop(unsigned int threads)
{
    for (unsigned int i = 0; i < threads; ++i)
    {
        // A thread whose setup failed is dropped, so there may be fewer than asked for; with none,
        // add() returns false.
        auto thread = std::make_unique<Thread>();
        if (thread->ok)
            m_threads.push_back(std::move(thread));
    }
}

EpollLoop::~EpollLoop() = default;

bool EpollLoop::add(int fd, Handler* handler)
{
    if (m_threads.empty() || fd < 0)
        return false;
    // Ties go to the earlier thread: counts 2, 1, 1 pick the second.
    Thread* least = m_threads.front().get();
    for (const auto& t : m_threads)
        if (t->count.load() < least->count.load())
            least = t.get();
    {
        // The line may be ready as soon as it is in the set; its thread then waits here until the
        // table is settled.
        std::lock_guard<std::mutex> guard(least->mutex);
        if (least->lines.size() <= static_cast<std::size_t>(fd))
            least->lines.resize(static_cast<std::size_t>(fd) + 1, nullptr);
        least->lines[fd] = handler;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(least->epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        {
            least->lines[fd] = nullptr;
            return false;
        }
    }
    ++least->count;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_owner.size() <= static_cast<std::size_t>(fd))
        m_owner.resize(static_cast<std::size_t>(fd) + 1, nullptr);
    m_owner[fd] = least;
    return true;
}

void EpollLoop::remove(int fd)
{
    Thread* owner = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (fd < 0 || static_cast<std::size_t>(fd) >= m_owner.size())
            return;
        owner = m_owner[fd];
        // Cleared under the lock, so a repeated remove() returns early and count drops once.
        m_owner[fd] = nullptr;
    }
    if (owner == nullptr)
        return;
    std::lock_guard<std::mutex> guard(owner->mutex);
    ::epoll_ctl(owner->epoll, EPOLL_CTL_DEL, fd, nullptr);
    owner->lines[fd] = nullptr;
    --owner->count;
}

unsigned int EpollLoop::coresToRunOn()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned int>(CPU_COUNT(&set));
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned int>(online) : 1u;
}

} // namespace bench
