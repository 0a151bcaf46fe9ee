/*
 * Waits on many descriptors with one thread and calls the handler registered for each readable
 * one, handing it read and write on that descriptor. Other threads add and remove lines under the
 * mutex that a dispatch round also holds. An eventfd in the same epoll set ends the thread.
 */
#include "EpollLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Support.h"

namespace bench
{

EpollLoop::EpollLoop() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC))
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = m_wake;
    m_ok = m_epoll >= 0 && m_wake >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) == 0;
    if (m_ok)
        m_thread = std::thread([this] { loop(); });
}

EpollLoop::~EpollLoop()
{
    if (m_thread.joinable())
    {
        const std::uint64_t one = 1;
        // loop() returns without reading the eventfd, so this write ends it even if it comes
        // before the thread waits.
        writeAll(m_wake, reinterpret_cast<const char*>(&one), sizeof one);
        m_thread.join();
    }
    for (int fd : {m_wake, m_epoll})
        if (fd >= 0)
            ::close(fd);
}

bool EpollLoop::add(int fd, Handler* handler)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (!m_ok || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        return false;
    // Holding the mutex since before epoll_ctl() keeps loop() from looking fd up before its
    // handler is stored.
    m_lines[fd] = handler;
    return true;
}

void EpollLoop::remove(int fd)
{
    // Waits out a dispatch round in progress, so a handler must not call this itself: its thread
    // already holds the mutex.
    std::lock_guard<std::mutex> guard(m_mutex);
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_lines.erase(fd);
}

void EpollLoop::loop()
{
    epoll_event events[64];
    while (true)
    {
        const int n = ::epoll_wait(m_epoll, events, 64, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        std::lock_guard<std::mutex> guard(m_mutex);
        for (int i = 0; i < n; ++i)
        {
            const int fd = events[i].data.fd;
            if (fd == m_wake)
                return;
            const auto line = m_lines.find(fd);
            if (line == m_lines.end())
                continue; // removed after epoll_wait() returned
            line->second->onReady(
                [fd](char* p, int k) { return static_cast<int>(::read(fd, p, size_t(k))); },
                [fd](const char* p, int k) { return static_cast<int>(::write(fd, p, size_t(k))); });
        }
    }
}

} // namespace bench
