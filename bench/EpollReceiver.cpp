#include "EpollReceiver.h"

#include <fcntl.h>
#include <unistd.h>

#include "Support.h"

namespace bench
{

EpollLoop* g_epollLoop = nullptr;

bool EpollReceiver::start(Pty& pty, unsigned int /*intervalMs*/, unsigned int /*ringSize*/)
{
    m_loop = g_epollLoop;
    if (m_loop == nullptr || !makeRaw(pty.slave()))
        return false;
    // A descriptor of its own, as the library opens one.
    m_fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_added = m_loop->add(m_fd, &m_handler);
    return m_added;
}

void EpollReceiver::stop()
{
    if (m_added)
        m_loop->remove(m_fd);
    m_added = false;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace bench
