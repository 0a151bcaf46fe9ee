/*
 * Joins a line's slave side to the loop g_epollLoop points to at start(), and leaves that same
 * loop in stop(), which may be repeated.
 */
#include "EpollReceiver.h"

#include "Support.h"

namespace bench
{

EpollLoop* g_epollLoop = nullptr;

bool EpollReceiver::start(Pty& pty, unsigned int /*intervalMs*/, unsigned int /*ringSize*/)
{
    m_loop = g_epollLoop;
    if (m_loop == nullptr || !makeRaw(pty.slave()))
        return false;
    m_fd = pty.slave();
    m_added = m_loop->add(m_fd, &m_handler);
    return m_added;
}

void EpollReceiver::stop()
{
    if (m_added)
        m_loop->remove(m_fd);
    m_added = false;
}

} // namespace bench
