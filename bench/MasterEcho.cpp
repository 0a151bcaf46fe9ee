/*
 * Sends back to a pty master whatever it reads from it, on a thread of its own that ends on a flag
 * and a byte in a wake-up pipe. The descriptor stays the caller's to close. The pipe outlives
 * stop(), so start() can follow again, as long as the earlier thread was stopped first.
 */
#include "MasterEcho.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "Support.h"

namespace bench
{

MasterEcho::~MasterEcho()
{
    stop();
    closePipe();
}

bool MasterEcho::start(int master)
{
    if (m_wake[0] < 0 && pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_fd = master;
    m_stop.store(false);
    m_thread = std::thread([this] { loop(); });
    return true;
}

void MasterEcho::stop()
{
    if (m_thread.joinable())
    {
        m_stop.store(true);
        const char stopByte = 0;
        writeAll(m_wake[1], &stopByte, 1);
        m_thread.join();
        char drain[16];
        // A stop byte left in the pipe would make loop() return at once after the next start().
        // The read end is non-blocking, so an empty pipe ends this.
        while (::read(m_wake[0], drain, sizeof drain) > 0)
        {
        }
    }
}

void MasterEcho::closePipe()
{
    for (int& fd : m_wake)
        if (fd >= 0)
        {
            ::close(fd);
            fd = -1;
        }
}

void MasterEcho::loop()
{
    std::vector<char> buffer(4096);
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    while (!m_stop.load())
    {
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n > 0 && !writeAllBounded(m_fd, buffer.data(), static_cast<std::size_t>(n), m_stop,
                                      wallSeconds() + 10.0))
            m_failed.store(true);
    }
}

} // namespace bench
