/*
 * Receives a line on a thread that waits in ppoll() for the slave and for a pipe that ends the
 * loop. Without an interval the handler reads straight from the descriptor; with one, bytes gather
 * in a buffer and are handed over when the line falls quiet or the buffer is full. The descriptor,
 * interval and buffer are set before the thread starts, and stop() joins it before closing, so the
 * loop uses them without a lock.
 */
#include "RawReceiver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Support.h"

namespace bench
{

RawReceiver::~RawReceiver()
{
    stop();
    if (m_fd >= 0)
        ::close(m_fd);
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

bool RawReceiver::start(Pty& pty, unsigned int intervalMs, unsigned int ringSize)
{
    // 5 ms becomes 5000 us with 1000 ns of slack; an interval of 0 keeps the default slack.
    return startFine(pty, intervalMs * 1000u, ringSize, intervalMs > 0 ? 1000UL : 0UL);
}

bool RawReceiver::startFine(Pty& pty, unsigned int intervalUs, unsigned int ringSize, unsigned long slackNs)
{
    if (!makeRaw(pty.slave()) || pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    // A descriptor of its own, as the library opens one: closing it is
    // part of stopping, as for the library.
    m_fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_intervalUs = intervalUs;
    m_slackNs = slackNs;
    if (intervalUs > 0)
        m_gathered.resize(ringSize);
    m_thread = std::thread([this] { loop(); });
    return true;
}

void RawReceiver::stop()
{
    if (!m_thread.joinable())
        return;
    const char stopByte = 0;
    // The byte wakes ppoll() even when it waits without a time-out. The join precedes the close
    // because the loop uses m_fd until it returns.
    writeAll(m_wake[1], &stopByte, 1);
    m_thread.join();
    ::close(m_fd);
    m_fd = -1;
}

void RawReceiver::loop()
{
    // A quiet-line deadline kept as closely as the library's timer keeps
    // it: 1 us of timer slack instead of a thread's default 50 us.
    if (m_slackNs > 0)
        prctl(PR_SET_TIMERSLACK, m_slackNs, 0UL, 0UL, 0UL);
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // 1750 us becomes 0 s and 1750000 ns, a fraction that the whole milliseconds of poll() could
    // not express.
    const timespec interval{static_cast<time_t>(m_intervalUs / 1000000u),
                            static_cast<long>(m_intervalUs % 1000000u) * 1000L};
    while (true)
    {
        // Each call starts the interval afresh, so it runs from the latest bytes, not the first.
        const int r = ::ppoll(fds, 2, m_used > 0 ? &interval : nullptr, nullptr);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (r == 0)
        {
            announce(); // quiet for one interval
            continue;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) != 0 && m_intervalUs == 0)
            m_handler.onReady([this](char* p, int n)
                              { return static_cast<int>(::read(m_fd, p, size_t(n))); },
                              [this](const char* p, int n) { return writeBack(p, n); });
        else if ((fds[0].revents & POLLIN) != 0)
            gather();
        else if (fds[0].revents != 0)
            return; // hang-up or error: nothing more will come
    }
}

void RawReceiver::gather()
{
    const ssize_t n = ::read(m_fd, m_gathered.data() + m_used, m_gathered.size() - m_used);
    if (n > 0)
        m_used += static_cast<std::size_t>(n);
    if (m_used == m_gathered.size())
        announce();
}

void RawReceiver::announce()
{
    m_handler.onReady(
        [this](char* p, int n)
        {
            // With 100 bytes gathered, a reader asking for 64 at a time gets 64, then the 36 moved
            // to the front, then 0.
            const std::size_t k = std::min(m_used, static_cast<std::size_t>(n));
            std::memcpy(p, m_gathered.data(), k);
            std::memmove(m_gathered.data(), m_gathered.data() + k, m_used - k);
            m_used -= k;
            return static_cast<int>(k);
        },
        [this](const char* p, int n) { return writeBack(p, n); });
}

} // namespace bench
